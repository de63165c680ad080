/*
 * Feeds literal multipart bodies to the streaming reader and compares what it reports with the
 * expected members. A recording sink collects names, values and byte ranges; readCut then slices
 * file contents out of the body by those ranges, so a wrong range shows up as wrong content. The
 * same body is read whole, cut in two and byte by byte, and the result must not depend on the
 * cuts. Other tests pin the size limits, the exact error texts, the rule that a reader stays
 * failed after its first error, and how a boundary is taken from a Content-Type.
 */
#include "platform/form/multipart_reader.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::form {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// A reported member; a file's content is sliced from the body by its range, which checks the range.
struct Member {
  bool file = false;
  std::string name;
  std::string value;  // a field's value, or a file's content
  std::string filename;
  // Compares all four fields, so a file with an empty filename still differs from a field of the
  // same name and value.
  bool operator==(const Member&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the namespace of Member.
void PrintTo(const Member& m, std::ostream* os) {
  *os << (m.file ? "file " : "field ") << m.name << " filename=\"" << m.filename << "\" value=\"" << m.value
      << "\"";
}

Member field(std::string name, std::string value) {
  return {false, std::move(name), std::move(value), ""};
}
// Takes the filename before the content, while Member stores the value before the filename. Both
// are strings, so the compiler would not notice a mix-up in the order.
Member file(std::string name, std::string filename, std::string content) {
  return {true, std::move(name), std::move(content), std::move(filename)};
}

// Each callback appends one entry to both vectors, fields included, so an index into members also
// finds the matching range.
class Recorder final : public PartSink {
 public:
  Status Field(std::string_view name, std::string_view value) override {
    // Copies the views into strings, so the recorded members do not depend on how long the reader
    // keeps its text.
    members.push_back(field(std::string(name), std::string(value)));
    ranges.emplace_back();
    return {};
  }
  Status File(std::string_view name, std::string_view filename, BodyRange range) override {
    // The sink is told only where the content lies, so the value stays empty here and readCut
    // fills it in.
    members.push_back(file(std::string(name), std::string(filename), ""));
    ranges.push_back(range);
    return {};
  }

  std::vector<Member> members;
  std::vector<BodyRange> ranges;  // a field's range stays empty
};

struct Reading {
  std::vector<Member> members;
  std::vector<BodyRange> ranges;
};

// Feeds `body` in pieces that end at the ascending `cuts`, then finishes; the first error, or what was read
// with file contents sliced from the body.
Result<Reading> readCut(std::string_view boundary, std::string_view body,
                        const std::vector<std::size_t>& cuts) {
  MultipartReader reader(boundary);
  Recorder sink;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // Every piece goes in with its offset in the whole body. With 10 bytes and a cut at 4, this
    // feeds bytes 0 to 3 at offset 0, and the call after the loop feeds bytes 4 to 9 at offset 4.
    if (Status fed = reader.Feed(body.substr(from, cut - from), from, sink); !fed)
      return std::unexpected(fed.error());
    from = cut;
  }
  // Takes what follows the last cut, or the whole body if there are no cuts. A cut at the body's
  // very end makes this an empty piece, which is fed all the same.
  if (Status fed = reader.Feed(body.substr(from), from, sink); !fed) return std::unexpected(fed.error());
  if (Status finished = reader.Finish(sink); !finished) return std::unexpected(finished.error());
  for (std::size_t i = 0; i < sink.members.size(); ++i) {
    if (!sink.members[i].file) continue;
    const BodyRange& r = sink.ranges[i];
    EXPECT_LE(r.offset + r.length, body.size());
    // The expectation above records a failure but does not stop the function, so the bound is
    // tested again: substr throws when the offset lies past the end.
    if (r.offset + r.length <= body.size()) sink.members[i].value = body.substr(r.offset, r.length);
  }
  return Reading{std::move(sink.members), std::move(sink.ranges)};
}

Result<Reading> readInPieces(std::string_view boundary, std::string_view body, std::size_t piece) {
  std::vector<std::size_t> cuts;
  // Cuts fall at the multiples of the piece size that lie inside the body: 10 bytes in pieces of 4
  // give cuts at 4 and 8. A piece as long as the body or longer gives no cut, hence a single Feed.
  // The piece size must not be 0 for a body with content, or the loop would not advance.
  for (std::size_t at = piece; at < body.size(); at += piece) cuts.push_back(at);
  return readCut(boundary, body, cuts);
}

Result<Reading> readWhole(std::string_view boundary, std::string_view body) {
  return readCut(boundary, body, {});
}

constexpr std::string_view kBoundary = "roster-7MA4YWxkTrZu0gW";

// A file whose content has line ends, "--" runs, and lines that start like the delimiter but are not one; it
// ends in a CR of its own, right before the CRLF of the delimiter.
const std::string kRosterCsv =
    "student_id,name\r\n17,Ada\r\n--\r\n--roster-7MA4YWxkTrZu0g\r\n\r\n-roster-7MA4YWxkTrZu0gW\r\n"
    "x--roster-7MA4YWxkTrZu0gW\r\n\r\r\n--roster\r\n--\r\r"s;
// Binary content with NULs and a line that matches the delimiter up to its last byte.
const std::string kPhoto = "\x89PNG\r\n\x1a\n\0\0\r\n-\r\n--roster-7MA4YWxkTrZu0gX\xff"s;

// Five parts, of which four are reported: the third has no Content-Disposition and is skipped. The
// body also varies what the reader must accept, such as blanks after a delimiter, header names in
// lower case and an unquoted name. It is built from kRosterCsv and kPhoto, which must stay defined
// above it, because these strings are initialised in order of definition.
const std::string kEnrolmentBody =
    "This preamble is ignored.\r\n"
    "--roster-7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"class_id\"\r\n"
    "\r\n"
    "17\r\n"
    "--roster-7MA4YWxkTrZu0gW \t\r\n"
    "content-disposition: Form-Data ; NAME=note\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Spring term\r\nsection B\r\n\r\n"
    "--roster-7MA4YWxkTrZu0gW\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "a part without a name\r\n"
    "--roster-7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"roster\"; filename=\"class \\\"A\\\".csv\"\r\n"
    "Content-Type: text/csv\r\n"
    "\r\n" +
    kRosterCsv +
    "\r\n"
    "--roster-7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"photo\"; filename=\"\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n" +
    kPhoto +
    "\r\n"
    "--roster-7MA4YWxkTrZu0gW--\r\n"
    "The epilogue is ignored too: --roster-7MA4YWxkTrZu0gW\r\n";

// Members in body order. The note's text is followed by two CRLFs in the body; only the last
// belongs to the delimiter, so the value keeps the first. The photo's filename is empty but
// present, which makes it a file and not a field.
const std::vector<Member> kEnrolmentMembers = {
    field("class_id", "17"),
    field("note", "Spring term\r\nsection B\r\n"),
    file("roster", "class \"A\".csv", kRosterCsv),
    file("photo", "", kPhoto),
};

TEST(MultipartReader, ReportsFieldsAndFileRanges) {
  auto got = readWhole(kBoundary, kEnrolmentBody);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->members, kEnrolmentMembers);
  // Index 2 is the roster, after two fields. Its range must start where the CSV text is found in
  // the body and leave out the CRLF that introduces the next delimiter.
  EXPECT_EQ(got->ranges[2], (BodyRange{kEnrolmentBody.find(kRosterCsv), kRosterCsv.size()}));
}

