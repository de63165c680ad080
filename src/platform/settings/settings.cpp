/*
 * Turns one environment variable into a checked Value or an error. Read picks the path: a secret
 * comes from its variable or file and is not parsed, while other kinds take the fallback when
 * empty and, unless plain text, go through number. Nothing is cached between calls.
 */
#include "platform/settings/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace rollbook::settings {
namespace {

std::string variable(const std::string& name) {
  const char* set = std::getenv(name.c_str());
  return set == nullptr ? std::string() : std::string(set);
}

Result<Value> number(const std::string& name, Check check, Value value) {
  const char* begin = value.text.data();
  const char* end = begin + value.text.size();
  // Signs and leading spaces are refused, overflow lands in failure, and "10s" parses as 10 but
  // leaves stop before end.
  auto [stop, failure] = std::from_chars(begin, end, value.number);
  const bool positive = check == Check::kPositive;
  if (failure != std::errc() || stop != end || (positive && value.number == 0)) {
    return Fail(name + " must be " + (positive ? "a whole number above 0" : "a whole number") + ", not \"" +
                value.text + "\"");
  }
  return value;
}

// The secret in the file that `file_setting` names. A file ends with a line end more often than not
// (`openssl rand -base64 48 > key`); the one at its end is not part of the secret.
Result<Value> secretFromFile(const std::string& file_setting, const std::string& path) {
  struct stat about {};
  std::ifstream in(path, std::ios::binary);
  if (::stat(path.c_str(), &about) != 0 || !in)
    return Fail(file_setting + ": cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream whole;
  whole << in.rdbuf();
  Value value;
  value.text = whole.str();
  // The order matters: "key\r\n" loses \n first, which exposes \r. With "key\n\n" one \n stays in
  // the secret.
  if (value.text.ends_with('\n')) value.text.pop_back();
  if (value.text.ends_with('\r')) value.text.pop_back();
  if ((about.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    value.warning =
        file_setting + ": " + path + " may be read by other users than its owner; make it 0600 or 0400";
  }
  return value;
}

}  // namespace

Result<Value> Read(std::string_view name, Check check, std::string_view fallback) {
  const std::string setting(name);
  Value value;
  value.text = variable(setting);
  if (check == Check::kSecret) {
    const std::string file_setting = setting + "_FILE";
    const std::string path = variable(file_setting);
    // A secret given neither way is returned as empty text, not an error, and its fallback is not
    // used.
    if (path.empty()) return value;
    if (!value.text.empty()) return Fail(setting + " and " + file_setting + " are both set: set one of them");
    return secretFromFile(file_setting, path);
  }
  if (value.text.empty()) value.text = fallback;
  // A number with neither value nor fallback skips the check and keeps number at 0, even under
  // kPositive.
  if (check == Check::kText || value.text.empty()) return value;
  return number(setting, check, std::move(value));
}

}  // namespace rollbook::settings
