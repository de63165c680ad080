#include "platform/dotenv/env.h"

#include <charconv>
#include <cstdlib>

namespace rollbook::dotenv {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Result<std::uint64_t> EnvPositive(const char* name, std::uint64_t fallback) {
  const std::string text = Env(name);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value == 0)
    return Fail(std::string(name) + " must be a whole number above 0, not \"" + text + "\"");
  return value;
}

}  // namespace rollbook::dotenv
