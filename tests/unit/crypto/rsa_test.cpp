#include "platform/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"

namespace rollbook::crypto {
namespace {

template <auto Free>
struct Deleter {
  void operator()(auto* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Keys are made once per run: generating RSA keys is slow.
EVP_PKEY* TestKey() {
  static const Pkey key{EVP_RSA_gen(2048)};
  return key.get();
}
EVP_PKEY* OtherKey() {
  static const Pkey key{EVP_RSA_gen(1024)};
  return key.get();
}

// `format` "PEM" or "DER"; `structure` "type-specific" (PKCS#1) or "PrivateKeyInfo" (PKCS#8).
std::string Encode(EVP_PKEY* key, const char* format, const char* structure,
                   int selection = EVP_PKEY_KEYPAIR) {
  std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX_free>> ctx{
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, structure, nullptr)};
  unsigned char* data = nullptr;
  std::size_t size = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &size) != 1)
    ADD_FAILURE() << "encoding the test key failed";
  std::string out(reinterpret_cast<const char*>(data), size);
  OPENSSL_free(data);
  return out;
}

std::string Pem(std::string_view label, std::string_view der) {
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string body = Base64StdEncode(der);
  for (std::size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// The test key with its private exponent off by two: well-formed DER whose numbers do not fit together.
std::string InconsistentPkcs1Der() {
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>> build{OSSL_PARAM_BLD_new()};
  std::vector<Bignum> keep;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(TestKey(), name, &bn), 1) << name;
    if (std::string_view(name) == OSSL_PKEY_PARAM_RSA_D) BN_add_word(bn, 2);
    keep.emplace_back(bn);
    OSSL_PARAM_BLD_push_BN(build.get(), name, bn);
  }
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>> params{OSSL_PARAM_BLD_to_param(build.get())};
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx{
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), 1);
  Pkey key{raw};
  return Encode(key.get(), "DER", "type-specific");
}

TEST(LoadPkcs1PrivateKeyPem, AcceptsPkcs1AndRefusesEverythingElse) {
  const std::string pkcs1 = Encode(TestKey(), "PEM", "type-specific");
  const std::string pkcs1_der = Encode(TestKey(), "DER", "type-specific");
  ASSERT_TRUE(pkcs1.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  struct Case {
    std::string name, pem, error;  // empty error: accepted
  };
  const std::string kNoBlock = "failed to parse PEM block containing the private key";
  for (const auto& c : std::initializer_list<Case>{
           {"PKCS#1", pkcs1, ""},
           {"leading text", "the service key follows\n" + pkcs1, ""},
           {"label not checked", Pem("SOMETHING ELSE", pkcs1_der), ""},
           {"PKCS#8", Encode(TestKey(), "PEM", "PrivateKeyInfo"),
            "private key is in PKCS#8 form, not PKCS#1 (RSAPrivateKey)"},
           {"PKCS#1 public key", Encode(TestKey(), "PEM", "type-specific", EVP_PKEY_PUBLIC_KEY),
            "private key is not a PKCS#1 RSAPrivateKey in DER"},
           {"not DER", Pem("RSA PRIVATE KEY", "not a key"),
            "private key is not a PKCS#1 RSAPrivateKey in DER"},
           {"trailing byte", Pem("RSA PRIVATE KEY", pkcs1_der + '\0'),
            "private key has trailing data after its PKCS#1 structure"},
           {"numbers that do not fit", Pem("RSA PRIVATE KEY", InconsistentPkcs1Der()),
            "private key is not a consistent RSA key pair"},
           {"empty", "", kNoBlock},
           {"no block", "MIIEowIBAAKCAQEA", kNoBlock},
           {"truncated block", pkcs1.substr(0, pkcs1.size() - 10), kNoBlock},
       }) {
    SCOPED_TRACE(c.name);
    auto key = LoadPkcs1PrivateKeyPem(c.pem);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().text;
      EXPECT_EQ(EVP_PKEY_eq(key->get(), TestKey()), 1);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().text, c.error);
    }
  }
}

TEST(LoadPkcs1PrivateKeyPem, AcceptsCarriageReturnLineEnds) {
  std::string pem;
  for (char c : Encode(TestKey(), "PEM", "type-specific")) c == '\n' ? pem += "\r\n" : pem += c;
  EXPECT_TRUE(LoadPkcs1PrivateKeyPem(pem).has_value());
}

RsaPrivateKey LoadedTestKey() {
  return LoadPkcs1PrivateKeyPem(Encode(TestKey(), "PEM", "type-specific")).value();
}

TEST(RsaOaepSha256, RoundTripsAnAesKey) {
  const RsaPrivateKey key = LoadedTestKey();
  const std::string aes_key(32, '\x5a');
  auto sealed = RsaOaepSha256Encrypt(key.PublicKey(), aes_key);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
  EXPECT_EQ(sealed->size(), 256u);
  EXPECT_EQ(RsaOaepSha256Decrypt(key, *sealed).value(), aes_key);
}

// Encrypts outside the code under test, with a chosen padding, hash and label.
std::string EncryptRaw(EVP_PKEY* key, int padding, const EVP_MD* md, std::string label = {}) {
  std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>> ctx{
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)};
  EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding), 1);
  if (md != nullptr) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md), 1);
  }
  if (!label.empty()) {
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
    EXPECT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), copy, static_cast<int>(label.size())), 1);
  }
  const std::string plain(16, 'k');
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  std::size_t size = out.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size()),
            1);
  out.resize(size);
  return out;
}

TEST(RsaOaepSha256, GivesOneFixedTextForEveryFailure) {
  const RsaPrivateKey key = LoadedTestKey();
  const std::string good = EncryptRaw(TestKey(), RSA_PKCS1_OAEP_PADDING, EVP_sha256());
  ASSERT_EQ(RsaOaepSha256Decrypt(key, good).value(), std::string(16, 'k'));
  std::string flipped = good;
  flipped[100] ^= 1;
  struct Case {
    std::string name, ciphertext;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"empty", ""},
           {"altered byte", flipped},
           // The last byte: without the first, a ciphertext that happens to start with 0 (1 in 256) is the
           // same number, which decrypts.
           {"one byte short", good.substr(0, good.size() - 1)},
           {"one byte long", good + 'x'},
           {"another key", EncryptRaw(OtherKey(), RSA_PKCS1_OAEP_PADDING, EVP_sha256())},
           {"SHA-1 OAEP", EncryptRaw(TestKey(), RSA_PKCS1_OAEP_PADDING, EVP_sha1())},
           {"with a label", EncryptRaw(TestKey(), RSA_PKCS1_OAEP_PADDING, EVP_sha256(), "label")},
           {"PKCS#1 v1.5", EncryptRaw(TestKey(), RSA_PKCS1_PADDING, nullptr)},
       }) {
    SCOPED_TRACE(c.name);
    auto plain = RsaOaepSha256Decrypt(key, c.ciphertext);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text, kRsaDecryptionError);
  }
  auto unloaded = RsaOaepSha256Decrypt(RsaPrivateKey(), good);  // the slot before the key is loaded
  ASSERT_FALSE(unloaded.has_value());
  EXPECT_EQ(unloaded.error().text, kRsaDecryptionError);
}

}  // namespace
}  // namespace rollbook::crypto
