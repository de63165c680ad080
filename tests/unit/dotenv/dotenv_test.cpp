#include "platform/dotenv/dotenv.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace rollbook::dotenv {
namespace {

using namespace std::string_view_literals;

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Case {
  std::string_view name;
  std::string_view text;
  Pairs want;
};

void expectParses(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DotenvParse, LayoutOfStatements) {
  expectParses({
      {"empty text", "", {}},
      {"only blank lines and comments", "\n\n  # one\n\t#two\n\n", {}},
      {"last line without line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"CRLF line ends", "A=1\r\nB='x\r\ny'\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"lone CR is white space, not a line end", "A=x\r\r\nB=y\rz\n", {{"A", "x"}, {"B", "y\rz"}}},
      {"leading white space", "   \t A=1\n\n\n  B=2\n", {{"A", "1"}, {"B", "2"}}},
      {"colon separator", "A: 1\nB:2:3\n", {{"A", "1"}, {"B", "2:3"}}},
      {"separator characters in the value", "A==b=c\n", {{"A", "=b=c"}}},
      {"duplicates kept in order", "A=1\nB=2\nA=3\n", {{"A", "1"}, {"B", "2"}, {"A", "3"}}},
      {"empty values",
       "A=\nB=''\nC=\"\"\nD=   \nE=",
       {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"E", ""}}},
  });
}

TEST(DotenvParse, Names) {
  expectParses({
      {"letters, digits, underscore, dot", "a.B_9=1\n9x=2\n", {{"a.B_9", "1"}, {"9x", "2"}}},
      {"blanks inside kept, at the end dropped", "MY VAR \t= 1\n", {{"MY VAR", "1"}}},
      {"export prefix", "export A=1\nexport\t  B : 2\n", {{"A", "1"}, {"B", "2"}}},
      {"export as the name",
       "export=1\nexport = 2\nexport:3\n",
       {{"export", "1"}, {"export", "2"}, {"export", "3"}}},
      {"export prefix then export as the name", "export export=1\n", {{"export", "1"}}},
      {"export glued to a name is part of it", "exportA=1\n", {{"exportA", "1"}}},
  });
}

TEST(DotenvParse, UnquotedValues) {
  expectParses({
      {"trimmed at both ends", "A=  hello world \t\n", {{"A", "hello world"}}},
      {"comment after white space", "A=value # note\n", {{"A", "value"}}},
      {"right-most comment counts", "A=a # b # c\n", {{"A", "a # b"}}},
      {"hash without white space before it", "A=a#b\nB=#c\n", {{"A", "a#b"}, {"B", "#c"}}},
      {"comment right after the separator's blank", "A= # note\n", {{"A", ""}}},
      {"tab before the hash", "A=x\t#c\n", {{"A", "x"}}},
      {"quotes inside stay", "A=it's \"ok\"\n", {{"A", "it's \"ok\""}}},
      {"backslashes stay", "A=C:\\dir\\n\n", {{"A", "C:\\dir\\n"}}},
  });
}

TEST(DotenvParse, QuotedValues) {
  expectParses({
      {"single quotes are literal", "A='$B \\n \"x\" # y'\n", {{"A", "$B \\n \"x\" # y"}}},
      {"single quotes span lines", "A='one\ntwo'\nB=2\n", {{"A", "one\ntwo"}, {"B", "2"}}},
      {"double-quote escapes", "A=\"a\\nb\\rc\\td\\\\e\\\"f\\'g\"\n", {{"A", "a\nb\rctd\\e\"f'g"}}},
      {"escaped quote does not close", "A=\"say \\\"hi\\\"\"\n", {{"A", "say \"hi\""}}},
      {"backslash before the closing quote", "A=\"C:\\\\\"\nB=1\n", {{"A", "C:\\"}, {"B", "1"}}},
      {"white space inside kept", "A=\"  x  \"\n", {{"A", "  x  "}}},
      {"hash inside kept", "A=\"a # b\"\n", {{"A", "a # b"}}},
      {"comment after the closing quote",
       "A='x' # c\nB=\"y\"#c\nC=\"z\"  \n",
       {{"A", "x"}, {"B", "y"}, {"C", "z"}}},
      {"blank before the opening quote", "A=   'x'\n", {{"A", "x"}}},
      // The form the deployment kit's settings file gives for a value that systemd must read alike.
      {"the kit's quoting",
       R"(DB_PASSWORD="it's \"quoted\" \$x \\ \` #")",
       {{"DB_PASSWORD", R"(it's "quoted" $x \ ` #)"}}},
  });
}

