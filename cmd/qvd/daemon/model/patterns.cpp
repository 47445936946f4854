/*
 * Builds the daemon's shared constants on first use and hands out references to them. Each pattern
 * or table sits in a function-local static pointing to a heap object that is not freed, so
 * references stay valid during shutdown and no initialisation order between source files matters.
 * InitShared calls the accessors once at start, which moves a pattern's compile failure to that
 * moment. The two page functions are the exception: they build a new string on every call.
 */
#include "cmd/qvd/daemon/model/patterns.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "core/api/route_list.h"

namespace qv::daemon {

namespace {

// Compiled once and kept for the life of the process (never destroyed, so
// no part can outlive a pattern it holds). A pattern that does not compile
// is a fault in this file: stop at once.
const re2::RE2& Must(const char* name, std::string_view pattern) {
  re2::RE2::Options opts;
  // RE2's own logging is off because the failure is reported below, together with the pattern's
  // name.
  opts.set_log_errors(false);
  auto* re = new re2::RE2(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    std::fprintf(stderr, "qvd: pattern %s does not compile: %s\n", name, re->error().c_str());
    std::abort();
  }
  return *re;
}

// Defines one accessor per pattern. The static is initialised on the first call, and C++ makes
// that step thread-safe; #fn passes the accessor's name on for the failure message.
#define QV_PATTERN(fn, text)                 \
  const re2::RE2& fn() {                     \
    static const re2::RE2& re = Must(#fn, text); \
    return re;                               \
  }

}  // namespace

// In RE2, "$" without multi-line mode matches at the very end of the text, not before a final line
// break, so a trailing "\n" is refused by the anchored patterns. The "re" delimiter of the raw
// strings lets a pattern contain )" without ending the literal.
QV_PATTERN(keyNameRE, R"re(^[A-Za-z_][A-Za-z0-9_]*$)re")
QV_PATTERN(slugBad, R"re([^a-z0-9-]+)re")
QV_PATTERN(functionName, R"re(^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$)re")
QV_PATTERN(gwHeaderList, R"re(^[A-Za-z0-9!#$%&'*+.^_|~-]+(\s*,\s*[A-Za-z0-9!#$%&'*+.^_|~-]+)*$)re")
QV_PATTERN(importRef, R"re(^[a-z0-9]{8,40}$)re")
QV_PATTERN(challengeRE, R"re(^[A-Za-z0-9_-]{43}$)re")
QV_PATTERN(verifierRE, R"re(^[A-Za-z0-9._~-]{43,128}$)re")
QV_PATTERN(dcrIDRE, R"re(^qvc_[A-Za-z0-9_-]{22}$)re")
QV_PATTERN(grantNameRE, R"re([^A-Za-z0-9._-]+)re")
QV_PATTERN(accessRE, R"re(^qvo_[A-Za-z0-9_-]{43}$)re")
QV_PATTERN(refreshRE, R"re(^qvr_[A-Za-z0-9_-]{43}$)re")
QV_PATTERN(tokenRE, R"re(^qvt_[A-Za-z0-9_-]{43}$)re")
QV_PATTERN(hostnameRE, R"re(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]$)re")
QV_PATTERN(remoteUserRE, R"re(^[A-Za-z0-9._@-]{1,64}$)re")
QV_PATTERN(shellSafeName, R"re(^[A-Za-z0-9][A-Za-z0-9._-]*$)re")
QV_PATTERN(shellSafePath, R"re(^/[A-Za-z0-9._/@+-]*$)re")
QV_PATTERN(shellSafeLink, R"re(^https://[A-Za-z0-9._/@+:~-]+$)re")
QV_PATTERN(addedRE, R"re(added (\d+) packages)re")
QV_PATTERN(npmNotFound,
           R"re((?:404 Not Found - GET \S+/(@?[\w./-]+)|No matching version found for (@?[\w./-]+)@(\S+)))re")
QV_PATTERN(selftestLogName, R"re(^selftest-[0-9A-Za-z._-]+\.log$)re")
QV_PATTERN(siteURL, R"re(^https://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._-]+)*$)re")

#undef QV_PATTERN

const std::vector<const re2::RE2*>& importErrors() {
  // Callers read groups by index, so entry order and group order are part of the contract. In [1]
  // the file group is lazy, which leaves a trailing line number to the optional group:
  // "/app/src/a.mjs:12" gives "/app/src/a.mjs" and "12".
  static const auto* v = new std::vector<const re2::RE2*>{
      &Must("importErrors[0]", R"re(Could not resolve "([^"]+)" from "([^"]+)")re"),
      &Must("importErrors[1]", R"re(Cannot find module '([^']+)' imported from (\S+?)(?::(\d+))?$)re"),
      &Must("importErrors[2]", R"re(([^\s:]+):(\d+):\d+: ERROR: Could not resolve "([^"]+)")re"),
  };
  return *v;
}

const std::map<std::string, ProviderSecretNames>& authProviderSecrets() {
  // The map is const, so callers have to use find or at; operator[] would not compile.
  static const auto* m = new std::map<std::string, ProviderSecretNames>{
      {"google", {"SERVICE_AUTH_GOOGLE_CLIENT_ID", "SERVICE_AUTH_GOOGLE_SECRET"}},
      {"github", {"SERVICE_AUTH_GITHUB_CLIENT_ID", "SERVICE_AUTH_GITHUB_SECRET"}},
  };
  return *m;
}

const std::map<std::string, std::string>& realtimePaths() {
  static const auto* m = new std::map<std::string, std::string>{
      {"/realtime/v1/websocket", "/socket/websocket"},
      {"/realtime/v1/api/broadcast", "/api/broadcast"},
  };
  return *m;
}

// The texts are clauses without a capital or full stop, because they are placed inside a longer
// sentence.
const std::map<std::string, std::string>& baseReason() {
  static const auto* m = new std::map<std::string, std::string>{
      {"not_found", "it doesn't exist"},
      {"login", "it needs a login"},
      {"private_address", "its registry is on a private network"},
      {"unreadable", "its registry couldn't be reached"},
      {"digest_mismatch", "its registry sent another image than the digest names"},
  };
  return *m;
}

const std::map<std::string, std::vector<std::string>>& afterLoad() {
  // Redis was started with its append-only file off so that it read the
  // placed snapshot; now that it has, switch the append-only file back on.
  static const auto* m = new std::map<std::string, std::vector<std::string>>{
      {"redis", {"redis-cli", "--no-auth-warning", "CONFIG", "SET", "appendonly", "yes"}},
  };
  return *m;
}

const std::vector<RouteRule>& appGitAdmin() {
  // Method and path are copied from the route list, so these rules follow a route when its path
  // changes there.
  static const auto* v = new std::vector<RouteRule>{
      {std::string(api::route::SetAppGitToken.method), std::string(api::route::SetAppGitToken.path)},
      {std::string(api::route::DeleteAppGitToken.method), std::string(api::route::DeleteAppGitToken.path)},
  };
  return *v;
}

std::string plainPage(std::string_view name, std::string_view sentence, std::string_view id) {
  // Escaped once and used in both the title and the heading.
  const std::string n = base::HTMLEscape(name);
  std::string out =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + n + "</title>\n"
      "<style>body{font-family:sans-serif;max-width:36rem;margin:3rem auto 0;padding:0 1rem}</style>\n"
      "</head>\n"
      "<body>\n"
      "<h1>" + n + "</h1>\n"
      "<p>" + base::HTMLEscape(sentence) + "</p>\n"
      "<p><small>" + base::HTMLEscape(id) + "</small></p>\n"
      "</body>\n"
      "</html>\n";
  return out;
}

// The session meta tag has to stand before the script tag: a plain script runs as soon as the
// parser reaches it and could not see a tag further down. Escaping covers quotes too, since the
// value sits inside an attribute.
std::string uiSessionPage(std::string_view session) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"quorvane-session\" content=\"" + base::HTMLEscape(session) + "\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<script src=\"/session.js\"></script>\n"
         "</head>\n"
         "<body></body>\n"
         "</html>\n";
}

// Returns the same object each time, so callers can recognise this error by comparison instead of
// by its text.
const base::Err& errDNSBlocked() {
  static const base::Err* e = new base::Err(
      base::New("no public DNS answer for the address for " + base::FormatDuration(std::chrono::minutes(2))));
  return *e;
}

// Calling an accessor is what builds its value, so the results are thrown away. A new pattern or
// table has to be added here as well; otherwise it is built at first use, and a bad pattern would
// abort the running daemon.
void InitShared() {
  for (const re2::RE2* re :
       {&keyNameRE(), &slugBad(), &functionName(), &gwHeaderList(), &importRef(), &challengeRE(), &verifierRE(),
        &dcrIDRE(), &grantNameRE(), &accessRE(), &refreshRE(), &tokenRE(), &hostnameRE(), &remoteUserRE(),
        &shellSafeName(), &shellSafePath(), &shellSafeLink(), &addedRE(), &npmNotFound(), &selftestLogName(),
        &siteURL()}) {
    (void)re;
  }
  (void)importErrors();
  (void)authProviderSecrets();
  (void)realtimePaths();
  (void)baseReason();
  (void)afterLoad();
  (void)appGitAdmin();
  (void)errDNSBlocked();
}

}  // namespace qv::daemon
