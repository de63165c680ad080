/*
 * Checks the text that the request log produces: the latency format, the access line with its
 * column widths, colours and escapes, the choice of the client address, and the line for a failed
 * request. Expected lines are written out in full where possible; where the current time is part
 * of the line, the tests reuse the same time or look only at the rest. Both kinds of line must
 * keep line feeds out of the request's text, so that one request cannot produce a second line.
 */
#include "platform/http/request_log.h"

#include <gtest/gtest.h>

#include "platform/db/sqlstate.h"
#include "platform/log/log.h"

namespace rollbook::http {
namespace {

using namespace std::chrono;

// The fraction keeps only the digits it needs, so 12500ns is 12.5µs and not 12.500µs. From a
// minute on, the fraction is dropped and zero seconds are still written: 60s gives "1m0s".
TEST(FormatLatency, UsesTheLargestUnitAndDropsTrailingZeros) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  for (auto [in, want] : std::initializer_list<Case>{
           {0ns, "0s"},
           {850ns, "850ns"},
           {1'000ns, "1µs"},
           {12'500ns, "12.5µs"},
           {1'234'567ns, "1.234567ms"},
           {2'500'000'000ns, "2.5s"},
           {60s, "1m0s"},
           {65s + 123ms, "1m5s"},  // above a minute: whole seconds
           {3600s + 2min + 3s, "1h2m3s"},
       }) {
    SCOPED_TRACE(want);
    EXPECT_EQ(FormatLatency(in), want);
  }
}

TEST(RequestLine, HasTheFieldsInTheirWidths) {
  // Taken once and used for both the line and the expected text, as two readings of the clock
  // could differ.
  auto when = system_clock::now();
  std::string line;
  AppendRequestLine(line, {when, 404, 12'500ns, "127.0.0.1", "GET", "/v1/x", "a=1"}, false);
  // The latency is right-aligned to 13 characters and the address to 15, while the method is
  // left-aligned to 7. The µ counts as one character although it takes two bytes in UTF-8, so
  // "12.5µs" gets 7 blanks of padding, plus the separator's own.
  EXPECT_EQ(line, "[rollbook] " + log::LocalTime(when, " - ") +
                      " | 404 |        12.5µs |       127.0.0.1 | GET      \"/v1/x?a=1\"\n");
}

TEST(RequestLine, ColoursStatusAndMethodOnlyWhenAsked) {
  std::string line;
  AppendRequestLine(line, {system_clock::now(), 200, 1ms, "::1", "POST", "/", ""}, true);
  EXPECT_NE(line.find("\033[97;42m 200 \033[0m|"), std::string::npos) << line;
  EXPECT_NE(line.find("|\033[97;46m POST    \033[0m \"/\""), std::string::npos) << line;
}

TEST(RequestLine, EscapesThePath) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  // The case with a NUL passes its length of 6, because a view made from the bare literal would
  // end at the NUL.
  for (auto [path, want] : std::initializer_list<Case>{
           {"/a\"b\\c", R"("/a\"b\\c")"},
           {"/new\nline\t", R"("/new\nline\t")"},
           {std::string_view("/nul\0x", 6), R"("/nul\x00x")"},
           {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
           {"/bad\xff", R"("/bad\xff")"},
           // Well-formed UTF-8 is kept; every byte of an ill-formed sequence is escaped: leads F5 to FF,
           // overlong forms, surrogates, code points above U+10FFFF and sequences cut short.
           {"/\xf0\x9f\x98\x80\xe2\x82\xac", "\"/\xf0\x9f\x98\x80\xe2\x82\xac\""},
           {"/\xf5\x80\x80", R"("/\xf5\x80\x80")"},
           {"/\xf8\x88\x80\x80", R"("/\xf8\x88\x80\x80")"},
           {"/\xff\xbf\xbf", R"("/\xff\xbf\xbf")"},
           {"/\xc0\xaf\xe0\x80\xaf", R"("/\xc0\xaf\xe0\x80\xaf")"},
           {"/\xed\xa0\x80", R"("/\xed\xa0\x80")"},
           {"/\xf4\x90\x80\x80", R"("/\xf4\x90\x80\x80")"},
           {"/\xe2\x82", R"("/\xe2\x82")"},
       }) {
    std::string line;
    AppendRequestLine(line, {system_clock::now(), 200, 1ms, "::1", "GET", path, ""}, false);
    // Compares only the end of the line, since the start holds the current time. An empty query
    // adds no question mark after the path.
    EXPECT_TRUE(line.ends_with(std::string(want) + "\n")) << line;
  }
}

TEST(ClientAddress, TrustsForwardingHeadersOnlyWhenWellFormed) {
  struct Case {
    std::string_view forwarded_for, real_ip, want;
  };
  RequestBody body;
  for (auto [forwarded_for, real_ip, want] : std::initializer_list<Case>{
           {"", "", "10.0.0.9"},
           {"203.0.113.9", "", "203.0.113.9"},
           {"203.0.113.9, 10.0.0.1", "", "203.0.113.9"},
           {"2001:db8::1,10.0.0.1", "", "2001:db8::1"},
           {"203.0.113.9, junk", "198.51.100.7", "198.51.100.7"},
           {"junk", "", "10.0.0.9"},
           {"", "not-an-ip", "10.0.0.9"},
       }) {
    Request::HeaderList headers;
    // An empty string in a case means that the header is absent, not that it is sent empty.
    if (!forwarded_for.empty()) headers.emplace_back("x-forwarded-for", forwarded_for);
    if (!real_ip.empty()) headers.emplace_back("X-Real-Ip", real_ip);
    Request request(Verb::get, "GET", "/", "", headers, body);
    EXPECT_EQ(ClientAddress(request, "10.0.0.9"), want) << forwarded_for << " / " << real_ip;
  }
}

}  // namespace
}  // namespace rollbook::http

namespace rollbook::http {
namespace {

TEST(FailureLine, GivesTheRouteTheStatusTheChainAndTheSqlstate) {
  // The innermost error is the only one given an SQLSTATE directly; the cases that wrap it expect
  // the code in the line all the same.
  const Error refused{"insert or update on table \"class_student\" violates foreign key constraint", nullptr,
                      ErrorKind::kInternal, std::string(db::sqlstate::kForeignKeyViolation)};
  // The wrapped text already ends with the cause's text, so the expected line has that text once,
  // not twice.
  const Error wrapped = Wrap("Failed to insert student: ", refused);
  // A message that names its cause without ending with its text keeps the cause's text after it.
  const Error named{"Failed to fetch classes", std::make_shared<const Error>(Wrap("read classes: ", refused)),
                    ErrorKind::kInternal, ""};
  const Error forged{"bad name \"x\ny\"",
                     std::make_shared<const Error>(Error{"\r\n[rollbook] 200", {}, ErrorKind::kInternal, {}}),
                     ErrorKind::kInternal, ""};
  struct Case {
    std::string_view name;
    std::string_view method, path;
    unsigned status;
    // Refers to the errors declared in this test, which outlive the table.
    const Error& failure;
    std::string_view want;
  };
  const Error plain{"Failed to fetch students", nullptr, ErrorKind::kInternal, ""};
  for (const Case& c : std::initializer_list<Case>{
           {"a plain error", "GET", "/v1/student", 500, plain,
            "GET /v1/student answered 500: Failed to fetch students"},
           {"a wrapped chain", "PATCH", "/v1/student", 500, wrapped,
            "PATCH /v1/student answered 500: Failed to insert student: insert or update on table "
            "\"class_student\" violates foreign key constraint (SQLSTATE 23503)"},
           {"a cause named apart", "GET", "/v1/class", 500, named,
            "GET /v1/class answered 500: Failed to fetch classes: read classes: insert or update on table "
            "\"class_student\" violates foreign key constraint (SQLSTATE 23503)"},
           {"line feeds in the texts and the path", "POST", "/v1/x\n[rollbook] forged", 401, forged,
            "POST /v1/x\\n[rollbook] forged answered 401: bad name \"x\\ny\": \\r\\n[rollbook] 200"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string line = FailureLine(c.method, c.path, c.status, c.failure);
    EXPECT_EQ(line, c.want);
    // Holds for every case, whatever its expected text: the result stays on one line.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace rollbook::http
