#include "support/gateway.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "support/keys.h"

namespace rollbook::test {
namespace {

template <auto Free>
struct CFree {
  void operator()(auto* p) const noexcept { Free(p); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, CFree<EVP_PKEY_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CFree<EVP_CIPHER_CTX_free>>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("gateway: ") + what);
}

const EVP_CIPHER* gcmFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  throw std::runtime_error("gateway: AES key of " + std::to_string(key_size) + " bytes");
}

// JSON string for the ASCII texts the tests send.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

std::string WrapKey(std::string_view aes_key) {
  PkeyCtxPtr ctx{EVP_PKEY_CTX_new(TestKey().key, nullptr)};
  check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1,
        "rsa setup");
  std::size_t size = 0;
  check(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, bytes(aes_key), aes_key.size()) == 1, "rsa size");
  std::string out(size, '\0');
  check(EVP_PKEY_encrypt(ctx.get(), bytes(out), &size, bytes(aes_key), aes_key.size()) == 1, "rsa encrypt");
  out.resize(size);
  return out;
}

std::string SealGcm(std::string_view aes_key, std::string_view plaintext) {
  std::string out = RandomBytes(12);
  CipherCtxPtr ctx{EVP_CIPHER_CTX_new()};
  check(
      ctx && EVP_EncryptInit_ex(ctx.get(), gcmFor(aes_key.size()), nullptr, bytes(aes_key), bytes(out)) == 1,
      "gcm init");
  std::string body(plaintext.size(), '\0');
  int n = 0;
  check(plaintext.empty() || EVP_EncryptUpdate(ctx.get(), bytes(body), &n, bytes(plaintext),
                                               static_cast<int>(plaintext.size())) == 1,
        "gcm update");
  unsigned char tag[16];
  int final_size = 0;
  check(EVP_EncryptFinal_ex(ctx.get(), tag, &final_size) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1,
        "gcm final");
  out += body;
  out.append(reinterpret_cast<const char*>(tag), sizeof tag);
  return out;
}

std::string Base64Url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(bytes(out), bytes(in), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  check(RAND_bytes(bytes(out), static_cast<int>(n)) == 1, "random");
  return out;
}

std::string CredentialText(std::string_view email, std::string_view name, std::string_view picture,
                           std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  std::string text;
  text.append(email).append("_").append(name).append("_").append(picture).append("_").append(stamp);
  return text;
}

std::string Handoff::Body() const {
  return "{\"key\":" + quoted(key) + ",\"credential\":" + quoted(credential) + "}";
}

Handoff Seal(std::string_view text) {
  const std::string aes_key = RandomBytes(32);
  return Handoff{Base64Url(WrapKey(aes_key)), Base64Url(SealGcm(aes_key, text))};
}

Handoff SignIn(std::string_view email, std::string_view name, std::string_view picture) {
  return Seal(CredentialText(email, name, picture, std::chrono::system_clock::now()));
}

}  // namespace rollbook::test
