// The institution's two mail domains: the staff domain (bare) and the student domain, a sub-domain of it.
#pragma once

#include <string>
#include <string_view>

namespace rollbook::v1 {

struct MailDomains {
  std::string staff;    // e.g. "uni.example"
  std::string student;  // e.g. "students.uni.example"

  // Accepted at sign-in: the address ends with the staff domain (byte for byte, nothing required before it).
  bool Allows(std::string_view email) const { return email.ends_with(staff); }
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
