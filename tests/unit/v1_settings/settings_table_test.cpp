// The declared settings against the two places operators read them: the README's settings table and the
// deployment kit's example settings file.
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "versions/v1/router/settings.h"

namespace rollbook::v1 {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each declared variable with its default; with `files`, a secret's NAME_FILE too.
std::map<std::string, std::string, std::less<>> declared(bool files = false) {
  std::map<std::string, std::string, std::less<>> names;
  for (const auto& d : SettingDeclarations()) {
    names.emplace(d.name, d.fallback);
    if (files && d.check == settings::Check::kSecret) names.emplace(std::string(d.name) + "_FILE", "");
  }
  return names;
}

// The README's settings table: each variable of a row's first cell, with the row's second cell.
std::map<std::string, std::string> readmeTable() {
  std::istringstream readme(readFile(ROLLBOOK_README));
  std::map<std::string, std::string> rows;
  std::string line;
  bool inside = false;
  const std::regex name("`([A-Z][A-Z0-9_]*)`");
  while (std::getline(readme, line)) {
    if (line.starts_with("| Variable | Required | Meaning |")) {
      inside = true;
      continue;
    }
    if (!inside || line.starts_with("|---")) continue;
    if (!line.starts_with("| ")) break;
    const std::size_t first = line.find(" | ");
    const std::size_t second = line.find(" | ", first + 3);
    const std::string names = line.substr(2, first - 2);
    const std::string required = line.substr(first + 3, second - first - 3);
    for (std::sregex_iterator it(names.begin(), names.end(), name), end; it != end; ++it)
      rows.emplace((*it)[1], required);
  }
  return rows;
}

TEST(SettingsTable, TheReadmeTableListsEveryDeclaredSettingWithItsDefault) {
  const auto names = declared(/*files=*/true);
  const auto rows = readmeTable();
  ASSERT_FALSE(rows.empty()) << "no settings table in " << ROLLBOOK_README;
  for (const auto& [setting, fallback] : names) {
    SCOPED_TRACE(setting);
    auto row = rows.find(setting);
    ASSERT_NE(row, rows.end()) << "declared but not in the README table";
    if (!fallback.empty()) {
      EXPECT_EQ(row->second, "no (" + fallback + ")");
    }
  }
  for (const auto& [setting, required] : rows)
    EXPECT_TRUE(names.contains(setting)) << setting << " is not declared";
}

// Every declared setting is set in the example or (a key read from its own file, the development switch)
// named in a comment; every variable it sets is declared, but for the process's own TMPDIR.
TEST(SettingsTable, TheExampleSettingsFileNamesEveryDeclaredSetting) {
  const std::string example = readFile(ROLLBOOK_ENV_EXAMPLE);
  ASSERT_FALSE(example.empty());
  const auto names = declared();
  std::set<std::string> set_here;
  const std::regex assignment("(^|\n)([A-Z][A-Z0-9_]*)=");
  for (std::sregex_iterator it(example.begin(), example.end(), assignment), end; it != end; ++it)
    set_here.insert((*it)[2]);
  for (const auto& [setting, fallback] : names) {
    EXPECT_TRUE(set_here.contains(setting) || example.find("# " + setting) != std::string::npos) << setting;
  }
  for (const std::string& variable : set_here)
    EXPECT_TRUE(names.contains(variable) || variable == "TMPDIR") << variable << " is not declared";
}

TEST(SettingsTable, ValuesReachTheirFields) {
  const std::map<std::string, std::string> values{
      {"DB_HOST", "db.example"},
      {"HTTP_HEADER_TIMEOUT", "7"},
      {"SHUTDOWN_DELAY", "0"},
      {"DB_STATEMENT_TIMEOUT", "9"},
      {"ROSTER_MAX_CELL", "11"},
      {"JSON_BODY_LIMIT", "13"},
      {"HISTORY_PAGE_CHANGES", "18446744073709551615"},
      {"SERVICE_ENV", "development"},
  };
  for (const auto& [name, value] : values) ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  ::unsetenv("LONG_WORK_WAIT");
  std::vector<std::string> warnings;
  auto settings = LoadSettings(warnings);
  for (const auto& [name, value] : values) ::unsetenv(name.c_str());
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->db.host, "db.example");
  EXPECT_EQ(settings->engine.header_timeout, std::chrono::seconds(7));
  EXPECT_EQ(settings->engine.shutdown_delay, std::chrono::seconds(0));
  EXPECT_EQ(settings->db.deadlines.statement, std::chrono::seconds(9));
  EXPECT_EQ(settings->roster.max_cell, 11u);
  EXPECT_EQ(settings->json_body_limit, 13u);
  EXPECT_EQ(settings->history_page_changes, 9223372036854775806u);  // the database's largest integer less one
  EXPECT_TRUE(settings->development);
  EXPECT_EQ(settings->long_work_wait, std::chrono::seconds(5));  // unset: the default
  EXPECT_EQ(settings->port, "5000");
}

TEST(SettingsTable, TheFirstRefusalNamesItsSetting) {
  ASSERT_EQ(::setenv("ROSTER_MAX_ROWS", "many", 1), 0);
  std::vector<std::string> warnings;
  auto settings = LoadSettings(warnings);
  ::unsetenv("ROSTER_MAX_ROWS");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text, "ROSTER_MAX_ROWS must be a whole number above 0, not \"many\"");
}

}  // namespace
}  // namespace rollbook::v1
