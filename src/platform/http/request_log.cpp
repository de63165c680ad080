/*
 * Builds the text of the request log. AppendRequestLine lays out time, status, latency, client,
 * method and target in padded columns, coloured when asked, and takes the client as its entry
 * gives it. ClientAddress picks an address from the forwarding headers or falls back on the peer,
 * and FailureLine puts a failure and its chain of causes on one line. The only state kept between
 * calls is each thread's last formatted time.
 */
#include "platform/http/request_log.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "platform/log/log.h"
#include "platform/text/escape.h"

namespace rollbook::http {
namespace {

using namespace std::chrono;

// The fraction of `value` / `unit` with trailing zeros dropped, e.g. (1234500, 1000000) -> ".2345".
std::string fraction(std::int64_t value, std::int64_t unit) {
  std::int64_t rest = value % unit;
  // Past this point some digit is not zero, so the trimming below stops before it reaches the
  // point.
  if (rest == 0) return {};
  int digits = 0;
  for (std::int64_t u = unit; u > 1; u /= 10) ++digits;
  // Padding to the unit's digits keeps leading zeros: 1050 ns in µs leaves 50, written ".050" and
  // trimmed to ".05".
  std::string text = fmt::format(".{:0{}d}", rest, digits);
  while (text.back() == '0') text.pop_back();
  return text;
}

std::string_view statusColor(unsigned status) {
  if (status >= 200 && status < 300) return "\033[97;42m";
  if (status >= 300 && status < 400) return "\033[90;47m";
  if (status >= 400 && status < 500) return "\033[90;43m";
  return "\033[97;41m";
}

std::string_view methodColor(std::string_view method) {
  if (method == "GET") return "\033[97;44m";
  if (method == "POST") return "\033[97;46m";
  if (method == "PUT") return "\033[90;43m";
  if (method == "DELETE") return "\033[97;41m";
  if (method == "PATCH") return "\033[97;42m";
  if (method == "HEAD") return "\033[97;45m";
  if (method == "OPTIONS") return "\033[90;47m";
  return "\033[0m";
}

// Right-aligns to `width` characters (code points, so "µs" counts as two).
void appendRight(std::string& out, std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // In UTF-8 each byte after a character's first has the form 10xxxxxx, so counting the others
  // counts code points.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // Longer text is not cut; it pushes the later columns right.
  if (chars < width) out.append(width - chars, ' ');
  out.append(text);
}

// "YYYY/MM/DD - HH:MM:SS", formatted once per second per thread.
std::string_view timeField(system_clock::time_point when) {
  // Being per thread, the cache needs no lock; the returned view holds until the same thread
  // formats another second.
  thread_local std::int64_t cached_second = -1;
  thread_local std::string cached;
  std::int64_t second = duration_cast<seconds>(when.time_since_epoch()).count();
  if (second != cached_second) {
    cached = log::LocalTime(when, " - ");
    cached_second = second;
  }
  return cached;
}

// One item that is no IP address, such as "unknown", rejects the whole list, and so does a
// trailing comma, which leaves an empty last item.
bool allAddresses(std::string_view list) {
  if (list.empty()) return false;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    boost::system::error_code ec;
    boost::asio::ip::make_address(item, ec);
    if (ec) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

std::string_view firstAddress(std::string_view list) {
  std::string_view item = list.substr(0, list.find(','));
  while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
  while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
  return item;
}

}  // namespace

std::string FormatLatency(nanoseconds latency) {
  std::int64_t ns = latency.count();
  // Above one minute the fraction of a second is dropped: 61.5 s gives "1m1s".
  if (ns > duration_cast<nanoseconds>(minutes(1)).count()) ns -= ns % 1'000'000'000;
  if (ns <= 0) return "0s";
  if (ns < 1'000) return fmt::format("{}ns", ns);
  if (ns < 1'000'000) return fmt::format("{}{}µs", ns / 1'000, fraction(ns, 1'000));
  if (ns < 1'000'000'000) return fmt::format("{}{}ms", ns / 1'000'000, fraction(ns, 1'000'000));
  std::int64_t total_seconds = ns / 1'000'000'000;
  std::string text;
  if (std::int64_t h = total_seconds / 3600; h > 0) text += fmt::format("{}h", h);
  // Tests the total, so zero minutes still show after an hour: 3605 s gives "1h0m5s".
  if (total_seconds >= 60) text += fmt::format("{}m", total_seconds / 60 % 60);
  text += fmt::format("{}{}s", total_seconds % 60, fraction(ns, 1'000'000'000));
  return text;
}

std::string_view ClientAddress(const Request& request, std::string_view peer) {
  // A header that is missing or rejected lets the next one be tried. The result views the
  // request's header or `peer`, so it must not outlive them.
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string_view value = request.Header(name);
    if (allAddresses(value)) return firstAddress(value);
  }
  return peer;
}

void AppendRequestLine(std::string& out, const LogEntry& entry, bool color) {
  std::string_view reset = color ? "\033[0m" : "";
  out += "[rollbook] ";
  out += timeField(entry.finished);
  out += " |";
  if (color) out += statusColor(entry.status);
  fmt::format_to(std::back_inserter(out), " {:3d} ", entry.status);
  out += reset;
  out += "| ";
  appendRight(out, FormatLatency(entry.latency), 13);
  out += " | ";
  appendRight(out, entry.client, 15);
  out += " |";
  if (color) out += methodColor(entry.method);
  fmt::format_to(std::back_inserter(out), " {:<7} ", entry.method);
  out += reset;
  out += ' ';
  if (entry.raw_query.empty()) {
    text::AppendQuoted(out, entry.path);
  } else {
    text::AppendQuoted(out, std::string(entry.path) + '?' + std::string(entry.raw_query));
  }
  out += '\n';
}

std::string FailureLine(std::string_view method, std::string_view path, unsigned status,
                        const Error& failure) {
  std::string line;
  text::AppendEscaped(line, method);
  line += ' ';
  text::AppendEscaped(line, path);
  line += fmt::format(" answered {}: ", status);
  text::AppendEscaped(line, failure.text);
  std::string_view code = failure.code;
  for (const Error *before = &failure, *cause = failure.cause.get(); cause != nullptr;
       before = cause, cause = cause->cause.get()) {
    // The outermost code that is not empty wins, even when its cause's text is skipped below.
    if (code.empty()) code = cause->code;
    // A message that already ends with its cause's text is not repeated: "read: timed out" over
    // "timed out" prints the latter once. `before` still advances, so each cause is compared with
    // its direct wrapper.
    if (std::string_view(before->text).ends_with(cause->text)) continue;
    line += ": ";
    text::AppendEscaped(line, cause->text);
  }
  if (!code.empty()) {
    line += " (SQLSTATE ";
    text::AppendEscaped(line, code);
    line += ')';
  }
  return line;
}

}  // namespace rollbook::http
