/*
 * Runs bodies from case tables through the JSON reader and checks the typed fields, the parsed
 * value or the error text that comes out. The decoding tests bind the members of a fresh record to
 * key names by pointer, let DecodeBody write through those pointers, then compare the record as a
 * whole. The parser tests feed a FirstValueParser in pieces with Write, stop as soon as it answers
 * false, and hold what Finish gives against ParseFirstValue on the uncut body. Rows run under a
 * trace of their body, so a failure names its input.
 */
#include "platform/json/json_reader.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rollbook::json {
namespace {

using ::testing::HasSubstr;
// The lower end is taken from numeric_limits because C++ has no literal for it:
// -9223372036854775808 is a minus applied to a number that does not fit the signed type. One step
// beyond either end is among the failing bodies.
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

// A request record with one field of every kind.
struct Record {
  std::int64_t class_id = 0;
  std::string email;
  bool flag = false;
  // Optional, so that a 0 in the body can be told from a null or a missing member.
  std::optional<std::int64_t> group_id;

  // Compares all the fields, so a case also fails when decoding touches a field its body did not
  // name. A field added here must be added to the printer and to FieldsOf too, or it goes
  // unprinted and unread.
  bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both records when a comparison
// fails; without it they would show as raw bytes.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  os << "{class_id=" << r.class_id << " email=\"" << r.email << "\" flag=" << r.flag << " group_id=";
  if (r.group_id) return os << *r.group_id << "}";
  return os << "none}";
}

// The array holds pointers into `r`, so the record must outlive it and stay where it is until
// decoding has ended. One `required` setting goes to all four fields.
std::array<Field, 4> FieldsOf(Record& r, bool required = false) {
  return {{{"class_id", &r.class_id, required},
           {"email", &r.email, required},
           {"flag", &r.flag, required},
           {"group_id", &r.group_id, required}}};
}

Result<Record> Decode(std::string_view body) {
  Record r;
  // The temporary array from FieldsOf lives until the end of the whole condition, which covers the
  // DecodeBody call. On failure the record is dropped, so a partly filled one is not seen by a
  // test.
  if (Status st = DecodeBody(body, FieldsOf(r)); !st) return std::unexpected(st.error());
  return r;
}

TEST(DecodeBody, ReadsMembersIntoTheirFields) {
  struct Case {
    std::string_view body;
    Record want;
  };
  for (
      const auto& [body, want] : std::initializer_list<Case>{
          {R"({"class_id":5,"email":"a@b.c","flag":true,"group_id":7})", {5, "a@b.c", true, 7}},
          {R"({"class_id":-9223372036854775808})", {kMin, "", false, {}}},
          {R"({"class_id":9223372036854775807})", {kMax, "", false, {}}},
          {R"({"class_id":-0,"flag":false,"group_id":0})", {0, "", false, 0}},
          {R"({"email":"\u00e9\ud83d\ude00\n\"\/"})", {0, "\xC3\xA9\xF0\x9F\x98\x80\n\"/", false, {}}},
          // Bytes that are not well-formed UTF-8 reach a text field as U+FFFD, one per byte.
          {"{\"email\":\"a\xFF\xC0\x80z\"}", {0, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", false, {}}},
          {"{\"email\":\"\xED\xA0\x80\"}", {0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false, {}}},
          // Null members, an empty object and a bare null leave every field at its zero value.
          {R"({"class_id":null,"email":null,"flag":null,"group_id":null})", {}},
          {"{}", {}},
          {" null ", {}},
          // Keys are matched without regard to ASCII letter case, after decoding their escapes.
          {R"({"CLASS_ID":5,"Email":"x","fLaG":true,"Group_Id":2})", {5, "x", true, 2}},
          {R"({"class\u005fid":4})", {4, "", false, {}}},
          {R"({"class-id":1,"classid":2,"class_id ":3,"\u0107lass_id":4})", {}},
          // Other members are ignored whatever they hold, nested look-alikes included.
          {R"({"x":1,"y":[1,{"class_id":9}],"z":{"class_id":8},"class_id":3,"v":1.5,"u":18446744073709551615,)"
           R"("t":1e400,"s":"\u0000","n":null,"b":true})",
           {3, "", false, {}}},
          // Members are applied in document order: the last one that fits a field wins, null changes nothing
          // except that it empties the optional integer.
          {R"({"class_id":1,"CLASS_ID":2})", {2, "", false, {}}},
          {R"({"CLASS_ID":2,"class_id":1})", {1, "", false, {}}},
          {R"({"class_id":1,"Class_Id":2,"class_id":3})", {3, "", false, {}}},
          {R"({"class_id":1,"class_id":null})", {1, "", false, {}}},
          {R"({"email":"a","email":null,"flag":true,"flag":null})", {0, "a", true, {}}},
          {R"({"group_id":5,"group_id":null})", {}},
          {R"({"email":"a","EMAIL":"b","email":"c"})", {0, "c", false, {}}},
          // Only the first value is read: whatever follows it does not matter.
          {R"({"class_id":1} garbage)", {1, "", false, {}}},
          {R"({"class_id":1}{"class_id":2})", {1, "", false, {}}},
          {R"({"class_id":1}])", {1, "", false, {}}},
          {"null x", {}},
          {"nullnull", {}},
      }) {
    SCOPED_TRACE(body);
    auto got = Decode(body);
    // Stops this test before the dereference below, which is undefined on a result that holds an
    // error.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, want);
  }
}

