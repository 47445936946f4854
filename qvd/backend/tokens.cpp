/*
 * Decides which role a request's key or token carries, and which Authorization header goes on to
 * the services. CheckKey comes first: it finds the key, has RoleOf turn it into a role and judges
 * a bearer token separately. GatewayAuth then swaps a key for a short-lived token or lets a token
 * pass, and relies on that earlier verdict, as it verifies nothing itself. Signatures are checked
 * in JWTSigned, and JWTRole reads claims only after it has agreed. ExchangeTokens holds the only
 * state kept between calls, behind its mutex.
 */
#include "qvd/backend/tokens.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "qvd/backend/signing.h"

namespace qv::backend {

namespace {

constexpr std::string_view kNoKey = "No API key found in request";
constexpr std::string_view kNoKeyHint = "No `apikey` request header or url param was found.";
constexpr std::string_view kBadKey = "Invalid API key";
constexpr std::string_view kBadKeyHint = "Double check your Supabase `anon` or `service_role` API key.";
constexpr std::string_view kBadJWT = "Invalid JWT";
constexpr std::string_view kBadJWTHint =
    "The Authorization token isn't one this app's Backend signed (ES256 with its sign-in key, or HS256 with its JWT "
    "secret).";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing doesn't tell how
// much of a guess was right. The sizes are compared first because it reads a.size() bytes from
// both.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view kBearerPrefix = "Bearer ";

std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A base64url segment decoded as a JSON object; a null value otherwise.
nlohmann::json ObjectOf(std::string_view segment) {
  std::optional<std::string> raw = base::FromBase64URL(segment);
  if (!raw) return nullptr;
  // The false turns exceptions off: bad JSON comes back as a discarded value, so a malformed token
  // is an ordinary refusal.
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return j;
}

// Views into the token given to Split, valid only as long as its text is.
struct Parts {
  std::string_view header, claims, sig;
};

// Wants exactly two dots: "a.b.c.d" is refused at its third. Segments may be empty, so "a.b."
// splits with an empty sig.
std::optional<Parts> Split(std::string_view token) {
  size_t a = token.find('.');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  return Parts{token.substr(0, a), token.substr(a + 1, b - a - 1), token.substr(b + 1)};
}

int64_t Seconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

std::string BearerOf(std::string_view authorization) {
  std::string_view h = Trim(authorization);
  size_t sp = h.find(' ');
  if (sp == std::string_view::npos) return "";
  std::string_view scheme = h.substr(0, sp);
  // Also keeps the index into kBearer below in range.
  if (scheme.size() != 6) return "";
  static constexpr std::string_view kBearer = "bearer";
  for (size_t i = 0; i < 6; ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(scheme[i]))) != kBearer[i]) return "";
  return std::string(Trim(h.substr(sp + 1)));
}

// Judges the signature alone: an expired token, or one with an unknown role, still counts as
// signed.
bool JWTSigned(std::string_view token, const AppKeys& keys) {
  std::optional<Parts> p = Split(token);
  if (!p) return false;
  nlohmann::json header = ObjectOf(p->header);
  if (!header.is_object()) return false;
  auto alg_it = header.find("alg");
  if (alg_it == header.end() || !alg_it->is_string()) return false;
  const std::string alg = alg_it->get<std::string>();
  // Stays empty when absent or not a string, which ES256 refuses below; HS256 doesn't look at it.
  std::string kid;
  if (auto it = header.find("kid"); it != header.end() && it->is_string()) kid = it->get<std::string>();
  std::optional<std::string> sig = base::FromBase64URL(p->sig);
  if (!sig) return false;
  // The signature covers the text as it arrived, not a re-encoding: with a header of 20 characters
  // and claims of 30, the first 51.
  const std::string_view input = token.substr(0, p->header.size() + 1 + p->claims.size());
  // The algorithm is matched exactly and each one only ever meets the key
  // of its own kind: an HS256 token can't be checked with the public key's
  // bytes, nor "none" pass as anything.
  if (alg == "ES256") {
    auto key = ParseSigningKey(keys.signing);
    if (!key || sig->size() != 64) return false;
    const std::string want = SigningKeyID(key->Public());
    // Without the empty test, a token with no kid would match a key whose id can't be made.
    if (want.empty() || !SameBytes(kid, want)) return false;
    return key->Public().Verify(input, *sig);
  }
  // An HMAC under an empty secret is one that anybody can compute, hence the test for it.
  if (alg == "HS256" && !keys.jwt.empty()) return SameBytes(HMAC256(keys.jwt, input), *sig);
  return false;
}

std::string JWTRole(std::string_view token, Time now, const AppKeys& keys) {
  if (!JWTSigned(token, keys)) return "";
  // Split can't come back empty here, since JWTSigned has already split the same token.
  nlohmann::json claims = ObjectOf(Split(token)->claims);
  if (!claims.is_object()) return "";
  // A token without exp doesn't expire, but an exp that isn't a number is refused and not taken
  // for a missing one. Reading it as a double lets fractions count.
  if (auto it = claims.find("exp"); it != claims.end()) {
    if (!it->is_number()) return "";
    if (it->get<double>() <= static_cast<double>(Seconds(now))) return "";
  }
  auto role = claims.find("role");
  if (role == claims.end() || !role->is_string()) return "";
  const std::string r = role->get<std::string>();
  return r == "anon" || r == "service_role" ? r : "";
}

std::string RoleOf(const AppKeys& keys, std::string_view key, Time now) {
  // The empty tests here and below keep a key the app doesn't have from matching an empty one
  // presented.
  if (!keys.publishable.empty() && SameBytes(keys.publishable, key)) return "anon";
  if (!keys.secret.empty() && SameBytes(keys.secret, key)) return "service_role";
  if (key.size() > 2 && StartsWith(key, kKeyPrefix)) return "";
  return JWTRole(key, now, keys);
}

