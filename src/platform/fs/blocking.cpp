#include "platform/fs/blocking.h"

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

}  // namespace

Task<Status> RunBlocking(const std::function<Status()>& work) {
  auto initiate = [](auto handler, std::function<Status()> work) {
    auto back = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blockingPool(),
               [work = std::move(work), handler = std::move(handler), back = std::move(back)]() mutable {
                 Status done = work();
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

}  // namespace rollbook::fs