TEST(DecodeBody, FailsOnEmptyMalformedOrNonObjectBodiesAndOnTypeMismatches) {
  struct Case {
    std::string_view body;
    std::string_view error_part;
  };
  // The expected text is only a part of the message. A mismatch names the member as the body
  // spelled it, so the key CLASS_ID is reported in capitals although the field is class_id. A body
  // of whitespace alone counts as empty, but a byte order mark or a vertical tab is malformed, as
  // JSON does not count them as whitespace. "5 {}" fails on its first value; the object after it
  // does not help.
  for (const auto& [body, error_part] : std::initializer_list<Case>{
           {"", "empty body"},
           {" \t\r\n ", "empty body"},
           {"{", "malformed JSON"},
           {R"({"class_id":})", "malformed JSON"},
           {R"({"class_id":1,})", "malformed JSON"},
           {R"({'class_id':1})", "malformed JSON"},
           {R"({"email":"unterminated)", "malformed JSON"},
           {"nul", "malformed JSON"},
           {"/* note */ {}", "malformed JSON"},
           {"\xEF\xBB\xBF{}", "malformed JSON"},
           {"\v{}", "malformed JSON"},
           {"[]", "not an object"},
           {R"([{"class_id":1}])", "not an object"},
           {"5", "not an object"},
           {"5 {}", "not an object"},
           {R"("text")", "not an object"},
           {"true", "not an object"},
           {"-1.5", "not an object"},
           // Integer fields take only whole numbers without fraction or exponent within the signed 64-bit
           // range.
           {R"({"class_id":9223372036854775808})", R"(member "class_id")"},
           {R"({"class_id":-9223372036854775809})", R"(member "class_id")"},
           {R"({"class_id":18446744073709551615})", R"(member "class_id")"},
           {R"({"class_id":1.0})", R"(member "class_id")"},
           {R"({"class_id":1e3})", R"(member "class_id")"},
           {R"({"class_id":1E3})", R"(member "class_id")"},
           {R"({"class_id":-0.0})", R"(member "class_id")"},
           {R"({"class_id":1e400})", R"(member "class_id")"},
           {R"({"class_id":"5"})", R"(member "class_id")"},
           {R"({"class_id":true})", R"(member "class_id")"},
           {R"({"class_id":[]})", R"(member "class_id")"},
           {R"({"CLASS_ID":{}})", R"(member "CLASS_ID")"},
           {R"({"group_id":1.5})", R"(member "group_id")"},
           {R"({"group_id":"7"})", R"(member "group_id")"},
           // Text fields take only strings; truth values only true or false.
           {R"({"email":5})", R"(member "email")"},
           {R"({"email":false})", R"(member "email")"},
           {R"({"email":["a"]})", R"(member "email")"},
           {R"({"flag":1})", R"(member "flag")"},
           {R"({"flag":"true"})", R"(member "flag")"},
           // A mismatch fails the read even when a later member would fit.
           {R"({"email":5,"email":"x"})", R"(member "email")"},
       }) {
    SCOPED_TRACE(body);
    auto got = Decode(body);
    // If a body is wrongly accepted, the decoded record is printed to show what was made of it.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_THAT(got.error().text, HasSubstr(error_part));
  }
}