TEST(DotenvParse, PemInDoubleQuotes) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIB\nAbC+/=\n-----END RSA PRIVATE KEY-----";
  expectParses({
      {"real line breaks",
       "PRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----\nMIIB\nAbC+/=\n-----END RSA PRIVATE KEY-----\"\nX=1\n",
       {{"PRIVATE_KEY", pem}, {"X", "1"}}},
      {"CRLF line breaks",
       "PRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----\r\nMIIB\r\nAbC+/=\r\n-----END RSA PRIVATE "
       "KEY-----\"\r\n",
       {{"PRIVATE_KEY", pem}}},
      {"escaped line breaks",
       "PRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----\\nMIIB\\nAbC+/=\\n-----END RSA PRIVATE KEY-----\"",
       {{"PRIVATE_KEY", pem}}},
  });
}

TEST(DotenvParse, Substitution) {
  expectParses({
      {"plain and braced", "A=x\nB=$A-${A}\nC=\"$A/${A}\"\n", {{"A", "x"}, {"B", "x-x"}, {"C", "x/x"}}},
      {"later statements are not seen", "B=[$A]\nA=x\n", {{"B", "[]"}, {"A", "x"}}},
      {"latest earlier value", "A=1\nA=2\nB=$A\n", {{"A", "1"}, {"A", "2"}, {"B", "2"}}},
      {"self reference", "P=a\nP=$P:b\n", {{"P", "a"}, {"P", "a:b"}}},
      {"escaped dollar", "A=x\nB=\\$A\nC=\"\\$A \\${A}\"\n", {{"A", "x"}, {"B", "$A"}, {"C", "$A ${A}"}}},
      {"not in single quotes", "A=x\nB='$A'\n", {{"A", "x"}, {"B", "$A"}}},
      {"name ends at the first other character", "A_1=x\nB=$A_1.$A_1b\n", {{"A_1", "x"}, {"B", "x.xb"}}},
      {"not a reference",
       "a=x\nB=$a ${a} $ ${A $-\nC=\"${\"\n",
       {{"a", "x"}, {"B", "$a ${a} $ ${A $-"}, {"C", "${"}}},
      {"substituted text is not parsed again",
       "A='$B \\n # c'\nB=1\nC=$A # d\nD=\"$A\"\n",
       {{"A", "$B \\n # c"}, {"B", "1"}, {"C", "$B \\n # c"}, {"D", "$B \\n # c"}}},
  });
}

TEST(DotenvParse, SubstitutionIgnoresTheEnvironment) {
  ASSERT_EQ(setenv("ROLLBOOK_DOTENV_ENV_ONLY", "from-env", 1), 0);
  auto got = Parse("A=[$ROLLBOOK_DOTENV_ENV_ONLY]\nB=\"${ROLLBOOK_DOTENV_ENV_ONLY}\"\n");
  unsetenv("ROLLBOOK_DOTENV_ENV_ONLY");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, (Pairs{{"A", "[]"}, {"B", ""}}));
}

