// Start-up of the /v1 API: the database pool, the keys, the area objects and the route table, built from the
// settings (with the docs page outside /v1).
#pragma once

#include <memory>

#include "platform/error/task.h"
#include "platform/http/event_loops.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/metrics/registry.h"
#include "versions/v1/router/settings.h"

namespace rollbook::v1 {

class Application {
 public:
  // Opens and proves the pool (a slice per event loop), checks the schema's version (CheckSchemaAtStart),
  // loads the private key, the token key and the mail domains, and builds one controller, service and model
  // per area. A fatal start-up error ends the process with its log line and exit status 1. The query trace
  // lines of class updates go to `stdout_lines`, the request log's output, so that lines never interleave
  // mid-line. The pools' connections belong to the event loops: the application must outlive every handler
  // that the loops may still hold, so it is made once and never destroyed.
  Application(const Settings& settings, http::EventLoops& loops, log::BufferedOutput& stdout_lines);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Registers the routes of /v1, and the docs page outside it.
  void RegisterRoutes(http::Router& router);

  // Adds the database pool's, the long work's and the roster imports' families to GET /metrics.
  void RegisterMetrics(metrics::Registry& registry) const;

  // Ends every change stream (at the stop: their clients reconnect to another instance).
  void StopStreams();

  // Whether the database answers a round trip within a second; for the load balancer's readiness check.
  Task<bool> Ready() const;

  // What start-up makes, known only where it is made.
  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace rollbook::v1
