#include "support/people.h"

#include <stdexcept>
#include <vector>

namespace rollbook::test {
namespace {

constexpr Person kPeople[] = {
    {kTeacher, "teacher@uni.example", "Tea Cher", "https://pic.example/1", Role::kTeacher, ""},
    {kAdmin, "admin@uni.example", "Ad Min", "", Role::kAdmin, ""},
    {kTao, "tao@students.uni.example", "Tao Ng", "", Role::kStudent, "6400003"},
    {kCat, "cat@students.uni.example", "Cat Poe", "", Role::kStudent, "6400004"},
    {kAnn, "ann@students.uni.example", "Ann Lee", "https://pic.example/5", Role::kStudent, "6400005"},
    {kBob, "bob@students.uni.example", "Bob Roe", "", Role::kStudent, "6400006"},
    {kStaff, "staff@uni.example", "Staff Member", "", Role::kNone, ""},
    {kUma, "uma@students.uni.example", "Uma Li", "", Role::kStudent, "6400008"},
    {kEve, "eve@students.uni.example", "Eve Existing", "", Role::kNone, ""},
    {kDan, "dan@students.uni.example", "Dan Wu", "", Role::kStudent, "6400010"},
    {kLee, "lee@students.uni.example", "Lee Ko", "", Role::kStudent, "6400011"},
    {20, "u20@students.uni.example", "Comma, Carl", "", Role::kStudent, "6400020"},
    {21, "u21@students.uni.example", "Quote \"Q\" Quinn", "", Role::kStudent, "6400021"},
    {22, "u22@students.uni.example", "Line\nBreak", "", Role::kStudent, "6400022"},
    {23, "u23@students.uni.example", "=SUM(A1)", "", Role::kStudent, "6400023"},
    {24, "u24@students.uni.example", "-minus, x", "", Role::kStudent, "6400024"},
    {25, "u25@students.uni.example", "+plus", "", Role::kStudent, "6400025"},
    {26, "u26@students.uni.example", "@at", "", Role::kStudent, "6400026"},
    {27, "u27@students.uni.example", "\tTab", "", Role::kStudent, "6400027"},
    {28, "u28@students.uni.example", "\rCR", "", Role::kStudent, "6400028"},
    {29, "u29@students.uni.example", "Crlf\r\nName", "", Role::kStudent, "6400029"},
    {30, "u30@students.uni.example", "a=b 'quoted'", "", Role::kStudent, "6400030"},
    {31, "u31@students.uni.example", "Twin One", "", Role::kStudent, "6400040"},
    {32, "u32@students.uni.example", "Twin \"Two\"", "", Role::kStudent, "6400040"},
    {33, "u33@students.uni.example", "Upper", "", Role::kStudent, "A100"},
    {34, "u34@students.uni.example", "Lower", "", Role::kStudent, "a100"},
    {35, "u35@students.uni.example", "Short Id", "", Role::kStudent, "99"},
    {36, "u36@students.uni.example", "Dash Id", "", Role::kStudent, "-5,\"x\""},
};

// A string literal of standard SQL: only a quote needs doubling; line breaks and tabs stand as they are.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string insertSql(const std::vector<const Person*>& people) {
  std::string sql;
  for (const Person* p : people) {
    const std::string id = std::to_string(p->id);
    sql += "INSERT INTO \"user\" (id, email, name, picture) OVERRIDING SYSTEM VALUE VALUES (" + id + ", " +
           literal(p->email) + ", " + literal(p->name) + ", " + literal(p->picture) + ");\n";
    switch (p->role) {
      case Role::kTeacher:
        sql += "INSERT INTO teacher VALUES (" + id + ");\n";
        break;
      case Role::kAdmin:
        sql += "INSERT INTO admin VALUES (" + id + ");\n";
        break;
      case Role::kStudent:
        sql += "INSERT INTO student VALUES (" + id + ", " + literal(p->student_id) + ");\n";
        break;
      case Role::kNone:
        break;
    }
  }
  return sql;
}

// One of the people above; throws for an id that is none of them.
const Person& personOf(std::int64_t id) {
  for (const Person& p : kPeople)
    if (p.id == id) return p;
  throw std::out_of_range("no seeded person has id " + std::to_string(id));
}

}  // namespace

std::string PeopleSql(std::initializer_list<std::int64_t> ids) {
  std::vector<const Person*> people;
  for (std::int64_t id : ids) people.push_back(&personOf(id));
  return insertSql(people);
}

std::string PeopleSql(std::int64_t first, std::int64_t last) {
  std::vector<const Person*> people;
  for (const Person& p : kPeople)
    if (p.id >= first && p.id <= last) people.push_back(&p);
  return insertSql(people);
}

}  // namespace rollbook::test
