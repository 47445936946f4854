/*
 * Converts between bytes and hexadecimal text, and between text and its percent-escaped form. Both
 * decoders read their digits through HexDigit, where a negative result means the byte is no digit.
 * The two unescaping functions are thin wrappers over Unescape, which walks the text once and
 * treats a broken escape as its loose flag says.
 */
#include "base/hex.h"

namespace qv::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Decodes s; with loose, a broken escape is copied instead of failing.
std::optional<std::string> Unescape(std::string_view s, Plus plus, bool loose) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus == Plus::kSpace) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must lie inside s: in "a%4" the '%' is at 1, and 1 + 2 is not below 3, so hi and
    // lo become -1 and s[3] is not read.
    const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!loose) return std::nullopt;
      // Just the '%' is consumed, so the next byte is looked at afresh: "%%41" gives "%A".
      out += c;
      continue;
    }
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int HexDigit(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return LowerHexDigit(c);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  // Unsigned, so that 0xff >> 4 is 15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
  return out;
}

std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string PercentEscape(std::string_view s, Plus plus, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus == Plus::kSpace) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> PercentUnescape(std::string_view s, Plus plus) { return Unescape(s, plus, false); }

// With loose set, Unescape has no path that returns nullopt, so there is a value to dereference.
std::string PercentUnescapeLoose(std::string_view s, Plus plus) { return *Unescape(s, plus, true); }

}  // namespace qv::base
