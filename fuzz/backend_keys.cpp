// The hosted Backend's key check on every call through its gateway: the
// bearer token of an Authorization header, a JWT's signature and role, and
// the verdict on a request's apikey and Authorization together.
//
// Input: the apikey header, NUL, the Authorization header, NUL, a token.
// The token is tried as it is and again signed with the app's JWT secret,
// so that the checks past the signature are reached too.
//
// What must hold: an HS256 token passes only with the HMAC of its first two
// segments under the app's secret (computed here with OpenSSL); a token
// re-signed so passes exactly when its header names HS256; a role is one of
// the two the gateway knows and never that of an expired token; a request
// passes the check only with one of the app's keys or a token it signed.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "base/base64.h"
#include "qvd/backend/signing.h"
#include "qvd/backend/token_fixture_test.h"
#include "qvd/backend/tokens.h"

namespace {

using qv::backend::AppKeys;
using qv::backend::Time;

const AppKeys& Keys() {
  static const AppKeys keys = [] {
    AppKeys k;
    k.publishable = "sb_publishable_fuzz0000000000000000000000";
    k.secret = "sb_secret_fuzz00000000000000000000000000000";
    k.jwt = "fuzz-jwt-secret-0123456789abcdef0123456789abcdef";
    auto signing = qv::backend::NewSigningKey();
    if (!signing) std::abort();
    k.signing = *signing;
    return k;
  }();
  return keys;
}

// The HMAC as the tests' tokens are signed: OpenSSL's, not the reader's.
std::string HMAC256(std::string_view key, std::string_view data) {
  return qv::backend::testtokens::HS(std::string(key), std::string(data));
}

// The token's three segments, when it has exactly three.
bool Segments(std::string_view t, std::string_view* signed_part, std::string_view* header, std::string_view* sig) {
  const size_t a = t.find('.');
  if (a == std::string_view::npos) return false;
  const size_t b = t.find('.', a + 1);
  if (b == std::string_view::npos || t.find('.', b + 1) != std::string_view::npos) return false;
  *signed_part = t.substr(0, b);
  *header = t.substr(0, a);
  *sig = t.substr(b + 1);
  return true;
}

// The algorithm a header segment names; "" when it names none.
std::string Alg(std::string_view header) {
  auto raw = qv::base::FromBase64URL(header);
  if (!raw) return "";
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("alg") || !j["alg"].is_string()) return "";
  return j["alg"].get<std::string>();
}

void CheckToken(std::string_view token, Time now) {
  const AppKeys& keys = Keys();
  const bool ok = qv::backend::JWTSigned(token, keys);
  std::string_view signed_part, header, sig;
  const bool three = Segments(token, &signed_part, &header, &sig);
  if (ok) {
    if (!three) std::abort();
    const std::string alg = Alg(header);
    if (alg == "HS256") {
      if (qv::base::FromBase64URL(sig) != HMAC256(keys.jwt, signed_part)) std::abort();
    } else if (alg != "ES256") {
      std::abort();
    }
  }
  const std::string role = qv::backend::JWTRole(token, now, keys);
  if (!role.empty()) {
    if (!ok || (role != "anon" && role != "service_role")) std::abort();
    const size_t a = token.find('.'), b = token.rfind('.');
    auto claims = qv::base::FromBase64URL(token.substr(a + 1, b - a - 1));
    if (!claims) std::abort();
    auto j = nlohmann::json::parse(*claims, nullptr, false);
    if (j.is_discarded() || !j.is_object()) std::abort();
    if (j.contains("exp")) {
      const double secs = std::chrono::duration<double>(now.time_since_epoch()).count();
      if (!j["exp"].is_number() || j["exp"].get<double>() <= secs) std::abort();
    }
  }
}

void CheckRequest(std::string_view apikey, std::string_view authorization, Time now) {
  const AppKeys& keys = Keys();
  const auto c = qv::backend::CheckKey(apikey, authorization, &keys, now);
  if (!c.ok) {
    if (c.message.empty() || !c.role.empty()) std::abort();
    return;
  }
  if (c.jwt != keys.jwt) std::abort();
  const std::string bearer = qv::backend::BearerOf(authorization);
  const bool bearer_is_key = bearer.starts_with("sb_");
  const std::string_view key = !apikey.empty() ? apikey : std::string_view(bearer);
  auto known = [&](std::string_view k) {
    return k == keys.publishable || k == keys.secret || qv::backend::JWTSigned(k, keys);
  };
  if (!known(key)) std::abort();
  if (!bearer.empty() && !known(bearer)) std::abort();
  if (!bearer_is_key && !bearer.empty() && !c.role.empty() && c.role != qv::backend::JWTRole(bearer, now, keys))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  const std::string apikey(f.Next());
  const std::string authorization(f.Next());
  const std::string token(f.Rest());
  using namespace std::chrono_literals;
  const Time now = Time{} + 1'800'000'000s;

  const std::string bearer = qv::backend::BearerOf(authorization);
  if (!bearer.empty() && authorization.find(bearer) == std::string::npos) std::abort();

  CheckToken(token, now);
  CheckRequest(apikey, authorization, now);

  std::string_view signed_part, header, sig;
  if (Segments(token, &signed_part, &header, &sig)) {
    const std::string resigned =
        std::string(signed_part) + "." + qv::base::Base64URL(HMAC256(Keys().jwt, signed_part));
    if (qv::backend::JWTSigned(resigned, Keys()) != (Alg(header) == "HS256")) std::abort();
    CheckToken(resigned, now);
    CheckRequest(apikey, "Bearer " + resigned, now);
    CheckRequest(resigned, authorization, now);
  }
  return 0;
}
