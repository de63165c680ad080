// The answer a handler gives: a status, a content type and a body. The engine adds only what HTTP framing
// needs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/error/task.h"

namespace rollbook::http {

// A body written while it is made, for answers too large to hold (an export, say): each call gives the next
// piece, nullopt at the end, or an error that cuts the answer short: the connection then closes without the
// final chunk, so the client sees the answer incomplete rather than short.
using BodyStream = std::function<Task<Result<std::optional<std::string>>>()>;

struct Reply {
  unsigned status = 200;
  std::string_view content_type;  // empty: no Content-Type header
  std::string body;
  std::string location;                                                // redirects only
  std::vector<std::pair<std::string_view, std::string>> headers = {};  // further headers, for downloads
  BodyStream stream = {};  // when set, the body: sent in chunks after `body`
  // With `stream`, when set: called (once) when the client hangs up while the body is being sent, so that a
  // stream that waits long for its next piece (an event stream) can end at once instead of at the next write
  // that fails. After the call the stream should give its end soon.
  std::function<void()> hang_up = {};
  // The failure behind this answer (a 500, or a refusal that a database failure caused): the engine writes it
  // on standard error with the route, so that every such answer leaves its cause in the log.
  std::optional<Error> failure = {};

  static Reply Empty(unsigned status) { return Reply{status, {}, {}, {}}; }
};

}  // namespace rollbook::http
