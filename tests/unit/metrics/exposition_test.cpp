/*
 * Writes samples, family heads and histograms as metrics text and compares it byte for byte, line
 * feeds included. An Exposition gathers all that is written to it until Text is read, so each
 * table round and each test starts with a new one.
 */
#include "platform/metrics/exposition.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::metrics {
namespace {

TEST(Exposition, EscapesBackslashQuoteAndLineFeedInLabelValues) {
  struct Case {
    std::string_view value;
    std::string_view written;
  };
  // A real line feed becomes a backslash and n, while a backslash followed by n gets its backslash
  // doubled, so the two stay distinct. Tabs and carriage returns pass unchanged.
  for (auto [value, written] : std::initializer_list<Case>{{"/v1/student", "/v1/student"},
                                                           {R"(a\b)", R"(a\\b)"},
                                                           {R"(say "hi")", R"(say \"hi\")"},
                                                           {"two\nlines", R"(two\nlines)"},
                                                           {"\\n", R"(\\n)"},
                                                           {"tab\tand\rcr", "tab\tand\rcr"},
                                                           {"", ""}}) {
    SCOPED_TRACE(value);
    Exposition out;
    // Labels are written in the order given, not sorted: route stays before method.
    out.Sample("m", {{"route", value}, {"method", "GET"}}, std::uint64_t{3});
    EXPECT_EQ(out.Text(), "m{route=\"" + std::string(written) + "\",method=\"GET\"} 3\n");
  }
}

TEST(Exposition, FamilyHeadEscapesHelpButNotQuotes) {
  Exposition out;
  // Help text is not enclosed in quotes, so quotes need no escape; a raw line feed would end the
  // HELP line early.
  out.Family("rollbook_x_total", "counter", "Counts \"x\" \\ per\nline.");
  out.Sample("rollbook_x_total", {}, std::int64_t{-2});
  EXPECT_EQ(out.Text(),
            "# HELP rollbook_x_total Counts \"x\" \\\\ per\\nline.\n"
            "# TYPE rollbook_x_total counter\n"
            "rollbook_x_total -2\n");
}

TEST(Exposition, ValuesAreShortestDecimalsOrNamedSpecials) {
  struct Case {
    double value;
    std::string_view written;
  };
  for (auto [value, written] : std::initializer_list<Case>{{0.0005, "0.0005"},
                                                           {1.0, "1"},
                                                           {2.5, "2.5"},
                                                           {1234567.25, "1234567.25"},
                                                           {INFINITY, "+Inf"},
                                                           {-INFINITY, "-Inf"},
                                                           {NAN, "NaN"}}) {
    SCOPED_TRACE(written);
    std::string out;
    // NaN never equals itself, so the check is on the written text rather than on the number.
    AppendValue(out, value);
    EXPECT_EQ(out, written);
  }
}

TEST(Exposition, HistogramBucketsAreCumulativeAndEndWithInf) {
  Exposition out;
  const std::array<double, 3> bounds = {0.005, 0.1, 1};
  // Own counts: 2 under 5 ms, none up to 0.1 s, 3 up to 1 s, 1 above.
  const std::array<std::uint64_t, 4> counts = {2, 0, 3, 1};
  // There is one more count than bounds, for values above the last bound. Buckets are running
  // sums: 2, 2+0=2, 2+3=5, 5+1=6, and the total 6 is also the _count. The sum 2.75 is passed in,
  // as it cannot be derived from counts.
  out.Histogram("d_seconds", {{"route", "/v1/a"}}, bounds, counts, 2.75);
  EXPECT_EQ(out.Text(),
            "d_seconds_bucket{route=\"/v1/a\",le=\"0.005\"} 2\n"
            "d_seconds_bucket{route=\"/v1/a\",le=\"0.1\"} 2\n"
            "d_seconds_bucket{route=\"/v1/a\",le=\"1\"} 5\n"
            "d_seconds_bucket{route=\"/v1/a\",le=\"+Inf\"} 6\n"
            "d_seconds_sum{route=\"/v1/a\"} 2.75\n"
            "d_seconds_count{route=\"/v1/a\"} 6\n");
}

TEST(Exposition, HistogramWithoutLabelsOrObservations) {
  Exposition out;
  const std::array<double, 1> bounds = {1};
  const std::array<std::uint64_t, 2> counts = {0, 0};
  // Without labels the bucket lines still need braces for le, while _sum and _count have none.
  // Empty buckets are written too.
  out.Histogram("h", {}, bounds, counts, 0);
  EXPECT_EQ(out.Text(),
            "h_bucket{le=\"1\"} 0\n"
            "h_bucket{le=\"+Inf\"} 0\n"
            "h_sum 0\n"
            "h_count 0\n");
}

}  // namespace
}  // namespace rollbook::metrics
