// Settings declared once: each environment variable with its check, its default and one line of meaning, and
// where its value goes in the application's settings object. Loading reads and checks them all at start,
// before anything is opened, so that one object holds every setting and a bad value fails start-up naming it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"

namespace rollbook::settings {

enum class Check {
  kText,      // any text, empty when unset
  kPositive,  // a whole number above 0 (a count, bytes, seconds)
  kWhole,     // a whole number, 0 included (a delay that may be off)
};

// A variable's value once checked: its text and, for a number, the number.
struct Value {
  std::string text;
  std::uint64_t number = 0;
};

template <class Settings>
struct Declaration {
  std::string_view name;
  Check check;
  std::string_view fallback;  // the value when the variable is unset or empty ("" for none)
  std::string_view meaning;   // one line; the README's settings table says more
  // Where the value goes; nullptr for a variable read where it is used, at each use (checked here all the
  // same).
  void (*store)(Settings&, const Value&);
};

// The variable `name`, or `fallback` when it is unset or empty, checked; a refusal names the variable and
// quotes what it was given.
Result<Value> Read(std::string_view name, Check check, std::string_view fallback);

// Every declared variable read, checked and stored into one object; the first refusal in declaration order.
template <class Settings>
Result<Settings> Load(std::span<const Declaration<Settings>> declarations) {
  Settings settings{};
  for (const Declaration<Settings>& declared : declarations) {
    auto value = Read(declared.name, declared.check, declared.fallback);
    if (!value) return std::unexpected(std::move(value.error()));
    if (declared.store != nullptr) declared.store(settings, *value);
  }
  return settings;
}

}  // namespace rollbook::settings
