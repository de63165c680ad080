// The request log line: one per request that reached the engine's steps, written after the answer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/request.h"

namespace rollbook::http {

struct LogEntry {
  std::chrono::system_clock::time_point finished;
  unsigned status = 0;
  std::chrono::nanoseconds latency{};
  std::string_view client;
  std::string_view method;
  std::string_view path;
  std::string_view raw_query;
};

// "[rollbook] 2026/01/31 - 13:04:05 | 200 |      1.234ms |       127.0.0.1 | GET "/v1/student?class_id=1""
// and a line feed. With `color`, the status and the method carry ANSI colours.
void AppendRequestLine(std::string& out, const LogEntry& entry, bool color);

// A duration as a number and a unit ("850ns", "12.5µs", "1.234567ms", "2.5s", "1m5s"); above a minute, whole
// seconds.
std::string FormatLatency(std::chrono::nanoseconds latency);

// The client's address: the first address of X-Forwarded-For, else X-Real-IP, when that header holds only
// well-formed addresses; otherwise the connecting peer's address.
std::string_view ClientAddress(const Request& request, std::string_view peer);

// The line a failed answer leaves on standard error (without the time and the line feed that log::Line
// adds): "PATCH /v1/student answered 500: Failed to insert student: <cause> (SQLSTATE 23503)". The chain is
// the error's text, then each cause's text that the one before it does not already end with (a wrapped
// error's text ends with its cause's), joined by ": "; the SQLSTATE is the first code along the chain, left
// out when there is none. Outside text is escaped, so that the line stays one line.
std::string FailureLine(std::string_view method, std::string_view path, unsigned status,
                        const Error& failure);

}  // namespace rollbook::http
