/*
 * Hands out permits for long work, waiting a limited time for one. The caller owns the permit it
 * gets, and must return the reply instead when there is none.
 */
#include "versions/v1/controllers/common/long_work.h"

#include <string>

#include "versions/v1/controllers/common/http_io.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgBusy = "Too many long requests at once; try again shortly";

}  // namespace

Task<std::expected<concurrency::Permits::Permit, http::Reply>> LongWork::Begin() {
  auto permit = co_await permits_.Acquire(wait_);
  if (permit) co_return std::move(*permit);
  http::Reply busy = reply::Failed(Fail(std::string(kMsgBusy), ErrorKind::kUnavailable).error());
  busy.headers.emplace_back("Retry-After", std::to_string(wait_.count()));
  co_return std::unexpected(std::move(busy));
}

}  // namespace rollbook::v1
