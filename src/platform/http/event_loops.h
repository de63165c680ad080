// The engine's threads: one event loop per thread, each run by that thread alone. The first loop accepts
// connections and gives each to a loop in turn; a connection stays on that loop for its whole life, and so do
// its handlers and the database connections they lease (the pool keeps a slice per loop), so a request is
// served on one thread from its first byte to its answer: no strands, no hand-offs and no wake-ups across
// threads on the way.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace rollbook::http {

class EventLoops {
 public:
  // `count` loops, at least one.
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t Size() const { return loops_.size(); }
  // The first loop: where start-up runs, signals are caught and connections are accepted.
  boost::asio::io_context& First() { return *loops_.front(); }
  // Every loop's executor, in order, for the pools that keep a slice per loop. The loops are destroyed first
  // to last: what several loops use lives on the last of them.
  std::vector<boost::asio::any_io_executor> Executors() const;
  // The loop for the next new connection: each in turn. Called from the accepting loop only.
  boost::asio::io_context& Next();

  // Runs every loop on a thread of its own (the first on the calling thread) until Stop. An exception that
  // escapes a handler of the loop (inside Beast, where no coroutine can catch it) is reported and the loop
  // goes on.
  void Run();
  // Ends Run: every loop stops after the handler it runs now.
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::size_t next_ = 0;
};

}  // namespace rollbook::http
