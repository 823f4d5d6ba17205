// The one reader of numbers in text that the programs use: a count from a
// /proc or cgroup file, a size with its unit, a descriptor count from the
// environment.  Digits only: no sign, no blank, no base prefix.
//
//   if (auto n = leadingDecimal("512M")) use(n->value, n->rest);  // 512, "M"
//   std::optional<std::uint64_t> pid = wholeDecimal(text);       // "12" only
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardok {

struct LeadingDecimal {
  std::uint64_t value = 0;
  std::string_view rest;  // what follows the digits
};

// The decimal number at the start of `text`; none without a digit there or
// for a value past 64 bits.
std::optional<LeadingDecimal> leadingDecimal(std::string_view text);

// `text` as a decimal number with nothing after it.
std::optional<std::uint64_t> wholeDecimal(std::string_view text);

}  // namespace vardok
