#include "platform/json/json_writer.h"

#include <array>
#include <charconv>
#include <utility>

#include "platform/text/utf8.h"

namespace rollbook::json {
namespace {

// What a byte inside a text needs: copied as it is, escaped, or checked as the lead of a multi-byte sequence.
enum class ByteClass : unsigned char { kCopy, kEscape, kMultiByte };

constexpr std::array<ByteClass, 256> kByteClass = [] {
  std::array<ByteClass, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = ByteClass::kEscape;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = ByteClass::kEscape;
  for (int c = 0x80; c < 0x100; ++c) table[c] = ByteClass::kMultiByte;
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

void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t copied = 0;  // text[copied, i) is appended unchanged once an escape or the end is reached
  std::size_t i = 0;
  for (;;) {
    // Most text needs no escape: it is skipped a byte a step with nothing else to decide.
    while (i < text.size() && kByteClass[static_cast<unsigned char>(text[i])] == ByteClass::kCopy) ++i;
    if (i == text.size()) break;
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
    out.append(text, copied, i - copied);
    if (escape.empty()) {
      AppendEscape(out, c);
    } else {
      out += escape;
    }
    i += n;
    copied = i;
  }
  out.append(text, copied);
  out += '"';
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

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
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
