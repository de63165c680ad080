// The HTTP side of the change feed: GET /v1/class/changes, a class's committed changes as Server-Sent Events.
#pragma once

#include "platform/error/task.h"
#include "platform/http/reply.h"
#include "platform/http/request.h"
#include "versions/v1/models/permission/permission_model.h"
#include "versions/v1/models/token/access_token.h"
#include "versions/v1/services/feed/change_feed.h"

namespace rollbook::v1 {

// How the stream's pieces are written: an entry as `id: <position>` and `data: <the entry's JSON>`, a comment
// that keeps it open, and its end as an `end` event naming why.
FeedFormat EventStreamFormat();

class ChangesController {
 public:
  ChangesController(ChangeFeed& feed, const PermissionModel& permission)
      : Feed(feed), Permission(permission) {}

  // GET /v1/class/changes?class_id=&after=: the class's entries after `after` (or the Last-Event-ID header,
  // which a reconnecting client sends), or from now on without either; permission as the class's roster.
  Task<http::Reply> StreamChangesHandler(const http::Request& request, const JWTCustomClaims& caller) const;

 private:
  ChangeFeed& Feed;
  const PermissionModel& Permission;
};

}  // namespace rollbook::v1
