// Input framing shared by the targets that feed a reader in pieces: the first four bytes of the input are the
// piece lengths, used in turn (a byte b gives a piece of (b % 64) + 1 bytes), and the rest is the data. Short
// pieces cut the data at every kind of place: inside line ends, escapes, quotes and delimiters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace rollbook::fuzz {

struct Framed {
  unsigned char lengths[4] = {63, 63, 63, 63};
  std::string_view data;
};

inline Framed SplitFrame(const std::uint8_t* bytes, std::size_t size) {
  Framed out;
  std::size_t i = 0;
  for (; i < 4 && i < size; ++i) out.lengths[i] = bytes[i];
  out.data = std::string_view(reinterpret_cast<const char*>(bytes) + i, size - i);
  return out;
}

// Calls `feed(piece, offset)` for successive pieces of `frame.data`; stops early when `feed` returns false.
template <class Feed>
void ForEachPiece(const Framed& frame, Feed&& feed) {
  std::size_t at = 0, turn = 0;
  while (at < frame.data.size()) {
    std::size_t length = (frame.lengths[turn++ % 4] % 64) + 1;
    if (length > frame.data.size() - at) length = frame.data.size() - at;
    if (!feed(frame.data.substr(at, length), at)) return;
    at += length;
  }
}

// A broken promise of the code under test that no sanitizer sees: reported, then a crash for libFuzzer.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond)                          \
  do {                                            \
    if (!(cond)) ::rollbook::fuzz::Broken(#cond); \
  } while (0)

}  // namespace rollbook::fuzz
