#include "platform/json/json_reader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace rollbook::json {
namespace {

using boost::json::error_code;
using boost::json::kind;

// Nesting deeper than this is refused as malformed. The parser keeps its stack on the heap and nothing nested
// is kept, so the bound is about memory only; no real body comes near it.
constexpr std::size_t kMaxDepth = 10000;

boost::json::parse_options BodyOptions() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // a text field replaces bad bytes; an ignored member costs nothing
  return options;
}

// Receives the parser's events and keeps what FirstValue holds: the kind of the top-level value and the
// scalars of its members. Depth 0 is the top-level value itself, depth 1 the members of a top-level object.
class Collector {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  FirstValue value;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return Open(kind::array); }
  bool on_array_end(std::size_t, error_code&) { return Close(); }
  bool on_object_begin(error_code&) { return Open(kind::object); }
  bool on_object_end(std::size_t, error_code&) { return Close(); }

  bool on_key_part(boost::json::string_view part, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, std::size_t, error_code&) {
    if (depth_ != 1) return true;
    key_.append(part.data(), part.size());
    value.members.emplace_back().key = std::move(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, error_code&) {
    if (Member* m = CurrentMember()) m->string.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, std::size_t, error_code&) {
    if (Member* m = Set(kind::string)) m->string.append(part.data(), part.size());
    return true;
  }

  bool on_number_part(boost::json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t n, boost::json::string_view, error_code&) {
    if (Member* m = Set(kind::int64)) m->int64 = n;
    return true;
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, error_code&) { return Scalar(kind::uint64); }
  bool on_double(double, boost::json::string_view, error_code&) { return Scalar(kind::double_); }
  bool on_bool(bool b, error_code&) {
    if (Member* m = Set(kind::bool_)) m->boolean = b;
    return true;
  }
  bool on_null(error_code&) { return Scalar(kind::null); }

  // Comments are not allowed by the options, so these never run.
  bool on_comment_part(boost::json::string_view, error_code&) { return true; }
  bool on_comment(boost::json::string_view, error_code&) { return true; }

 private:
  // The member whose value is being read, when that value is a member of the top-level object.
  Member* CurrentMember() {
    return depth_ == 1 && value.kind == kind::object ? &value.members.back() : nullptr;
  }

  // Records the kind of a value that starts at the current depth; gives the member to fill in, if it is one.
  Member* Set(kind k) {
    if (depth_ == 0) value.kind = k;
    Member* m = CurrentMember();
    if (m) m->kind = k;
    return m;
  }

  bool Scalar(kind k) {
    Set(k);
    return true;
  }
  bool Open(kind k) {
    Set(k);
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;  // the key being read, when it is one of the top-level object
};

std::string_view Describe(kind k) {
  switch (k) {
    case kind::null:
      return "null";
    case kind::bool_:
      return "a boolean";
    case kind::int64:
      return "an integer";
    case kind::uint64:
      return "an integer beyond the signed 64-bit range";
    case kind::double_:
      return "a number with fraction or exponent, or beyond the signed 64-bit range";
    case kind::string:
      return "a string";
    case kind::array:
      return "an array";
    case kind::object:
      return "an object";
  }
  return "an unknown value";
}

// Appends `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
void appendReplacingInvalidUtf8(std::string& out, std::string_view text) {
  std::size_t copied = 0;  // text[copied, i) is well-formed and not yet appended
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = text::Utf8SequenceLength(text, i); n != 0) {
      i += n;
      continue;
    }
    out.append(text, copied, i - copied);
    out += "\xEF\xBF\xBD";
    copied = ++i;
  }
  out.append(text, copied);
}

const Field* FindField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (text::EqualsIgnoreCase(f.key, key)) return &f;
  }
  return nullptr;
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Status Mismatch(const Member& m, std::string_view want) {
  std::string text = "member \"" + m.key + "\": want ";
  text += want;
  text += ", got ";
  text += Describe(m.kind);
  return Fail(std::move(text));
}

Status Assign(const Target& target, const Member& m) {
  constexpr std::string_view kWholeNumber =
      "a whole number without fraction or exponent in the signed 64-bit range";
  if (m.kind == kind::null) {
    if (auto* out = std::get_if<std::optional<std::int64_t>*>(&target)) (*out)->reset();
    return {};
  }
  return std::visit(Overloaded{[&](std::int64_t* out) -> Status {
                                 if (m.kind != kind::int64) return Mismatch(m, kWholeNumber);
                                 *out = m.int64;
                                 return {};
                               },
                               [&](std::optional<std::int64_t>* out) -> Status {
                                 if (m.kind != kind::int64) return Mismatch(m, kWholeNumber);
                                 *out = m.int64;
                                 return {};
                               },
                               [&](std::string* out) -> Status {
                                 if (m.kind != kind::string) return Mismatch(m, "a string");
                                 out->clear();
                                 appendReplacingInvalidUtf8(*out, m.string);
                                 return {};
                               },
                               [&](bool* out) -> Status {
                                 if (m.kind != kind::bool_) return Mismatch(m, "true or false");
                                 *out = m.boolean;
                                 return {};
                               }},
                    target);
}

bool IsZero(const Target& target) {
  return std::visit(
      Overloaded{[](const std::int64_t* v) { return *v == 0; },
                 [](const std::optional<std::int64_t>* v) { return !v->has_value(); },
                 [](const std::string* v) { return v->empty(); }, [](const bool* v) { return !*v; }},
      target);
}

}  // namespace

struct FirstValueParser::State {
  boost::json::basic_parser<Collector> parser{BodyOptions()};
  error_code error;
  bool started = false;  // a byte other than white space has arrived
};

FirstValueParser::FirstValueParser() : state_(std::make_unique<State>()) {}

FirstValueParser::~FirstValueParser() = default;

bool FirstValueParser::Write(std::string_view chunk) {
  State& s = *state_;
  if (s.error || s.parser.done()) return false;
  if (!s.started) s.started = chunk.find_first_not_of(" \t\n\r") != std::string_view::npos;
  s.parser.write_some(true, chunk.data(), chunk.size(), s.error);
  return !s.error && !s.parser.done();
}

Result<FirstValue> FirstValueParser::Finish() {
  State& s = *state_;
  if (!s.error && !s.parser.done()) {
    if (!s.started) return Fail("empty body");
    s.parser.write_some(false, nullptr, 0, s.error);
  }
  if (s.error) return Fail("malformed JSON: " + s.error.message());
  return std::move(s.parser.handler().value);
}

Result<FirstValue> ParseFirstValue(std::string_view body) {
  FirstValueParser parser;
  parser.Write(body);
  return parser.Finish();
}

Status DecodeObject(const FirstValue& value, std::span<const Field> fields) {
  if (value.kind != kind::object && value.kind != kind::null) {
    std::string text = "body is ";
    text += Describe(value.kind);
    text += ", not an object";
    return Fail(std::move(text));
  }
  for (const Member& m : value.members) {
    const Field* field = FindField(fields, m.key);
    if (!field) continue;
    if (Status assigned = Assign(field->target, m); !assigned) return assigned;
  }
  for (const Field& f : fields) {
    if (f.required && IsZero(f.target)) return Fail("field \"" + std::string(f.key) + "\" is required");
  }
  return {};
}

Status DecodeBody(std::string_view body, std::span<const Field> fields) {
  auto value = ParseFirstValue(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return DecodeObject(*value, fields);
}

}  // namespace rollbook::json