// Nothing random goes in, so the same secret, role, lifetime and second give the same token.
std::string MintJWT(std::string_view secret, std::string_view role, Time now, int64_t lifetime) {
  const int64_t iat = Seconds(now);
  nlohmann::ordered_json claims;
  claims["iss"] = "supabase";
  claims["role"] = role;
  claims["iat"] = iat;
  claims["exp"] = iat + lifetime;
  std::string input = base::Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base::Base64URL(claims.dump());
  return input + "." + base::Base64URL(HMAC256(secret, input));
}

KeyCheck CheckKey(std::string_view apikey, std::string_view authorization, const base::Result<AppKeys>& keys,
                  Time now) {
  return CheckKey(apikey, authorization, keys ? &*keys : nullptr, now);
}

KeyCheck CheckKey(std::string_view apikey, std::string_view authorization, const AppKeys* keys, Time now) {
  auto refuse = [](std::string_view m, std::string_view h) {
    KeyCheck c;
    c.message = m;
    c.hint = h;
    return c;
  };
  const std::string bearer = BearerOf(authorization);
  const bool bearer_is_key = StartsWith(bearer, kKeyPrefix);
  std::string_view key = apikey;
  // Only a key may stand in for a missing apikey. A signed token sent as bearer alone is answered
  // as no key at all.
  if (key.empty() && bearer_is_key) key = bearer;
  if (key.empty()) return refuse(kNoKey, kNoKeyHint);
  if (!keys || keys->jwt.empty()) return refuse(kBadKey, kBadKeyHint);
  // The apikey must be good in its own right, even where the bearer decides the role below.
  const std::string key_role = RoleOf(*keys, key, now);
  if (key_role.empty()) return refuse(kBadKey, kBadKeyHint);
  KeyCheck c;
  c.ok = true;
  c.jwt = keys->jwt;
  if (bearer_is_key) {
    // The bearer's role replaces the apikey's: a publishable apikey with the secret key as bearer
    // gives "service_role".
    c.role = RoleOf(*keys, bearer, now);
    if (c.role.empty()) return refuse(kBadKey, kBadKeyHint);
  } else if (!bearer.empty()) {
    if (!JWTSigned(bearer, *keys)) return refuse(kBadJWT, kBadJWTHint);
    // An expired token or one of another role still goes on: the service
    // behind judges it itself.
    c.role = JWTRole(bearer, now, *keys);
  } else if (Trim(authorization).empty()) {
    // Only without an Authorization value does the apikey's role count. Another scheme, such as an
    // S3 signature, passes with role "".
    c.role = key_role;
  }
  return c;
}

std::string ExchangeTokens::Of(std::string_view secret, std::string_view role, Time now) {
  return Header(secret, role, now).substr(kBearerPrefix.size());
}

std::string ExchangeTokens::Header(std::string_view secret, std::string_view role, Time now) {
  char small[128];
  std::string big;
  std::string_view key;
  // The lookup key is built on the stack when it fits: a secret of 64 bytes with "anon" takes 64 +
  // 1 + 4 = 69, one of 300 takes 305 and goes to the string. The NUL between the two marks where
  // the secret ends.
  if (const size_t n = secret.size() + 1 + role.size(); n <= sizeof small) {
    std::memcpy(small, secret.data(), secret.size());
    small[secret.size()] = '\0';
    std::memcpy(small + secret.size() + 1, role.data(), role.size());
    key = std::string_view(small, n);
  } else {
    big.append(secret).push_back('\0');
    big.append(role);
    key = big;
  }
  // Held through the minting as well, so that of two callers who both need a new token the second
  // finds the first one's.
  std::lock_guard lk(mu_);
  if (auto it = kept_.find(key); it != kept_.end()) {
    const Time issued = it->second.issued;
    // A clock set back mints anew too: the kept token's times would lie.
    if (issued <= now && now < issued + std::chrono::seconds(kExchangeKept)) return it->second.header;
  }
  // Those past their time go, so that the secrets of rotations and of
  // deleted apps are not kept for ever.
  for (auto it = kept_.begin(); it != kept_.end();)
    it = now >= it->second.issued + std::chrono::seconds(kExchangeKept) ? kept_.erase(it) : std::next(it);
  std::string header = std::string(kBearerPrefix) + MintJWT(secret, role, now, kExchangeSeconds);
  // Assigns over an entry still there: after a clock set back, the sweep above leaves the
  // later-dated one in place, and a plain insert would keep it.
  kept_.insert_or_assign(std::string(key), Kept{header, now});
  return header;
}

std::optional<std::string> GatewayAuth(std::string_view apikey, std::string_view authorization,
                                       std::string_view jwt_secret, Time now, ExchangeTokens* kept) {
  const std::string bearer = BearerOf(authorization);
  std::string_view token = bearer;
  if (token.empty()) {
    if (!Trim(authorization).empty()) return std::nullopt;  // another scheme, such as an S3 signature
    token = apikey;
  } else if (!StartsWith(token, kKeyPrefix)) {
    return std::nullopt;
  }
  if (StartsWith(token, kKeyPrefix)) {
    // The prefix alone picks the role; the key isn't compared with the app's own here, so CheckKey
    // must have accepted it before.
    const char* role = StartsWith(token, kSecretPrefix) ? "service_role" : "anon";
    if (kept) return kept->Header(jwt_secret, role, now);
    return std::string(kBearerPrefix) + MintJWT(jwt_secret, role, now, kExchangeSeconds);
  }
  // Reached with a token sent as the apikey, which moves to the Authorization header.
  return std::string(kBearerPrefix).append(token);
}

}  // namespace qv::backend
