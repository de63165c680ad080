#include "platform/crypto/pem.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace rollbook::crypto {
namespace {

TEST(DecodeFirstPemBlock, FindsTheFirstWellFormedBlock) {
  struct Case {
    std::string name, text;
    std::optional<std::string> want;
  };
  const std::string hello = "-----BEGIN X-----\naGVs\nbG8=\n-----END X-----\n";
  for (const auto& c : std::initializer_list<Case>{
           {"plain block", hello, "hello"},
           {"text before and after", "my key:\n" + hello + "trailer", "hello"},
           {"no final line feed", "-----BEGIN X-----\naGVsbG8=\n-----END X-----", "hello"},
           {"carriage returns and blanks", "-----BEGIN A B-----\r\n aGVs\t\r\nbG8= \r\n-----END A B-----\r\n",
            "hello"},
           {"any label", "-----BEGIN ANYTHING AT ALL-----\naGVsbG8=\n-----END ANYTHING AT ALL-----\n",
            "hello"},
           {"empty body", "-----BEGIN X-----\n-----END X-----\n", ""},
           {"bad block skipped for a later one", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + hello,
            "hello"},
           {"second of two blocks ignored", hello + "-----BEGIN Y-----\nd29ybGQ=\n-----END Y-----\n",
            "hello"},
           {"empty text", "", std::nullopt},
           {"no block", "hello world", std::nullopt},
           {"BEGIN inside a line", "x-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", std::nullopt},
           {"no END line", "-----BEGIN X-----\naGVsbG8=\n", std::nullopt},
           {"END of another label", "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n", std::nullopt},
           {"text after END on its line", "-----BEGIN X-----\naGVsbG8=\n-----END X-----junk\n", std::nullopt},
           {"header lines", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\naGVsbG8=\n-----END X-----\n",
            std::nullopt},
           {"unpadded body", "-----BEGIN X-----\naGVsbG8\n-----END X-----\n", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeFirstPemBlock(c.text), c.want);
  }
}

}  // namespace
}  // namespace rollbook::crypto
