// The URL-encoded form reader, directly and through a request body, against a plain reading of its rules:
// pairs split on "&", name and value at the first "=", "+" is a space, then "%XX" is decoded; a pair with an
// empty name or a bad escape is skipped; the first value of a name wins.
#include "platform/form/form.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pieces.h"

namespace {

using namespace rollbook;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] != '%') {
      out += raw[i];
    } else {
      if (i + 2 >= raw.size()) return std::nullopt;
      const int high = hexValue(raw[i + 1]), low = hexValue(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

std::map<std::string, std::string> expected(std::string_view body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view pair = body.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = pair.find('=');
    auto name = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (name && value && !name->empty()) fields.emplace(*name, *value);
  }
  return fields;
}

void compare(const form::Form& form, const std::map<std::string, std::string>& want) {
  FUZZ_CHECK(form.Empty() == want.empty());
  for (const auto& [name, value] : want) FUZZ_CHECK(form.Field(name) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(bytes), size);
  const auto want = expected(body);
  form::Form direct;
  form::ReadUrlEncoded(body, direct);
  compare(direct, want);

  http::RequestBody stored;
  if (!stored.Expect(body.size()) || !stored.Append(body)) return 0;
  compare(form::ReadForm(" Application/X-WWW-Form-Urlencoded ; charset=utf-8", stored), want);
  FUZZ_CHECK(form::ReadForm("text/plain", stored).Empty());
  return 0;
}