TEST(DotenvParse, AnySyntaxErrorFailsTheWholeText) {
  struct Bad {
    std::string_view name;
    std::string_view text;
    std::string_view line;  // the line the error names
  };
  for (const Bad& c : std::initializer_list<Bad>{
           {"name then line end", "A=1\nB\nC=3\n", "line 2:"},
           {"name at the end of the text", "A=1\nB", "line 2:"},
           {"name broken by a line end", "A=1\nMY\nVAR=2\n", "line 2:"},
           {"export alone", "export\nA=1\n", "line 1:"},
           {"export with a name but no separator", "export A\n", "line 1:"},
           {"dash in a name", "A=1\nMY-VAR=2\n", "line 2:"},
           {"UTF-8 letter in a name", "N\xC3\xA9=1\n", "line 1:"},
           {"missing name", "A=1\n = 2\n", "line 2:"},
           {"unterminated single quote", "A=1\nB='x\nC=3\n", "line 2:"},
           {"unterminated double quote", "A=\"x\\\"\nB=2\n", "line 1:"},
           {"text after the closing quote", "A=1\n\nB='x'y\n", "line 3:"},
           {"second quoted part", "A=\"x\" \"y\"\n", "line 1:"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text.starts_with(c.line)) << got.error().text;
  }
}

// A value that refers to itself twice doubles on each line: 24 lines of it would ask for gigabytes.
TEST(DotenvParse, SubstitutionsThatGrowWithoutBoundAreRefused) {
  std::string text = "A=" + std::string(64, 'x') + "\n";
  for (int i = 0; i < 24; ++i) text += "A=$A$A\n";
  auto got = Parse(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("line 19:")) << got.error().text;
  EXPECT_TRUE(Parse("A=" + std::string(64, 'x') + "\nA=$A$A\nB=${A}$A\n").has_value());
}

TEST(DotenvParse, ErrorDoesNotQuoteTheValue) {
  auto got = Parse("SECRET='hunter2\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text.find("hunter2"), std::string::npos) << got.error().text;
}

// Load works on the real process environment; every name here is unique to this file and removed afterwards.
class DotenvLoad : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
    std::filesystem::remove_all(dir_);
  }

  std::string write(std::string_view text) {
    std::filesystem::create_directories(dir_);
    std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  static constexpr const char* kNames[] = {"RB_DOTENV_A", "RB_DOTENV_B", "RB_DOTENV_C", "RB_DOTENV_D"};
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("rollbook-dotenv-" + std::to_string(getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(DotenvLoad, EnvironmentWinsAndLastDuplicateCounts) {
  ASSERT_EQ(setenv("RB_DOTENV_A", "env", 1), 0);
  ASSERT_EQ(setenv("RB_DOTENV_B", "", 1), 0);  // present though empty: still wins
  auto st = Load(write("RB_DOTENV_A=file\nRB_DOTENV_B=file\nRB_DOTENV_C=first\nRB_DOTENV_C=last\n"));
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(env("RB_DOTENV_A"), "env");
  EXPECT_EQ(env("RB_DOTENV_B"), "");
  EXPECT_EQ(env("RB_DOTENV_C"), "last");
}

TEST_F(DotenvLoad, SubstitutionUsesTheFileValueEvenWhenTheEnvironmentWins) {
  ASSERT_EQ(setenv("RB_DOTENV_A", "env", 1), 0);
  auto st = Load(write("RB_DOTENV_B=[$RB_DOTENV_A]\nRB_DOTENV_A=file\nRB_DOTENV_C=$RB_DOTENV_A\n"));
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(env("RB_DOTENV_A"), "env");
  EXPECT_EQ(env("RB_DOTENV_B"), "[]");
  EXPECT_EQ(env("RB_DOTENV_C"), "file");
}

TEST_F(DotenvLoad, FailureSetsNothing) {
  struct Bad {
    std::string_view name;
    std::optional<std::string_view> text;  // nullopt: the path is a directory
  };
  for (const Bad& c : std::initializer_list<Bad>{
           {"syntax error after good statements", "RB_DOTENV_A=1\nRB_DOTENV_B=2\nRB_DOTENV_C\n"},
           {"NUL byte in a value", "RB_DOTENV_A=1\nRB_DOTENV_B=\"x\0y\"\n"sv},
           {"unreadable: a directory", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    std::string path = c.text ? write(*c.text) : (std::filesystem::create_directories(dir_), dir_.string());
    EXPECT_FALSE(Load(path).has_value());
    EXPECT_EQ(env("RB_DOTENV_A"), std::nullopt);
    EXPECT_EQ(env("RB_DOTENV_B"), std::nullopt);
  }
  EXPECT_FALSE(Load((dir_ / "missing.env").string()).has_value());
}

}  // namespace
}  // namespace rollbook::dotenv
