// Waiting on libpq's socket from a coroutine. libpq owns the descriptor and does all reading and writing;
// Asio only tells when it is ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::db {

enum class Ready { Read, Write, ReadOrWrite };

class PgSocket {
 public:
  explicit PgSocket(const boost::asio::any_io_executor& executor);
  ~PgSocket();
  PgSocket(const PgSocket&) = delete;
  PgSocket& operator=(const PgSocket&) = delete;

  // Watches `fd` from now on. Always registers anew, even for the same number: while connecting libpq may
  // close its socket and open another that gets the number back, and the old registration died with the old
  // socket.
  Status Track(int fd);
  // Stops watching without closing: the descriptor belongs to the PGconn.
  void Forget();

  // Completes when the socket is ready as asked (the caller then asks libpq, which may still want more). An
  // error when the wait was cancelled, the deadline passed, or the descriptor is unusable.
  Task<Status> Wait(Ready want);

  // From now until Disarm, a wait pending when `limit` has passed (or begun after) fails. Disarm tells
  // whether it passed. One timer per socket, re-used: a statement costs a timer wait, not a timer and a race
  // of two coroutines.
  void Arm(std::chrono::steady_clock::duration limit);
  bool Disarm();

 private:
  void onTimer(std::uint64_t arming);

  boost::asio::posix::stream_descriptor fd_;
  boost::asio::steady_timer timer_;
  // The timer's handler may run after this socket is gone (already due when the socket went): it finds null.
  std::shared_ptr<PgSocket*> self_;
  std::uint64_t armed_ = 0;  // Arm calls so far: a timer's handler that is due late acts for its own only
  bool expired_ = false;
};

}  // namespace rollbook::db