TEST(MultipartReader, AnySplitOfTheBodyReadsTheSame) {
  auto whole = readWhole(kBoundary, kEnrolmentBody);
  ASSERT_TRUE(whole) << whole.error().text;
  // Both ends are included: cut 0 makes the first piece empty and a cut at the full size makes the
  // last one empty. Every position between them splits some delimiter, header or content at that
  // byte.
  for (std::size_t cut = 0; cut <= kEnrolmentBody.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto split = readCut(kBoundary, kEnrolmentBody, {cut});
    ASSERT_TRUE(split) << split.error().text;
    EXPECT_EQ(split->members, whole->members);
    EXPECT_EQ(split->ranges, whole->ranges);
  }
  // A single cut splits a delimiter into two pieces at most; feeding single bytes makes the reader
  // carry a partial match across many calls.
  auto bytewise = readInPieces(kBoundary, kEnrolmentBody, 1);
  ASSERT_TRUE(bytewise) << bytewise.error().text;
  EXPECT_EQ(bytewise->members, whole->members);
  EXPECT_EQ(bytewise->ranges, whole->ranges);
}

TEST(MultipartReader, FramingAndDispositionChoices) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::vector<Member> want;
  };
  // Only the one line end right before a delimiter is dropped from a value: "x\r\r\n--b" yields
  // "x\r", and "y\n\n--b--" yields "y\n". In a quoted parameter a backslash stands for the
  // character after it, so the filename's doubled backslash becomes one and the backslash before
  // the y vanishes.
  const Case cases[] = {
      {"bare LF line ends", "--b\nContent-Disposition: form-data; name=a\n\nx\n--b--", {field("a", "x")}},
      {"close delimiter at once", "--b--", {}},
      {"preamble line, then the delimiter", "junk --b\n--b--\r\n", {}},
      {"anything after the close delimiter", "--b--x\r\n--b\r\nrest", {}},
      {"empty value and empty file",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n"
       "--b\r\nContent-Disposition: form-data; name=f; filename=e.csv\r\n\r\n\r\n--b--",
       {field("a", ""), file("f", "e.csv", "")}},
      {"value ending in CR and LF",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\r\n--b\r\n"
       "Content-Disposition: form-data; name=c\r\n\r\ny\n\n--b--",
       {field("a", "x\r"), field("c", "y\n")}},
      {"delimiter-like text inside a line",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx--b\r\n-b\r\n--b--",
       {field("a", "x--b\r\n-b")}},
      {"skipped: no name, empty name, other disposition type",
       "--b\r\n\r\nx\r\n--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\ny\r\n"
       "--b\r\nContent-Disposition: attachment; name=z\r\n\r\nz\r\n--b--",
       {}},
      {"parameter spelling",
       "--b\r\nCONTENT-DISPOSITION:form-data;NAME = \"q\\\\r\" ; "
       "FileName=\"C:\\\\x\\y.csv\";\r\n\r\nz\r\n--b--",
       {file("q\\r", "C:\\xy.csv", "z")}},
      {"first Content-Disposition counts",
       "--b\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=c; "
       "filename=f\r\n"
       "\r\nx\r\n--b--",
       {field("a", "x")}},
      {"filename* is not a filename",
       "--b\r\nContent-Disposition: form-data; name=a; filename*=utf-8''x.csv\r\n\r\nx\r\n--b--",
       {field("a", "x")}},
      {"repeated names are all reported",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n2\r\n--b--",
       {field("a", "1"), field("a", "2")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A piece of the full size means one Feed; a piece of 1 repeats the case byte by byte.
    for (std::size_t piece : {c.body.size(), std::size_t{1}}) {
      auto got = readInPieces("b", c.body, piece);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->members, c.want);
    }
  }
}

