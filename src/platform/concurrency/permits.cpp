#include "platform/concurrency/permits.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rollbook::concurrency {

namespace asio = boost::asio;

namespace {

// A caller waiting for a permit. It sleeps on its own timer, set to its deadline; whoever gives a permit back
// marks it `granted` under the lock and then cancels the timer on the caller's own executor, so the permit
// meant for it goes to nobody else and no other thread touches the timer.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool granted = false;
  std::list<std::shared_ptr<Waiter>>::iterator place;  // in the queue until granted or gone
};

}  // namespace

struct Permits::Permit::State {
  explicit State(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  mutable std::mutex mutex;  // guards the members below; never held across a co_await
  std::size_t held = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
  std::atomic<std::uint64_t> refused{0};
};

Permits::Permit::~Permit() {
  if (!state_) return;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      --state_->held;
      return;
    }
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    next->granted = true;  // the permit passes to it: `held` stays
  }
  asio::any_io_executor executor = next->wake.get_executor();
  asio::dispatch(executor, [waiter = std::move(next)] { waiter->wake.cancel(); });
}

Permits::Permits(std::size_t capacity)
    : state_(std::make_shared<Permit::State>(std::max<std::size_t>(1, capacity))) {}

namespace {

// Takes a waiter out of the queue when its coroutine ends without its permit (the wait timed out, or the
// coroutine was destroyed at a stop); a permit granted to it meanwhile is given back.
struct Queued {
  std::shared_ptr<Permits::Permit::State> state;
  std::shared_ptr<Waiter> waiter;
  bool taken = false;

  ~Queued() {
    bool give_back = false;
    {
      std::lock_guard lock(state->mutex);
      if (!waiter->granted) {
        state->waiters.erase(waiter->place);
      } else {
        give_back = !taken;
      }
    }
    if (give_back) Permits::Permit{std::move(state)};
  }
};

}  // namespace

Task<std::optional<Permits::Permit>> Permits::Acquire(std::chrono::milliseconds wait) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  Queued queued{state_, std::make_shared<Waiter>(here)};
  {
    std::lock_guard lock(state_->mutex);
    if (state_->held < state_->capacity && state_->waiters.empty()) {
      ++state_->held;
      queued.waiter->granted = queued.taken = true;
      co_return Permit(state_);
    }
    queued.waiter->place = state_->waiters.insert(state_->waiters.end(), queued.waiter);
  }
  queued.waiter->wake.expires_after(wait);
  // Ends early when granted; a permit granted just as the deadline passes is still taken.
  co_await queued.waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(state_->mutex);
    if (queued.waiter->granted) {
      queued.taken = true;
      co_return Permit(state_);
    }
  }
  state_->refused.fetch_add(1, std::memory_order_relaxed);
  co_return std::nullopt;
}

Permits::Stats Permits::Snapshot() const {
  std::lock_guard lock(state_->mutex);
  return Stats{state_->held, state_->waiters.size(), state_->capacity,
               state_->refused.load(std::memory_order_relaxed)};
}

}  // namespace rollbook::concurrency
