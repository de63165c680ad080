// The share of long work: roster exports, imports and reconciliations (a create, edit or preview with a
// roster file), history pages and undo. Each holds a permit of the share while it runs, and a database
// connection of the share's own pool, so that however many callers ask for long work, the rest of the service
// keeps its connections and its memory.
#pragma once

#include <chrono>
#include <optional>

#include "platform/concurrency/permits.h"
#include "platform/error/task.h"
#include "platform/http/reply.h"

namespace rollbook::v1 {

class LongWork {
 public:
  // At most `most` at once; a caller beyond waits up to `wait` for a permit.
  LongWork(std::size_t most, std::chrono::seconds wait) : permits_(most), wait_(wait) {}

  // A permit of the share, or the answer to give instead: 503 {"error":"Too many long requests at once; try
  // again shortly"} with Retry-After, once the wait has passed without a permit.
  Task<std::expected<concurrency::Permits::Permit, http::Reply>> Begin();

  concurrency::Permits::Stats Snapshot() const { return permits_.Snapshot(); }

 private:
  concurrency::Permits permits_;
  std::chrono::seconds wait_;
};

}  // namespace rollbook::v1
