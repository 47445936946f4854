// The fixed patterns, tables, page templates, error values and numbers that
// the daemon's parts share. Each is built once and never changes; InitShared
// builds them all at start, so that a pattern that does not compile stops the
// program before it serves anything.
//
// Patterns are RE2 syntax. Those written with ^...$ are meant for whole-text
// matches (RE2::FullMatch or PartialMatch alike); the others are searched for
// anywhere in a text (RE2::PartialMatch, GlobalReplace).
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace re2 {
class RE2;
}

namespace qv::daemon {

// Builds every value of this file; aborts with a message when one fails.
void InitShared();

// ---- Regular expressions ----

// A usable key name when keys are taken over from a backup.
const re2::RE2& keyNameRE();
// Runs of characters that may not be in a slug (search; each run becomes "-").
const re2::RE2& slugBad();
// An app's Backend function name, 1 to 64 characters.
const re2::RE2& functionName();
// A comma-separated list of HTTP header names, as a CORS pre-flight names them.
const re2::RE2& gwHeaderList();
// The project reference of a hosted backend to import from.
const re2::RE2& importRef();
// An OAuth PKCE code challenge: 43 URL-safe Base64 characters.
const re2::RE2& challengeRE();
// An OAuth PKCE code verifier: 43 to 128 unreserved characters.
const re2::RE2& verifierRE();
// The client id of a dynamically registered OAuth client.
const re2::RE2& dcrIDRE();
// Runs replaced by "-" when a grant's name is made from a client's name or
// host (search).
const re2::RE2& grantNameRE();
// An OAuth access token, an OAuth refresh token, a token of the token API.
const re2::RE2& accessRE();
const re2::RE2& refreshRE();
const re2::RE2& tokenRE();
// An own domain an app may be given: two or more lower-case labels of at most
// 63 characters, no label beginning or ending with "-", the last beginning
// with a letter.
const re2::RE2& hostnameRE();
// The user name for signing in at the online address.
const re2::RE2& remoteUserRE();
// A name, an absolute path and an https link that can be printed in a
// suggested shell command without quoting.
const re2::RE2& shellSafeName();
const re2::RE2& shellSafePath();
const re2::RE2& shellSafeLink();
// The package count in the package installer's output (search; group 1).
const re2::RE2& addedRE();
// A package (group 1), or a package and version (groups 2 and 3), that the
// registry does not have (search).
const re2::RE2& npmNotFound();
// Three patterns that name a module a build could not resolve (search):
// [0] groups module, importing file; [1] module, importing file, optional
// line; [2] file, line, module.
const std::vector<const re2::RE2*>& importErrors();
// The name of a self-test log file that may be read back.
const re2::RE2& selftestLogName();
// The release site's address: https, a host, an optional port, optional path
// segments, no trailing "/".
const re2::RE2& siteURL();

// ---- Tables ----

// The app keys that hold an outside sign-in provider's client id and secret.
struct ProviderSecretNames {
  std::string client_id;
  std::string secret;
};
const std::map<std::string, ProviderSecretNames>& authProviderSecrets();
// Live-update paths the backend gateway accepts, and where each goes on the
// app's realtime service.
const std::map<std::string, std::string>& realtimePaths();
// The clause of the user's message for each problem with a pinned image.
const std::map<std::string, std::string>& baseReason();
// What runs inside a service's container after its data was loaded back from
// a backup: the program and its arguments (the password comes in the
// service's password environment entry).
const std::map<std::string, std::vector<std::string>>& afterLoad();
// Routes of the online token API that need the "admin" scope unless the
// token is an app or co-developer token.
struct RouteRule {
  std::string method;
  std::string pattern;
};
const std::vector<RouteRule>& appGitAdmin();

// ---- Page templates (inserted values are HTML-escaped) ----

// A catalogued error shown in a browser.
std::string plainPage(std::string_view name, std::string_view sentence, std::string_view id);
// Hands a new dashboard session to the browser, which moves it into its
// session storage with /session.js.
std::string uiSessionPage(std::string_view session);

// ---- Error values ----

// "no public DNS answer for the address for 2m0s".
const base::Err& errDNSBlocked();

// ---- Numbers ----

// A health sample that was not measured: the 32-bit quiet NaN 0x7FC00000.
inline constexpr float noData = std::bit_cast<float>(uint32_t{0x7FC00000});

// The largest body of a whole upload: the default upload limits (20000
// entries, 2 GiB) as a body size, entries x 1536 + bytes + 1024. Machine
// requests that carry uploads use the same limit.
inline constexpr int64_t uploadMaxBody = int64_t{20000} * 1536 + (int64_t{2} << 30) + 1024;

}  // namespace qv::daemon