// The closing CRLF belongs to the delimiter that has to follow, not to the value, so parts can be
// joined directly and ended with "--b--". The name goes in unquoted and must therefore be a plain
// token.
std::string fieldPart(std::string_view name, std::string_view value) {
  return "--b\r\nContent-Disposition: form-data; name=" + std::string(name) + "\r\n\r\n" +
         std::string(value) + "\r\n";
}

// A part whose header block, from after the delimiter line through the empty line, has `size` bytes.
std::string partWithHeaderBlock(std::size_t size) {
  // The 4 bytes subtracted below are the CRLF that ends the padding line and the CRLF of the empty
  // line. The text here has 47 bytes, so a size under 51 would wrap around in the unsigned
  // subtraction.
  std::string head = "Content-Disposition: form-data; name=a\r\nX-Pad: ";
  return "--b\r\n" + head + std::string(size - head.size() - 4, 'p') + "\r\n\r\nx\r\n";
}

// Gives the parts distinct names, n0, n1 and so on, with one-byte values, so that the number of
// parts is reached long before the limit on field bytes.
std::string manyParts(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += fieldPart("n" + std::to_string(i), "v");
  return body + "--b--";
}

// The tests compare these texts in full, so a change of wording in the reader has to be repeated
// here. This one applies once a delimiter line has begun the parts; a body in which none was found
// gets the next one.
constexpr std::string_view kErrTruncated = "multipart body ends before its close delimiter";
constexpr std::string_view kErrNoDelimiter = "multipart body has no delimiter line";
constexpr std::string_view kErrDelimiterLine = "malformed multipart delimiter line";
constexpr std::string_view kErrHeaderLine = "malformed multipart part header";
constexpr std::string_view kErrDisposition = "malformed Content-Disposition in multipart body";
constexpr std::string_view kErrHeaderTooLarge = "multipart part header exceeds 16 KiB";
constexpr std::string_view kErrFieldsTooLarge = "multipart form fields exceed 1 MiB";
constexpr std::string_view kErrTooManyParts = "multipart body has more than 1000 parts";

