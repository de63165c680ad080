// Settings from the environment (which the .env loader may have filled).
#pragma once

#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace rollbook::dotenv {

// The variable's value; empty when unset.
std::string Env(const char* name);

// A whole number above 0 (a count, bytes, seconds); `fallback` when the variable is unset or empty. Any other
// text is an error that names the variable.
Result<std::uint64_t> EnvPositive(const char* name, std::uint64_t fallback);

// A whole number, 0 included (a delay that may be off); `fallback` when the variable is unset or empty. Any
// other text is an error that names the variable.
Result<std::uint64_t> EnvWhole(const char* name, std::uint64_t fallback);

}  // namespace rollbook::dotenv
