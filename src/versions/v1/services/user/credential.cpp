/*
 * Cuts a credential's text into fields, turns its time stamp into seconds, tests that against a
 * given time, and cuts a name into words. The last field of SplitCredential is meant for
 * ReadCredentialTime, whose result goes to CredentialIsFresh. Fields and words are views into the
 * caller's text, which must outlive them.
 */
#include "versions/v1/services/user/credential.h"

#include <chrono>

namespace rollbook::v1 {
namespace {

// Byte length of the white space character (Unicode's White_Space property) that starts at s[i], else 0.
std::size_t whiteSpaceLength(std::string_view s, std::size_t i) {
  // Past the end it gives 0, which matches no test below, so a character cut short is not white
  // space.
  auto at = [s](std::size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // U+0085, U+00A0
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
    return 3;                                            // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// The value of `n` ASCII digits; the caller has checked that they are digits.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

}  // namespace

std::optional<CredentialFields> SplitCredential(std::string_view text) {
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const std::size_t cut = text.find('_');
    if (cut == std::string_view::npos) return std::nullopt;
    field = text.substr(0, cut);
    text.remove_prefix(cut + 1);
  }
  return CredentialFields{fields[0], fields[1], fields[2], text};
}

std::optional<std::int64_t> ReadCredentialTime(std::string_view text) {
  static constexpr std::string_view kShape = "9999-99-99 99:99:99";
  if (text.size() != kShape.size()) return std::nullopt;
  // A 9 in the shape stands for any digit and the rest must match exactly, so the calls of digits
  // below need no check.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '9' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{digits(text, 0, 4)}, month{static_cast<unsigned>(digits(text, 5, 2))},
                            day{static_cast<unsigned>(digits(text, 8, 2))}};
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Refuses 2023-02-29, hour 24 and second 60; without the test, sys_days would turn that date
  // into March 1.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const sys_seconds at = sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
  return at.time_since_epoch().count();
}

// With `now` at 1000, stamps from 700 to 1300 pass.
bool CredentialIsFresh(std::int64_t stamp, std::int64_t now) {
  return now - stamp <= kCredentialWindowSeconds && stamp - now <= kCredentialWindowSeconds;
}

std::vector<std::string_view> NameParts(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < name.size()) {
    if (std::size_t space = whiteSpaceLength(name, i); space != 0) {
      // False at leading white space and within a run, so no empty word is added.
      if (i > start) words.push_back(name.substr(start, i - start));
      i += space;
      start = i;
    } else {
      // Single bytes will do: in UTF-8 the later bytes of a character never equal a first byte
      // tested above.
      ++i;
    }
  }
  // The last word may have no white space after it to close it.
  if (i > start) words.push_back(name.substr(start, i - start));
  return words;
}

}  // namespace rollbook::v1
