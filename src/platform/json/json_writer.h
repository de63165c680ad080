// Compact JSON text for answer bodies: no white space between tokens, no line feed at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rollbook::json {

// Whether a byte of a text is written as it stands: not a control character, not part of a multi-byte
// sequence, and none of the quote, the backslash, < > &.
constexpr bool CopiedAsIs(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// An object's key as the program spells it out. Whether it needs an escape is settled when the program is
// built, so writing the usual key is one copy.
class Name {
 public:
  template <std::size_t N>
  consteval Name(const char (&text)[N])  // implicit, for the literal at the call site
      : text_(text, N - 1), plain_(true) {
    for (char c : text_) plain_ = plain_ && CopiedAsIs(c);
  }

  std::string_view Text() const { return text_; }
  bool Plain() const { return plain_; }

 private:
  std::string_view text_;
  bool plain_;
};

// Writes one JSON value token by token into a string, putting the commas and colons in by itself. The writer
// does not check the nesting: every Begin needs its End, and inside an object every value follows a Key.
//
// Key order is the caller's: an object that stands for a key-to-value map (every answer object: error bodies,
// {"assistants":...,"instructors":...}) must be written with its keys in ascending byte order, so "e" before
// "error" and "assistants" before "instructors"; a record is written in the order of its fields.
//
// Texts (keys and values) are escaped for safe embedding in HTML as well as JSON: quote and backslash with a
// backslash; \n \r \t \b \f; other control characters as \u00XX (lower-case hex); "<" ">" "&" as \u003c
// \u003e \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of well-formed UTF-8 as
// \ufffd. Everything else, DEL included, is copied unchanged.
class JsonWriter {
 public:
  // `capacity` is reserved up front, so a body of about that size is written without reallocating.
  explicit JsonWriter(std::size_t capacity = 256) { out_.reserve(capacity); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(Name key);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();

  // Hands over the text written so far and leaves the writer empty.
  std::string Take();

 private:
  // Starts a value or a key: a comma when something came before it at this level.
  void Separate();

  std::string out_;
  bool after_value_ = false;  // the last token ended a value, so the next value or key needs a comma
};

}  // namespace rollbook::json
