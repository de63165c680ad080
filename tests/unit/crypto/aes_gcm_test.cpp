/*
 * Checks AES-GCM sealing and opening against a published vector, by round trips with random keys
 * and by refusals of bad keys and altered data. The tests share the constants below, in which
 * sealed data is the nonce, then the ciphertext, then the tag.
 */
#include "platform/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/crypto/random.h"

namespace rollbook::crypto {
namespace {

// Turns each pair of hex digits into one byte, so "feff" gives the two bytes 0xfe and 0xff; an odd
// last digit would be dropped.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Test case 3 of the original GCM paper (AES-128, 96-bit IV, no additional data).
const std::string kKey = Unhex("feffe9928665731c6d6a8f9467308308");
const std::string kNonce = Unhex("cafebabefacedbaddecaf888");
const std::string kPlain = Unhex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
// 12 bytes of nonce, 64 of ciphertext and 16 of tag, 92 in all. It has to stay below kNonce,
// because constants of one file are initialised in the order they are written.
const std::string kSealed = kNonce + Unhex(
                                         "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                                         "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985"
                                         "4d5c2af327cd64a62cf35abd2ba6fab4");

TEST(AesGcm, MatchesKnownAnswer) {
  EXPECT_EQ(AesGcmSeal(kKey, kNonce, kPlain).value(), kSealed);
  EXPECT_EQ(AesGcmOpen(kKey, kSealed).value(), kPlain);
}

TEST(AesGcm, RoundTripsEveryKeySizeAndEmptyText) {
  for (std::size_t key_size : {16, 24, 32}) {
    for (std::string plain : {"", "alice@example.edu_Alice Doe__2024-05-01 10:00:00"}) {
      SCOPED_TRACE(std::to_string(key_size) + " " + plain);
      const std::string key = RandomBytes(key_size).value();
      const std::string sealed = AesGcmSeal(key, RandomBytes(kGcmNonceSize).value(), plain).value();
      // The ciphertext is as long as the plaintext, so empty text still seals to a nonce and a
      // tag.
      EXPECT_EQ(sealed.size(), kGcmNonceSize + plain.size() + kGcmTagSize);
      EXPECT_EQ(AesGcmOpen(key, sealed).value(), plain);
    }
  }
}

TEST(AesGcm, KeySizeCheckNamesTheSize) {
  for (std::size_t size : {16, 24, 32}) EXPECT_TRUE(CheckAesKeySize(size).has_value()) << size;
  for (std::size_t size : {0, 15, 17, 31, 33, 64}) {
    SCOPED_TRACE(size);
    auto st = CheckAesKeySize(size);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text,
              "aes: invalid key size " + std::to_string(size) + " (want 16, 24 or 32 bytes)");
    // kSealed is well formed, so the key's size is what must be refused here, with the same text
    // as the check on its own.
    auto open = AesGcmOpen(std::string(size, 'k'), kSealed);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().text, st.error().text);
  }
}

TEST(AesGcm, OpenRefusesShortOrAlteredInput) {
  const std::string kAuth = "message authentication failed";
  // Flips the lowest bit of one byte in a copy of kSealed. Offset 0 lies in the nonce, 20 is the
  // ninth byte of the ciphertext, and the last offset, 91, lies in the tag.
  auto altered = [](std::size_t at) {
    std::string s = kSealed;
    s[at] ^= 0x01;
    return s;
  };
  struct Case {
    std::string name, key, sealed, error;
  };
  // 11 bytes cannot hold the nonce and get a message of their own. 12 and 27 bytes hold it but no
  // whole tag, and must fail like a wrong tag. With the tag dropped, 76 bytes remain, whose last
  // 16 are ciphertext standing where a tag is expected.
  for (const auto& c : std::initializer_list<Case>{
           {"shorter than the nonce", kKey, kSealed.substr(0, 11),
            "aes-gcm: sealed data shorter than the nonce"},
           {"nonce only", kKey, kSealed.substr(0, 12), kAuth},
           {"tag cut short", kKey, kSealed.substr(0, 12 + 15), kAuth},
           {"tag dropped", kKey, kSealed.substr(0, kSealed.size() - 16), kAuth},
           {"altered nonce", kKey, altered(0), kAuth},
           {"altered ciphertext", kKey, altered(20), kAuth},
           {"altered tag", kKey, altered(kSealed.size() - 1), kAuth},
           {"wrong key", std::string(16, 'k'), kSealed, kAuth},
       }) {
    SCOPED_TRACE(c.name);
    auto plain = AesGcmOpen(c.key, c.sealed);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text, c.error);
  }
}

TEST(RandomBytes, GivesTheAskedNumberOfFreshBytes) {
  EXPECT_EQ(RandomBytes(0).value(), "");
  const std::string a = RandomBytes(32).value(), b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws match by chance once in 2^256, so equal values mean the generator repeats
  // itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace rollbook::crypto
