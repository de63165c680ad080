// The pieces of an opened sign-in credential: its four fields, its time stamp and the person's name words.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rollbook::v1 {

// How far, in whole seconds, a credential's time stamp may lie from the service's clock, either way.
inline constexpr std::int64_t kCredentialWindowSeconds = 300;

// The credential text "email_name_picture_datetime", cut at its first three "_" only: the time stamp takes
// everything after the third. Nothing when there are fewer than three "_".
struct CredentialFields {
  std::string_view email;
  std::string_view name;
  std::string_view picture;
  std::string_view datetime;
};
std::optional<CredentialFields> SplitCredential(std::string_view text);

// Seconds since 1970-01-01 00:00:00 UTC of a time stamp written exactly "YYYY-MM-DD HH:MM:SS" (UTC, no zone,
// no fraction) that names a real calendar date and time of day. Nothing for any other text.
std::optional<std::int64_t> ReadCredentialTime(std::string_view text);

// Whether the time stamp lies at most kCredentialWindowSeconds before or after `now` (both in whole seconds).
bool CredentialIsFresh(std::int64_t stamp, std::int64_t now);

// The words of a name: cut at runs of Unicode white space, leading and trailing white space ignored.
std::vector<std::string_view> NameParts(std::string_view name);

}  // namespace rollbook::v1
