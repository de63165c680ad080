#include "platform/json/utf8.h"

namespace rollbook::json::detail {

void AppendReplacingInvalidUtf8(std::string& out, std::string_view text) {
  std::size_t copied = 0;  // text[copied, i) is well-formed and not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = Utf8SequenceLength(text, i); n != 0) {
      i += n;
      continue;
    }
    out.append(text, copied, i - copied);
    out += "\xEF\xBF\xBD";
    copied = ++i;
  }
  out.append(text, copied);
}

}  // namespace rollbook::json::detail
