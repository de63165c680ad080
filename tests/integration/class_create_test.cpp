// POST /v1/class against the real binary and database: the handler's checks, the class row, the cover picture
// and the roster import.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "small_file_system.h"
#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using namespace std::string_literals;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

// The answers are compared as whole bodies, so key names, spacing and wording are part of the
// contract. The role refusal puts its text under "message", while the field refusals below use
// "error".
constexpr const char* kNoRole = R"({"message":"No permission"})";
constexpr const char* kMissing = R"({"error":"Missing required fields"})";
constexpr const char* kBadCourse = R"({"error":"Invalid course_id"})";
constexpr const char* kBadFormat = R"({"error":"Invalid semester format, expected YYYY/N"})";
constexpr const char* kBadYear = R"({"error":"Invalid year"})";
// Ends in a line break, so that a test can append its data rows directly.
constexpr const char* kHeader = "ID,Name (English),Section,Group\n";

// A picture name of the picture directory: a random (version 4) UUID in lower case, then the extension.
std::regex PictureName(const std::string& extension) {
  // The group that starts with 4 holds the version digit and the one that starts with [89ab] the
  // variant. The dot of the extension is escaped, or ".png" would also accept names such as
  // "...xpng". Use it with regex_match, since the pattern has no anchors of its own.
  return std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}" +
                    std::regex_replace(extension, std::regex(R"([.])"), R"(\.)"));
}

// Every byte value, line breaks and text that looks like a multipart boundary: content that must arrive as
// sent.
std::string Awkward(std::size_t size) {
  // The s suffix keeps what follows the \0. A plain literal converted to a string would end at
  // that byte and lose the last line break.
  std::string bytes = "\r\n--\r\n------curlboundary\r\n\0\r\n"s;
  // 7919 is odd, so i * 7919 passes through all 256 byte values before it repeats. Adding i / 251
  // shifts the pattern, so that two neighbouring blocks of 256 bytes differ and a block that is
  // lost, doubled or swapped changes the content.
  for (std::size_t i = 0; bytes.size() < size; ++i)
    bytes.push_back(static_cast<char>((i * 7919 + i / 251) % 256));
  // A line break and two hyphens is how a multipart delimiter begins, here right before the real
  // one. These four bytes come on top of the loop's result, so the string is longer than size:
  // even size 0 gives the 29 bytes of the opening text plus 4. A caller that needs an exact length
  // has to cut it.
  bytes += "\r\n--";
  return bytes;
}

