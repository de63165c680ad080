#include "platform/json/json_writer.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::json {
namespace {

std::string Quoted(std::string_view text) {
  return JsonWriter().String(text).Take();
}

TEST(JsonWriter, EscapesTextForJsonAndHtml) {
  struct Case {
    std::string_view in;
    std::string_view want;  // without the surrounding quotes
  };
  using namespace std::string_view_literals;
  for (auto [in, want] : std::initializer_list<Case>{
           {"plain text", "plain text"},
           {"", ""},
           {"say \"hi\"", R"(say \"hi\")"},
           {"C:\\dir", R"(C:\\dir)"},
           {"a\nb\rc\td\be\ff", R"(a\nb\rc\td\be\ff)"},
           {"\0"sv, R"(\u0000)"},
           {"\x01\x0b\x1b\x1f", R"(\u0001\u000b\u001b\u001f)"},  // lower-case hex
           {"<b> & </b>", R"(\u003cb\u003e \u0026 \u003c/b\u003e)"},
           {"del\x7f/'", "del\x7f/'"},
           {"line\xE2\x80\xA8para\xE2\x80\xA9", R"(line\u2028para\u2029)"},
           {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // the neighbours of U+2028/U+2029 stay
           // Well-formed sequences of every length, including the edges of each range.
           {"\xC2\x80 \xC3\xA9 \xDF\xBF", "\xC2\x80 \xC3\xA9 \xDF\xBF"},
           {"\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF",
            "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF"},
           {"\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
            "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
           // Each byte that is not part of well-formed UTF-8 becomes one \ufffd.
           {"a\x80z", R"(a\ufffdz)"},
           {"\xBF\xBF", R"(\ufffd\ufffd)"},
           {"\xC0\x80", R"(\ufffd\ufffd)"},                                          // overlong NUL
           {"\xC1\xBF", R"(\ufffd\ufffd)"},                                          // overlong two-byte
           {"\xE0\x9F\xBF", R"(\ufffd\ufffd\ufffd)"},                                // overlong three-byte
           {"\xF0\x8F\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},                      // overlong four-byte
           {"\xED\xA0\x80\xED\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd)"},  // encoded surrogates
           {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},                      // above U+10FFFF
           {"\xF5\xF8\xFE\xFF", R"(\ufffd\ufffd\ufffd\ufffd)"},                      // bytes that never lead
           {"\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},  // cut short by the next lead
           {"\xE2\x82z", R"(\ufffd\ufffdz)"},    // cut short by ASCII
           {"ok\xE2\x82", R"(ok\ufffd\ufffd)"},  // cut short by the end
           {"\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},
           {"\xC3", R"(\ufffd)"},
           {"<\x80\xE2\x80\xA8\n", R"(\u003c\ufffd\u2028\n)"},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Quoted(in), "\"" + std::string(want) + "\"");
  }
}

// Texts are checked sixteen bytes at a time, and a short rest as a padded block: a byte that needs an escape
// must be found at every place of texts around those sizes, and text without one copied whole.
TEST(JsonWriter, FindsEveryEscapeWhereverItStands) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"':
        return R"(\")";
      case '\\':
        return R"(\\)";
      case '\n':
        return R"(\n)";
      case '\r':
        return R"(\r)";
      case '\t':
        return R"(\t)";
      case '\b':
        return R"(\b)";
      case '\f':
        return R"(\f)";
      default:
        break;
    }
    if (c >= 0x80) return R"(\ufffd)";  // a byte alone is never well-formed UTF-8
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string(R"(\u00)") + kHex[c >> 4] + kHex[c & 0xF];
    }
    return std::string(1, static_cast<char>(c));
  };
  for (std::size_t size : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48}) {
    const std::string plain(size, 'a');
    ASSERT_EQ(Quoted(plain), '"' + plain + '"');
    for (int c = 0; c < 256; ++c) {
      for (std::size_t at = 0; at < size; ++at) {
        std::string text = plain;
        text[at] = static_cast<char>(c);
        const std::string want =
            plain.substr(0, at) + escaped(static_cast<unsigned char>(c)) + plain.substr(at + 1);
        ASSERT_EQ(Quoted(text), '"' + want + '"') << "byte " << c << " at " << at << " of " << size;
      }
    }
  }
}

TEST(JsonWriter, EscapesKeysLikeValues) {
  EXPECT_EQ(JsonWriter().BeginObject().Key("a<b\"").Int(1).EndObject().Take(), R"({"a\u003cb\"":1})");
}

TEST(JsonWriter, PutsCommasAndColonsBetweenTokens) {
  struct Case {
    std::string_view name;
    std::string (*write)();
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty object", [] { return JsonWriter().BeginObject().EndObject().Take(); }, "{}"},
           {"empty array", [] { return JsonWriter().BeginArray().EndArray().Take(); }, "[]"},
           {"null", [] { return JsonWriter().Null().Take(); }, "null"},
           {"error body",
            [] { return JsonWriter().BeginObject().Key("error").String("x").EndObject().Take(); },
            R"({"error":"x"})"},
           {"scalars in an array",
            [] {
              return JsonWriter()
                  .BeginArray()
                  .Int(0)
                  .Int(-1)
                  .Int(std::numeric_limits<std::int64_t>::min())
                  .Int(std::numeric_limits<std::int64_t>::max())
                  .Bool(true)
                  .Bool(false)
                  .Null()
                  .String("")
                  .EndArray()
                  .Take();
            },
            R"([0,-1,-9223372036854775808,9223372036854775807,true,false,null,""])"},
           {"nesting",
            [] {
              JsonWriter w;
              w.BeginObject().Key("assistants").Null().Key("instructors").BeginArray();
              w.BeginObject().Key("id").Int(1).Key("is_leader").Bool(true).EndObject();
              w.BeginObject().EndObject();
              w.BeginArray().BeginArray().EndArray().BeginObject().EndObject().EndArray();
              w.EndArray().Key("e").BeginObject().Key("k").String("v").EndObject().EndObject();
              return w.Take();
            },
            R"({"assistants":null,"instructors":[{"id":1,"is_leader":true},{},[[],{}]],"e":{"k":"v"}})"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
  }
}

// A body larger than the room reserved for it grows as it is written, without losing or adding a byte.
TEST(JsonWriter, GrowsPastTheRoomReservedForIt) {
  JsonWriter w(1);
  std::string want = "[";
  w.BeginArray();
  for (std::size_t i = 0; i < 200; ++i) {
    const std::string text(i, 'x');
    w.BeginObject().Key("key").String(text).Key("k").Int(1).EndObject();
    want += (i ? "," : "") + std::string(R"({"key":")") + text + R"(","k":1})";
  }
  want += "]";
  EXPECT_EQ(w.EndArray().Take(), want);
}

TEST(JsonWriter, TakeLeavesAnEmptyWriterForTheNextBody) {
  JsonWriter w;
  w.BeginArray().Int(1).EndArray();
  EXPECT_EQ(w.Take(), "[1]");
  w.Int(2);
  EXPECT_EQ(w.Take(), "2");  // no comma carried over from the first body
}

}  // namespace
}  // namespace rollbook::json
