// The service's settings: every environment variable it reads, declared once in settings.cpp, read and
// checked at start into one object that is passed to what needs it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/db/pg_pool.h"
#include "platform/error/error.h"
#include "platform/http/server.h"
#include "platform/settings/settings.h"
#include "versions/v1/services/class/roster_file.h"
#include "versions/v1/services/feed/change_feed.h"

namespace rollbook::v1 {

struct DatabaseSettings {
  std::string host;  // a host, an address or a socket directory; or a comma-separated list of them
  std::string port;  // one port, or one per host
  std::string user;
  std::string password;
  std::string name;
  std::size_t max_connections = 0;  // short requests' and long work's together
  db::PgDeadlines deadlines;
  db::PgTls tls;
  std::string migrate;  // "auto", or "off" (or empty): only check the schema's version
};

struct Settings {
  std::string port;            // the port to listen on
  std::string listen_address;  // empty: every local address
  http::Limits engine;
  DatabaseSettings db;
  std::size_t long_work_max = 0;
  std::chrono::seconds long_work_wait{0};
  std::string private_key;  // PEM text
  std::string jwt_key;
  std::string staff_mail_domain;
  std::string student_mail_domain;
  bool development = false;
  std::uint64_t json_body_limit = 0;
  RosterLimits roster;
  std::uint64_t history_page_changes = 0;
  FeedSettings feed;  // its page_changes is HISTORY_PAGE_CHANGES too
};

// Every setting's declaration, in the order they are read and checked.
std::span<const settings::Declaration<Settings>> SettingDeclarations();

// Reads and checks every setting; the first refusal names its variable. What an operator should hear of how
// a setting was given (a secret's file that others may read) is added to `warnings`.
Result<Settings> LoadSettings(std::vector<std::string>& warnings);

}  // namespace rollbook::v1
