// The .env parser over any text: it either gives name/value pairs or an error that names a line.
#include "platform/dotenv/dotenv.h"

#include <cstdint>
#include <string_view>

#include "pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto parsed = rollbook::dotenv::Parse(text);
  if (parsed) {
    for (const auto& [name, value] : *parsed) FUZZ_CHECK(!name.empty());
  } else {
    FUZZ_CHECK(!parsed.error().text.empty());
  }
  return 0;
}