// Fixture for the create tests: Valid() and Create() build and send a request, and the query
// helpers read back what it left in the database as text rows that compare directly with literals.
// Roster() looks at the class with the highest id only, whereas Classes() lists every class,
// SeedOtherClass()'s included.
class ClassCreate : public ClassApiTest {
 protected:
  // The fields come first and the files after them, in the order given. No year is sent: it comes
  // out of the semester field, where "2024/1" becomes semester 1 and year 2024.
  static std::vector<FormPart> Valid(std::vector<FormPart> files = {}) {
    std::vector<FormPart> parts = Fields({{"course_id", "261"}, {"name", "Intro"}, {"semester", "2024/1"}});
    parts.insert(parts.end(), files.begin(), files.end());
    return parts;
  }
  // The role claim is "teacher" whoever the user is, so the user argument changes only the
  // caller's id and with it the expected creator_user_id. Tests about roles call SendClassForm()
  // with a token of their own.
  static HttpResponse Create(const std::vector<FormPart>& parts, std::int64_t user = kTeacher) {
    return SendClassForm("POST", TokenFor(user, "teacher"), parts);
  }
  // course_id, name, semester, year, picture_id, creator_user_id of every class, in the order made.
  RowSet Classes() {
    // The semester column stands before the year, the reverse of the request's "2024/1". A class
    // without a picture reads as "" in the picture_id column.
    return db_.Rows(
        "SELECT course_id, name, semester, year, picture_id, creator_user_id FROM class ORDER BY id");
  }
  // The memberships of the newest class: address, user name and picture, student id, section number,
  // group name ("" for none) and the withdrawn flag, by address in byte order.
  RowSet Roster() {
    // The joins are part of the check. A membership that points to a section or group of another
    // class drops out of the result, so an import that reused class 50's rows would come up short.
    // The student table is joined loosely instead, so that a missing student row shows as a marker
    // and not as a missing line. Byte order puts blanks and digits before capitals, and capitals
    // before small letters: "ANN" comes before "ann".
    return db_.Rows(R"sql(
      SELECT u.email, u.name, u.picture, coalesce(s.student_id, '(no student row)'), sec.section_number,
             coalesce(g.group_name, ''), cs.withdrawn
        FROM class_student cs JOIN "user" u ON u.id = cs.user_id LEFT JOIN student s ON s.user_id = u.id
        JOIN section sec ON sec.id = cs.section_id AND sec.class_id = cs.class_id
        LEFT JOIN "group" g ON g.id = cs.group_id
       WHERE cs.class_id = (SELECT max(id) FROM class) AND (cs.group_id IS NULL OR g.class_id = cs.class_id)
       ORDER BY u.email COLLATE "C")sql");
  }
  // The sections and groups of every class but SeedOtherClass()'s.
  RowSet Sections() {
    return db_.Rows(
        "SELECT class_id, section_number FROM section WHERE class_id <> 50 ORDER BY section_number");
  }
  // Sorted by bytes, so " - " comes before "A" whatever the locale of the database is.
  RowSet Groups() {
    return db_.Rows(
        R"(SELECT class_id, group_name FROM "group" WHERE class_id <> 50 ORDER BY group_name COLLATE "C")");
  }
  // Class 50 with sections 1 to 3 and groups A and B, which an import into another class must not use.
  void SeedOtherClass() {
    // The fixed ids need OVERRIDING SYSTEM VALUE, because an identity column that is always
    // generated refuses explicit values. The class names user 1 as its creator and an unknown
    // creator is refused, so the users have to be seeded first.
    db_.Exec(R"sql(
      INSERT INTO class (id, course_id, name, semester, year, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (50, 999, 'Other', 1, 2024, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (60, 50, 1), (61, 50, 2),
        (62, 50, 3);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (65, 50, 'A'), (66, 50, 'B');
    )sql");
  }
};

// A request and its answer; a refused request writes nothing at all.
struct Refusal {
  std::string name;
  // The whole header value with its scheme, as the "Bearer not.a.token" case shows; the lower-case
  // case cuts off the 7 characters of "Bearer " to replace them.
  std::string token;
  std::vector<FormPart> parts;
  long status;
  std::string body;
};

// The order of the checks is proved by requests with two faults, where the answer must name the
// earlier one: a wrong role with no fields gives the role message, course_id "x" with an empty
// semester gives the missing-fields message, and "20x4/x" gives the year message.
TEST_F(ClassCreate, ChecksTokenThenRoleThenEachFieldInTurnAndWritesNothingWhenRefused) {
  const std::string teacher = TokenFor(kTeacher, "teacher");
  // nullopt stands for a field that is absent and "" for one that is sent empty. Both count as
  // missing.
  auto form = [](std::optional<std::string> course, std::optional<std::string> name,
                 std::optional<std::string> semester) {
    return Fields({{"course_id", course}, {"name", name}, {"semester", semester}});
  };
  const std::vector<FormPart> valid = form("261", "Intro", "2024/1");
  auto semesterError = [](const std::string& e) {
    return R"({"e":")" + e + R"(","error":"Invalid semester"})";
  };
  // Lengths in the semester are counted in bytes: four before the slash and one after it. A
  // two-byte letter after the slash is therefore a format error, while the same letter followed by
  // "24" fills the four bytes and fails only when read as a number, as " 202" does. That literal
  // is split in two because a hex escape would otherwise take in the digits after it. The
  // course_id 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Refusal cases[] = {
      {"no token, no fields", "", {}, 401, kUnauthorized},
      {"forged token", "Bearer not.a.token", valid, 401, kUnauthorized},
      {"lower-case bearer", "bearer " + TokenFor(kTeacher).substr(7), valid, 401, kUnauthorized},
      {"role Teacher", TokenFor(kTeacher, "Teacher"), valid, 401, kNoRole},
      {"role student", TokenFor(kTeacher, "student"), valid, 401, kNoRole},
      {"role admin with a blank", TokenFor(kAdmin, "admin "), valid, 401, kNoRole},
      {"role empty", TokenFor(kAdmin, ""), valid, 401, kNoRole},
      {"role before fields", TokenFor(kTeacher, "student"), {}, 401, kNoRole},
      {"no fields", teacher, {}, 400, kMissing},
      {"no course_id", teacher, form(std::nullopt, "Intro", "2024/1"), 400, kMissing},
      {"empty name", teacher, form("261", "", "2024/1"), 400, kMissing},
      {"no semester", teacher, form("261", "Intro", std::nullopt), 400, kMissing},
      {"missing before bad course_id", teacher, form("x", "Intro", ""), 400, kMissing},
      {"course_id with a leading blank", teacher, form(" 7", "Intro", "2024/1"), 400, kBadCourse},
      {"course_id with a trailing blank", teacher, form("7 ", "Intro", "2024/1"), 400, kBadCourse},
      {"course_id 7x", teacher, form("7x", "Intro", "2024/1"), 400, kBadCourse},
      {"course_id a lone sign", teacher, form("-", "Intro", "2024/1"), 400, kBadCourse},
      {"course_id a fraction", teacher, form("1.5", "Intro", "2024/1"), 400, kBadCourse},
      {"course_id past 64 bits", teacher, form("9223372036854775808", "Intro", "2024/1"), 400, kBadCourse},
      {"course_id before semester", teacher, form("x", "Intro", "bad"), 400, kBadCourse},
      {"semester 2024/10", teacher, form("261", "Intro", "2024/10"), 400, kBadFormat},
      {"semester 24/1", teacher, form("261", "Intro", "24/1"), 400, kBadFormat},
      {"semester 2024", teacher, form("261", "Intro", "2024"), 400, kBadFormat},
      {"semester 2024/", teacher, form("261", "Intro", "2024/"), 400, kBadFormat},
      {"semester 2024/1/2", teacher, form("261", "Intro", "2024/1/2"), 400, kBadFormat},
      {"semester 2024-1", teacher, form("261", "Intro", "2024-1"), 400, kBadFormat},
      {"semester piece of two bytes", teacher, form("261", "Intro", "2024/\xc3\xa9"), 400, kBadFormat},
      {"semester 20x4/1", teacher, form("261", "Intro", "20x4/1"), 400, kBadYear},
      {"year with a blank", teacher, form("261", "Intro", " 202/1"), 400, kBadYear},
      {"year of four bytes, three letters", teacher,
       form("261", "Intro",
            "\xc3\xa9"
            "24/1"),
       400, kBadYear},
      {"year before semester", teacher, form("261", "Intro", "20x4/x"), 400, kBadYear},
      {"semester x", teacher, form("261", "Intro", "2024/x"), 400, semesterError("x")},
      {"semester +", teacher, form("261", "Intro", "2024/+"), 400, semesterError("+")},
      {"semester <", teacher, form("261", "Intro", "2024/<"), 400, semesterError("\\u003c")},
      {"semester quote", teacher, form("261", "Intro", "2024/\""), 400, semesterError("\\\"")},
  };
  // Taken once, before the loop: a row written by one refused request would fail the comparison
  // for that case and for those after it.
  const RowSet before = Tables();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = SendClassForm("POST", c.token, c.parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(Tables(), before);
  }
}

TEST_F(ClassCreate, StoresTheFieldsAsReadWithTheCallerAsCreatorAndNoPicture) {
  struct Stored {
    std::string course_id, name, semester;
    std::vector<std::string> row;  // course_id, name, semester, year
  };
  // Numbers are stored by value and not as text: "007" becomes 7 and "0001" the year 1. A sign is
  // accepted and takes up one of the year's four bytes, so "+202/1" gives the year 202 and
  // "-202/1" the year -202. The two longest ids are the ends of the signed 64-bit range. A name of
  // blanks only is not empty and is kept as it is, as are markup characters, quotes and line
  // breaks.
  const Stored cases[] = {
      {"261", "Intro", "2024/1", {"261", "Intro", "1", "2024"}},
      {"007", "Zero", "2024/0", {"7", "Zero", "0", "2024"}},
      {"-7", "Negative", "0001/9", {"-7", "Negative", "9", "1"}},
      {"+7", "Plus", "+202/1", {"7", "Plus", "1", "202"}},
      {"9223372036854775807", "Max", "-202/1", {"9223372036854775807", "Max", "1", "-202"}},
      {"-9223372036854775808", "   ", "2024/2", {"-9223372036854775808", "   ", "2", "2024"}},
      {"1",
       "Intro <C++> & \"more\"\n\xc3\xa9",
       "2025/3",
       {"1", "Intro <C++> & \"more\"\n\xc3\xa9", "3", "2025"}},
  };
  for (const Stored& c : cases) {
    SCOPED_TRACE(c.course_id + " " + c.semester);
    // Classes() lists every class, so the one from the previous case has to go before the
    // comparison with a single row.
    db_.Exec("DELETE FROM class");
    HttpResponse r = Create(Fields({{"course_id", c.course_id}, {"name", c.name}, {"semester", c.semester}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    std::vector<std::string> row = c.row;
    // Completes the row with the two columns that are the same in all cases: no picture, and user
    // 1 as creator.
    row.insert(row.end(), {"", "1"});
    EXPECT_EQ(Classes(), RowSet{row});
  }
  EXPECT_THAT(db_.Rows("SELECT * FROM picture"), IsEmpty());
  EXPECT_THAT(db_.Rows("SELECT * FROM class_student"), IsEmpty());
  EXPECT_THAT(PictureFiles(), IsEmpty());
}

// Only the role claim counts: not what the database holds about the caller.
TEST_F(ClassCreate, TheRoleClaimAloneGrantsCreation) {
  EXPECT_EQ(SendClassForm("POST", TokenFor(kAdmin, "admin"), Valid()).status, 200);
  EXPECT_EQ(SendClassForm("POST", TokenFor(kCat, "teacher"), Valid()).status, 200);
  EXPECT_EQ(SendClassForm("POST", TokenFor(kTeacher, "admin"), Valid()).status, 200);
  // The last column is the user id of the token, here 2, 4 and 1 in the order of the requests.
  EXPECT_EQ(Classes(), (RowSet{{"261", "Intro", "1", "2024", "", "2"},
                               {"261", "Intro", "1", "2024", "", "4"},
                               {"261", "Intro", "1", "2024", "", "1"}}));
}

TEST_F(ClassCreate, ReadsFieldsFromTheBodyOnlyTakingTheFirstOfRepeatedOnes) {
  // The token travels in a header named "Authentication", not in the standard "Authorization".
  const std::vector<std::string> urlencoded = {"Authentication: " + TokenFor(kTeacher),
                                               "Content-Type: application/x-www-form-urlencoded"};
  // A URL-encoded form gives the same class as a multipart one.
  HttpResponse r =
      Send("POST", Url("/v1/class"), "course_id=261&name=Intro+to+C%2B%2B&semester=2024%2F1", urlencoded);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // Repeated fields: the first value counts, in both encodings.
  r = Send("POST", Url("/v1/class"),
           "course_id=5&name=First&semester=2023/2&course_id=x&name=Second&semester=bad", urlencoded);
  EXPECT_EQ(r.status, 200);
  // Each later value would be refused on its own (course_id "x", an empty name, semester "bad"),
  // so the 200 can only come from the first ones. The fields are also interleaved, which shows
  // that the first is found per name and not by position.
  r = Create({{"course_id", "6", {}},
              {"name", "First", {}},
              {"course_id", "x", {}},
              {"semester", "2022/1", {}},
              {"name", "", {}},
              {"semester", "bad", {}}});
  EXPECT_EQ(r.status, 200);
  // The query string is not read, neither alone nor beside the body.
  EXPECT_EQ(SendForm("POST", Url("/v1/class?course_id=1&name=Q&semester=2024/1"), {},
                     {"Authentication: " + TokenFor(kTeacher)})
                .body,
            kMissing);
  r = SendForm("POST", Url("/v1/class?course_id=1&name=Query&semester=2021/1"),
               Fields({{"course_id", "7"}, {"name", "Body"}, {"semester", "2020/2"}}),
               {"Authentication: " + TokenFor(kTeacher)});
  EXPECT_EQ(r.status, 200);
  // A body that is no form reads as a form without members.
  r = Send("POST", Url("/v1/class"), R"({"course_id":1,"name":"Json","semester":"2024/1"})",
           {"Authentication: " + TokenFor(kTeacher), "Content-Type: application/json"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kMissing);
  // The first row shows the URL decoding: "Intro+to+C%2B%2B" is stored as "Intro to C++", and
  // "2024%2F1" is split at its decoded slash. The last row carries the body's values and nothing
  // of "Query" or 2021. The two requests answered with missing fields added no row.
  EXPECT_EQ(Classes(), (RowSet{{"261", "Intro to C++", "1", "2024", "", "1"},
                               {"5", "First", "2", "2023", "", "1"},
                               {"6", "First", "1", "2022", "", "1"},
                               {"7", "Body", "2", "2020", "", "1"}}));
}

TEST_F(ClassCreate, StoresThePictureByteForByteUnderAFreshRandomName) {
  struct Upload {
    // extension is what the stored name must end in: the text from the last dot on, so
    // "archive.tar.png" keeps only ".png".
    std::string filename, extension;
    std::size_t size;
  };
  // The edges are an empty file, which is still stored, a name that consists of nothing but its
  // extension, and a picture of 1.5 MiB plus 7 bytes, which is too large for the body to stay in
  // memory and does not end on a round buffer size.
  const Upload cases[] = {
      {"cover.png", ".png", 3000},
      {"photo.jpeg", ".jpeg", 10},
      {"a.gif", ".gif", 1},
      {"x.jpg", ".jpg", 0},
      {"archive.tar.png", ".png", 64},
      {".png", ".png", 100},
      {"big.jpg", ".jpg", 1536 * 1024 + 7},
  };
  for (const Upload& c : cases) {
    SCOPED_TRACE(c.filename);
    // Awkward() returns more than it is asked for, so the cut gives exactly c.size bytes: one "\r"
    // for size 1 and nothing for size 0.
    const std::string content = Awkward(c.size).substr(0, c.size);
    const auto files_before = PictureFiles();
    HttpResponse r = Create(Valid({File("image", c.filename, content)}), kAdmin);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    RowSet row = db_.Rows(R"sql(
        SELECT p.path, c.course_id, c.creator_user_id FROM class c JOIN picture p ON p.id = c.picture_id
         WHERE c.id = (SELECT max(id) FROM class))sql");
    ASSERT_EQ(row.size(), 1u);
    // The path column holds the bare file name without a directory, so it serves directly as the
    // key into PictureFiles().
    const std::string name = row[0][0];
    EXPECT_TRUE(std::regex_match(name, PictureName(c.extension))) << name;
    EXPECT_EQ(row[0][2], "2");
    auto files = PictureFiles();
    EXPECT_EQ(files.size(), files_before.size() + 1);
    // Must stop the test here: files[name] below would add an empty entry for a missing name, and
    // the empty upload would then seem to be stored.
    ASSERT_TRUE(files.contains(name));
    // Compared inside EXPECT_TRUE so that a failure prints the stored size and not two buffers of
    // up to 1.5 MiB.
    EXPECT_TRUE(files[name] == content) << "content differs, " << files[name].size() << " bytes stored";
    EXPECT_EQ(PictureMode(name), kPictureMode);
  }
  // Every create made its own picture row and file.
  EXPECT_EQ(db_.Scalar("SELECT count(DISTINCT path) FROM picture"), std::to_string(std::size(cases)));
  EXPECT_EQ(db_.Scalar("SELECT count(DISTINCT picture_id) FROM class"), std::to_string(std::size(cases)));
  EXPECT_EQ(PictureFiles().size(), std::size(cases));
}

// The extension check is exact, with letter case and trailing blanks included, and the error
// quotes the extension as it was read. For "dir.png/photo" that is "", since a dot in the
// directory part does not count. A refusal answers 500, not 400.
TEST_F(ClassCreate, RefusesOtherExtensionsAndWritesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"photo.JPG", ".JPG"}, {"photo.Png", ".Png"},   {"photo", ""},         {"photo.png.exe", ".exe"},
      {"photo.", "."},       {"photo.jpg ", ".jpg "}, {"photo.bmp", ".bmp"}, {"dir.png/photo", ""},
  };
  // A valid roster goes along with the picture, so the unchanged tables also show that the request
  // ends before the class insert and the import.
  const std::string roster = std::string(kHeader) + "6500001,New One,1,A\n";
  const RowSet before = Tables();
  for (const auto& [filename, extension] : cases) {
    SCOPED_TRACE(filename);
    HttpResponse r =
        Create(Valid({File("image", filename, "picture bytes"), File("students", "r.csv", roster)}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(ErrorOf(r.body), "unsupported file extension: " + extension);
    EXPECT_EQ(Tables(), before);
    EXPECT_THAT(PictureFiles(), IsEmpty());
  }
}

// FILES_PATH is read at each request: here it names a directory that is gone since the service started.
TEST_F(ClassCreate, APictureDirectoryThatIsGoneFailsBeforeAnyRow) {
  std::filesystem::remove_all(PicturesDir());
  const RowSet before = Tables();
  HttpResponse r = Create(Valid({File("image", "cover.png", "picture bytes")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ErrorOf(r.body), StartsWith("failed to create file: "));
  EXPECT_EQ(Tables(), before);
  // The request must not bring the directory back either.
  EXPECT_FALSE(std::filesystem::exists(PicturesDir()));
}

// A picture directory that runs out of space halfway through the upload: no file, not even a partial or
// temporary one, no picture row and no class.
TEST_F(ClassCreate, AFullDiskLeavesNoFileAndNoRow) {
  SmallFileSystem disk(PicturesDir(), "1m");
  // Without the small mount the picture would go to the ordinary disk, where it may well fit, and
  // the expected failure would not occur. So the test is skipped, not failed, where mounting is
  // not possible.
  if (!disk.Mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs for the picture directory: " << disk.Error();
  const RowSet before = Tables();
  // 1300 KiB does not fit into 1 MiB, so the file can be created and the error comes while it is
  // being written. That is why the message differs from the one for a directory that is gone.
  HttpResponse r = Create(Valid({File("image", "big.png", std::string(1300 * 1024, 'b')),
                                 File("students", "r.csv", std::string(kHeader) + "6500001,New One,1,A\n")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ErrorOf(r.body), StartsWith("failed to save file: "));
  EXPECT_THAT(ErrorOf(r.body), HasSubstr("No space left on device"));
  EXPECT_EQ(Tables(), before);
  EXPECT_THAT(PictureFiles(), IsEmpty());
}

// A picture row that cannot be inserted takes its new file with it (here the table refuses every path by a
// check that this test adds).
TEST_F(ClassCreate, AFailedPictureInsertRemovesItsFile) {
  // Declared before the constraint is added, so its destructor also runs when the test ends early,
  // and IF EXISTS covers the case that the constraint was never made. A constraint belongs to the
  // table, so deleting rows would not remove it.
  struct DropCheck {
    TestDb& db;
    ~DropCheck() { db.Exec("ALTER TABLE picture DROP CONSTRAINT IF EXISTS no_new_pictures"); }
  } drop{db_};
  // No generated name is empty, so each new row breaks the check. NOT VALID leaves rows already in
  // the table unchecked when the constraint is added, but inserts are checked from then on.
  db_.Exec("ALTER TABLE picture ADD CONSTRAINT no_new_pictures CHECK (path = '') NOT VALID");
  const RowSet before = Tables();
  HttpResponse r = Create(Valid({File("image", "cover.png", "png bytes")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r.body), "failed to insert picture to db");
  EXPECT_EQ(Tables(), before);
  EXPECT_THAT(PictureFiles(), IsEmpty());
}

TEST_F(ClassCreate, ImportsTheRosterCreatingWhatIsMissing) {
  struct Import {
    std::string name, csv;
    RowSet roster;  // email, user name, picture, student id, section, group, withdrawn
    // Listed without a class id, which is known only after the request; the loop below puts it in
    // front of each.
    std::vector<std::string> sections, groups;
    // new_students can be higher than new_users, because a user that already exists may lack a
    // student row. In the second case that is eve: six new addresses, but seven new student rows.
    int new_users, new_students;
  };
  // A section is read as a leading number and the rest is ignored: "3A" gives 3, "  +2x" gives 2,
  // while "A3", an empty cell and a number too large all give 0. A group of "" or "-" means none,
  // but " - " is a real name. The ID goes into the address unchanged, so " 6500005 " keeps its
  // blanks, "ANN" and "ann" are two users and an empty ID leaves only the domain. Existing users
  // keep their name: ann stays "Ann Lee" though the file says "Another Name". The last line needs
  // no line break.
  const Import cases[] = {
      {"header only", kHeader, {}, {}, {}, 0, 0},
      {"columns in any order, extra columns, cells as read",
       "Group,ID,Notes,Name (English),Section\n"
       "A,ann,x,Another Name,1\n"
       ",6500001,,New One,3A\n"
       "-,6500002,,New Two,\n"
       " - ,6500003,,New Three,A3\n"
       "A,6500004,,\"Four, \"\"Quoted\"\"\",-1\n"
       "B, 6500005 ,,Five Blank,  +2x\n"
       "B,ANN,,Ann Upper,1\n"
       "A,eve,,Eve From File,99999999999999999999",
       {{" 6500005 @students.uni.example", "Five Blank", "", " 6500005 ", "2", "B", "f"},
        {"6500001@students.uni.example", "New One", "", "6500001", "3", "", "f"},
        {"6500002@students.uni.example", "New Two", "", "6500002", "0", "", "f"},
        {"6500003@students.uni.example", "New Three", "", "6500003", "0", " - ", "f"},
        {"6500004@students.uni.example", "Four, \"Quoted\"", "", "6500004", "-1", "A", "f"},
        {"ANN@students.uni.example", "Ann Upper", "", "ANN", "1", "B", "f"},
        {"ann@students.uni.example", "Ann Lee", "https://pic.example/5", "6400005", "1", "A", "f"},
        {"eve@students.uni.example", "Eve Existing", "", "eve", "0", "A", "f"}},
       {"-1", "0", "1", "2", "3"},
       {" - ", "A", "B"},
       6,
       7},
      {"rightmost of a repeated column, CRLF, empty lines, quoted line break, letter case kept",
       "ID,Name (English),Section,Group,ID\r\n"
       "\r\n"
       "ignored,\"Line\nBreak\",4,G1,AbC\r\n"
       "\n"
       "ignored,Plain,\t4,G1,\r\n",
       {{"@students.uni.example", "Plain", "", "", "4", "G1", "f"},
        {"AbC@students.uni.example", "Line\nBreak", "", "AbC", "4", "G1", "f"}},
       {"4"},
       {"G1"},
       2,
       2},
  };
  for (const Import& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same seeded users, as the counts below depend on it. SeedUsers()
    // has to run before SeedOtherClass(), whose class refers to user 1.
    db_.Reset();
    SeedUsers();
    SeedOtherClass();
    HttpResponse r = Create(Valid({File("students", "roster.csv", c.csv)}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    // Class 50 and the new one. This has to hold before Roster() is read, since with no new class
    // max(id) would pick class 50.
    ASSERT_EQ(db_.Scalar("SELECT count(*) FROM class"), "2");
    EXPECT_EQ(Roster(), c.roster);
    RowSet sections, groups;
    const std::string class_id = db_.Scalar("SELECT max(id) FROM class");
    for (const std::string& s : c.sections) sections.push_back({class_id, s});
    for (const std::string& g : c.groups) groups.push_back({class_id, g});
    EXPECT_EQ(Sections(), sections);
    EXPECT_EQ(Groups(), groups);
    // One user per new address, one student row per user without one; the seeded rows are kept as they were.
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM \"user\""), std::to_string(9 + c.new_users));
    EXPECT_EQ(db_.Scalar("SELECT count(*) FROM student"), std::to_string(5 + c.new_students));
    // User 5 is listed in the second file under the ID "ann", yet its earlier student id is not
    // overwritten.
    EXPECT_EQ(db_.Scalar("SELECT student_id FROM student WHERE user_id = 5"), "6400005");
  }
}

// The class is stored before the roster is looked at, so a 500 here does not mean that nothing was
// written. The CSV is read to its end before any row is imported: in "a field fewer" the first row
// is valid, and still no user is made for it.
TEST_F(ClassCreate, RosterFailuresAnswer500AndKeepTheClass) {
  struct Failure {
    std::string name, csv;
    Matcher<const std::string&> error;
  };
  // Lines without any character are skipped, but a line with a single blank is a record of one
  // field: as the header it lacks ID, and as a data row it has too few fields. Column names must
  // match exactly, and when several are missing ID is named first. The NUL row is built with its
  // length of 15, because a string made from the bare literal would stop at the NUL. It fails at
  // the user insert, before the row's section and group are made.
  const Failure cases[] = {
      {"empty file", "", Eq("CSV is empty")},
      {"empty lines only", "\n\r\n\n", Eq("CSV is empty")},
      {"a blank only", " ", Eq("CSV missing required column: ID")},
      {"id in lower case", "id,Name (English),Section,Group\n6500001,A,1,\n",
       Eq("CSV missing required column: ID")},
      {"ID after a blank", " ID,Name (English),Section,Group\n", Eq("CSV missing required column: ID")},
      {"ID before a blank", "ID ,Name (English),Section,Group\n", Eq("CSV missing required column: ID")},
      {"no Group", "ID,Name (English),Section\n6500001,A,1\n", Eq("CSV missing required column: Group")},
      {"ID named first", "Section,Group\n", Eq("CSV missing required column: ID")},
      {"name in other case", "ID,Section,Group,name (english)\n",
       Eq("CSV missing required column: Name (English)")},
      {"a field fewer", std::string(kHeader) + "6500001,A,1,\n6500002,B,1\n",
       StartsWith("failed to read CSV content: ")},
      {"a line of one blank", std::string(kHeader) + "6500001,A,1,\n \n",
       StartsWith("failed to read CSV content: ")},
      {"a field more", std::string(kHeader) + "6500001,A,1,\n6500002,B,1,,\n",
       StartsWith("failed to read CSV content: ")},
      {"quote in an unquoted field", std::string(kHeader) + "6500001,A\"b,1,\n",
       StartsWith("failed to read CSV content: ")},
      {"text after a closing quote", std::string(kHeader) + "\"6500001\"x,A,1,\n",
       StartsWith("failed to read CSV content: ")},
      {"unterminated quote", std::string(kHeader) + "6500001,\"A,1,\n",
       StartsWith("failed to read CSV content: ")},
      // The database cannot hold a NUL: the row is refused as bytes that are not UTF-8 are, never cut short.
      {"a NUL in a name", std::string(kHeader) + std::string("6500001,A\0b,1,\n", 15),
       Eq(R"(insert user: invalid byte sequence for encoding "UTF8": 0x00)")},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Reset();
    SeedUsers();
    const RowSet users = db_.Rows("SELECT * FROM \"user\" ORDER BY id");
    const RowSet students = db_.Rows("SELECT * FROM student ORDER BY user_id");
    HttpResponse r = Create(Valid({File("students", "roster.csv", c.csv)}));
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(ErrorOf(r.body), c.error);
    // The one thing the failed request leaves behind.
    EXPECT_EQ(Classes(), (RowSet{{"261", "Intro", "1", "2024", "", "1"}}));
    EXPECT_EQ(db_.Rows("SELECT * FROM \"user\" ORDER BY id"), users);
    EXPECT_EQ(db_.Rows("SELECT * FROM student ORDER BY user_id"), students);
    EXPECT_THAT(Sections(), IsEmpty());
    EXPECT_THAT(Groups(), IsEmpty());
    EXPECT_THAT(Roster(), IsEmpty());
  }
}

// Picture and class are both in place when the roster fails. A client that answers the 500 by
// sending the request again gets a second class, because equal fields are not refused.
TEST_F(ClassCreate, AFailedImportKeepsTheClassWithItsPicture) {
  HttpResponse r = Create(Valid({File("image", "cover.gif", "GIF89a"), File("students", "roster.csv", "")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"CSV is empty"})");
  RowSet row = db_.Rows("SELECT p.path FROM class c JOIN picture p ON p.id = c.picture_id");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(PictureFiles(), (std::map<std::string, std::string>{{row[0][0], "GIF89a"}}));
}

// The membership key allows one row per student and class: the second listing ends the import, and what the
// rows before it and the failing row's own earlier statements wrote stays.
TEST_F(ClassCreate, AStudentListedTwiceEndsTheImportAtTheSecondListing) {
  SeedOtherClass();
  HttpResponse r = Create(Valid({File("students", "roster.csv",
                                      std::string(kHeader) + "6500001,One,1,A\n"
                                                             "6500002,Two,2,\n"
                                                             "6500001,One Again,3,B\n"
                                                             "6500003,Three,4,C\n")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ErrorOf(r.body), StartsWith("insert class_student: "));
  EXPECT_THAT(ErrorOf(r.body), HasSubstr("class_student_class_id_user_id_key"));
  // The third row fails on its membership, so the first listing stands with its own name, section
  // and group: "One" and not "One Again".
  EXPECT_EQ(Roster(), (RowSet{{"6500001@students.uni.example", "One", "", "6500001", "1", "A", "f"},
                              {"6500002@students.uni.example", "Two", "", "6500002", "2", "", "f"}}));
  // Section 3 and group B come from the failing row, which makes them before its membership.
  // Section 4 and group C belong to the row after it, which is never reached. Class 50 has
  // sections 1 to 3 and groups A and B too, so these rows also show that the new class got its
  // own.
  EXPECT_EQ(Sections(), (RowSet{{"1001", "1"}, {"1001", "2"}, {"1001", "3"}}));
  EXPECT_EQ(Groups(), (RowSet{{"1001", "A"}, {"1001", "B"}}));
  // The repeated ID found the user made by the first row, and the fourth row's user was not made.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM \"user\" WHERE email LIKE '65%'"), "2");
}

// Large uploads go through the body's spill to disk; both files of one body arrive whole, in any part order.
TEST_F(ClassCreate, LargePictureAndRosterInOneBody) {
  const std::string picture = Awkward(1536 * 1024);
  // Over the body's memory limit by empty lines (a cell may hold no more than ROSTER_MAX_CELL, 1024 bytes).
  const std::string notes(1000, 'n');
  // The quoted cell holds the 1000 letters, a comma, a line break and one quote (written doubled),
  // 1003 bytes in all and so within the cell limit. The 1200 KiB of line breaks after the first
  // row are empty lines, which add size but no rows; the second student is found only if reading
  // goes on past them.
  const std::string roster = "Notes,ID,Name (English),Section,Group\n\"" + notes +
                             ",\n\"\"\",6500001,Big,1,A\n" + std::string(1200 * 1024, '\n') +
                             "x,6500002,Small,2,\n";
  // Files first, fields last: the handler has to find course_id, name and semester behind almost 3
  // MiB of uploads.
  std::vector<FormPart> parts = {File("image", "big.png", picture), File("students", "roster.csv", roster)};
  const std::vector<FormPart> fields = Valid();
  parts.insert(parts.end(), fields.begin(), fields.end());
  HttpResponse r = Create(parts);
  EXPECT_EQ(r.status, 200) << r.body;
  RowSet row = db_.Rows("SELECT p.path FROM class c JOIN picture p ON p.id = c.picture_id");
  ASSERT_EQ(row.size(), 1u);
  auto files = PictureFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[row[0][0]] == picture) << files[row[0][0]].size() << " bytes stored";
  EXPECT_EQ(Roster(), (RowSet{{"6500001@students.uni.example", "Big", "", "6500001", "1", "A", "f"},
                              {"6500002@students.uni.example", "Small", "", "6500002", "2", "", "f"}}));
}

// A creator that the database does not know fails the class insert; the picture stored before it stays.
TEST_F(ClassCreate, AFailedClassInsertKeepsThePicture) {
  HttpResponse r =
      SendClassForm("POST", TokenFor(4242, "teacher"),
                    Valid({File("image", "cover.png", "png bytes"),
                           File("students", "roster.csv", std::string(kHeader) + "6500001,A,1,\n")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ErrorOf(r.body), StartsWith("failed to add class: "));
  EXPECT_THAT(Classes(), IsEmpty());
  RowSet pictures = db_.Rows("SELECT path FROM picture");
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(PictureFiles(), (std::map<std::string, std::string>{{pictures[0][0], "png bytes"}}));
  // Only the seeded users: the import comes after the class insert and did not start, although its
  // roster is valid.
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM \"user\""), "9");
}

// A multipart body that breaks off before its closing boundary is no form at all, even for the parts before.
TEST_F(ClassCreate, AMultipartBodyThatDoesNotParseHasNoMembers) {
  auto part = [](const std::string& name, const std::string& value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  // Each part ends with its line break and nothing follows the last one, so the three fields are
  // complete but the closing "--XyZ--" is absent.
  const std::string fields = part("course_id", "261") + part("name", "Intro") + part("semester", "2024/1");
  const std::vector<std::string> headers = {"Authentication: " + TokenFor(kTeacher),
                                            "Content-Type: multipart/form-data; boundary=XyZ"};
  HttpResponse r = Send("POST", Url("/v1/class"), fields, headers);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kMissing);
  // The Content-Type header decides how the body is read. This one would be a valid URL-encoded
  // form, but under the multipart header it has no members.
  r = Send("POST", Url("/v1/class"), "course_id=261&name=Intro&semester=2024/1", headers);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, kMissing);
  EXPECT_THAT(Classes(), IsEmpty());
  // The same parts, closed: a form.
  r = Send("POST", Url("/v1/class"), fields + "--XyZ--\r\n", headers);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Classes(), (RowSet{{"261", "Intro", "1", "2024", "", "1"}}));
}

// Only POST and PATCH are routed; a trailing "/" is redirected to the route with the query kept.
TEST_F(ClassCreate, TheClassPathAnswersGetPostAndPatchOnly) {
  for (const std::string method : {"DELETE", "PUT", "HEAD"}) {
    SCOPED_TRACE(method);
    HttpResponse r = Call(method, "/v1/class", TokenFor(kTeacher));
    EXPECT_EQ(r.status, 404);
    // An answer to HEAD carries no body, so only its status can be compared.
    if (method != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found");
    }
  }
  for (const std::string method : {"POST", "PATCH"}) {
    SCOPED_TRACE(method);
    HttpResponse r = Call(method, "/v1/class/?a=1", TokenFor(kTeacher), "course_id=1&name=x&semester=2024/1");
    // 307 tells the client to repeat the request with the same method and body, which a 301 or 302
    // does not guarantee for a POST.
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.Header("Location"), "/v1/class?a=1");
  }
  // The redirect itself stores nothing; a class would be made only if the client sent the request
  // again to the new location.
  EXPECT_THAT(Classes(), IsEmpty());
}

}  // namespace
}  // namespace rollbook::test
