// What the Backend gateway does with an app's keys on the request path: the
// key check every call that is not open passes, the recognition of tokens
// the app's Backend signed (ES256 with its signing key, HS256 with its JWT
// secret), the caller's role, and the exchange of an API key for a
// short-lived HS256 token that the services behind the gateway understand.
// Everything here is a pure function of its inputs; nothing fails loudly:
// a token that doesn't parse is simply not signed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "qvd/backend/secrets.h"

namespace qv::backend {

using Time = std::chrono::system_clock::time_point;

inline constexpr int64_t kExchangeSeconds = 300;
inline constexpr int64_t kRealtimeSeconds = 86400;
inline constexpr int64_t kServiceSeconds = 315360000;

// The bearer token of an Authorization header value; "" when there is
// none.
std::string BearerOf(std::string_view authorization);
// Whether token is three base64url segments of which the first names an
// algorithm this app's keys sign with, and the signature checks.
bool JWTSigned(std::string_view token, const AppKeys& keys);
// The role ("anon" or "service_role") of a signed, unexpired token; "".
std::string JWTRole(std::string_view token, Time now, const AppKeys& keys);
// The role a presented key or token gives: "anon" for the publishable key,
// "service_role" for the secret key, a signed token's own role, else "".
std::string RoleOf(const AppKeys& keys, std::string_view key, Time now);
// A new HS256 token under secret for role, issued at now, for lifetime
// seconds.
std::string MintJWT(std::string_view secret, std::string_view role, Time now, int64_t lifetime);

// The key check's verdict on one request.
struct KeyCheck {
  bool ok = false;
  std::string message;  // with ok false: the 401's "message" and "hint"
  std::string hint;
  std::string jwt;   // with ok true: the app's JWT secret
  std::string role;  // the caller's role, possibly ""
};
// The key check of a request with these apikey and Authorization headers,
// against the app's keys as read (an error or an empty JWT secret refuses
// every key).
KeyCheck CheckKey(std::string_view apikey, std::string_view authorization, const base::Result<AppKeys>& keys,
                  Time now);
// The same against keys kept elsewhere; none: they could not be read.
KeyCheck CheckKey(std::string_view apikey, std::string_view authorization, const AppKeys* keys, Time now);
// The exchange tokens minted lately, kept per JWT secret and role: minting
// is an HMAC and a JSON text, which every keyed call would pay. A kept one
// is handed out until kExchangeKept seconds after it was issued, so that
// whatever receives it still has at least the rest of its lifetime; a new
// secret (a rotation) finds none kept.
inline constexpr int64_t kExchangeKept = 240;
class ExchangeTokens {
 public:
  std::string Of(std::string_view secret, std::string_view role, Time now);
  // The Authorization header that carries Of's token.
  std::string Header(std::string_view secret, std::string_view role, Time now);

 private:
  struct Kept {
    std::string header;  // "Bearer " and the token
    Time issued;
  };
  // Found without a key string made at every call.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;  // guards kept_
  std::unordered_map<std::string, Kept, KeyHash, std::equal_to<>> kept_;  // by secret, NUL, role
};

// The Authorization header to forward for a request that passed the key
// check; nothing when the incoming one goes on unchanged. A key is
// exchanged for a token of kExchangeSeconds, from kept when given.
std::optional<std::string> GatewayAuth(std::string_view apikey, std::string_view authorization,
                                       std::string_view jwt_secret, Time now, ExchangeTokens* kept = nullptr);

}  // namespace qv::backend
