#include "platform/csv/csv_reader.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::csv {
namespace {

using Records = std::vector<Record>;

struct Case {
  std::string_view name;
  std::string_view in;
  Records want;            // when `error` is empty
  std::string_view error;  // the whole error text, or empty when the input is valid
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // Layout of records and lines.
      {"empty input", "", {}, ""},
      {"empty lines only", "\n\r\n\n", {}, ""},
      {"plain records", "id,name\n1,Ada\n", {{"id", "name"}, {"1", "Ada"}}, ""},
      {"last record without line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}, ""},
      {"empty fields", ",\na,\n,b", {{"", ""}, {"a", ""}, {"", "b"}}, ""},
      {"empty lines skipped anywhere", "\n\na\n\n\r\nb\n\n", {{"a"}, {"b"}}, ""},
      {"CRLF line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}, ""},
      {"lone CR is data", "a\rb,c\r\nd\r,e", {{"a\rb", "c"}, {"d\r", "e"}}, ""},
      {"CR before CRLF", "a\r\r\n", {{"a\r"}}, ""},
      {"CR at the end of input", "a\r", {{"a\r"}}, ""},
      {"blanks kept", " a , b \n\t,\t", {{" a ", " b "}, {"\t", "\t"}}, ""},
      {"line of blanks is a record", "a\n \n", {{"a"}, {" "}}, ""},
      // \357\273\277 is the UTF-8 byte-order mark (octal, so the letters after it stay letters).
      {"byte-order mark kept", "\357\273\277id,n\n1,x\n", {{"\357\273\277id", "n"}, {"1", "x"}}, ""},
      // Quoted fields.
      {"separator in quotes", "\"Lovelace, Ada\",x\n", {{"Lovelace, Ada", "x"}}, ""},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}, ""},
      {"empty quoted fields", "\"\",\"\"\n\"\",x", {{"", ""}, {"", "x"}}, ""},
      {"line break in quotes", "\"a\nb\",c\n\"\n\",d\n", {{"a\nb", "c"}, {"\n", "d"}}, ""},
      {"CRLF in quotes read as LF", "\"a\r\nb\"\r\n", {{"a\nb"}}, ""},
      {"lone CR in quotes is data", "\"a\rb\",\"\r\"\n", {{"a\rb", "\r"}}, ""},
      {"empty lines in quotes kept", "\"\n\n\"\n", {{"\n\n"}}, ""},
      {"quoted field at the end of input", "a,\"b\"", {{"a", "b"}}, ""},
      {"quoted then unquoted", "\"a\",b,\"c\"\r\n", {{"a", "b", "c"}}, ""},
      // Faults, each naming its line.
      {"quote in an unquoted field", "a,b\nc,d\"e\n", {}, "line 2: quote in an unquoted field"},
      {"blank before an opening quote", "a\n\n \"b\"\n", {}, "line 3: quote in an unquoted field"},
      {"byte-order mark before a quote", "\357\273\277\"id\"\n", {}, "line 1: quote in an unquoted field"},
      {"quote after a line break in quotes", "\"a\nb\"c\n", {}, "line 2: text after a closing quote"},
      {"blank after a closing quote", "a,b\n\n\"x\" ,y\n", {}, "line 3: text after a closing quote"},
      {"lone CR after a closing quote", "\"a\"\rb\n", {}, "line 1: text after a closing quote"},
      {"lone CR after a closing quote at the end", "\"a\"\r", {}, "line 1: text after a closing quote"},
      {"quote not closed", "a,b\n\"x,\ny\nz,w\n", {}, "line 2: quoted field not closed"},
      {"doubled quote at the end", "\"a\"\"", {}, "line 1: quoted field not closed"},
      {"opening quote at the end", "a,\"", {}, "line 1: quoted field not closed"},
      {"not closed after empty lines", "a\r\n\r\n\"b", {}, "line 3: quoted field not closed"},
      {"more fields", "a,b,c,d\n1,2,3,4\n1,2,3,4,5\n", {}, "line 3: 5 fields, but the first record has 4"},
      {"fewer fields", "a,b\n\n\nc\n", {}, "line 4: 1 field, but the first record has 2"},
      {"fewer fields at the end of input", "a,b\nc,d\ne", {}, "line 3: 1 field, but the first record has 2"},
      {"one field beyond one", "a\nb,\n", {}, "line 2: 2 fields, but the first record has 1"},
      {"extra field after a line break in quotes",
       "a,b\n\"x\ny\",z,w\n",
       {},
       "line 3: 3 fields, but the first record has 2"},
      {"extra field before a line break in quotes",
       "a,b\nx,y,\"1\n2\"\n",
       {},
       "line 2: 3 fields, but the first record has 2"},
      {"short record ending after a line break in quotes",
       "a,b\n\"1\n2\"\n",
       {},
       "line 3: 1 field, but the first record has 2"},
  };
  return kCases;
}

