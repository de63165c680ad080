// The people that the tests seed: each with one id, name, address and role, the same in every fixture, so
// that a user id in one test names the same person as in any other. A fixture seeds the ones its tests need.
// Ids from 100 on are left to tests that make crowds of their own (generated names and addresses).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rollbook::test {

// The teacher and the administrator have staff addresses; students' addresses are under the student mail
// domain.
inline constexpr std::int64_t kTeacher = 1;  // teacher@uni.example, "Tea Cher", a teacher
inline constexpr std::int64_t kAdmin = 2;    // admin@uni.example, "Ad Min", an administrator
inline constexpr std::int64_t kTao = 3;      // tao@..., "Tao Ng", student 6400003
inline constexpr std::int64_t kCat = 4;      // cat@..., "Cat Poe", student 6400004
inline constexpr std::int64_t kAnn = 5;      // ann@..., "Ann Lee", student 6400005, with a picture
inline constexpr std::int64_t kBob = 6;      // bob@..., "Bob Roe", student 6400006
inline constexpr std::int64_t kStaff = 7;    // staff@uni.example, "Staff Member", neither student nor teacher
inline constexpr std::int64_t kUma = 8;      // uma@..., "Uma Li", student 6400008
inline constexpr std::int64_t kEve = 9;      // eve@..., "Eve Existing", a user without a student row
inline constexpr std::int64_t kDan = 10;     // dan@..., "Dan Wu", student 6400010
inline constexpr std::int64_t kLee = 11;     // lee@..., "Lee Ko", student 6400011

// Students 20 to 36, u<id>@...: names and student ids that need care in a CSV file or in sorting (commas,
// quotes, line breaks, formula-like names; two students who share a student id; ids that differ only in
// case, a short one and one with a comma, a quote and a leading "-").
inline constexpr std::int64_t kFirstOddStudent = 20;
inline constexpr std::int64_t kLastOddStudent = 36;

enum class Role { kTeacher, kAdmin, kStudent, kNone };

struct Person {
  std::int64_t id;
  std::string_view email;
  std::string_view name;
  std::string_view picture;
  Role role;
  std::string_view student_id;  // of a student
};

// Statements that insert the people (their user rows, with their teacher, admin or student rows).
std::string PeopleSql(std::initializer_list<std::int64_t> ids);
// The people from `first` to `last`, in that order.
std::string PeopleSql(std::int64_t first, std::int64_t last);

}  // namespace rollbook::test
