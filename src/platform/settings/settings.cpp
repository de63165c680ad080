#include "platform/settings/settings.h"

#include <charconv>
#include <cstdlib>

namespace rollbook::settings {

Result<Value> Read(std::string_view name, Check check, std::string_view fallback) {
  const std::string variable(name);
  const char* set = std::getenv(variable.c_str());
  Value value{set != nullptr && *set != '\0' ? std::string(set) : std::string(fallback)};
  if (check == Check::kText || value.text.empty()) return value;
  const char* begin = value.text.data();
  const char* end = begin + value.text.size();
  auto [stop, failure] = std::from_chars(begin, end, value.number);
  const bool positive = check == Check::kPositive;
  if (failure != std::errc() || stop != end || (positive && value.number == 0)) {
    return Fail(variable + " must be " + (positive ? "a whole number above 0" : "a whole number") +
                ", not \"" + value.text + "\"");
  }
  return value;
}

}  // namespace rollbook::settings
