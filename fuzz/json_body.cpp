// The JSON body reader as the handlers use it: the first value read in pieces, then decoded into a record
// with every kind of field. The pieces must give what the whole body gives.
#include "platform/json/json_reader.h"

#include <cstdint>
#include <optional>
#include <string>

#include "pieces.h"

namespace {

using namespace rollbook;

struct Record {
  std::int64_t class_id = 0;
  std::string email;
  std::optional<std::int64_t> section_id;
  bool withdrawn = false;
  std::string student_id;
  std::optional<std::int64_t> group_id;
};

// Decodes into two record shapes: one with required fields and one without.
void decode(const json::FirstValue& value) {
  Record r;
  const json::Field strict[] = {{"class_id", &r.class_id, true},
                                {"student_id", &r.student_id, true},
                                {"section", &r.section_id},
                                {"withdrawn", &r.withdrawn},
                                {"Email", &r.email}};
  (void)json::DecodeObject(value, strict);
  Record loose;
  const json::Field lenient[] = {{"class_id", &loose.class_id},     {"email", &loose.email},
                                 {"section_id", &loose.section_id}, {"group_id", &loose.group_id},
                                 {"withdrawn", &loose.withdrawn},   {"EMAIL", &loose.student_id}};
  if (json::DecodeObject(value, lenient)) {
    // A text field holds what was decoded into it: valid UTF-8 only if the member was, so no check here.
    FUZZ_CHECK(value.kind == boost::json::kind::object || value.kind == boost::json::kind::null);
  }
}

constexpr std::string_view kMalformed = "malformed JSON: ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const fuzz::Framed frame = fuzz::SplitFrame(bytes, size);
  json::FirstValueParser parser;
  fuzz::ForEachPiece(frame, [&parser](std::string_view piece, std::size_t) { return parser.Write(piece); });
  Result<json::FirstValue> pieces = parser.Finish();
  Result<json::FirstValue> whole = json::ParseFirstValue(frame.data);
  FUZZ_CHECK(pieces.has_value() == whole.has_value());
  if (pieces) {
    FUZZ_CHECK(*pieces == *whole);
    decode(*pieces);
  } else if (!pieces.error().text.starts_with(kMalformed)) {
    // Boost.JSON 1.81 may name a different fault for a string escape cut between pieces (a surrogate pair
    // split after "\\ud800" is "expected hex digit" in pieces, "illegal trailing surrogate" whole): both
    // refuse the body, so only the parser's own texts may differ.
    FUZZ_CHECK(pieces.error().text == whole.error().text);
  }
  return 0;
}
