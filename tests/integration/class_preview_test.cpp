// PATCH /v1/class with `preview` set to "true" against the real binary and database: the same checks and
// failures as the edit, an answer that describes the edit, nothing written; and the edit that follows does
// what the preview described.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "support/class_fixture.h"

namespace rollbook::test {
namespace {

using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Ends with a line feed so that cases can append data rows directly. Sent alone, it is a roster
// that lists nobody, which removes every member.
constexpr const char* kHeader = "ID,Name (English),Section,Group\n";
// Kept without the extension because a replaced picture keeps this stem: after a .jpg upload the
// tests expect the same name with .jpg.
constexpr const char* kOldPicture = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";  // class 8's picture, a .png
// Must differ from the bytes that the cases upload. A .png sent over this .png keeps the file
// name, so only the content shows that the picture was replaced.
constexpr const char* kOldContent = "the old picture";
using Group = std::optional<std::string>;
// Converts to an empty Group wherever a helper takes one, both for a member without a group and
// for a member without a student id.
constexpr std::nullopt_t kNone = std::nullopt;

// Pieces of a preview answer, written as the service writes JSON: text with quote, backslash and control
// characters escaped, and "<", ">" and "&" as \u escapes.
std::string Text(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += ch;
    }
  }
  return out + "\"";
}
// An empty optional is JSON null, while a group whose name is the empty text would be "". The two
// must stay apart, since only null means no group.
std::string GroupJson(const Group& g) {
  return g ? Text(*g) : "null";
}
// One side of a move. The section is a JSON number, although the roster file holds it as text.
std::string Place(std::int64_t section, const Group& group) {
  return "{\"section\":" + std::to_string(section) + ",\"group\":" + GroupJson(group) + "}";
}
// Carries no user_id, because the user may not exist until the edit runs. The id and name are
// those of the file's row, and the member order is fixed because bodies are compared as text.
std::string Enrol(const std::string& student_id, const std::string& name, std::int64_t section,
                  const Group& group) {
  return "{\"student_id\":" + Text(student_id) + ",\"name\":" + Text(name) +
         ",\"section\":" + std::to_string(section) + ",\"group\":" + GroupJson(group) + "}";
}
// The from side is what the database stores and the to side is what the file's row asks for. Both
// can be equal: a row can count as a move although it leads to the same place.
std::string Move(const std::string& student_id, std::int64_t user_id, std::int64_t from_section,
                 const Group& from_group, std::int64_t to_section, const Group& to_group) {
  return "{\"student_id\":" + Text(student_id) + ",\"user_id\":" + std::to_string(user_id) +
         ",\"from\":" + Place(from_section, from_group) + ",\"to\":" + Place(to_section, to_group) + "}";
}
// The student id is optional here, unlike in the other items, because a member without a student
// row has none and is then written as null.
std::string Remove(const Group& student_id, std::int64_t user_id, const std::string& name,
                   std::int64_t section, const Group& group) {
  return "{\"student_id\":" + GroupJson(student_id) + ",\"user_id\":" + std::to_string(user_id) +
         ",\"name\":" + Text(name) + ",\"section\":" + std::to_string(section) +
         ",\"group\":" + GroupJson(group) + "}";
}
// The comma goes in once out has text, which works because each item is a non-empty object. No
// items give [], not null.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return "[" + out + "]";
}
// The last argument counts file rows, not members. With Ann listed twice with changes, Bob twice
// and Cat once without, the plan has two moves and 3 unchanged.
std::string Roster(const std::vector<std::string>& enrol, const std::vector<std::string>& move,
                   const std::vector<std::string>& remove, int unchanged) {
  return "{\"enrol\":" + Join(enrol) + ",\"move\":" + Join(move) + ",\"remove\":" + Join(remove) +
         ",\"unchanged\":" + std::to_string(unchanged) + "}";
}
// Takes fields and roster as finished JSON. The default roster, null, stands for a request without
// a students file and is not the same as a roster with empty lists.
std::string Plan(const std::string& fields, bool picture, const std::string& roster = "null") {
  return "{\"fields\":" + fields + ",\"picture\":" + (picture ? "true" : "false") + ",\"roster\":" + roster +
         "}";
}

// The seeded members of class 7 as remove items.
const std::string kRemoveAnn = Remove("6400005", kAnn, "Ann Lee", 1, "A");
// The header-only plans list these four in the order Ann, Bob, staff, Cat. That is the order of
// their membership ids 500 to 503, not of their user ids, where Cat comes first.
const std::string kRemoveBob = Remove("6400006", kBob, "Bob Roe", 2, kNone);
// With no student id, this member matches no row of a file, not even one whose ID cell is empty or
// "staff". Every roster plan for class 7 below therefore removes this member.
const std::string kRemoveStaff = Remove(kNone, kStaff, "Staff Member", 1, kNone);
// Cat is withdrawn, which the item does not show. A withdrawn member who is not in the file is
// removed like the others.
const std::string kRemoveCat = Remove("6400004", kCat, "Cat Poe", 2, "B");

