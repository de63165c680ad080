// An RSA key made once per test run, in the forms the tests need.
#pragma once

#include <string>

#include <openssl/types.h>

namespace rollbook::test {

struct KeyPair {
  std::string pkcs1_pem;  // "-----BEGIN RSA PRIVATE KEY-----": what PRIVATE_KEY holds
  std::string pkcs8_pem;  // "-----BEGIN PRIVATE KEY-----": the same key in a form the service refuses
  EVP_PKEY* key = nullptr;
};

const KeyPair& TestKey();

}  // namespace rollbook::test