TEST(DecodeBody, PrefersAnExactKeyOverAnEarlierFieldThatMatchesOnlyWithoutCase) {
  struct Case {
    std::string_view body;
    std::string_view want_lower, want_upper;
  };
  for (const auto& [body, want_lower, want_upper] : std::initializer_list<Case>{
           {R"({"NAME":"x"})", "", "x"},
           {R"({"name":"x"})", "x", ""},
           {R"({"Name":"x"})", "x", ""},  // no exact key: the first field in declaration order
       }) {
    SCOPED_TRACE(body);
    std::string lower, upper;
    // The lower-case field comes first on purpose: a search that took the first match without
    // regard to case would put "NAME" into `lower`. Neither field is marked required, so the one
    // left empty does not fail the read.
    const Field fields[] = {{"name", &lower}, {"NAME", &upper}};
    ASSERT_TRUE(DecodeBody(body, fields).has_value());
    EXPECT_EQ(lower, want_lower);
    EXPECT_EQ(upper, want_upper);
  }
}

// The check looks at the final value, not at whether the key was there: an explicit 0, "" or false
// fails just as a missing member does. The optional integer differs: 0 passes because it holds a
// value, while null leaves it empty and fails.
TEST(DecodeBody, RequiredFieldsMustEndNonZero) {
  struct Case {
    std::string_view body;
    bool ok;
  };
  for (const auto& [body, ok] : std::initializer_list<Case>{
           {R"({"class_id":-1,"email":"a","flag":true,"group_id":0})", true},
           {R"({"class_id":0,"email":"a","flag":true,"group_id":0})", false},
           {R"({"email":"a","flag":true,"group_id":0})", false},
           {R"({"class_id":1,"email":"","flag":true,"group_id":0})", false},
           {R"({"class_id":1,"email":"a","flag":false,"group_id":0})", false},
           {R"({"class_id":1,"email":"a","flag":true,"group_id":null})", false},
           {R"({"class_id":1,"email":"a","flag":true})", false},
           {"null", false},
           {"{}", false},
       }) {
    SCOPED_TRACE(body);
    Record r;
    Status st = DecodeBody(body, FieldsOf(r, /*required=*/true));
    EXPECT_EQ(st.has_value(), ok);
    if (!ok) {
      EXPECT_THAT(st.error().text, HasSubstr("is required"));
    }
  }
}

TEST(DecodeBody, IgnoresDeeplyNestedMembersUpToTheDepthLimit) {
  // Builds an ignored member of `depth` arrays inside each other: nested(2) gives
  // {"class_id":1,"deep":[[]]}.
  auto nested = [](int depth) {
    return R"({"class_id":1,"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto got = Decode(nested(9000));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->class_id, 1);
  // Skipped members still count toward the depth limit. The two depths only bracket it: 9000 must
  // pass and 20000 must fail, so a limit changed within that range leaves this test passing.
  EXPECT_FALSE(Decode(nested(20000)).has_value());
}

// Bodies whose first value must come out the same however the body is cut into chunks.
constexpr std::string_view kChunkBodies[] = {
    R"( {"class_id" : -9223372036854775808, "email":"\u00e9\ud83d\ude00 x\"y", "flag":false,)"
    R"( "n":[1,2.5,{"a":[]}], "group_id":null, "k\u00e9y":"v"}  tail)",
    "{\"email\":\"\xE2\x82\xAC\xFF\"}",
    R"({"class_id":12345678})",
    "12345",
    "  -0.5e+10  ",
    "true",
    "null",
    "[1,2]x",
    R"("str\n")",
    "",
    "   ",
    "nul",
    R"({"class_id":)",
    R"({"a":1,})",
};

