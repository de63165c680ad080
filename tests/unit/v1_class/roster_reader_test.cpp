// Reading a roster file in pieces: the byte-order mark, the limits of size, rows and cells, and which fault
// is reported first.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "versions/v1/controllers/common/http_io.h"
#include "versions/v1/services/class/roster_file.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kHeader = "ID,Name (English),Section,Group\n";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Feeds the pieces in order and ends with Finish, the calls a streaming caller makes. The pieces
// are views, so the text behind them must outlive the call.
Result<RosterFile> readPieces(const std::vector<std::string_view>& pieces, RosterRules rules,
                              const RosterLimits& limits = {}) {
  RosterReader reader(rules, limits);
  for (std::string_view piece : pieces) {
    // The first refused piece ends the reading: later pieces are not fed and Finish is not called.
    // An error from Feed and one from Finish leave through the same result, so a test need not
    // know which call noticed the fault.
    if (Status st = reader.Feed(piece); !st) return std::unexpected(st.error());
  }
  return reader.Finish();
}

// The outcome in one comparable text: the error with the status that answers it, or what the file holds.
std::string outcome(const Result<RosterFile>& file) {
  if (!file) return std::to_string(reply::StatusOf(file.error().kind)) + " " + file.error().text;
  // Asked before the missing column, because a file without any record has no header to judge: a
  // lone byte-order mark gives "empty", not "missing ID". A header without rows gives an empty
  // text instead, which stays distinct from both.
  if (file->empty) return "empty";
  if (file->missing) return "missing " + std::string(*file->missing);
  std::string out;
  for (const RosterRow& row : file->rows)
    out += "[" + row.student_id + "|" + row.name + "|" + row.section + "|" + row.group + "]";
  return out;
}

// Every split of the input in two, and byte by byte, give the same outcome as the whole input in one piece.
std::string outcomeOfEverySplit(std::string_view in, RosterRules rules, const RosterLimits& limits) {
  const std::string whole = outcome(readPieces({in}, rules, limits));
  // Both ends are included, so an empty first piece and an empty last piece are fed too and must
  // change nothing. An input of n bytes is read n + 1 times here.
  for (std::size_t at = 0; at <= in.size(); ++at) {
    EXPECT_EQ(outcome(readPieces({in.substr(0, at), in.substr(at)}, rules, limits)), whole)
        << "split at " << at;
  }
  std::vector<std::string_view> bytes;
  // For an empty input this adds no pieces, so Finish runs without any Feed before it and must
  // still report "empty".
  for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
  EXPECT_EQ(outcome(readPieces(bytes, rules, limits)), whole) << "byte by byte";
  return whole;
}

