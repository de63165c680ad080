// Start-up of the /v1 API: the database pool, the keys and settings, the area objects and the route table.
#pragma once

#include <boost/asio/io_context.hpp>

#include "platform/http/router.h"

namespace rollbook::v1 {

// Opens and proves the pool, loads the private key, the token key and the other settings, builds one
// controller, service and model per area and registers the routes of the group. A fatal start-up error ends
// the process with its log line and exit status 1. Everything built here lives, unchanged, until the process
// ends.
void RegisterRoutes(http::Router::Group& group, boost::asio::io_context& io);

// Whether SERVICE_ENV asked for development mode; valid once RegisterRoutes has run.
bool IsDevelopment();

}  // namespace rollbook::v1
