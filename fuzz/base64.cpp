// The three strict base64 forms. A text that decodes has exactly one spelling, so encoding what it gives
// must give the text back; and every byte string must survive encoding and decoding.
#include "platform/crypto/base64.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "pieces.h"

namespace {

using namespace rollbook;

template <class Encode, class Decode>
void check(std::string_view input, Encode encode, Decode decode) {
  if (auto decoded = decode(input)) {
    FUZZ_CHECK(encode(*decoded) == input);
  } else {
    FUZZ_CHECK(decoded.error().text.starts_with("base64"));
  }
  auto round = decode(encode(input));
  FUZZ_CHECK(round.has_value() && *round == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(bytes), size);
  check(input, crypto::Base64UrlEncode, crypto::Base64UrlDecode);
  check(input, crypto::Base64UrlRawEncode, crypto::Base64UrlRawDecode);
  check(input, crypto::Base64StdEncode, crypto::Base64StdDecode);
  return 0;
}