// Each test starts from the seeded classes. Tests that loop over several edits call Reseed per
// case, since an edit changes the rows that the next plan is measured against.
class ClassPreview : public ClassApiTest {
 protected:
  // The base class runs first because it puts the users in place that the memberships and
  // assistants refer to.
  void SetUp() override {
    ClassApiTest::SetUp();
    SeedClasses();
  }

  // Class 7 (no picture): sections 1 and 2, groups A and B; members Ann (section 1, group A), Bob (section 2,
  // no group), the staff member without a student row (section 1, no group) and Cat (section 2, group B,
  // withdrawn); Tao assists it. Class 8 (picture 50): Ann in its section 1; a group C that class 7 must not
  // borrow; Uma assists it.
  void SeedClasses() {
    // The plans below name these rows, so their ids are fixed. Explicit ids do not advance the
    // identity sequences, so low numbers here could collide with ids that the edit's own inserts
    // receive. The picture row comes first because class 8 refers to it.
    db_.Exec(std::string(R"sql(
      INSERT INTO picture (id, path) OVERRIDING SYSTEM VALUE VALUES (50, ')sql") +
             kOldPicture + R"sql(.png');
      INSERT INTO class (id, course_id, name, semester, year, picture_id, creator_user_id) OVERRIDING SYSTEM VALUE
        VALUES (7, 261, 'Seven', 1, 2024, NULL, 1), (8, 262, 'Eight', 2, 2024, 50, 1);
      INSERT INTO section (id, class_id, section_number) OVERRIDING SYSTEM VALUE VALUES (71, 7, 1), (72, 7, 2),
        (81, 8, 1), (83, 8, 3);
      INSERT INTO "group" (id, class_id, group_name) OVERRIDING SYSTEM VALUE VALUES (75, 7, 'A'), (76, 7, 'B'),
        (85, 8, 'C');
      INSERT INTO class_assistant (class_id, user_id) VALUES (7, 3), (8, 8);
      INSERT INTO class_student (id, class_id, user_id, section_id, group_id, withdrawn) OVERRIDING SYSTEM VALUE
        VALUES (500, 7, 5, 71, 75, false), (501, 7, 6, 72, NULL, false), (502, 7, 7, 71, NULL, false),
               (503, 7, 4, 72, 76, true), (510, 8, 5, 81, NULL, false);
    )sql");
    // The file name has to equal the path in picture row 50, so that an edit of class 8 finds a
    // file to replace.
    WritePicture(std::string(kOldPicture) + ".png", kOldContent);
  }
  // Does within a test what the fixture does before it. remove_all deletes the directory itself
  // too, so it has to be created again before SeedClasses writes the picture, and users have to
  // exist before the classes.
  void Reseed() {
    db_.Reset();
    std::filesystem::remove_all(PicturesDir());
    std::filesystem::create_directory(PicturesDir());
    SeedUsers();
    SeedClasses();
  }

  // Every table and the picture directory.
  std::pair<RowSet, std::map<std::string, std::string>> State() {
    // Starts from the shared table dump and adds the role and assistant tables, so that a preview
    // that touched permissions would show as well.
    RowSet all = Tables();
    // The table name in the first column keeps rows apart that hold the same numbers, as assistant
    // and class_assistant rows could. Sorting starts at column 2 because column 1 is constant;
    // without a fixed order two equal states could compare as different.
    for (const char* sql :
         {"SELECT 'teacher', * FROM teacher ORDER BY 2", "SELECT 'admin', * FROM admin ORDER BY 2",
          "SELECT 'class_assistant', * FROM class_assistant ORDER BY 2, 3",
          "SELECT 'assistant', * FROM assistant ORDER BY 2, 3"}) {
      RowSet rows = db_.Rows(sql);
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return {all, PictureFiles()};
  }

  // Works on its own copy and appends the field last. Calling it twice therefore sends the field
  // twice, in call order, which one case uses to show that the first value counts.
  static std::vector<FormPart> WithPreview(std::vector<FormPart> parts, const std::string& value = "true") {
    parts.push_back({"preview", value, std::nullopt});
    return parts;
  }
  // The token says "student" even for the teacher and the assistants, yet their edits are expected
  // to succeed: the right to edit must not come from that word.
  static HttpResponse Edit(const std::vector<FormPart>& parts, std::int64_t user = kTeacher) {
    return SendClassForm("PATCH", TokenFor(user, "student"), parts);
  }

  // Sends the preview, expects `plan` and that nothing changed and no query was printed.
  void ExpectPreview(const std::vector<FormPart>& parts, const std::string& plan,
                     std::int64_t user = kTeacher) {
    // The state and the output mark are taken before the request, since both are compared with
    // what is there after it.
    const auto before = State();
    const std::size_t mark = StdoutMark();
    HttpResponse r = Edit(WithPreview(parts), user);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // Compared as text, not as parsed JSON, so member order, spacing and escapes are part of what
    // is checked.
    EXPECT_EQ(r.body, plan);
    EXPECT_EQ(State(), before);
    // An edit that sets a field prints one query line, so an empty trace is a second sign, beside
    // the unchanged state, that no such update ran.
    EXPECT_THAT(TraceLinesSince(mark), IsEmpty());
  }

  // course_id, name, semester, year, picture_id of a class.
  RowSet ClassRow(std::int64_t id) {
    // A NULL picture reads as empty text, so a class without a picture ends in "". An id without a
    // class gives no rows, which is how the case for class 999 expects it.
    return db_.Rows(
        "SELECT course_id, name, semester, year, coalesce(picture_id::text, '') FROM class WHERE id = " +
        std::to_string(id));
  }
};

// What a roster edit of a class touched, to hold against the preview's plan.
struct RosterState {
  // Memberships by id: user id, section number, group name or none, withdrawn.
  std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, Group, bool>> members;
  // Enrol items have no user id, so new members are matched to the plan by address.
  std::map<std::int64_t, std::string> addresses;  // of the members' users
  // Covers people who are in no class: removing a member deletes the membership, and the user is
  // expected to stay.
  std::set<std::string> emails;                   // of every user
  // Read from the section table rather than from the members, so a section that lost its last
  // member still counts.
  std::set<std::int64_t> sections;                // numbers of the class's sections
  std::set<std::string> groups;                   // names of the class's groups
};

// Reads straight from the database, once before and once after an edit. The two results are what
// ExpectPlanApplied compares.
RosterState ReadRoster(TestDb& db, std::int64_t class_id = 7) {
  const std::string id = std::to_string(class_id);
  RosterState state;
  // The left join keeps members without a group. The separate IS NULL column is needed because
  // coalesce gives the same empty text for no group and for a group with an empty name.
  for (const auto& row : db.Rows(R"sql(
      SELECT cs.id, cs.user_id, s.section_number, g.id IS NULL, coalesce(g.group_name, ''), cs.withdrawn, u.email
        FROM class_student cs JOIN section s ON s.id = cs.section_id JOIN "user" u ON u.id = cs.user_id
        LEFT JOIN "group" g ON g.id = cs.group_id
       WHERE cs.class_id = )sql" +
                                 id)) {
    // This id is the membership's and hides the class id text of the outer scope only inside this
    // loop; the queries below use the outer one again.
    const std::int64_t id = std::stoll(row[0]);
    // Booleans arrive as the text "t" or "f", so both the missing group and the withdrawn flag are
    // compared with "t".
    state.members[id] = {std::stoll(row[1]), std::stoll(row[2]), row[3] == "t" ? Group() : Group(row[4]),
                         row[5] == "t"};
    state.addresses[id] = row[6];
  }
  for (const auto& row : db.Rows("SELECT email FROM \"user\"")) state.emails.insert(row[0]);
  for (const auto& row : db.Rows("SELECT section_number FROM section WHERE class_id = " + id))
    state.sections.insert(std::stoll(row[0]));
  for (const auto& row : db.Rows("SELECT group_name FROM \"group\" WHERE class_id = " + id))
    state.groups.insert(row[0]);
  // Runs over all classes: no membership may point to a section or group of another class. An edit
  // of class 7 that took group C from class 8 would be counted here. A member without a group
  // compares with NULL and is not counted.
  EXPECT_EQ(db.Scalar(R"sql(
      SELECT count(*) FROM class_student cs JOIN section s ON s.id = cs.section_id
        LEFT JOIN "group" g ON g.id = cs.group_id
       WHERE s.class_id <> cs.class_id OR g.class_id <> cs.class_id)sql"),
            "0");
  return state;
}

Group GroupOf(const boost::json::value& v) {
  return v.is_null() ? Group() : Group(std::string(v.as_string()));
}

// Holds the state after an edit against the state before it and the preview's plan of that edit: every
// remove item's membership is gone, every member that moved ended where its moves lead (a later row of the
// same member changes only what differs from the stored value), every other member is as it was, and every
// enrol item has one new membership with its section and group; the class gained exactly the sections, groups
// and users that the plan names.
void ExpectPlanApplied(const boost::json::object& roster, const RosterState& before,
                       const RosterState& after) {
  // Looks in the state before the edit, because the plan speaks of members as they were then. An
  // unknown user fails the test without ending it and yields -1, which is no membership id:
  // erasing it does nothing, and the move loop skips it.
  auto member_of = [&](std::int64_t user_id) {
    for (const auto& [id, m] : before.members)
      if (std::get<0>(m) == user_id) return id;
    ADD_FAILURE() << "the plan names user " << user_id << ", who is no member";
    return std::int64_t{-1};
  };
  // Begins as a copy of the old state and is turned step by step into what the plan promises.
  // Members that the plan does not name stay in it unchanged, so an unannounced change fails the
  // comparison.
  auto expected = before.members;
  std::set<std::int64_t> sections = before.sections;
  std::set<std::string> groups = before.groups;
  for (const boost::json::value& item : roster.at("remove").as_array())
    expected.erase(member_of(item.at("user_id").as_int64()));
  for (const boost::json::value& item : roster.at("move").as_array()) {
    const std::int64_t id = member_of(item.at("user_id").as_int64());
    if (id < 0) continue;
    // These are references into the map, so the assignments below change the expected row. The
    // withdrawn flag is left alone: Cat moves to another group and stays withdrawn.
    auto& [user, section, group, withdrawn] = expected[id];
    const auto& from = item.at("from");
    const auto& to = item.at("to");
    // Checked against the original state for every item, also for the second row of one member,
    // whose from side does not follow the first move.
    EXPECT_EQ(from.at("section").as_int64(), std::get<1>(before.members.at(id))) << item;
    EXPECT_EQ(GroupOf(from.at("group")), std::get<2>(before.members.at(id))) << item;
    // Only a real difference is applied. Ann is stored in section 1, group A; the row 2,A sets
    // section 2, and the later row 1,B sets only the group because section 1 equals the stored
    // value. She ends in section 2, group B.
    if (to.at("section") != from.at("section")) section = to.at("section").as_int64();
    if (to.at("group") != from.at("group")) group = GroupOf(to.at("group"));
    // The target counts even if a later row moves the member on, since the section is expected to
    // exist afterwards. A number already in the set changes nothing.
    sections.insert(to.at("section").as_int64());
    if (!to.at("group").is_null()) groups.insert(std::string(to.at("group").as_string()));
  }
  // Multisets, so that two equal enrolments need two memberships. The ids of new rows are not
  // known beforehand, so address, section and group identify them.
  std::multiset<std::tuple<std::string, std::int64_t, Group>> enrolled, wanted;
  std::set<std::string> emails = before.emails;
  for (const boost::json::value& item : roster.at("enrol").as_array()) {
    // The address is built from the ID cell alone, so an empty ID gives an address that starts
    // with @, as in the case with the row for Nobody.
    const std::string email = std::string(item.at("student_id").as_string()) + "@" + kStudentDomain;
    wanted.insert({email, item.at("section").as_int64(), GroupOf(item.at("group"))});
    // Adds nothing when a user with this address already exists, which is the expected result for
    // an enrolment of a known user.
    emails.insert(email);
    sections.insert(item.at("section").as_int64());
    if (!item.at("group").is_null()) groups.insert(std::string(item.at("group").as_string()));
  }
  // Splits the members by whether their membership id existed before. A move therefore has to
  // update its row: deleting and inserting it again would give a new id and fail both comparisons.
  std::map<std::int64_t, std::tuple<std::int64_t, std::int64_t, Group, bool>> kept;
  for (const auto& [id, m] : after.members) {
    if (before.members.contains(id)) {
      kept[id] = m;
    } else {
      enrolled.insert({after.addresses.at(id), std::get<1>(m), std::get<2>(m)});
      EXPECT_FALSE(std::get<3>(m)) << "a new member starts enrolled";
    }
  }
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(enrolled, wanted);
  // Sections and groups are only added to the expected sets. One that the edit emptied must still
  // exist, and one that the plan did not name must not appear.
  EXPECT_EQ(after.sections, sections);
  EXPECT_EQ(after.groups, groups);
  EXPECT_EQ(after.emails, emails);
}

TEST_F(ClassPreview, DescribesTheRosterEditWithoutWritingAndTheEditDoesWhatItSaid) {
  // The roster text serves twice: as the expected preview body and, parsed, as the list of changes
  // that the real edit must have made.
  struct Reconcile {
    std::string name, csv, roster;
  };
  // Rows are matched by student id; a changed name alone is no move. Cells are trimmed and then
  // compared as text: " 2 " equals the stored 2, while 02 and +1 count as moves to the same
  // number. An empty group cell leaves Bob unchanged, but "-" gives a move from null to null.
  // Sections that are not whole numbers, like 3A or an empty cell, enrol into section 0, and
  // numbers beyond 64 bits stop at the nearest limit.
  const Reconcile cases[] = {
      {"moves, enrolments and removals",
       std::string(kHeader) + "6400005,Ann Renamed,2,B\n"
                              "6400006,Bob,2,\n"
                              "6500001,New Student,3,C\n"
                              "6400004,Cat,2,A\n",
       Roster({Enrol("6500001", "New Student", 3, "C")},
              {Move("6400005", kAnn, 1, "A", 2, "B"), Move("6400004", kCat, 2, "B", 2, "A")}, {kRemoveStaff},
              1)},
      {"header only", kHeader, Roster({}, {}, {kRemoveAnn, kRemoveBob, kRemoveStaff, kRemoveCat}, 0)},
      {"header only, without a line end", "ID,Name (English),Section,Group",
       Roster({}, {}, {kRemoveAnn, kRemoveBob, kRemoveStaff, kRemoveCat}, 0)},
      {"groups cleared by - and by an empty cell",
       std::string(kHeader) + "6400004,Cat,2,\r\n"
                              "6400005,Ann,1,-\r\n"
                              "6400006,Bob,2,\r\n"
                              "6500002,Dash,1,-\r\n",
       Roster({Enrol("6500002", "Dash", 1, kNone)},
              {Move("6400004", kCat, 2, "B", 2, kNone), Move("6400005", kAnn, 1, "A", 1, kNone)},
              {kRemoveStaff}, 1)},
      {"a member without a group listed with -",
       std::string(kHeader) + "6400005,Ann,1,A\n6400006,Bob,2,-\n6400004,Cat,2,B\n",
       Roster({}, {Move("6400006", kBob, 2, kNone, 2, kNone)}, {kRemoveStaff}, 2)},
      {"section texts that read as the stored number, and sections read whole",
       std::string(kHeader) + "6400006,Bob,02,\n"
                              "6400005,Ann,+1,A\n"
                              "6400004,Cat, 2 ,B\n"
                              "6500003,Three A,3A,\n"
                              "6500004,Huge,99999999999999999999,\n"
                              "6500005,Tiny,-99999999999999999999,\n"
                              "6500006,Blank,,\n",
       Roster({Enrol("6500003", "Three A", 0, kNone), Enrol("6500004", "Huge", INT64_MAX, kNone),
               Enrol("6500005", "Tiny", INT64_MIN, kNone), Enrol("6500006", "Blank", 0, kNone)},
              {Move("6400006", kBob, 2, kNone, 2, kNone), Move("6400005", kAnn, 1, "A", 1, "A")},
              {kRemoveStaff}, 1)},
      {"a member listed twice is compared with the stored values each time",
       std::string(kHeader) + "6400005,Ann,2,A\n"
                              "6400006,Bob,2,\n"
                              "6400005,Ann,1,B\n"
                              "6400006,Bob,2,\n"
                              "6400004,Cat,2,B\n",
       Roster({}, {Move("6400005", kAnn, 1, "A", 2, "A"), Move("6400005", kAnn, 1, "A", 1, "B")},
              {kRemoveStaff}, 3)},
      {"a member without a student row and an empty ID",
       std::string(kHeader) + "6400005,Ann,1,A\n"
                              ",Nobody,1,\n"
                              "staff,Staff Member,1,\n"
                              "6400006,Bob,2,\n"
                              "6400004,Cat,2,B\n",
       Roster({Enrol("", "Nobody", 1, kNone), Enrol("staff", "Staff Member", 1, kNone)}, {}, {kRemoveStaff},
              3)},
      {"blanks around header and cells, quoted cells",
       "  ID ,Name (English) , Section,\tGroup \n"
       " 6400005 , Ann , 1 , A \n"
       "\t6400006 ,\"Bob, Roe\", 2 ,\" New, \"\"quoted\"\" \"\n"
       " 6500007 ,\" Spaced\nName \", 4 , - \n",
       Roster({Enrol("6500007", "Spaced\nName", 4, kNone)},
              {Move("6400006", kBob, 2, kNone, 2, "New, \"quoted\"")}, {kRemoveStaff, kRemoveCat}, 1)},
      {"other columns, and the rightmost of two ID columns",
       "Note,ID,Name (English),Section,Group,ID\n"
       "n,x,Ann,1,A,6400005\n"
       "n,y,Bob,3,,6400006\n"
       "n,6400004,Cat,2,B,6500008\n",
       Roster({Enrol("6500008", "Cat", 2, "B")}, {Move("6400006", kBob, 2, kNone, 3, kNone)},
              {kRemoveStaff, kRemoveCat}, 1)},
      {"ids and groups match byte for byte",
       std::string(kHeader) + "06400005,Zero Ann,1,A\n"
                              "6400006,Bob,2,\n"
                              "6400004,Cat,2,b\n",
       Roster({Enrol("06400005", "Zero Ann", 1, "A")}, {Move("6400004", kCat, 2, "B", 2, "b")},
              {kRemoveAnn, kRemoveStaff}, 1)},
  };
  for (const Reconcile& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ended with a real edit, so every case needs the seeded members again.
    Reseed();
    // A part with a file name is sent as a file; the empty third value makes class_id a plain
    // field.
    const std::vector<FormPart> parts = {{"class_id", "7", {}}, {"students", c.csv, "roster.csv"}};
    ExpectPreview(parts, Plan("{}", false, c.roster));
    // Read after the preview, which was just shown to have changed nothing, so this is also the
    // state that the plan describes.
    const RosterState before = ReadRoster(db_);
    const RowSet class_row = ClassRow(7);
    // Ann is a member of class 8 too. Moving or removing her in class 7 must leave that membership
    // as it is.
    const RowSet others = db_.Rows("SELECT * FROM class_student WHERE class_id <> 7 ORDER BY id");
    HttpResponse r = Edit(parts);
    EXPECT_EQ(r.status, 200) << r.body;
    // A real edit answers with an empty object, which tells it apart from a preview with its plan.
    EXPECT_EQ(r.body, "{}");
    const RosterState after = ReadRoster(db_);
    // Parses the same text that the preview was compared with, so the plan and the outcome of the
    // edit cannot drift apart in a case.
    ExpectPlanApplied(boost::json::parse(c.roster).as_object(), before, after);
    EXPECT_EQ(ClassRow(7), class_row);
    EXPECT_EQ(db_.Rows("SELECT * FROM class_student WHERE class_id <> 7 ORDER BY id"), others);
  }
}

// An enrolment names the file's row, also when the address is that of an existing user; the edit then enrols
// that user.
TEST_F(ClassPreview, AnEnrolmentOfAnExistingUserShowsTheFilesRow) {
  // The three members are listed as stored, giving 3 unchanged. No member has the student id uma,
  // so that row is an enrolment although its address belongs to user 8.
  const std::vector<FormPart> parts = {
      {"class_id", "7", {}},
      {"students",
       std::string(kHeader) + "6400005,Ann,1,A\n6400006,Bob,2,\n6400004,Cat,2,B\numa,Uma From File,1,A\n",
       "roster.csv"}};
  ExpectPreview(parts,
                Plan("{}", false, Roster({Enrol("uma", "Uma From File", 1, "A")}, {}, {kRemoveStaff}, 3)));
  const RosterState before = ReadRoster(db_);
  EXPECT_EQ(Edit(parts).status, 200);
  EXPECT_EQ(db_.Scalar("SELECT count(*) FROM class_student WHERE class_id = 7 AND user_id = 8"), "1");
  // The file calls her "Uma From File"; the edit must enrol the existing user without renaming
  // her.
  EXPECT_EQ(db_.Scalar("SELECT name FROM \"user\" WHERE id = 8"), "Uma Li");
  // The name is left empty because ExpectPlanApplied does not read it.
  ExpectPlanApplied(boost::json::parse(Roster({Enrol("uma", "", 1, "A")}, {}, {kRemoveStaff}, 3)).as_object(),
                    before, ReadRoster(db_));
}

// Picture, fields and roster in one preview by an assistant of the class, and the edit that follows.
TEST_F(ClassPreview, DescribesPictureFieldsAndRosterTogether) {
  // Ann is the only member of class 8 and not in the file, so she is removed and 0 rows are
  // unchanged. Section 3 and group C already exist there, so the first row needs neither to be
  // created.
  const std::vector<FormPart> parts = {
      {"class_id", "8", {}},
      {"semester", "2026/1", {}},
      {"image", "jpeg bytes", "cover.jpg"},
      {"students", std::string(kHeader) + "bob,Bob,3,C\n6400008,Uma,1,\n", "r.csv"}};
  const std::string roster = Roster({Enrol("bob", "Bob", 3, "C"), Enrol("6400008", "Uma", 1, kNone)}, {},
                                    {Remove("6400005", kAnn, "Ann Lee", 1, kNone)}, 0);
  // The one semester field yields two values: in 2026/1 the year stands before the slash and the
  // semester after it.
  ExpectPreview(parts, Plan(R"({"semester":1,"year":2026})", true, roster), kUma);
  const RosterState before = ReadRoster(db_, 8);
  HttpResponse r = Edit(parts, kUma);
  EXPECT_EQ(r.status, 200) << r.body;
  // The class keeps picture id 50; replacing the picture changes the file and not which picture
  // row the class refers to.
  EXPECT_EQ(ClassRow(8), (RowSet{{"262", "Eight", "1", "2026", "50"}}));
  // Compares the whole directory, so the old .png must be gone and the new file must have the old
  // stem with the extension of the upload.
  EXPECT_EQ(PictureFiles(),
            (std::map<std::string, std::string>{{std::string(kOldPicture) + ".jpg", "jpeg bytes"}}));
  ExpectPlanApplied(boost::json::parse(roster).as_object(), before, ReadRoster(db_, 8));
}

// The fields and picture of a preview: what the edit then sets and replaces.
TEST_F(ClassPreview, DescribesTheFieldsAndThePictureAndTheEditSetsThem) {
  struct FieldCase {
    std::string name;
    // Given apart from the form, since some forms write the id as +7, repeat it or name a class
    // without a row.
    std::int64_t class_id;
    std::vector<FormPart> parts;
    std::string fields;  // of the plan
    bool picture;
    RowSet row;  // of the class after the edit
  };
  const FormPart jpg{"image", "jpeg bytes", "cover.jpg"};
  // Empty values count as not sent and are missing from the plan. Numbers are shown as read:
  // +202/0 gives year 202 and semester 0, and -0042 gives -42. Of repeated fields the first
  // counts, for class_id as well. Class 999 still gets a plan and a successful edit, which then
  // finds no row to change.
  const FieldCase cases[] = {
      {"only the class id",
       7,
       ClassApiTest::Fields({{"class_id", "7"}}),
       "{}",
       false,
       {{"261", "Seven", "1", "2024", ""}}},
      {"empty fields",
       7,
       ClassApiTest::Fields({{"class_id", "7"}, {"course_id", ""}, {"name", ""}, {"semester", ""}}),
       "{}",
       false,
       {{"261", "Seven", "1", "2024", ""}}},
      {"course_id",
       7,
       ClassApiTest::Fields({{"class_id", "7"}, {"course_id", "101"}}),
       R"({"course_id":101})",
       false,
       {{"101", "Seven", "1", "2024", ""}}},
      {"name",
       7,
       ClassApiTest::Fields({{"name", "New name"}, {"class_id", "7"}}),
       R"({"name":"New name"})",
       false,
       {{"261", "New name", "1", "2024", ""}}},
      {"semester and year together",
       7,
       ClassApiTest::Fields({{"class_id", "7"}, {"semester", "2025/2"}}),
       R"({"semester":2,"year":2025})",
       false,
       {{"261", "Seven", "2", "2025", ""}}},
      {"all, signs and zeros",
       7,
       ClassApiTest::Fields(
           {{"semester", "+202/0"}, {"name", "<b>& \"q\""}, {"class_id", "+7"}, {"course_id", "-0042"}}),
       R"({"course_id":-42,"name":"\u003cb\u003e\u0026 \"q\"","semester":0,"year":202})",
       false,
       {{"-42", "<b>& \"q\"", "0", "202", ""}}},
      {"first of repeated fields",
       7,
       ClassApiTest::Fields({{"class_id", "7"}, {"name", "First"}, {"class_id", "8"}, {"name", "Second"}}),
       R"({"name":"First"})",
       false,
       {{"261", "First", "1", "2024", ""}}},
      {"picture of another extension",
       8,
       {{"class_id", "8", {}}, jpg},
       "{}",
       true,
       {{"262", "Eight", "2", "2024", "50"}}},
      {"picture and name",
       8,
       {{"class_id", "8", {}}, {"image", "png bytes", "x.y.png"}, {"name", "Eighth", {}}},
       R"({"name":"Eighth"})",
       true,
       {{"262", "Eighth", "2", "2024", "50"}}},
      {"class that does not exist",
       999,
       ClassApiTest::Fields({{"class_id", "999"}, {"course_id", "5"}}),
       R"({"course_id":5})",
       false,
       {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reseed();
    ExpectPreview(c.parts, Plan(c.fields, c.picture));
    // Taken between the preview and the edit, so a difference found later comes from the edit
    // alone.
    const auto files = PictureFiles();
    const std::size_t mark = StdoutMark();
    HttpResponse r = Edit(c.parts);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(ClassRow(c.class_id), c.row);
    // Expects a single line however many fields are set, also for class 999 where no row matches.
    // A form that changes only the picture or nothing prints none.
    EXPECT_THAT(TraceLinesSince(mark), SizeIs(c.fields == "{}" ? 0 : 1));
    // Checks both directions: a picture in the form must change a name or content, and a form
    // without one must leave the files alone.
    EXPECT_EQ(PictureFiles() != files, c.picture);
  }
}

// The assistant of a class may preview its edit; the answer with only the URL-encoded form is the same.
TEST_F(ClassPreview, AssistantsAndUrlEncodedForms) {
  ExpectPreview(ClassApiTest::Fields({{"class_id", "7"}, {"course_id", "9"}}),
                Plan(R"({"course_id":9})", false), kTao);
  const auto before = State();
  // Sent without the multipart helper to cover the other form encoding. The escape %20 has to be
  // decoded, so the plan shows the name "Q R".
  HttpResponse r =
      Send("PATCH", Url("/v1/class"), "class_id=7&name=Q%20R&preview=true",
           {"Authentication: " + TokenFor(kAdmin), "Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Plan(R"({"name":"Q R"})", false));
  EXPECT_EQ(State(), before);
}

// Only the value "true" asks for a preview; any other makes the request an edit.
TEST_F(ClassPreview, AnyOtherValueIsAnEdit) {
  // The value has to match exactly: other case, blanks on either side, 1 and an empty value all
  // lead to an edit. The last form sends false and then true, and the first one decides.
  const std::vector<std::vector<FormPart>> forms = {
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), "false"),
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), "TRUE"),
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), "True"),
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), "1"),
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), ""),
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), " true"),
      WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), "true "),
      WithPreview(WithPreview(ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}), "false"),
                  "true"),
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // The number is needed because the label shows only the last value, which for the repeated
    // field is a plain "true".
    SCOPED_TRACE(forms[i].back().value + " (form " + std::to_string(i) + ")");
    Reseed();
    const std::size_t mark = StdoutMark();
    HttpResponse r = Edit(forms[i]);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(ClassRow(7), (RowSet{{"261", "Edited", "1", "2024", ""}}));
    EXPECT_THAT(TraceLinesSince(mark), SizeIs(1));
  }
  // Sent as a query parameter, it is not read.
  Reseed();
  // The form itself has no preview field, so the edit must run and the new name must be stored.
  HttpResponse r = SendForm("PATCH", Url("/v1/class?preview=true"),
                            ClassApiTest::Fields({{"class_id", "7"}, {"name", "Edited"}}),
                            {"Authentication: " + TokenFor(kTeacher)});
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(ClassRow(7), (RowSet{{"261", "Edited", "1", "2024", ""}}));
}

