// Writing an answer on the wire: a whole one with its length, or a streamed one in chunks. Apart from the
// exchange, which decides what to answer and whether the connection stays open, and logs what came of it.
#pragma once

#include <chrono>
#include <optional>

#include "platform/error/error.h"
#include "platform/http/link.h"
#include "platform/http/reply.h"

namespace rollbook::http {

// How writing an answer ended: `ec` is set when it failed; when the failure was the streamed body's own (its
// next piece could not be made, rather than sent), `body_failure` holds the error it gave, for the logs.
struct Written {
  beast::error_code ec;
  std::optional<Error> body_failure = {};
};

// Writes `reply` as an answer of HTTP `version` (a streamed one in chunks, or to the close for HTTP/1.0),
// each write within `progress`. Takes the reply by reference: GCC 12 destroys temporaries in a co_await
// operand twice, so callers name it.
Task<Written> WriteAnswer(beast::tcp_stream& stream, Reply& reply, unsigned version, bool keep_alive,
                          std::chrono::milliseconds progress);

}  // namespace rollbook::http
