#include "support/keys.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace rollbook::test {
namespace {

std::string encode(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", structure, nullptr);
  unsigned char* data = nullptr;
  size_t length = 0;
  if (ctx == nullptr || OSSL_ENCODER_to_data(ctx, &data, &length) != 1)
    throw std::runtime_error("encode key");
  std::string pem(reinterpret_cast<char*>(data), length);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return pem;
}

KeyPair makeKey() {
  KeyPair pair;
  pair.key = EVP_RSA_gen(2048);
  if (pair.key == nullptr) throw std::runtime_error("generate RSA key");
  pair.pkcs1_pem = encode(pair.key, "type-specific");
  pair.pkcs8_pem = encode(pair.key, "PrivateKeyInfo");
  return pair;
}

}  // namespace

const KeyPair& TestKey() {
  static const KeyPair pair = makeKey();
  return pair;
}

}  // namespace rollbook::test