// Kept as a void function because a fatal assertion returns from the function it stands in; it
// ends this comparison only, and the caller goes on to its next cut.
void ExpectSameResult(const Result<FirstValue>& got, const Result<FirstValue>& want) {
  // The message is built only when the two sides disagree, so exactly one of them holds an error,
  // and the condition picks that one. Reading the error of a side that has a value would be
  // undefined.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().text : got.error().text);
  if (got) {
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_EQ(got.error().text, want.error().text);
  }
}

TEST(FirstValueParser, GivesTheSameValueWhereverTheBodyIsSplit) {
  for (std::string_view body : kChunkBodies) {
    SCOPED_TRACE(body);
    const Result<FirstValue> whole = ParseFirstValue(body);
    // The bound includes the size itself, so both an empty first piece and an empty second piece
    // are tried. The cuts also fall inside escapes, multi-byte characters, numbers and literals,
    // where the parser must carry its state over from one Write to the next.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      SCOPED_TRACE(cut);
      FirstValueParser parser;
      // A false from Write means that the value is complete or has failed, so the rest is fed only
      // when more is wanted. Finish then tells which of the two it was.
      if (parser.Write(body.substr(0, cut))) parser.Write(body.substr(cut));
      ExpectSameResult(parser.Finish(), whole);
    }
    FirstValueParser bytewise;
    // The condition does the feeding, so the body is empty. For an empty text Write is not called
    // at all, and Finish alone must give the same error as the whole parse.
    for (std::size_t i = 0; i < body.size() && bytewise.Write(body.substr(i, 1)); ++i) {
    }
    ExpectSameResult(bytewise.Finish(), whole);
  }
}

TEST(FirstValueParser, WantsNoInputAfterTheFirstValueOrAnError) {
  struct Case {
    std::string_view body;
    std::size_t bytes_wanted;  // fed one at a time, the byte after which Write answers false
  };
  for (const auto& [body, bytes_wanted] : std::initializer_list<Case>{
           {R"({"a":1}never read)", 7},
           {"[[]] x", 4},
           {"12 x", 3},  // a number ends only at the byte after it
           {"nullx", 4},
           {"{x", 2},
       }) {
    SCOPED_TRACE(body);
    FirstValueParser parser;
    std::size_t fed = 0;
    // `fed` moves on before the answer is known, so the byte that makes Write answer false is
    // counted: for "12 x" the space is the third byte, giving 3.
    while (fed < body.size() && parser.Write(body.substr(fed++, 1))) {
    }
    EXPECT_EQ(fed, bytes_wanted);
    // In "{x" the wanted count equals the length, so the count alone could not tell a refusal from
    // running out of input. This call does, and shows that the parser stays closed once it has
    // answered false.
    EXPECT_FALSE(parser.Write("more"));
  }
}

TEST(FirstValueParser, KeepsTopLevelMembersInDocumentOrderWithRepeats) {
  auto got = ParseFirstValue(R"({"a":1,"b":{"c":2},"a":"x","A":true})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, boost::json::kind::object);
  // Fatal, because the lines below index the members. The nested "c" is not among the four: "b" is
  // recorded only as an object.
  ASSERT_EQ(got->members.size(), 4u);
  // The values after the kind are the truth value, the integer and the text; those that the kind
  // does not use are expected at zero. The second "a" keeps its own entry and "A" its letter case,
  // so repeats and case are left for the decoding step to settle.
  EXPECT_EQ(got->members[0], (Member{"a", boost::json::kind::int64, false, 1, ""}));
  EXPECT_EQ(got->members[1], (Member{"b", boost::json::kind::object, false, 0, ""}));
  EXPECT_EQ(got->members[2], (Member{"a", boost::json::kind::string, false, 0, "x"}));
  EXPECT_EQ(got->members[3], (Member{"A", boost::json::kind::bool_, true, 0, ""}));
}

}  // namespace
}  // namespace rollbook::json
