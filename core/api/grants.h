// What an access token may do. A request made with a token carries its Grant
// in the context beside the caller's identity; a request without one is a
// local user's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace qv::api {

// The Grant's kinds; a Server token's is empty.
inline constexpr std::string_view kKindMaster = "master";
inline constexpr std::string_view kKindApp = "app";
inline constexpr std::string_view kKindCodev = "codev";

struct Grant {
  std::string scope;  // "read", "deploy", "admin"; "read", "full"; "" for full control
  std::string name;
  std::string agent;
  int64_t uid = 0;
  std::string kind;
  std::vector<std::string> apps;
  std::string codev;
  std::string codev_name;
  int64_t max_apps = 0;
  int64_t max_memory_mb = 0;
  std::chrono::system_clock::time_point expires{};  // zero: never
  std::string root;
  bool ask_first = false;
  std::string id;
  std::vector<std::string> origins;
  std::vector<std::string> perms;

  bool Reaches(std::string_view app_id) const;

  bool operator==(const Grant&) const = default;
};

// The token request that the token routes hand the store.
struct TokenSpec {
  std::string name;
  std::vector<std::string> origins;
  std::string scope;
  std::chrono::nanoseconds life{0};  // 0: never
  std::string kind;
  std::vector<std::string> apps;
  std::string made_by;
  std::string made_via;
  std::string root;
  std::chrono::system_clock::time_point ends_by{};
  int64_t max_apps = 0;
  int64_t max_memory_mb = 0;
  bool ask_first = false;
  std::string made_by_id;
};

// Marks a token request as made by g.
TokenSpec MadeBy(const Grant& g, TokenSpec req);

// limited: the context carries an app or co-developer grant.
std::pair<Grant, bool> AppsOnly(const base::Context& ctx);
std::pair<Grant, bool> IsCodev(const base::Context& ctx);
// Whether a change by this caller must wait for the owner, and the grant to
// file the ask under.
std::pair<Grant, bool> AsksFirst(const base::Context& ctx);

inline constexpr std::string_view kTokenScopes[] = {"read", "deploy", "admin"};
inline constexpr std::string_view kTokenExpiries[] = {"1d", "7d", "30d", "90d", "never"};
inline constexpr std::string_view kOAuthExpiries[] = {"1d", "7d", "30d", "90d"};

bool TokenScopeCovers(std::string_view have, std::string_view need);
bool AppScopeCovers(std::string_view have, std::string_view need);
// The lifetime an expiry word names; 0 for "never".
std::optional<std::chrono::nanoseconds> TokenLife(std::string_view word);
std::optional<std::string> TokenOrigin(std::string_view text);
std::optional<std::vector<std::string>> TokenOrigins(const std::vector<std::string>& list);
// A name a token is made with: 1 to 40 of letters, digits, ".", "_" and
// "-", and not "." or ".." (DotName).
bool TokenNameOK(std::string_view name);
// "." or "..": a name no request path can carry, as the router refuses such
// a segment. Tokens and paired machines are no longer made with one; one
// made before is reached by a query instead (DELETE /v1/tokens?name=..).
bool DotName(std::string_view name);

// An agent's self-declared name made safe to show and store: printable
// ASCII only, trimmed, at most 60 characters.
std::string AgentName(std::string_view raw);

}  // namespace qv::api
