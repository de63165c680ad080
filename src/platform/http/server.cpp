// The engine's public face (server.h) over its state (engine.h): construction, readiness and metrics. What it
// does lives in the files that engine.h lists.
#include "platform/http/server.h"

#include "platform/http/engine.h"
#include "platform/metrics/process_metrics.h"

namespace rollbook::http {

Server::Server(EventLoops& loops, const Router& router, log::BufferedOutput& request_log, bool color,
               Limits limits)
    : impl_(std::make_unique<Impl>(router, request_log, color, loops, limits)) {
  impl_->families.Add([requests = impl_->requests](metrics::Exposition& out) { requests->Collect(out); });
  impl_->families.Add(metrics::CollectProcess);
}

metrics::Registry& Server::Metrics() {
  return impl_->families;
}

void Server::SetReadiness(std::function<Task<bool>()> ready) {
  impl_->ready = std::move(ready);
}

void Server::OnStop(std::function<void()> stopping) {
  impl_->on_stop = std::move(stopping);
}

Server::~Server() = default;

}  // namespace rollbook::http