// The outcome in one comparable form: the records, or the error text.
void expectOutcome(const Case& c, const Result<Records>& got) {
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << "gave " << got->size() << " records";
    EXPECT_EQ(got.error().text, c.error);
  }
}

Result<Records> readPieces(const std::vector<std::string_view>& pieces) {
  Reader reader;
  Records out;
  for (std::string_view piece : pieces) {
    if (auto st = reader.Feed(piece, out); !st) return std::unexpected(st.error());
  }
  if (auto st = reader.Finish(out); !st) return std::unexpected(st.error());
  return out;
}

TEST(CsvReadAll, Dialect) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    expectOutcome(c, ReadAll(c.in));
  }
}

TEST(CsvReader, GivesTheSameOutcomeHoweverTheInputIsSplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= c.in.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      expectOutcome(c, readPieces({c.in.substr(0, at), c.in.substr(at)}));
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.in.size(); ++i) bytes.push_back(c.in.substr(i, 1));
    SCOPED_TRACE("byte by byte");
    expectOutcome(c, readPieces(bytes));
  }
}

TEST(CsvReader, HandsOverEachRecordWhenItsLineEnds) {
  Reader reader;
  Records out;
  ASSERT_TRUE(reader.Feed("id,name\n1,\"Ada\nLovelace\"", out).has_value());
  EXPECT_EQ(out, (Records{{"id", "name"}}));
  ASSERT_TRUE(reader.Feed("\r", out).has_value());
  EXPECT_EQ(out.size(), 1u);  // the CR may still be data
  ASSERT_TRUE(reader.Feed("\n2,x", out).has_value());
  EXPECT_EQ(out, (Records{{"id", "name"}, {"1", "Ada\nLovelace"}}));
  ASSERT_TRUE(reader.Finish(out).has_value());
  EXPECT_EQ(out, (Records{{"id", "name"}, {"1", "Ada\nLovelace"}, {"2", "x"}}));
}

TEST(CsvReader, KeepsGivingTheFirstError) {
  Reader reader;
  Records out;
  ASSERT_TRUE(reader.Feed("a,b\n", out).has_value());
  auto first = reader.Feed("c\n", out);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text, "line 2: 1 field, but the first record has 2");

  auto again = reader.Feed("d,e\n", out);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, first.error().text);
  auto finish = reader.Finish(out);
  ASSERT_FALSE(finish.has_value());
  EXPECT_EQ(finish.error().text, first.error().text);
  EXPECT_EQ(out, (Records{{"a", "b"}}));
}

// A field is measured as read (quotes undone, a CR LF in quotes as one byte), whatever the split of the
// input; a field of exactly the limit passes, one byte more is a 413 naming the line where the field passed
// it.
TEST(CsvReader, RefusesAFieldLongerThanItsLimit) {
  struct LimitCase {
    std::string_view name, in;
    std::size_t max;
    std::string_view error;  // empty when the input passes
  };
  const LimitCase cases[] = {
      {"every field at the limit", "abc,de\nfgh,\"i\"\"\"\n", 3, ""},
      {"unquoted field over", "ab,c\nabcd,e\n", 3, "line 2: field longer than 3 bytes"},
      {"quoted field over", "\"a,b\"\n", 2, "line 1: field longer than 2 bytes"},
      {"doubled quotes count once", "\"\"\"\"\"\"\n", 2, ""},
      {"doubled quote over", "\"\"\"\"\"\"\"\"\n", 2, "line 1: field longer than 2 bytes"},
      {"CR LF in quotes counts once", "\"a\r\nb\"\n", 3, ""},
      {"over on a later line of a quoted field", "x\n\"a\nbc\"\n", 3, "line 3: field longer than 3 bytes"},
      {"lone CR is data", "ab\r\n\"a\rb\"\n", 2, "line 2: field longer than 2 bytes"},
      {"last field without line end", "a\nbcd", 2, "line 2: field longer than 2 bytes"},
      {"empty lines and empty fields", "\n\n,,\n", 1, ""},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t at = 0; at <= c.in.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      Reader reader(c.max);
      Records out;
      Status st = reader.Feed(c.in.substr(0, at), out);
      if (st) st = reader.Feed(c.in.substr(at), out);
      if (st) st = reader.Finish(out);
      if (c.error.empty()) {
        EXPECT_TRUE(st.has_value()) << st.error().text;
        EXPECT_EQ(out, ReadAll(c.in).value());
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text, c.error);
        EXPECT_EQ(st.error().kind, ErrorKind::kTooLarge);
      }
    }
  }
}

