#include "platform/json/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "platform/text/utf8.h"

namespace rollbook::json {
namespace {

// What a byte inside a text needs: copied as it is, escaped, or checked as the lead of a multi-byte sequence.
enum class ByteClass : unsigned char { kCopy, kEscape, kMultiByte };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> table{};
  for (int c = 0; c < 0x100; ++c)
    table[c] = c >= 0x80                          ? ByteClass::kMultiByte
               : CopiedAsIs(static_cast<char>(c)) ? ByteClass::kCopy
                                                  : ByteClass::kEscape;
  return table;
}();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {  // other control characters, and < > &
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

// U+2028 and U+2029 are well-formed but end a line in script parsers, so they are escaped; every other
// well-formed sequence is copied (empty result).
std::string_view LineSeparatorEscape(std::string_view sequence) {
  if (sequence == "\xE2\x80\xA8") return "\\u2028";
  if (sequence == "\xE2\x80\xA9") return "\\u2029";
  return {};
}

// Sixteen bytes as the compiler's vector type (SSE2 registers on x86-64); compared with a scalar, each lane
// becomes all ones where the comparison holds. As signed chars, the bytes from 0x80 on are negative.
using Block = signed char __attribute__((vector_size(16)));

constexpr std::size_t kBlock = sizeof(Block);

// Whether the 16 bytes at `p` are copied as they stand: no control character, no byte from 0x80 on, and
// none of the quote, the backslash, < > &. The same verdict as kByteClass, for a block at once.
bool plainBlock(const char* p) {
  Block v;
  std::memcpy(&v, p, sizeof v);
  const Block special = (v < ' ') | (v == '"') | (v == '\\') | (v == '<') | (v == '>') | (v == '&');
  std::uint64_t lanes[2];
  std::memcpy(lanes, &special, sizeof lanes);
  return (lanes[0] | lanes[1]) == 0;
}

// The first byte at or after `i` that is not copied as it stands, or the text's end. Most text needs no
// escape, so it is checked a block at a time, the last block overlapping the one before it; a rest shorter
// than a block is checked padded with spaces. Only text that needs an escape is looked at a byte at a time.
std::size_t skipPlain(std::string_view text, std::size_t i) {
  const std::size_t end = text.size();
  if (end - i < kBlock) {
    char padded[kBlock];
    std::memset(padded, ' ', kBlock);
    std::memcpy(padded, text.data() + i, end - i);
    if (plainBlock(padded)) return end;
  } else {
    while (i + kBlock <= end && plainBlock(text.data() + i)) i += kBlock;
    // Less than a block left: the last block, which ends the text, covers it.
    const bool rest_short = i + kBlock > end;
    if (rest_short && (i == end || plainBlock(text.data() + end - kBlock))) return end;
  }
  while (i < end && kByteClass[static_cast<unsigned char>(text[i])] == ByteClass::kCopy) ++i;
  return i;
}

// The text from its first byte that is not copied as it stands, `plain`, on.
void appendEscaped(std::string& out, std::string_view text, std::size_t plain) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t copied = 0;  // text[copied, i) is appended unchanged once an escape or the end is reached
  for (std::size_t i = plain; i < text.size(); i = skipPlain(text, i)) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;  // bytes that the escape stands for
    std::string_view escape;
    if (kByteClass[c] == ByteClass::kMultiByte) {
      n = text::Utf8SequenceLength(text, i);
      if (n == 0) {  // one bad byte; the next byte gets its own verdict
        escape = "\\ufffd";
        n = 1;
      } else if (escape = LineSeparatorEscape(text.substr(i, n)); escape.empty()) {
        i += n;
        continue;
      }
    }
    out.append(text.data() + copied, i - copied);
    if (escape.empty()) {
      AppendEscape(out, c);
    } else {
      out += escape;
    }
    i += n;
    copied = i;
  }
  out.append(text.data() + copied, text.size() - copied);
  out.push_back('"');
}

void AppendQuoted(std::string& out, std::string_view text) {
  const std::size_t plain = skipPlain(text, 0);
  if (plain < text.size()) {
    appendEscaped(out, text, plain);
    return;
  }
  // Most texts: the quotes and the text in one write, with a single look at the capacity.
  // (g++ 12's library may hand the lambda the grown capacity as the size: it uses its own.)
  const std::size_t at = out.size();
  const std::size_t size = at + text.size() + 2;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p[at] = '"';
    std::memcpy(p + at + 1, text.data(), text.size());
    p[size - 1] = '"';
    return size;
  });
}

}  // namespace

void JsonWriter::Separate() {
  if (after_value_) out_ += ',';
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(Name key) {
  if (!key.Plain()) {
    Separate();
    AppendQuoted(out_, key.Text());
    out_ += ':';
    after_value_ = false;
    return *this;
  }
  // The comma, the quoted key and the colon in one write.
  const std::string_view text = key.Text();
  const std::size_t at = out_.size();
  const std::size_t comma = after_value_ ? 1 : 0;
  const std::size_t size = at + comma + text.size() + 3;
  out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
    p[at] = ',';  // overwritten by the quote when no comma is due
    p[at + comma] = '"';
    std::memcpy(p + at + comma + 1, text.data(), text.size());
    p[size - 2] = '"';
    p[size - 1] = ':';
    return size;
  });
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  Separate();
  AppendQuoted(out_, text);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  Separate();
  char digits[20];  // "-9223372036854775808" is the longest
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  after_value_ = true;
  return *this;
}

std::string JsonWriter::Take() {
  after_value_ = false;
  return std::exchange(out_, std::string());
}

}  // namespace rollbook::json
