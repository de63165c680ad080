// The HTTP side of a class's roster: GET, POST, PATCH and DELETE /v1/student.
#pragma once

#include <cstdint>

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/models/token/access_token.h"
#include "versions/v1/services/student/student_service.h"

namespace rollbook::v1 {

// Every handler receives the caller's verified claims, reads its input, asks the permission check for the
// class, runs the operation and answers, stopping at the first step that fails.
class StudentController {
 public:
  // A JSON body over `jsonBodyLimit` bytes is refused unparsed.
  StudentController(StudentService& service, std::uint64_t jsonBodyLimit)
      : Service(service), json_body_limit_(jsonBodyLimit) {}

  // 200 with the roster as a JSON array, or null when it has no members.
  Task<http::Reply> GetStudentsHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  Task<http::Reply> AddStudentHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  Task<http::Reply> PatchStudentHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  Task<http::Reply> DeleteStudentHandler(const http::Request& request, const JWTCustomClaims& caller) const;

  StudentService& Service;

 private:
  const std::uint64_t json_body_limit_;
};

}  // namespace rollbook::v1
