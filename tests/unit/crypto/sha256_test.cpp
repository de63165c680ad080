#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace rollbook::crypto {
namespace {

TEST(Sha256, MatchesKnownAnswers) {
  struct Case {
    std::string data, want;
  };
  for (const auto& c : std::initializer_list<Case>{
           // FIPS 180-2, appendix B.1 and B.2
           {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
       }) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Sha256Hex(c.data), c.want);
  }
}

}  // namespace
}  // namespace rollbook::crypto
