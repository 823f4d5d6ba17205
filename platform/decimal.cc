#include "platform/decimal.h"

#include <charconv>
#include <system_error>

namespace vardok {

std::optional<LeadingDecimal> leadingDecimal(std::string_view text) {
  // from_chars takes a leading '-' for signed types only; an unsigned one
  // rejects it, as it does a blank or a '+'.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const std::from_chars_result r = std::from_chars(text.data(), end, value);
  if (r.ec != std::errc() || r.ptr == text.data()) return std::nullopt;
  return LeadingDecimal{value, std::string_view(r.ptr, static_cast<std::size_t>(end - r.ptr))};
}

std::optional<std::uint64_t> wholeDecimal(std::string_view text) {
  const std::optional<LeadingDecimal> n = leadingDecimal(text);
  if (!n || !n->rest.empty()) return std::nullopt;
  return n->value;
}

}  // namespace vardok
