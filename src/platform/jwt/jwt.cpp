/*
 * Builds and checks signed three-part tokens. Sign computes the MAC over the very text it is about
 * to return. Verify cuts the token into views, parses both JSON parts, hands the payload to the
 * caller's reader, and then checks algorithm, signature and times, returning at the first failure.
 * Because the reader runs before the signature check, what it stored may be used only once Verify
 * has succeeded.
 */
#include "platform/jwt/jwt.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>

#include "platform/crypto/base64.h"
#include "platform/crypto/hmac.h"

namespace rollbook::jwt {
namespace {

// Names that RFC 7518 gives to algorithms other than HS256: known, and refused.
constexpr std::array<std::string_view, 13> kOtherAlgorithms = {"HS384", "HS512", "RS256", "RS384", "RS512",
                                                               "PS256", "PS384", "PS512", "ES256", "ES384",
                                                               "ES512", "EdDSA", "none"};

// Views into the caller's token, which must outlive them.
struct Segments {
  std::string_view header, payload, signature;
  std::string_view signing_input;  // header "." payload, as received
};

// For "aa.bb.cc" the dots are at 2 and 5: the payload starts at 3 with length 5 - 2 - 1 = 2, the
// signature starts at 6, and the signing input is "aa.bb". Empty segments pass here and are left
// to the later steps.
Result<Segments> Split(std::string_view token) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Fail("malformed token: want three dot-separated segments");
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1), token.substr(0, second)};
}

// The segment decoded and parsed as a JSON object, its storage taken from `storage`.
Result<boost::json::value> DecodeObject(std::string_view segment, std::string_view what,
                                        boost::json::storage_ptr storage) {
  auto bytes = crypto::Base64UrlRawDecode(segment);
  if (!bytes)
    return std::unexpected(Wrap("malformed token: " + std::string(what) + ": ", std::move(bytes.error())));
  boost::json::error_code ec;
  boost::json::value value = boost::json::parse(*bytes, ec, std::move(storage));
  // Valid JSON of another kind, such as an array or a number, is refused here, so callers may use
  // get_object() without a check.
  if (ec || !value.is_object())
    return Fail("malformed token: " + std::string(what) + " is not a JSON object");
  return value;
}

// The key lookup: the key is the caller's, and only for HS256.
Status CheckAlgorithm(const boost::json::object& header) {
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->value().is_string()) return Fail("malformed token: alg is not a string");
  const std::string_view name = alg->value().get_string();
  if (name == "HS256") return {};
  // Both outcomes refuse the token; the list only selects the message. Names are compared exactly,
  // so "hs256" counts as unknown.
  if (std::ranges::find(kOtherAlgorithms, name) != kOtherAlgorithms.end())
    return Fail("unexpected signing method");
  return Fail("unknown signing method");
}

Status CheckSignature(const Segments& segments, std::string_view key) {
  auto signature = crypto::Base64UrlRawDecode(segments.signature);
  if (!signature) return std::unexpected(Wrap("malformed token: signature: ", std::move(signature.error())));
  // The MAC covers the received characters, not the parsed JSON written out again, since spacing
  // or key order could then differ and change the result.
  auto mac = crypto::HmacSha256(key, segments.signing_input);
  if (!mac) return std::unexpected(std::move(mac.error()));
  // Borrows the bytes of `mac`, which lives until the comparison is done.
  const std::string_view expected(reinterpret_cast<const char*>(mac->data()), mac->size());
  if (!crypto::ConstantTimeEqual(*signature, expected)) return Fail("invalid token signature");
  return {};
}

}  // namespace

Result<std::string> Sign(std::string_view header_json, std::string_view payload_json, std::string_view key) {
  std::string token = crypto::Base64UrlRawEncode(header_json);
  token += '.';
  token += crypto::Base64UrlRawEncode(payload_json);
  // At this point `token` is exactly "header.payload"; the second dot must be added after the MAC
  // is taken, or Verify would compute another one.
  auto mac = crypto::HmacSha256(key, token);
  if (!mac) return std::unexpected(Wrap("sign token: ", std::move(mac.error())));
  token += '.';
  token +=
      crypto::Base64UrlRawEncode(std::string_view(reinterpret_cast<const char*>(mac->data()), mac->size()));
  return token;
}

Status Verify(std::string_view token, std::string_view key, std::int64_t now,
              const PayloadReader& read_payload, const RegisteredClaims& registered) {
  auto segments = Split(token);
  if (!segments) return std::unexpected(std::move(segments.error()));
  // Both parsed documents live in one arena, on the stack for tokens of ordinary size.
  std::array<unsigned char, 2048> arena;
  // Serves from `arena` first and from the heap once that is used up. It must be declared before
  // `header` and `payload`: their values point to it without owning it, so it has to be destroyed
  // after them.
  boost::json::monotonic_resource resource(arena.data(), arena.size());
  auto header = DecodeObject(segments->header, "header", &resource);
  if (!header) return std::unexpected(std::move(header.error()));
  auto payload = DecodeObject(segments->payload, "payload", &resource);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The payload object ends with this call, so the reader must copy out what it wants to keep.
  if (auto read = read_payload(payload->get_object()); !read)
    return std::unexpected(Wrap("malformed token: ", std::move(read.error())));
  // Comes before the signature, so a token naming "none" or another algorithm is refused without
  // any HMAC being computed.
  if (auto alg = CheckAlgorithm(header->get_object()); !alg) return alg;
  if (auto signature = CheckSignature(*segments, key); !signature) return signature;
  // `registered` is a reference, so this sees the times that the reader stored above.
  return CheckTimes(registered, now);
}

}  // namespace rollbook::jwt