TEST(RosterReader, SkipsOneLeadingByteOrderMarkOnly) {
  struct Case {
    std::string name, in;
    RosterRules rules;
    std::string want;
  };
  const std::string bom(kBom);
  const Case cases[] = {
      {"mark before the header", bom + std::string(kHeader) + "64,Ann,1,A\n", RosterRules::kCreate,
       "[64|Ann|1|A]"},
      {"mark before a quoted header cell", bom + "\"ID\",Name (English),Section,Group\r\n64,Ann,1,\r\n",
       RosterRules::kEdit, "[64|Ann|1|]"},
      {"no mark", std::string(kHeader) + "64,Ann,1,A\n", RosterRules::kCreate, "[64|Ann|1|A]"},
      {"two marks: the second is data", bom + bom + std::string(kHeader), RosterRules::kCreate, "missing ID"},
      {"mark inside a cell is data", std::string(kHeader) + bom + "64,Ann,1,A\n", RosterRules::kCreate,
       "[\xEF\xBB\xBF"
       "64|Ann|1|A]"},
      {"mark only", bom, RosterRules::kCreate, "empty"},
      {"mark and empty lines", bom + "\n\r\n", RosterRules::kCreate, "empty"},
      {"first byte of a mark only", "\xEF", RosterRules::kCreate, "missing ID"},
      {"two bytes of a mark, then text", "\xEF\xBBID\n", RosterRules::kCreate, "missing ID"},
      {"empty file", "", RosterRules::kCreate, "empty"},
      {"mark then a fault", bom + "a,b\nc\n", RosterRules::kCreate,
       "500 line 2: 1 field, but the first record has 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOfEverySplit(c.in, c.rules, {}), c.want);
  }
}

// Exactly at a limit passes; one more fails with 413 and a text naming the limit. A file whose header lacks a
// column is still read to the end under the same limits, and CSV faults keep their own text.
TEST(RosterReader, RefusesAFileOverALimit) {
  struct Case {
    std::string name, in;
    // Filled in the order bytes, rows, bytes per cell: {1000, 2, 14} allows 1000 bytes, 2 data
    // rows and cells of 14 bytes.
    RosterLimits limits;
    std::string want;
  };
  const std::string header(kHeader);
  const Case cases[] = {
      {"rows at the limit", header + "1,A,1,\n2,B,1,\n", {1000, 2, 14}, "[1|A|1|][2|B|1|]"},
      {"a row over the limit",
       header + "1,A,1,\n2,B,1,\n3,C,1,\n",
       {1000, 2, 14},
       "413 roster file has more than 2 rows"},
      {"empty lines are not rows", header + "\n1,A,1,\n\n\n2,B,1,\n\n", {1000, 2, 14}, "[1|A|1|][2|B|1|]"},
      {"rows counted without a required column",
       "ID,x\n1,a\n2,b\n3,c\n",
       {1000, 2, 14},
       "413 roster file has more than 2 rows"},
      {"a row over the limit before a fault",
       header + "1,A,1,\n2,B,1,\n3,C,1,\n4\n",
       {1000, 2, 14},
       "413 roster file has more than 2 rows"},
      {"a fault before the row over the limit",
       header + "1,A,1,\n2\n3,C,1,\n",
       {1000, 2, 14},
       "500 line 3: 1 field, but the first record has 4"},
      {"cells at the limit",
       header + "12345678901234,\"Ann \"\"Lee\",1,G\n",
       {1000, 10, 14},
       "[12345678901234|Ann \"Lee|1|G]"},
      {"a cell over the limit",
       header + "1,A,1,\n123456789012345,B,1,\n",
       {1000, 10, 14},
       "413 roster file has a cell longer than 14 bytes (line 3)"},
      {"an unused cell over the limit",
       "ID,Name (English),Section,Group,Notes\n1,A,1,,123456789012345\n",
       {1000, 10, 14},
       "413 roster file has a cell longer than 14 bytes (line 2)"},
      {"a header cell over the limit",
       "ID,Name (English),Section,Group\n",
       {1000, 10, 13},
       "413 roster file has a cell longer than 13 bytes (line 1)"},
      {"bytes at the limit", header + "1,A,1,\n", {kHeader.size() + 7, 10, 100}, "[1|A|1|]"},
      {"a byte over the limit",
       header + "1,A,1,\n",
       {kHeader.size() + 6, 10, 100},
       "413 roster file is larger than 38 bytes"},
      {"a byte-order mark counts",
       std::string(kBom) + header,
       {kHeader.size() + 2, 10, 100},
       "413 roster file is larger than 34 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOfEverySplit(c.in, RosterRules::kCreate, c.limits), c.want);
  }
}

// Expect judges an announced total size, so a file can be refused before a byte of it is fed. The
// limit itself, 100, is accepted, and the refusal has the same wording as one met while feeding.
TEST(RosterReader, ExpectRefusesASizeOverTheLimitBeforeReading) {
  RosterReader reader(RosterRules::kCreate, {100, 10, 10});
  EXPECT_TRUE(reader.Expect(100).has_value());
  Status over = reader.Expect(101);
  // Has to stop the test on failure, since the lines after it read an error that exists only in a
  // refused status.
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::kTooLarge);
  EXPECT_EQ(over.error().text, "roster file is larger than 100 bytes");
}

// The default cell limit holds a 10 MiB name off, whichever way the file arrives.
TEST(RosterReader, RefusesATenMebibyteNameWithTheDefaultLimits) {
  // 10 << 20 is 10,485,760 bytes. Trying every split would read this input over ten million times,
  // so only two ways of feeding are compared.
  const std::string name(10 << 20, 'n');
  const std::string in = std::string(kHeader) + "6500001," + name + ",1,\n";
  EXPECT_EQ(outcome(readPieces({in}, RosterRules::kCreate)),
            "413 roster file has a cell longer than 1024 bytes (line 2)");
  std::vector<std::string_view> pieces;
  // The header and the ID take 40 bytes, so the first piece already carries 4056 bytes of the
  // name, well over the 1024 allowed. The last piece may be shorter, as substr stops at the end of
  // the text.
  for (std::size_t at = 0; at < in.size(); at += 4096)
    pieces.push_back(std::string_view(in).substr(at, 4096));
  EXPECT_EQ(outcome(readPieces(pieces, RosterRules::kEdit)),
            "413 roster file has a cell longer than 1024 bytes (line 2)");
}

}  // namespace
}  // namespace rollbook::v1
