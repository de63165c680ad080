// The answer a handler gives: a status, a content type and a body. The engine adds only what HTTP framing
// needs.
#pragma once

#include <string>
#include <string_view>

namespace rollbook::http {

struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type header
  std::string body;
  std::string location;  // redirects only

  static Reply Empty(unsigned status) { return Reply{status, {}, {}, {}}; }
};

}  // namespace rollbook::http
