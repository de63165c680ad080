/*
 * Sets real environment variables, calls Read and compares the value, warning or refusal that
 * comes back. One table covers the two number checks, another a secret given directly or through a
 * file. The environment is shared by the whole process, so each case sets or unsets the variables
 * it depends on before reading, and each test ends by clearing its own.
 */
#include "platform/settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace rollbook::settings {
namespace {

constexpr const char* kName = "RB_ENV_NUMBER";

// One variable's text with the result expected from each of the two number checks.
struct Case {
  std::optional<std::string_view> text;   // nullopt: unset
  std::optional<std::uint64_t> positive;  // nullopt: refused
  std::optional<std::uint64_t> whole;
};

// A count must be above 0; a delay may be 0 (off). Both refuse anything but plain decimal digits, and fall
// back on 7 here when the variable is unset or empty.
TEST(SettingNumbers, PositiveAndWholeDifferOnlyInZero) {
  // 18446744073709551615 is the largest 64-bit unsigned value and is accepted; one more must be
  // refused, not wrapped round to 0.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 7, 7},
           {"", 7, 7},
           {"0", std::nullopt, 0},
           {"00", std::nullopt, 0},
           {"1", 1, 1},
           {"30", 30, 30},
           {"18446744073709551615", 18446744073709551615u, 18446744073709551615u},
           {"18446744073709551616", std::nullopt, std::nullopt},
           {"-1", std::nullopt, std::nullopt},
           {"+5", std::nullopt, std::nullopt},
           {" 5", std::nullopt, std::nullopt},
           {"5 ", std::nullopt, std::nullopt},
           {"5s", std::nullopt, std::nullopt},
           {"1.5", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    // Unset and set to empty are different states for the environment, so each is made with its
    // own call. The copy into a string gives setenv the terminated text that a string_view does
    // not promise.
    if (c.text)
      ASSERT_EQ(setenv(kName, std::string(*c.text).c_str(), 1), 0);
    else
      ASSERT_EQ(unsetenv(kName), 0);
    auto positive = Read(kName, Check::kPositive, "7");
    auto whole = Read(kName, Check::kWhole, "7");
    // Turning the result into an optional lets one comparison cover both a value and a refusal.
    EXPECT_EQ(positive ? std::optional(positive->number) : std::nullopt, c.positive);
    EXPECT_EQ(whole ? std::optional(whole->number) : std::nullopt, c.whole);
    // A refusal names the variable and quotes what it was given.
    if (!whole) {
      EXPECT_EQ(whole.error().text,
                std::string(kName) + " must be a whole number, not \"" + std::string(*c.text) + "\"");
    }
    if (!positive) {
      EXPECT_EQ(positive.error().text,
                std::string(kName) + " must be a whole number above 0, not \"" + std::string(*c.text) + "\"");
    }
  }
  unsetenv(kName);
}

// A secret comes from its variable or from the file that NAME_FILE names, never both; no refusal or warning
// quotes it.
TEST(SettingSecrets, FromTheVariableOrItsFile) {
  constexpr const char* kSecretName = "RB_SECRET";
  constexpr std::string_view kText = "s3cret value";
  // The process id keeps test processes that run at the same time off each other's file.
  const std::string path = ::testing::TempDir() + "rb-secret-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // RB_SECRET
    std::optional<std::string> file;      // the file's content (RB_SECRET_FILE names it); nullopt: unset
    mode_t mode;
    std::optional<std::string> value;  // nullopt: refused
    bool warns;
  };
  // One line end is taken off a file's text, LF or CRLF, and no more: "a\nb\n\n" keeps its first
  // two newlines. Modes 0600 and 0400 give no warning, while read permission for the group or
  // others does, though the secret is still returned.
  for (const Case& c : std::initializer_list<Case>{
           {"variable", std::string(kText), std::nullopt, 0600, std::string(kText), false},
           {"neither", std::nullopt, std::nullopt, 0600, "", false},
           {"file with a line end", std::nullopt, std::string(kText) + "\n", 0600, std::string(kText), false},
           {"file with CRLF", std::nullopt, std::string(kText) + "\r\n", 0400, std::string(kText), false},
           {"file's inner lines kept", std::nullopt, "a\nb\n\n", 0600, "a\nb\n", false},
           {"file that others may read", std::nullopt, std::string(kText), 0644, std::string(kText), true},
           {"file that its group may read", std::nullopt, std::string(kText), 0640, std::string(kText), true},
           {"both", std::string(kText), std::string(kText), 0600, std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    if (c.variable)
      ASSERT_EQ(setenv(kSecretName, c.variable->c_str(), 1), 0);
    else
      unsetenv(kSecretName);
    if (c.file) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << *c.file;
      // chmod sets the exact mode; the mode a file is created with depends on the umask.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      ASSERT_EQ(setenv("RB_SECRET_FILE", path.c_str(), 1), 0);
    } else {
      unsetenv("RB_SECRET_FILE");
    }
    auto read = Read(kSecretName, Check::kSecret, "");
    EXPECT_EQ(read ? std::optional(read->text) : std::nullopt, c.value);
    if (read) {
      EXPECT_EQ(!read->warning.empty(), c.warns) << read->warning;
      EXPECT_EQ(read->warning.find(kText), std::string::npos);
    } else {
      // The table's one refused case is the one with both sources set, so the text can be compared
      // in full.
      EXPECT_EQ(read.error().text, "RB_SECRET and RB_SECRET_FILE are both set: set one of them");
    }
  }
  // The last case left the variable set; without this the next read would be refused for having
  // both sources and would not reach the missing file.
  unsetenv(kSecretName);
  ASSERT_EQ(setenv("RB_SECRET_FILE", (path + ".missing").c_str(), 1), 0);
  auto missing = Read(kSecretName, Check::kSecret, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "RB_SECRET_FILE: cannot read " + path + ".missing: No such file or directory");
  unsetenv("RB_SECRET_FILE");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace rollbook::settings
