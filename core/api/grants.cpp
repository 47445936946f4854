/*
 * Works out what a token's grant allows and checks the values a token is made with. The caller's
 * identity, grant and agent mark are read from the request context, and AppsOnly, IsCodev and
 * AsksFirst turn them into decisions. MadeBy copies the maker's limits onto a new token request.
 * The remaining functions are checks on plain text that refuse with false or nullopt, apart from
 * AgentName, which cleans its input instead.
 */
#include "core/api/grants.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include "core/api/identity.h"

namespace qv::api {

bool Grant::Reaches(std::string_view app_id) const {
  // Only app and co-developer grants are held to their list; for those an empty list reaches
  // nothing. Ids are compared exactly, case included.
  if (kind != kKindApp && kind != kKindCodev) return true;
  return std::find(apps.begin(), apps.end(), app_id) != apps.end();
}

TokenSpec MadeBy(const Grant& g, TokenSpec req) {
  req.made_by = g.name;
  req.made_via = g.kind;
  req.made_by_id = g.id;
  req.ends_by = g.expires;
  // A full-control or co-developer grant starts a line of tokens under its own name; other kinds
  // pass on the root they came from.
  req.root = (g.kind == kKindMaster || g.kind == kKindCodev) ? g.name : g.root;
  // Can only be switched on here: a maker that must ask first cannot make a token that need not.
  req.ask_first = req.ask_first || g.ask_first;
  return req;
}

std::pair<Grant, bool> AppsOnly(const base::Context& ctx) {
  auto [g, ok] = GrantFrom(ctx);
  // The grant is returned even when the flag is false, so callers must test the flag.
  return {g, ok && (g.kind == kKindApp || g.kind == kKindCodev)};
}

std::pair<Grant, bool> IsCodev(const base::Context& ctx) {
  auto [g, ok] = GrantFrom(ctx);
  return {g, ok && g.kind == kKindCodev};
}

// The order of the tests decides the answer. App and co-developer grants are settled before the
// agent mark is looked at, so the mark does not change them; for full control, ask_first counts
// only on a marked call.
std::pair<Grant, bool> AsksFirst(const base::Context& ctx) {
  PeerInfo peer = PeerFrom(ctx);
  // Without an identity the change has to wait, whatever else the context carries.
  if (!peer.present) return {Grant{}, true};
  auto [g, has] = GrantFrom(ctx);
  if (has && g.kind != kKindMaster && g.ask_first) return {g, true};
  if (has && (g.kind == kKindApp || g.kind == kKindCodev)) return {g, false};
  if (const std::string* agent = AskFirstFrom(ctx)) {
    if (has) return {g, g.kind == kKindMaster ? g.ask_first : true};
    // A marked local call has no grant, so one is built with the agent's name and uid to file the
    // ask under.
    Grant made;
    made.agent = *agent;
    made.uid = peer.cred.uid;
    return {made, true};
  }
  // A Server token on an unmarked call: only "admin" goes ahead without asking.
  if (has && g.kind != kKindMaster) return {g, g.scope != "admin"};
  return {g, false};
}

namespace {
// The rank is the position in kTokenScopes, read 0, deploy 1, admin 2, so that array must stay
// ordered from weakest to strongest.
int ScopeRank(std::string_view s) {
  for (size_t i = 0; i < std::size(kTokenScopes); ++i)
    if (kTokenScopes[i] == s) return static_cast<int>(i);
  return -1;
}
}  // namespace

bool TokenScopeCovers(std::string_view have, std::string_view need) {
  int h = ScopeRank(have), n = ScopeRank(need);
  // Without the tests for -1, two unknown scopes would rank equal and cover each other.
  return h >= 0 && n >= 0 && h >= n;
}

bool AppScopeCovers(std::string_view have, std::string_view need) {
  // These two cover whatever is needed, even a word this function does not know.
  if (have == "full" || have == "deploy") return true;
  return have == "read" && need == "read";
}

std::optional<std::chrono::nanoseconds> TokenLife(std::string_view word) {
  if (std::find(std::begin(kTokenExpiries), std::end(kTokenExpiries), word) == std::end(kTokenExpiries))
    return std::nullopt;
  if (word == "never") return std::chrono::nanoseconds(0);
  int days = 0;
  // Reads the digits before the final "d": "30d" gives 30 days, or 720 hours. The list check above
  // guarantees the word is not empty.
  std::from_chars(word.data(), word.data() + word.size() - 1, days);
  return std::chrono::hours(24 * days);
}

std::optional<std::string> TokenOrigin(std::string_view text) {
  if (text.size() >= 256) return std::nullopt;
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string scheme;
  if (s.starts_with("http://")) {
    scheme = "http";
  } else if (s.starts_with("https://")) {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  std::string_view auth = std::string_view(s).substr(scheme.size() + 3);
  // No path (not even "/"), query, fragment or user information.
  if (auth.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::string host;
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(auth.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    // Writing the address back from its bytes gives one spelling: "0:0:0:0:0:0:0:1" becomes "::1".
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    host = std::string("[") + buf + "]";
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      if (after.size() == 1) return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.rfind(':');
    std::string_view h = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      if (colon + 1 == auth.size()) return std::nullopt;
      port = auth.substr(colon + 1);
    }
    static const re2::RE2 host_re(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$)");
    if (h.size() > 253 || !re2::RE2::FullMatch(h, host_re)) return std::nullopt;
    host = std::string(h);
  }
  std::string out = scheme + "://" + host;
  if (!port.empty()) {
    // Five digits at most keeps n from overflowing. A leading zero is refused, not dropped.
    if (port.size() > 5 || port.front() == '0') return std::nullopt;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
    bool dflt = (scheme == "https" && n == 443) || (scheme == "http" && n == 80);
    if (!dflt) out += ":" + std::string(port);
  }
  return out;
}

std::optional<std::vector<std::string>> TokenOrigins(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) {
    auto n = TokenOrigin(o);
    if (!n) return std::nullopt;
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
  }
  // Counted after duplicates are dropped, so six entries with one repeated still pass.
  if (out.size() > 5) return std::nullopt;
  return out;
}

bool TokenNameOK(std::string_view name) {
  static const re2::RE2 re(R"(^[A-Za-z0-9._-]{1,40}$)");
  // The pattern alone would let "." and ".." through.
  return !DotName(name) && re2::RE2::FullMatch(name, re);
}

bool DotName(std::string_view name) { return name == "." || name == ".."; }

std::string AgentName(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c >= 0x20 && c < 0x7f) s += c;
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  s = s.substr(b, e - b + 1);
  if (s.size() > 60) s.resize(60);
  return s;
}

}  // namespace qv::api
