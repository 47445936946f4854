// Hexadecimal digits and the percent escapes of URLs and forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

// The value of a hexadecimal digit in either case; -1 for any other byte.
int HexDigit(char c);
// The same for lower-case digits only, for stored forms that have one
// spelling: 'A' to 'F' give -1.
int LowerHexDigit(char c);

// bytes as 2n lower-case hexadecimal digits.
std::string Hex(std::string_view bytes);
// The bytes of hexadecimal text in either case; nothing for an odd length
// or a byte that is not a digit.
std::optional<std::string> Unhex(std::string_view text);

// What a '+' stands for: itself (paths) or a space (query strings and
// forms).
enum class Plus { kKept, kSpace };

// s with every byte but letters, digits, "-._~" and those of keep written
// as "%XX" in upper case; with Plus::kSpace a space is written as '+'.
std::string PercentEscape(std::string_view s, Plus plus = Plus::kKept, std::string_view keep = {});

// s with each "%XX" decoded; nothing when a '%' is not followed by two
// hexadecimal digits.
std::optional<std::string> PercentUnescape(std::string_view s, Plus plus = Plus::kKept);
// The same, but a '%' without two digits after it stays as it is written,
// for readers that take any text they are given.
std::string PercentUnescapeLoose(std::string_view s, Plus plus);

}  // namespace qv::base
