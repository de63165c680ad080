// The sign-in credential: the sealed text's base64 and AES-GCM layers, then the opened text's fields, time
// stamp and name words. The input is used three ways:
//  - as the opened credential text "email_name_picture_datetime";
//  - as "sealed base64url \n key base64url", opened the way the sign-in opens the gateway's credential;
//  - sealed under a fixed key and opened again, which must give it back.
#include "versions/v1/services/user/credential.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "pieces.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/base64.h"

namespace {

using namespace rollbook;

constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";  // 32 bytes: AES-256
constexpr std::string_view kNonce = "fuzz-nonce-1";                    // 12 bytes

// The stamp written back in the credential's shape.
std::string format(std::int64_t stamp) {
  using namespace std::chrono;
  const sys_seconds at{seconds{stamp}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  return text;
}

bool asciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

void readOpened(std::string_view text) {
  auto fields = v1::SplitCredential(text);
  if (!fields) {
    FUZZ_CHECK(std::count(text.begin(), text.end(), '_') < 3);
    return;
  }
  FUZZ_CHECK(fields->email.find('_') == std::string_view::npos);
  FUZZ_CHECK(fields->name.find('_') == std::string_view::npos);
  FUZZ_CHECK(fields->picture.find('_') == std::string_view::npos);
  if (auto stamp = v1::ReadCredentialTime(fields->datetime)) {
    FUZZ_CHECK(format(*stamp) == fields->datetime);
    (void)v1::CredentialIsFresh(*stamp, kNow);
  }
  for (std::string_view word : v1::NameParts(fields->name)) {
    FUZZ_CHECK(!word.empty());
    for (char c : word) FUZZ_CHECK(!asciiSpace(c));
    FUZZ_CHECK(word.data() >= fields->name.data() &&
               word.data() + word.size() <= fields->name.data() + fields->name.size());
  }
}

// The sign-in's opening of a credential, from its two base64url texts.
void openSealed(std::string_view sealed_text, std::string_view key_text) {
  auto sealed = crypto::Base64UrlDecode(sealed_text);
  auto key = crypto::Base64UrlDecode(key_text);
  if (!sealed || !key || !crypto::CheckAesKeySize(key->size())) return;
  if (sealed->size() < crypto::kGcmNonceSize) return;
  if (auto plain = crypto::AesGcmOpen(*key, *sealed)) readOpened(*plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  readOpened(input);
  const std::size_t cut = input.find('\n');
  if (cut != std::string_view::npos) openSealed(input.substr(0, cut), input.substr(cut + 1));
  auto sealed = crypto::AesGcmSeal(kKey, kNonce, input);
  FUZZ_CHECK(sealed.has_value());
  auto opened = crypto::AesGcmOpen(kKey, *crypto::Base64UrlDecode(crypto::Base64UrlEncode(*sealed)));
  FUZZ_CHECK(opened.has_value() && *opened == input);
  return 0;
}
