/*
 * Checks the padded URL, raw URL and standard forms of base64, first by known pairs and round
 * trips, then by tables of input that each decoder must take or refuse. The tables run through
 * ExpectDecodes, which compares either the decoded bytes or the exact error text. Those texts
 * carry a byte offset, so a change to the wording or to the place where a decoder notices an error
 * fails here.
 */
#include "platform/crypto/base64.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace rollbook::crypto {
namespace {

struct Case {
  std::string in;
  std::string want;  // decoded bytes, or the error text when `fails`
  bool fails = false;
};

using Decoder = std::function<Result<std::string>(std::string_view)>;

// ASSERT_ macros leave only this function: when a case succeeds or fails against expectation, the
// rest of its table is skipped, while the calling test goes on. The trace names the input at
// fault.
void ExpectDecodes(const Decoder& decode, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE("input \"" + c.in + "\"");
    auto got = decode(c.in);
    if (c.fails) {
      // Has to come before error() is read, as a result that holds a value has no error to give.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text, c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Base64, EncodesRfc4648VectorsInEveryForm) {
  struct Vector {
    std::string bytes, url, raw;
  };
  // "f" is 01100110: its first six bits, 011001, are 25 or 'Z', and the remaining 10, filled up
  // with zeros to 100000, are 32 or 'g'. The last row's bytes split into 62, 63, 62, 63, the two
  // values whose characters differ between the URL and standard alphabets.
  for (const auto& v : std::initializer_list<Vector>{{"", "", ""},
                                                     {"f", "Zg==", "Zg"},
                                                     {"fo", "Zm8=", "Zm8"},
                                                     {"foo", "Zm9v", "Zm9v"},
                                                     {"foob", "Zm9vYg==", "Zm9vYg"},
                                                     {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                                                     {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
                                                     {"\xfb\xff\xbf", "-_-_", "-_-_"}}) {
    SCOPED_TRACE(v.url);
    EXPECT_EQ(Base64UrlEncode(v.bytes), v.url);
    EXPECT_EQ(Base64UrlRawEncode(v.bytes), v.raw);
    EXPECT_EQ(Base64UrlDecode(v.url).value(), v.bytes);
    EXPECT_EQ(Base64UrlRawDecode(v.raw).value(), v.bytes);
  }
  // The same three bytes as in the last row above, now with '+' and '/' for 62 and 63.
  EXPECT_EQ(Base64StdEncode("\xfb\xff\xbf"), "+/+/");
  EXPECT_EQ(Base64StdDecode("+/+/").value(), "\xfb\xff\xbf");
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    // Takes the last n bytes, so the lengths 0 to 256 cover each remainder modulo 3, and the start
    // of the part moves with n. A byte thus falls on different places within its group of three
    // from one round to the next.
    const std::string part = bytes.substr(bytes.size() - n);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(part)).value(), part);
    EXPECT_EQ(Base64UrlRawDecode(Base64UrlRawEncode(part)).value(), part);
    EXPECT_EQ(Base64StdDecode(Base64StdEncode(part)).value(), part);
  }
}

TEST(Base64, PaddedUrlDecodingIsStrict) {
  // The offset is where the decoder notices the problem. "Zg=x" has its 'x' at byte 3, where the
  // second '=' is due. In "Zm9vY" a lone fifth character carries six bits, too few for a byte, and
  // the error points to the end of the input, 5. "Zm9v=" pads a group that is already full. For
  // the trailing bits, 'h' is 100001, whose last four bits should be zero after "Z", and '9' is
  // 111101, whose last two should be zero after "Zm".
  ExpectDecodes(Base64UrlDecode, {
                                     {"", ""},
                                     {"Zm8=", "fo"},
                                     {"Zm8", "base64: missing padding at byte 3", true},
                                     {"Zg", "base64: missing padding at byte 2", true},
                                     {"Zg=", "base64: missing padding at byte 3", true},
                                     {"Zg=x", "base64: missing padding at byte 3", true},
                                     {"Zm9vY", "base64: truncated input at byte 5", true},
                                     {"+/+/", "base64: invalid character at byte 0", true},
                                     {"Zm9v/w==", "base64: invalid character at byte 4", true},
                                     {"Zm9v\nYg==", "base64: invalid character at byte 4", true},
                                     {"Zm9v Yg==", "base64: invalid character at byte 4", true},
                                     {"Zm9vYg===", "base64: data after padding at byte 8", true},
                                     {"Zg==Zg==", "base64: data after padding at byte 4", true},
                                     {"Zm9v=", "base64: misplaced padding at byte 4", true},
                                     {"Z===", "base64: misplaced padding at byte 1", true},
                                     {"====", "base64: misplaced padding at byte 0", true},
                                     // "Zh" and "Zm9=" leave set bits behind the last whole byte
                                     {"Zh==", "base64: non-zero trailing bits at byte 1", true},
                                     {"Zm9=", "base64: non-zero trailing bits at byte 2", true},
                                 });
}

TEST(Base64, RawUrlDecodingRefusesPadding) {
  // Without padding the length alone shows how the input ends: three characters over give two
  // bytes, two give one, and a single one is truncated. Unused low bits must be zero here too, so
  // "Zh" is refused just as "Zh==" is in the padded form.
  ExpectDecodes(Base64UrlRawDecode, {
                                        {"Zm8", "fo"},
                                        {"Zm8=", "base64: padding not allowed at byte 3", true},
                                        {"Zg==", "base64: padding not allowed at byte 2", true},
                                        {"Zm9vY", "base64: truncated input at byte 5", true},
                                        {"Zm9v+w", "base64: invalid character at byte 4", true},
                                        {"Zh", "base64: non-zero trailing bits at byte 1", true},
                                    });
}

TEST(Base64, StandardDecodingRefusesTheUrlAlphabet) {
  // The mirror image of the URL tables: '+' and '/' decode, while '-' is refused at the first
  // byte. Padding is required, as in the padded URL form.
  ExpectDecodes(Base64StdDecode, {
                                     {"+/+/", "\xfb\xff\xbf"},
                                     {"-_-_", "base64: invalid character at byte 0", true},
                                     {"Zm8", "base64: missing padding at byte 3", true},
                                 });
}

}  // namespace
}  // namespace rollbook::crypto
