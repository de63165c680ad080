// The engine's own answers, outside the route table: GET /healthz and /readyz for load balancers, GET
// /metrics for scrapers, the router's trailing-slash redirect and the 404, and the plain answers to requests
// the engine cannot take. Apart from the exchange: these change with what operators and their tools ask, not
// with how a request travels.
#include <fmt/format.h>

#include "platform/http/engine.h"
#include "platform/metrics/exposition.h"

namespace rollbook::http {

Reply PlainError(unsigned status, std::string_view reason) {
  return Reply{status, "text/plain; charset=utf-8", fmt::format("{} {}", status, reason), {}};
}

std::string_view EngineRoute(Verb verb, std::string_view path) {
  if (verb != Verb::get) return kUnmatched;
  for (std::string_view own : {"/healthz", "/readyz", "/metrics"})
    if (path == own) return own;
  return kUnmatched;
}

Task<Reply> Server::Impl::Health(std::string_view path) {
  if (path == "/healthz") co_return Reply{200, "text/plain; charset=utf-8", "ok", {}};
  bool is_ready = !lame_duck.load(std::memory_order_relaxed) && !Stopping() && (!ready || co_await ready());
  if (is_ready) co_return Reply{200, "text/plain; charset=utf-8", "ready", {}};
  co_return Reply{503, "text/plain; charset=utf-8", "not ready", {}};
}

Task<OwnAnswer> Server::Impl::AnswerOwn(Verb verb, std::string_view path, std::string_view raw_query,
                                        const std::string& redirect) {
  if (verb == Verb::get && (path == "/healthz" || path == "/readyz")) {
    // A load balancer asks every second or so: no request log line.
    Reply health = co_await Health(path);
    co_return OwnAnswer{std::move(health), false};
  }
  if (verb == Verb::get && path == "/metrics") {
    // Scraped every few seconds: no request log line either.
    co_return OwnAnswer{Reply{200, metrics::kContentType, families.Scrape(), {}}, false};
  }
  if (!redirect.empty()) {
    // Redirects are the router's own business and leave no request log line.
    Reply moved = Reply::Empty(verb == Verb::get ? 301 : 307);
    moved.location = raw_query.empty() ? redirect : redirect + '?' + std::string(raw_query);
    co_return OwnAnswer{std::move(moved), false};
  }
  co_return OwnAnswer{NotFound(), true};
}

}  // namespace rollbook::http
