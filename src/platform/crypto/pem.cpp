/*
 * Tries each BEGIN line in turn until one heads a block that decodes. The helpers pass positions
 * in the whole text, so a failed attempt only moves the search on by one byte. Nothing is copied
 * until a block's END line has been matched, apart from the expected END line itself.
 */
#include "platform/crypto/pem.h"

#include "platform/crypto/base64.h"

namespace rollbook::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBlanks = " \t\r";

// Position of `needle` at the start of a line, at or after `from`.
std::size_t FindAtLineStart(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t pos = text.find(needle, from); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1)) {
    if (pos == 0 || text[pos - 1] == '\n') return pos;
  }
  return std::string_view::npos;
}

// The line that starts at `pos`, without its line feed and trailing blanks.
std::string_view LineAt(std::string_view text, std::size_t pos) {
  // With no further line feed, npos - pos still exceeds what is left, and substr cuts it to the
  // end of the text.
  std::string_view line = text.substr(pos, text.find('\n', pos) - pos);
  const std::size_t last = line.find_last_not_of(kBlanks);
  return line.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

std::optional<std::string> DecodeBlockAt(std::string_view text, std::size_t begin) {
  const std::string_view begin_line = LineAt(text, begin);
  const std::size_t label_end = begin + begin_line.size();
  const std::size_t line_feed = text.find('\n', label_end);
  // The size test keeps the label's length below from wrapping. The shortest line accepted has 11
  // + 5 = 16 characters and gives an empty label.
  if (begin_line.size() < kBegin.size() + kDashes.size() || !begin_line.ends_with(kDashes) ||
      line_feed == std::string_view::npos)
    return std::nullopt;
  const std::string_view label =
      begin_line.substr(kBegin.size(), begin_line.size() - kBegin.size() - kDashes.size());
  std::string end_line{kEnd};
  end_line.append(label).append(kDashes);
  const std::size_t end = FindAtLineStart(text, end_line, line_feed + 1);
  // The search matches only a prefix, so the whole line is compared: text after the closing dashes
  // refuses the block.
  if (end == std::string_view::npos || LineAt(text, end) != end_line) return std::nullopt;
  std::string body;
  for (char c : text.substr(line_feed + 1, end - line_feed - 1)) {
    if (c != '\n' && kBlanks.find(c) == std::string_view::npos) body += c;
  }
  auto bytes = Base64StdDecode(body);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> DecodeFirstPemBlock(std::string_view text) {
  for (std::size_t begin = FindAtLineStart(text, kBegin, 0); begin != std::string_view::npos;
       begin = FindAtLineStart(text, kBegin, begin + 1)) {
    if (auto bytes = DecodeBlockAt(text, begin)) return bytes;
  }
  return std::nullopt;
}

}  // namespace rollbook::crypto