TEST(MultipartReader, LimitsAreInclusive) {
  const std::string half(kMaxFieldBytes / 2, 'v');
  // Each body sits exactly on one limit and must be accepted. The two halves add up to
  // kMaxFieldBytes in values alone, so names must not count towards that limit.
  const std::string cases[] = {
      partWithHeaderBlock(kMaxPartHeaderBytes) + "--b--",
      fieldPart("a", half) + fieldPart("c", half) + "--b--",
      manyParts(kMaxParts),
  };
  for (const std::string& body : cases) {
    auto got = readWhole("b", body);
    // The streamed message is evaluated only on failure, so error() is not called on a result that
    // holds a value.
    EXPECT_TRUE(got) << got.error().text;
  }
}

TEST(MultipartReader, RejectsMalformedBodies) {
  const std::string half(kMaxFieldBytes / 2, 'v');
  struct Case {
    std::string_view name;
    // Owns its text, unlike the name, because several bodies are temporaries joined from parts and
    // a view of them would dangle.
    std::string body;
    std::string_view error;
  };
  // Similar inputs can differ in error. "--b-" at the end of the body is truncated, as another
  // dash could still come, while "--b-x" is malformed. The limit cases go one past what
  // LimitsAreInclusive accepts. The single oversized field has no delimiter after it, so the limit
  // has to be noticed before the missing end is.
  const Case cases[] = {
      {"empty body", "", kErrNoDelimiter},
      {"no delimiter", "class_id=17", kErrNoDelimiter},
      {"another boundary", "--c\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--c--",
       kErrNoDelimiter},
      {"delimiter not at a line start", "x--b\r\n\r\nx\r\nx--b--", kErrNoDelimiter},
      {"truncated in content", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--", kErrTruncated},
      {"truncated in headers", "--b\r\nContent-Disposition: form-da", kErrTruncated},
      {"truncated after a delimiter", fieldPart("a", "x") + "--b", kErrTruncated},
      {"truncated in the close delimiter", fieldPart("a", "x") + "--b-", kErrTruncated},
      {"boundary followed by other text", "--bx\r\n\r\n--b--", kErrDelimiterLine},
      {"padding followed by other text", "--b \tx\r\n\r\n--b--", kErrDelimiterLine},
      {"CR without LF", "--b\rx\n\r\n--b--", kErrDelimiterLine},
      {"one dash after the boundary", "--b-x", kErrDelimiterLine},
      {"header line without colon", "--b\r\nContent-Disposition form-data\r\n\r\n--b--", kErrHeaderLine},
      {"blank in a header name", "--b\r\nContent Type: text/plain\r\n\r\n--b--", kErrHeaderLine},
      {"folded header line", "--b\r\nX-A: 1\r\n  2\r\n\r\n--b--", kErrHeaderLine},
      {"unterminated quote", "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\n--b--", kErrDisposition},
      {"parameter without value", "--b\r\nContent-Disposition: form-data; name\r\n\r\n--b--",
       kErrDisposition},
      {"header block past the limit", partWithHeaderBlock(kMaxPartHeaderBytes + 1) + "--b--",
       kErrHeaderTooLarge},
      {"fields past the limit", fieldPart("a", half) + fieldPart("c", half + "v") + "--b--",
       kErrFieldsTooLarge},
      {"one field past the limit", fieldPart("a", std::string(kMaxFieldBytes + 2, 'v')), kErrFieldsTooLarge},
      {"too many parts", manyParts(kMaxParts + 1), kErrTooManyParts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first size yields no cuts, even for the empty body; the others check that the same error
    // is reported wherever the pieces end.
    for (std::size_t piece : {c.body.size() + 1, std::size_t{1}, std::size_t{7}}) {
      auto got = readInPieces("b", c.body, piece);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

// Gives success a text of its own, so a status can be compared in one expectation without calling
// error() on a success.
std::string errorOf(const Status& status) {
  return status ? "no error" : status.error().text;
}

// Refuses every member, to show that the reader hands a sink's own error back to its caller.
class FailingSink final : public PartSink {
 public:
  Status Field(std::string_view, std::string_view) override { return Fail("sink full"); }
  Status File(std::string_view, std::string_view, BodyRange) override { return Fail("sink full"); }
};

// Each block starts a new reader, because one that has failed cannot be used again.
TEST(MultipartReader, ErrorsAreFinal) {
  FailingSink failing;
  Recorder recorder;
  const std::string body = fieldPart("a", "x") + "--b--";
  {
    MultipartReader reader("b");
    EXPECT_EQ(errorOf(reader.Feed(body, 0, failing)), "sink full");
    // The offset is the right one and this sink accepts everything, so the error can only be the
    // one remembered from the first call.
    EXPECT_EQ(errorOf(reader.Feed("", body.size(), recorder)), "sink full");
    EXPECT_EQ(errorOf(reader.Finish(recorder)), "sink full");
  }
  {
    MultipartReader reader("b");
    ASSERT_TRUE(reader.Feed(body.substr(0, 5), 0, recorder));
    // Five bytes have been fed, so offset 6 leaves a gap. The next call comes with the correct
    // offset 5 and must still fail.
    EXPECT_EQ(errorOf(reader.Feed(body.substr(6), 6, recorder)), "multipart body fed out of order");
    EXPECT_EQ(errorOf(reader.Feed(body.substr(5), 5, recorder)), "multipart body fed out of order");
  }
  for (std::string boundary : {""s, std::string(kMaxBoundaryBytes + 1, 'b'), "b\nb"s, "b\rb"s, "\tb"s}) {
    MultipartReader reader(boundary);
    const std::string_view want =
        "multipart boundary is empty, longer than 70 bytes or has control characters";
    // The constructor has no way to return an error, so a bad boundary shows at the first Feed.
    // The body would be a complete one for this boundary, which leaves the boundary itself as the
    // only cause.
    EXPECT_EQ(errorOf(reader.Feed("--" + boundary + "--", 0, recorder)), want);
    EXPECT_EQ(errorOf(reader.Finish(recorder)), want);
  }
  EXPECT_TRUE(
      readWhole(std::string(kMaxBoundaryBytes, 'b'), "--" + std::string(kMaxBoundaryBytes, 'b') + "--"));
}

TEST(MultipartReader, LargeFileWithoutLineEndsStreamsInPieces) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr std::uint64_t kFileSize = 20 * 1024 * 1024;
  const std::string head = fieldPart("class_id", "17") +
                           "--b\r\nContent-Disposition: form-data; name=roster; filename=big.csv\r\n\r\n";
  // The leading CRLF ends the file's content and is not part of its range.
  const std::string tail = "\r\n" + fieldPart("note", "after") + "--b--\r\n";
  const std::string xs(kPiece, 'x');
  MultipartReader reader("b");
  Recorder sink;
  std::uint64_t offset = 0;
  // Tracks the running offset that Feed expects. A failed assertion leaves only this lambda, not
  // the test.
  auto feed = [&](std::string_view bytes) {
    ASSERT_TRUE(reader.Feed(bytes, offset, sink));
    offset += bytes.size();
  };
  feed(head);
  // The file size must be a multiple of the piece size, or the unsigned count would wrap past 0
  // and not stop there. Here 20 MiB in pieces of 64 KiB make 320 calls.
  for (std::uint64_t left = kFileSize; left > 0; left -= kPiece) feed(xs);
  feed(tail);
  ASSERT_TRUE(reader.Finish(sink));
  // The file's value is empty because this test feeds the reader directly and slices nothing; the
  // range below is the check on the content's place.
  EXPECT_EQ(sink.members, (std::vector<Member>{field("class_id", "17"), file("roster", "big.csv", ""),
                                               field("note", "after")}));
  EXPECT_EQ(sink.ranges[1], (BodyRange{head.size(), kFileSize}));
}

TEST(MultipartBoundary, TakesTheBoundaryOfFormDataOnly) {
  struct Case {
    std::string content_type;
    std::optional<std::string> want;
  };
  const std::string longest(kMaxBoundaryBytes, 'z');
  // The first boundary parameter wins, and quoted values are unescaped before they are checked: an
  // escaped line feed is still a control character and is refused. One malformed parameter, such
  // as a charset without a value, voids the whole header even though a good boundary follows. The
  // length limit is the reader's own: 'longest' passes and one more z does not.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"multipart/form-data; boundary=\"a b/c=d\"", "a b/c=d"},
      {"Multipart/Form-Data;BOUNDARY=\"q\\\"x\"", "q\"x"},
      {"  multipart/form-data ; charset=utf-8; boundary = --x-- ", "--x--"},
      {"multipart/form-data; boundary=a/b=c", "a/b=c"},
      {"multipart/form-data; boundary=first; boundary=second", "first"},
      {"multipart/form-data; boundary=" + longest, longest},
      {"multipart/form-data; boundary=" + longest + "z", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"a\\\nb\"", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data; charset; boundary=abc", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(MultipartBoundary(c.content_type), c.want);
  }
}

}  // namespace
}  // namespace rollbook::form
