// POST /v1/callback: the one route called without an access token.
#pragma once

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/services/user/user_service.h"

namespace rollbook::v1 {

class UserController {
 public:
  UserController(const UserService& service, bool isDev) : Service(service), IsDev(isDev) {}

  // Reads {"key","credential"}, hands them to the service and answers {"access-token":"Bearer ..."}, or the
  // service's status with {"error":...}.
  Task<http::Reply> Callback(const http::Request& request) const;

  const UserService& Service;
  const bool IsDev;
};

}  // namespace rollbook::v1
