// A bounded share of some work: at most a set number of holders at once, across every event loop; callers
// beyond it wait, first come first served, for a short while and are then turned away, so that work of one
// kind can never take everything the service has.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error/task.h"

namespace rollbook::concurrency {

class Permits {
 public:
  // The permits at a moment, and the callers turned away since the start.
  struct Stats {
    std::size_t held = 0;
    std::size_t waiting = 0;
    std::size_t capacity = 0;
    std::uint64_t refused = 0;
  };

  // One holder's permit, given back when it goes (to the first caller waiting, if any).
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

    struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}

   private:
    std::shared_ptr<State> state_;
  };

  // At most `capacity` (at least 1) permits held at once.
  explicit Permits(std::size_t capacity);

  // A permit, at once when one is free and nobody waits, else after waiting up to `wait` for one; none when
  // the wait ended without one (the caller is counted as refused).
  Task<std::optional<Permit>> Acquire(std::chrono::milliseconds wait);

  Stats Snapshot() const;

 private:
  std::shared_ptr<Permit::State> state_;
};

}  // namespace rollbook::concurrency
