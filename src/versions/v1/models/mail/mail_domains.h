// The institution's two mail domains: the staff domain (bare) and the student domain, a sub-domain of it.
#pragma once

#include <string>
#include <string_view>

namespace rollbook::v1 {

struct MailDomains {
  std::string staff;    // e.g. "uni.example"
  std::string student;  // e.g. "students.uni.example"

  // Accepted at sign-in: the address is at the staff domain or one of its sub-domains, byte for byte. The
  // domain must start right after "@" or ".", so that "x@notuni.example" is not taken for an address at
  // "uni.example".
  bool Allows(std::string_view email) const {
    if (email.size() <= staff.size() || !email.ends_with(staff)) return false;
    char before = email[email.size() - staff.size() - 1];
    return before == '@' || before == '.';
  }
  // A student's address ends with "@" and the student domain; a teacher's with "@" and the staff domain.
  bool IsStudent(std::string_view email) const { return endsWithAt(email, student); }
  bool IsStaff(std::string_view email) const { return endsWithAt(email, staff); }
  // The part before "@student-domain", for a student's address.
  std::string_view StudentID(std::string_view email) const {
    return email.substr(0, email.size() - student.size() - 1);
  }
  // A roster's student id as an address at the student domain.
  std::string StudentEmail(std::string_view student_id) const {
    return std::string(student_id) + '@' + student;
  }

 private:
  static bool endsWithAt(std::string_view email, std::string_view domain) {
    return email.size() > domain.size() && email.ends_with(domain) &&
           email[email.size() - domain.size() - 1] == '@';
  }
};

}  // namespace rollbook::v1
