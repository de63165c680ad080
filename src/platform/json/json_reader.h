// Request bodies: the first JSON value of a body, and its decoding into a handler's request record.
//
// A body is read as one JSON value whatever its content type says; anything after the first value is not
// read. Members are matched to the record's keys exactly, else without regard to ASCII letter case; other
// members are ignored; a missing member leaves its field at the zero value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/kind.hpp>

#include "platform/error/error.h"

namespace rollbook::json {

// One member of a top-level object: its key, and its value when that is a scalar (arrays and objects inside
// the body are checked for well-formedness but not kept: no request record has a field for them). Texts hold
// the body's bytes, invalid UTF-8 included.
struct Member {
  std::string key;
  boost::json::kind kind = boost::json::kind::null;
  bool boolean = false;    // when `kind` is bool_
  std::int64_t int64 = 0;  // when `kind` is int64 (whole numbers without fraction or exponent in range)
  std::string string;      // when `kind` is string

  bool operator==(const Member&) const = default;
};

// What a request record needs of the first value of a body: its kind and, for an object, every member in
// document order, repeated keys included (a later member overrides an earlier one while decoding).
struct FirstValue {
  boost::json::kind kind = boost::json::kind::null;
  std::vector<Member> members;

  bool operator==(const FirstValue&) const = default;
};

// Reads the first JSON value of a body that arrives in chunks. Reading stops as soon as that value is
// complete, so whatever follows it, garbage included, is never looked at.
class FirstValueParser {
 public:
  FirstValueParser();
  ~FirstValueParser();
  FirstValueParser(const FirstValueParser&) = delete;
  FirstValueParser& operator=(const FirstValueParser&) = delete;

  // Feeds the next chunk. False once no more input is wanted: the first value is complete or cannot become
  // valid.
  bool Write(std::string_view chunk);

  // Ends the input (a number at the very end is complete only now) and gives the first value. Fails on an
  // empty or white-space-only body and on malformed JSON. Call once.
  Result<FirstValue> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first JSON value of a body held whole.
Result<FirstValue> ParseFirstValue(std::string_view body);

// Where a member's value goes. An integer field takes only a whole number written without fraction or
// exponent within the signed 64-bit range; a text field only a string (bytes that are not well-formed UTF-8
// become U+FFFD); a truth value only true or false. The optional integer is the one field type that tells "no
// value" apart: null makes it empty.
using Target = std::variant<std::int64_t*, std::string*, bool*, std::optional<std::int64_t>*>;

// One field of a request record. `key` must be ASCII. A required field must hold a non-zero value (not 0, "",
// false or empty) once the whole body is read.
struct Field {
  std::string_view key;
  Target target;
  bool required = false;
};

// Decodes a first value into the fields. Each member, in document order, goes to the field with exactly its
// key, else to the first field whose key equals it without regard to ASCII letter case, else nowhere; null
// leaves a field as it is (an optional integer becomes empty). Fails when the value is neither an object nor
// null (null leaves every field as it is), when a member's type does not fit its field, or when a required
// field stays zero. Fields written before a failure keep what they got, so callers drop the record on
// failure.
Status DecodeObject(const FirstValue& value, std::span<const Field> fields);

// ParseFirstValue, then DecodeObject.
Status DecodeBody(std::string_view body, std::span<const Field> fields);

}  // namespace rollbook::json
