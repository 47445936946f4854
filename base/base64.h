// Base64 in the forms the system writes: the standard alphabet with padding
// (HTTP Basic, WebSocket keys) and the URL alphabet without it (tokens,
// cookies, JWS, generated secrets).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

// raw in the URL alphabet ("-_") or the standard one ("+/"), with or without
// "=" padding.
std::string Base64(std::string_view raw, bool url, bool pad);

// Unpadded base64url.
inline std::string Base64URL(std::string_view raw) { return Base64(raw, true, false); }

// The bytes of unpadded base64url text; nothing for any other character, a
// length no whole bytes give, or left-over bits that are not zero (so each
// value has one spelling).
std::optional<std::string> FromBase64URL(std::string_view text);
// The bytes an unpadded base64url text of this length decodes to.
constexpr size_t Base64URLDecodedSize(size_t length) { return length / 4 * 3 + (length % 4 ? length % 4 - 1 : 0); }
// The bytes of standard base64 with its padding, nothing lenient: a length
// that isn't a multiple of 4, padding anywhere but the last group's last
// one or two places, or left-over bits under it that are not zero give
// nothing.
std::optional<std::string> FromBase64Std(std::string_view text);
// The value of one character of the standard alphabet, -1 for any other.
constexpr int Base64StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
// FromBase64URL into a buffer of the caller's (for a hot path that must
// not allocate): the decoded size, or nothing for a text that doesn't
// decode or would need more than room bytes.
std::optional<size_t> FromBase64URLInto(std::string_view text, char* out, size_t room);

}  // namespace qv::base
