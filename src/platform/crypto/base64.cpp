#include "platform/crypto/base64.h"

#include <array>
#include <cstdint>

namespace rollbook::crypto {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> its 6-bit value, or -1 for a character outside the alphabet ("=" included).
using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);

std::unexpected<Error> Fault(std::string_view what, std::size_t position) {
  std::string text = "base64: ";
  text += what;
  text += " at byte ";
  text += std::to_string(position);
  return Fail(std::move(text));
}

std::string Encode(std::string_view in, std::string_view alphabet, bool padded) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&in](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 0x3F];
  }
  const std::size_t rest = in.size() - i;  // 0, 1 or 2 bytes left: 0, 2 or 3 characters
  if (rest == 0) return out;
  const std::uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 0x3F];
  if (rest == 2) out += alphabet[(v >> 6) & 0x3F];
  if (padded) out.append(3 - rest, '=');
  return out;
}

// The padding (if any) that follows the last data character at `end`, where `pending` characters of an
// unfinished group of four were read. Gives the position where the data ends, or the fault.
Result<std::size_t> CheckTail(std::string_view in, std::size_t end, int pending, bool padded) {
  if (end < in.size() && !padded) return Fault("padding not allowed", end);
  if (end < in.size() && pending < 2) return Fault("misplaced padding", end);
  if (pending == 1) return Fault("truncated input", end);
  if (!padded || pending == 0) return end;
  const std::size_t want = end + 4 - pending;  // where the group of four, padding included, must end
  for (std::size_t k = end; k < want; ++k) {
    if (k >= in.size()) return Fault("missing padding", k);
    if (in[k] != '=') return Fault("missing padding", k);
  }
  if (want < in.size()) return Fault("data after padding", want);
  return end;
}

Result<std::string> Decode(std::string_view in, const DecodeTable& table, bool padded) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* w = out.data();
  auto put = [&w](std::uint32_t bits24) {
    w[0] = static_cast<char>(bits24 >> 16);
    w[1] = static_cast<char>(bits24 >> 8);
    w[2] = static_cast<char>(bits24);
    w += 3;
  };
  auto value = [&](std::size_t k) { return table[static_cast<unsigned char>(in[k])]; };
  std::size_t i = 0;
  // The bulk: whole groups of four alphabet characters.
  for (; i + 4 <= in.size(); i += 4) {
    const int a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    if ((a | b | c | d) < 0) break;
    put(static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d));
  }
  // The rest, one character at a time: an unfinished group, padding or a fault.
  std::uint32_t acc = 0;  // bits of the unfinished group
  int pending = 0;        // characters in it
  for (; i < in.size(); ++i) {
    const std::int8_t v = value(i);
    if (v < 0) {
      if (in[i] == '=') break;
      return Fault("invalid character", i);
    }
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    if (++pending == 4) {
      put(acc);
      acc = 0;
      pending = 0;
    }
  }
  auto end = CheckTail(in, i, pending, padded);
  if (!end) return std::unexpected(std::move(end.error()));
  // 2 characters carry 1 byte and 4 spare bits; 3 carry 2 bytes and 2 spare bits. Spare bits must be zero, or
  // several texts would decode to the same bytes.
  if (pending == 2) {
    if (acc & 0xF) return Fault("non-zero trailing bits", *end - 1);
    *w++ = static_cast<char>(acc >> 4);
  } else if (pending == 3) {
    if (acc & 0x3) return Fault("non-zero trailing bits", *end - 1);
    *w++ = static_cast<char>(acc >> 10);
    *w++ = static_cast<char>(acc >> 2);
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  return Encode(bytes, kUrlAlphabet, true);
}
Result<std::string> Base64UrlDecode(std::string_view text) {
  return Decode(text, kUrlTable, true);
}

std::string Base64UrlRawEncode(std::string_view bytes) {
  return Encode(bytes, kUrlAlphabet, false);
}
Result<std::string> Base64UrlRawDecode(std::string_view text) {
  return Decode(text, kUrlTable, false);
}

std::string Base64StdEncode(std::string_view bytes) {
  return Encode(bytes, kStdAlphabet, true);
}
Result<std::string> Base64StdDecode(std::string_view text) {
  return Decode(text, kStdTable, true);
}

}  // namespace rollbook::crypto
