// Start-up of the /v1 API: the database pool, the keys and settings, the area objects and the route table
// (with the docs page outside /v1).
#pragma once

#include "platform/error/task.h"
#include "platform/http/event_loops.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/metrics/registry.h"

namespace rollbook::v1 {

// Opens and proves the pool (a slice per event loop), checks the schema's version (CheckSchemaAtStart), loads
// the private key, the token key and the other settings, builds one controller, service and model per area
// and registers the routes (RegisterRouteTable). A fatal start-up error ends the process with its log line
// and exit status 1. Everything built here lives, unchanged, until the process ends. The query trace lines of
// class updates go to `stdout_lines`, the request log's output, so that lines never interleave mid-line.
void RegisterRoutes(http::Router& router, http::EventLoops& loops, log::BufferedOutput& stdout_lines);

// Adds the database pool's and the roster imports' families to GET /metrics; after RegisterRoutes.
void RegisterMetrics(metrics::Registry& registry);

// Whether SERVICE_ENV asked for development mode; valid once RegisterRoutes has run.
bool IsDevelopment();

// Whether the database answers a round trip within a second; for the load balancer's readiness check.
Task<bool> Ready();

}  // namespace rollbook::v1