// A preview fails as the edit would, and writes nothing even where the edit would have written before
// failing (valid fields with a bad roster file).
TEST_F(ClassPreview, FailsAsTheEditWouldAndWritesNothing) {
  const std::string teacher = TokenFor(kTeacher, "student");
  // Puts class_id first, then the fields, the files and the preview flag. Passing nullopt leaves
  // class_id out, which is a different case from sending it empty.
  auto form = [](std::optional<std::string> class_id,
                 std::vector<std::pair<std::string, std::string>> more = {},
                 std::vector<FormPart> files = {}) {
    std::vector<FormPart> parts = ClassApiTest::Fields({{"class_id", class_id}});
    for (const auto& [name, value] : more) parts.push_back({name, value, std::nullopt});
    for (const FormPart& file : files) parts.push_back(file);
    return WithPreview(parts);
  };
  const FormPart png{"image", "new picture", "new.png"};
  // A valid file that would add a user, a section and a group if it were applied, so a refusal
  // that came too late would show in the state.
  const FormPart roster{"students", std::string(kHeader) + "6500001,New,3,C\n", "roster.csv"};
  auto csv = [](const std::string& content) { return FormPart{"students", content, "roster.csv"}; };
  // Puts the text between the quotes unescaped, so it suits only messages without characters that
  // JSON escapes.
  const auto error = [](const std::string& text) { return Eq(R"({"error":")" + text + "\"}"); };
  struct Refusal {
    std::string name, token;
    std::vector<FormPart> parts;
    long status;
    // A matcher rather than a string, because some messages go on with detail from the database or
    // the CSV reader and only their beginning is fixed.
    Matcher<const std::string&> body;
  };
  // Cases with more than one possible failure fix the order of the checks: token, class_id,
  // permission, fields, files. A student of another class's assistant who sends a valid roster
  // gets 401, and a bad semester sent with good files gives 400. Missing permission is 401 like a
  // bad token, and problems with files are 500.
  const Refusal cases[] = {
      {"no token", "", form("7", {{"name", "X"}}), 401, Eq(kUnauthorized)},
      {"forged token", "Bearer a.b.c", form("7", {{"name", "X"}}), 401, Eq(kUnauthorized)},
      {"no class_id", teacher, form(std::nullopt, {{"name", "X"}}), 400, error("class_id is required")},
      {"empty class_id", teacher, form(""), 400, error("class_id is required")},
      {"class_id x", teacher, form("x"), 400, error("Invalid class_id")},
      {"class_id with a blank", teacher, form(" 7"), 400, error("Invalid class_id")},
      {"class_id past 64 bits", teacher, form("9223372036854775808"), 400, error("Invalid class_id")},
      {"plain student", TokenFor(kCat, "teacher"), form("7", {{"name", "X"}}), 401, Eq(kNoPermission)},
      {"assistant of another class", TokenFor(kUma, "teacher"), form("7", {}, {roster}), 401,
       Eq(kNoPermission)},
      {"assistant row but no student row", TokenFor(kStaff, "admin"), form("8"), 401, Eq(kNoPermission)},
      {"course_id x", teacher, form("7", {{"course_id", "x"}}), 400, error("Invalid course_id")},
      {"semester 2024/10", teacher, form("7", {{"semester", "2024/10"}}), 400,
       error("Invalid semester format, expected YYYY/N")},
      {"semester 20x4/1", teacher, form("7", {{"semester", "20x4/1"}}), 400, error("Invalid year")},
      {"semester 2024/x", teacher, form("7", {{"semester", "2024/x"}}), 400, error("Invalid semester")},
      {"fields before files", teacher, form("8", {{"course_id", "5"}, {"semester", "2024/y"}}, {png, roster}),
       400, error("Invalid semester")},
      {"upper-case extension", teacher, form("8", {{"name", "X"}}, {{"image", "x", "photo.JPG"}, roster}),
       500, error("unsupported file extension: .JPG")},
      {"no extension", teacher, form("8", {}, {{"image", "x", "photo"}}), 500,
       error("unsupported file extension: ")},
      {"class that does not exist", teacher, form("999", {}, {png}), 500,
       StartsWith(R"({"error":"failed to load picture path from DB: )")},
      {"empty file", teacher, form("7", {{"course_id", "555"}}, {csv("")}), 500, error("empty csv")},
      {"empty lines only", teacher, form("8", {{"name", "X"}}, {png, csv("\n\r\n")}), 500,
       error("empty csv")},
      {"no Group", teacher,
       form("7", {{"semester", "2030/1"}}, {csv("ID,Name (English),Section\n6400005,Ann,2\n")}), 500,
       error("csv not correct format: missing Group")},
      {"no ID", teacher, form("7", {}, {csv("Name (English),Section,Group\n")}), 500,
       error("csv not correct format: missing ID")},
      {"a field fewer", teacher,
       form("7", {{"name", "X"}}, {csv(std::string(kHeader) + "6400005,Ann,2,B\n6400006,Bob\n")}), 500,
       StartsWith(R"({"error":"failed to read CSV content: )")},
      {"quote in an unquoted field", teacher,
       form("7", {}, {csv(std::string(kHeader) + "6400005,A\"nn,2,B\n")}), 500,
       StartsWith(R"({"error":"failed to read CSV content: )")},
  };
  // Gives the staff member an assistant row for class 8, which the case "assistant row but no
  // student row" needs. It has to come before State() below, or the comparison at the end would
  // fail.
  db_.Exec("INSERT INTO class_assistant (class_id, user_id) VALUES (8, 7)");
  // One snapshot serves all cases because none of them may write. If the last comparison fails, it
  // does not tell which case wrote.
  const auto before = State();
  const std::size_t mark = StdoutMark();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = SendClassForm("PATCH", c.token, c.parts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    if (c.status == 500) ErrorOf(r.body);  // one member, compact
  }
  EXPECT_EQ(State(), before);
  EXPECT_THAT(TraceLinesSince(mark), IsEmpty());
}

}  // namespace
}  // namespace rollbook::test
