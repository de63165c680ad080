// The HTTP side of a class's teaching assistants: GET, POST and DELETE /v1/TA.
#pragma once

#include <cstdint>

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/models/token/access_token.h"
#include "versions/v1/services/assistant/assistant_service.h"

namespace rollbook::v1 {

// Every handler receives the caller's verified claims, reads its input, asks the permission check for the
// class, runs the operation and answers, stopping at the first step that fails.
class AssistantController {
 public:
  // A JSON body over `jsonBodyLimit` bytes is refused unparsed.
  AssistantController(AssistantService& service, std::uint64_t jsonBodyLimit)
      : Service(service), json_body_limit_(jsonBodyLimit) {}

  // 200 with {"assistants":[...],"instructors":[...]}, each list null when empty.
  Task<http::Reply> GetAssistantListHandler(const http::Request& request,
                                            const JWTCustomClaims& caller) const;
  Task<http::Reply> InsertAssistantHandler(const http::Request& request, const JWTCustomClaims& caller) const;
  Task<http::Reply> RemoveAssistantHandler(const http::Request& request, const JWTCustomClaims& caller) const;

  AssistantService& Service;

 private:
  const std::uint64_t json_body_limit_;
};

}  // namespace rollbook::v1