// The limit is tested before a run of field bytes is copied (one huge field in one piece is never held
// whole): the error names its line, and the records before it stay handed over.
TEST(CsvReader, RefusesAHugeFieldFedInOnePiece) {
  Reader reader(1024);
  Records out;
  const std::string input = "ID,Name\n1," + std::string(10 << 20, 'x') + "\n";
  Status st = reader.Feed(input, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "line 2: field longer than 1024 bytes");
  EXPECT_EQ(out, (Records{{"ID", "Name"}}));
}

// What a reader going on past faults tells its observer, in one text per event.
struct Told final : Observer {
  std::vector<std::string> events;
  void RecordLine(std::size_t line) override { events.push_back("record " + std::to_string(line)); }
  void Fault(std::size_t, std::string_view text) override { events.push_back(std::string(text)); }
  void BlankLine(std::size_t line) override { events.push_back("blank " + std::to_string(line)); }
};

// Going on, a reader is the same as one that stops until the first fault, which it tells with the same text;
// on valid input it reads the same records.
TEST(CsvReader, GoingOnPastFaultsReadsTheSameUpToTheFirst) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Reader reader;
    Told told;
    reader.KeepGoing(told);
    Records out;
    Status st = reader.Feed(c.in, out);
    if (st) st = reader.Finish(out);
    if (!st) {
      EXPECT_EQ(st.error().kind, ErrorKind::kTooLarge);  // only a limit still ends the reading
      continue;
    }
    auto fault = std::find_if(told.events.begin(), told.events.end(),
                              [](const std::string& e) { return e.starts_with("line "); });
    if (c.error.empty()) {
      EXPECT_EQ(fault, told.events.end());
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_NE(fault, told.events.end());
      EXPECT_EQ(*fault, c.error);
    }
  }
}

// Each fault drops its record and the rest of its line; the records, blank lines and faults after it keep
// their physical lines (a quoted line break counted), whatever the pieces the input arrives in.
TEST(CsvReader, GoingOnTellsEveryFaultAndLine) {
  const std::string in = "a,b\r\n\r\nx\"y,z\n\"p\nq\",r\n1,2,3\n\"s\"t,u\n4\n5,6\n\"open,";
  const std::vector<std::string> want = {"record 1",
                                         "blank 2",
                                         "line 3: quote in an unquoted field",
                                         "record 4",
                                         "line 6: 3 fields, but the first record has 2",
                                         "line 7: text after a closing quote",
                                         "line 8: 1 field, but the first record has 2",
                                         "record 9",
                                         "line 10: quoted field not closed"};
  const Records records = {{"a", "b"}, {"p\nq", "r"}, {"5", "6"}};
  for (std::size_t split = 0; split <= in.size(); ++split) {
    SCOPED_TRACE(split);
    Reader reader;
    Told told;
    reader.KeepGoing(told);
    Records out;
    ASSERT_TRUE(reader.Feed(std::string_view(in).substr(0, split), out));
    ASSERT_TRUE(reader.Feed(std::string_view(in).substr(split), out));
    ASSERT_TRUE(reader.Finish(out));
    EXPECT_EQ(told.events, want);
    EXPECT_EQ(out, records);
  }
}

}  // namespace
}  // namespace rollbook::csv
