// Waiting on libpq's socket from a coroutine. libpq owns the descriptor and does all reading and writing;
// Asio only tells when it is ready.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::db {

enum class Ready { Read, Write, ReadOrWrite };

class PgSocket {
 public:
  explicit PgSocket(const boost::asio::any_io_executor& executor) : fd_(executor) {}
  ~PgSocket() { Forget(); }
  PgSocket(const PgSocket&) = delete;
  PgSocket& operator=(const PgSocket&) = delete;

  // Watches `fd` from now on. Always registers anew, even for the same number: while connecting libpq may
  // close its socket and open another that gets the number back, and the old registration died with the old
  // socket.
  Status Track(int fd);
  // Stops watching without closing: the descriptor belongs to the PGconn.
  void Forget();

  // Completes when the socket is ready as asked (the caller then asks libpq, which may still want more). An
  // error when the wait was cancelled or the descriptor is unusable.
  Task<Status> Wait(Ready want);

 private:
  boost::asio::posix::stream_descriptor fd_;
};

}  // namespace rollbook::db
