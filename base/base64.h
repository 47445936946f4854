// Base64 in the forms the system writes: the standard alphabet with padding
// (HTTP Basic, WebSocket keys) and the URL alphabet without it (tokens,
// cookies, JWS, generated secrets).
#pragma once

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

}  // namespace qv::base
