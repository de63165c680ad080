/*
 * Checks HMAC-SHA256 against fixed digests and against OpenSSL's own one-shot HMAC, and the
 * comparison function on equal and unequal strings. Digests are turned into hex where the expected
 * value is written as text.
 */
#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <initializer_list>
#include <string>

namespace rollbook::crypto {
namespace {

std::string Hex(const Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half first, so 0x5b becomes "5b"; the parentheses make the second += append to out as
  // well.
  for (unsigned char b : d) (out += kHex[b >> 4]) += kHex[b & 0xF];
  return out;
}

TEST(HmacSha256, MatchesKnownAnswers) {
  struct Case {
    std::string key, data, want;
  };
  for (const auto& c : std::initializer_list<Case>{
           // RFC 4231, test case 2
           {"Jefe", "what do ya want for nothing?",
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           // the empty key is a valid key (an unset key setting reads as empty)
           {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
       }) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data).value()), c.want);
  }
}

TEST(HmacSha256, AgreesWithOpenSslOneShotForKeysAroundTheBlockSize) {
  const std::string data = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX2lkIjo3fQ";
  // SHA-256 works on 64-byte blocks: HMAC pads a shorter key with zeros and hashes a longer one
  // first. 63, 64 and 65 sit on both sides of that switch.
  for (std::size_t key_size : {1, 63, 64, 65, 200}) {
    SCOPED_TRACE(key_size);
    const std::string key(key_size, static_cast<char>('a' + key_size % 26));
    Sha256Digest want{};
    unsigned int want_size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), want.data(), &want_size);
    ASSERT_EQ(want_size, want.size());
    EXPECT_EQ(HmacSha256(key, data).value(), want);
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The differences lie at the last byte, the first byte and in the length. The last pair needs
  // explicit lengths: built from plain literals, both strings would end at the zero byte as "a"
  // and compare equal.
  for (const auto& c : std::initializer_list<Case>{{"", "", true},
                                                   {"abc", "abc", true},
                                                   {"abc", "abd", false},
                                                   {"xbc", "abc", false},
                                                   {"abc", "abcd", false},
                                                   {std::string("a\0b", 3), std::string("a\0c", 3), false}}) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace rollbook::crypto
