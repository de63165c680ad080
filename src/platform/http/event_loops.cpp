#include "platform/http/event_loops.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/log/log.h"

namespace rollbook::http {
namespace {

namespace asio = boost::asio;

// Runs one loop until it is stopped, reporting what escapes its handlers.
void runLoop(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log::Line(std::string("[Recovery] event loop: ") + e.what());
    } catch (...) {
      log::Line("[Recovery] event loop: unknown exception");
    }
  }
}

}  // namespace

EventLoops::EventLoops(unsigned count) {
  // A concurrency hint of 1 tells Asio that one thread runs the loop: it then never wakes another thread
  // for work that the running one will pick up. Posting from other threads stays safe.
  for (unsigned i = 0; i < std::max(count, 1u); ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

// The first loop goes first (the vector's order), and a handler left suspended at the stop is destroyed with
// its loop: what one loop's handlers use from another loop must live on a later loop (the sockets that the
// first loop accepts for the others, the one slice of a pool used from every loop).
EventLoops::~EventLoops() = default;

std::vector<asio::any_io_executor> EventLoops::Executors() const {
  std::vector<asio::any_io_executor> executors;
  for (const auto& loop : loops_) executors.emplace_back(loop->get_executor());
  return executors;
}

asio::io_context& EventLoops::Next() {
  asio::io_context& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void EventLoops::Run() {
  // A loop without work would return at once: each is kept running until Stop.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (const auto& loop : loops_) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([this, i] { runLoop(*loops_[i]); });
  runLoop(First());
}

void EventLoops::Stop() {
  for (const auto& loop : loops_) loop->stop();
}

}  // namespace rollbook::http
