// POST /v1/callback: the one route called without an access token.
#pragma once

#include <cstdint>

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/services/user/user_service.h"

namespace rollbook::v1 {

class UserController {
 public:
  // A JSON body over `jsonBodyLimit` bytes is refused unparsed.
  UserController(const UserService& service, bool isDev, std::uint64_t jsonBodyLimit)
      : Service(service), IsDev(isDev), json_body_limit_(jsonBodyLimit) {}

  // Reads {"key","credential"}, hands them to the service and answers {"access-token":"Bearer ..."}, or the
  // service's status with {"error":...}.
  Task<http::Reply> Callback(const http::Request& request) const;

  const UserService& Service;
  const bool IsDev;

 private:
  const std::uint64_t json_body_limit_;
};

}  // namespace rollbook::v1
