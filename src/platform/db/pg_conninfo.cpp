// The pool's connection string: libpq's key=value form, every value quoted, so that what a setting holds can
// never add a key of its own.
#include <string>
#include <string_view>

#include "platform/db/pg_pool.h"

namespace rollbook::db {
namespace {

void appendSetting(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += "='";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "' ";
}

}  // namespace

std::string PgPool::ConnInfo(std::string_view host, std::string_view port, std::string_view user,
                             std::string_view password, std::string_view dbname, const PgTls& tls) {
  std::string out;
  appendSetting(out, "host", host);
  appendSetting(out, "port", port);
  appendSetting(out, "user", user);
  appendSetting(out, "password", password);
  appendSetting(out, "dbname", dbname);
  appendSetting(out, "sslmode", tls.mode);
  if (!tls.root_cert.empty()) appendSetting(out, "sslrootcert", tls.root_cert);
  if (!tls.cert.empty()) appendSetting(out, "sslcert", tls.cert);
  if (!tls.key.empty()) appendSetting(out, "sslkey", tls.key);
  // Of a list of hosts, the first that accepts writes: never a standby, nor a primary demoted since.
  out += "target_session_attrs=read-write";
  return out;
}

}  // namespace rollbook::db
