/*
 * Feeds the two /proc text parsers made-up lines, and the stat parser this process's own line as
 * well, then checks the families that CollectProcess writes. The parsers take plain strings, so
 * malformed input needs no files. Live values differ from run to run, so there the tests check
 * bounds or names instead of exact numbers.
 */
#include "platform/metrics/process_metrics.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace rollbook::metrics {
namespace {

// A stat line whose fields 14, 15, 22, 23 and 24 are 1401, 1502, 2209, 2310 and 2411, and every other field
// its own number, so that a field read one place off shows.
std::string statLine(const std::string& name) {
  std::string line = "4242 (" + name + ")";
  // Fields 1 and 2, the pid and the name, are already in the line. Field 14 becomes 14 * 100 + 14
  // - 13 = 1401.
  for (int field = 3; field <= 52; ++field) {
    line += ' ';
    if (field == 3)
      line += 'S';
    else if (field == 14 || field == 15 || field == 22 || field == 23 || field == 24)
      line += std::to_string(field * 100 + field - 13);
    else
      line += std::to_string(field);
  }
  return line + "\n";
}

TEST(ProcStat, CountsFieldsFromTheNamesLastParenthesis) {
  // In "x) 7 8 (y" a parser that stopped at the first parenthesis would count 7 and 8 as fields.
  for (const std::string name : {"rollbook", "a b", "x) 7 8 (y", "))", ""}) {
    SCOPED_TRACE(name);
    auto stat = ParseProcStat(statLine(name));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->user_ticks, 1401u);
    EXPECT_EQ(stat->system_ticks, 1502u);
    EXPECT_EQ(stat->start_ticks, 2209u);
    EXPECT_EQ(stat->virtual_bytes, 2310u);
    EXPECT_EQ(stat->resident_pages, 2411u);
  }
}

TEST(ProcStat, RefusesTextWithoutTheFields) {
  // The last text is long enough; it fails on field 14, the user ticks, which is -11.
  for (const std::string text :
       {"", "4242 rollbook S 1 2 3", "4242 (rollbook) S 1 2 3\n",
        "4242 (rollbook) S 1 2 3 4 5 6 7 8 9 10 -11 12 13 14 15 16 17 18 19 20 21 22\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcStat(text));
  }
}

TEST(ProcStat, ReadsThisProcess) {
  std::string text;
  {
    FILE* file = std::fopen("/proc/self/stat", "r");
    ASSERT_NE(file, nullptr);
    char buffer[4096];
    // fread adds no terminator, so its count sets the length.
    text.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
    std::fclose(file);
  }
  auto stat = ParseProcStat(text);
  ASSERT_TRUE(stat);
  EXPECT_GT(stat->resident_pages, 0u);
  EXPECT_GT(stat->virtual_bytes, stat->resident_pages);
}

TEST(BootTime, ReadsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1765000000\nprocesses 9\n"), 1765000000u);
  EXPECT_EQ(ParseBootTime("btime 17\n"), 17u);
  EXPECT_FALSE(ParseBootTime("cpu 1\nxbtime 5\n"));
  EXPECT_FALSE(ParseBootTime("btime soon\n"));
  EXPECT_FALSE(ParseBootTime(""));
}

TEST(ProcessFamilies, WrittenWithTheirStandardNames) {
  Exposition out;
  CollectProcess(out);
  for (const char* family :
       {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge", "process_open_fds gauge",
        "process_max_fds gauge", "process_start_time_seconds gauge"}) {
    // The newline at the end makes the type match as a whole word.
    EXPECT_NE(out.Text().find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
}

}  // namespace
}  // namespace rollbook::metrics
