// Settings declared once: each environment variable with its check, its default and one line of meaning, and
// where its value goes in the application's settings object. Loading reads and checks them all at start,
// before anything is opened, so that one object holds every setting and a bad value fails start-up naming it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace rollbook::settings {

enum class Check {
  kText,      // any text, empty when unset
  kPositive,  // a whole number above 0 (a count, bytes, seconds)
  kWhole,     // a whole number, 0 included (a delay that may be off)
  // A secret: any text, given in the variable or, better, in the file that NAME_FILE names (a systemd
  // credential, a container's secret), so that it never sits in the process's environment.
  kSecret,
};

// A variable's value once checked: its text and, for a number, the number; and what an operator should hear
// of how it was given, if anything.
struct Value {
  std::string text;
  std::uint64_t number = 0;
  std::string warning;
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
// quotes what it was given (never a secret's text). A secret's file is read whole, less one line end at its
// end; the variable and its file both set is refused, and a file that others than its owner may read draws a
// warning.
Result<Value> Read(std::string_view name, Check check, std::string_view fallback);

// Every declared variable read, checked and stored into one object; the first refusal in declaration order.
// Warnings are added to `warnings`.
template <class Settings>
Result<Settings> Load(std::span<const Declaration<Settings>> declarations,
                      std::vector<std::string>& warnings) {
  Settings settings{};
  for (const Declaration<Settings>& declared : declarations) {
    auto value = Read(declared.name, declared.check, declared.fallback);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->warning.empty()) warnings.push_back(std::move(value->warning));
    if (declared.store != nullptr) declared.store(settings, *value);
  }
  return settings;
}

}  // namespace rollbook::settings
