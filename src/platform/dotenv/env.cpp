/*
 * Reads process environment variables as text or as unsigned numbers with a fallback; the two
 * number readers differ only in the least value they accept.
 */
#include "platform/dotenv/env.h"

#include <charconv>
#include <cstdlib>

namespace rollbook::dotenv {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

namespace {

// The variable as a whole number of at least `least`.
Result<std::uint64_t> envNumber(const char* name, std::uint64_t fallback, std::uint64_t least) {
  const std::string text = Env(name);
  // Unset and empty both take the fallback, which is not itself checked against `least`.
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "80x" stops early, "-1" does not parse as unsigned, and "0" fails when `least` is 1.
  if (err != std::errc() || end != text.data() + text.size() || value < least) {
    const std::string rule = least == 0 ? "a whole number" : "a whole number above 0";
    return Fail(std::string(name) + " must be " + rule + ", not \"" + text + "\"");
  }
  return value;
}

}  // namespace

Result<std::uint64_t> EnvPositive(const char* name, std::uint64_t fallback) {
  return envNumber(name, fallback, 1);
}

Result<std::uint64_t> EnvWhole(const char* name, std::uint64_t fallback) {
  return envNumber(name, fallback, 0);
}

}  // namespace rollbook::dotenv
