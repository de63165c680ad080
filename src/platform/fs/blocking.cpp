#include "platform/fs/blocking.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rollbook::fs {
namespace {

namespace asio = boost::asio;

// Two threads: file copies are bound by the disk, and more would only queue there. Never destroyed, so that
// work still queued at exit does not meet a destroyed pool.
asio::thread_pool& blockingPool() {
  static asio::thread_pool& pool = *new asio::thread_pool(2);
  return pool;
}

// The work handed to the pool and not yet given back, and whether a stop has given up on it.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
  bool abandoned = false;
  std::vector<std::shared_ptr<void>> kept;  // what abandoned work leaves, kept for the rest of the process
};

InFlight& inFlight() {
  static InFlight& state = *new InFlight;
  return state;
}

}  // namespace

Task<Status> RunBlocking(const std::function<Status()>& work) {
  auto initiate = [](auto handler, std::function<Status()> work) {
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    {
      std::lock_guard lock(inFlight().mutex);
      ++inFlight().running;
    }
    asio::post(blockingPool(),
               [work = std::move(work), handler = std::move(handler), back = std::move(back)]() mutable {
                 Status done = work();
                 InFlight& state = inFlight();
                 std::lock_guard lock(state.mutex);
                 --state.running;
                 state.done.notify_all();
                 if (state.abandoned) {
                   // The loops are gone or going: the caller's coroutine, which owns what `work` borrowed, is
                   // kept for the rest of the process rather than destroyed here, racing the loops.
                   state.kept.push_back(std::make_shared<decltype(handler)>(std::move(handler)));
                   state.kept.push_back(std::make_shared<decltype(back)>(std::move(back)));
                   return;
                 }
                 auto executor = back.get_executor();
                 asio::post(executor, [handler = std::move(handler), done = std::move(done)]() mutable {
                   std::move(handler)(std::move(done));
                 });
                 back.reset();
               });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
      std::move(initiate), asio::use_awaitable, work);
}

bool FinishBlocking(std::chrono::milliseconds limit) {
  InFlight& state = inFlight();
  std::unique_lock lock(state.mutex);
  const bool finished = state.done.wait_for(lock, limit, [&] { return state.running == 0; });
  if (!finished) state.abandoned = true;
  return finished;
}

}  // namespace rollbook::fs
