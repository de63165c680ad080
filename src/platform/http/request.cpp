#include "platform/http/request.h"

#include "platform/http/text.h"
#include "platform/text/ascii.h"

namespace rollbook::http {

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string Request::Query(std::string_view name) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    // A pair whose key or value is not well percent-encoded is skipped, as if it were not there.
    std::optional<std::string> key = PercentDecode(pair.substr(0, eq));
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

}  // namespace rollbook::http
