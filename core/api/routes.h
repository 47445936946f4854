// Routes of the local API: a method and a path pattern. A pattern is a
// "/"-separated path starting "/v1/"; "{name}" binds one segment and a last
// "{name...}" binds the rest of the path. This is the vocabulary both sides
// share; the daemon's table of rows and handlers is core/api/route_table.h.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::api {

class Server;
struct Req;
struct Grant;

struct Route {
  std::string_view method;
  std::string_view path;
  bool operator==(const Route&) const = default;
};

// The named segments a request path bound.
using Params = std::map<std::string, std::string, std::less<>>;

// What a full-control token may do: allowed routes run as for anyone,
// denied ones are refused, and the rest wait for the owner's approval.
enum class MasterRule { kDeny = 0, kAllow = 1, kAsk = 2 };

// How a route touches apps, for an app-limited token.
enum class AppRule {
  kNone = 0,      // not for limited tokens
  kApp = 1,       // acts on the app named by {id}
  kLists = 2,     // lists things of many apps: the answer is filtered
  kJob = 3,       // acts on the job named by {id}
  kApproval = 4,  // reads the agent approval named by {id}
  kAdd = 5,       // adds an app
  kUpload = 6,    // uploads
  kCard = 7,      // the machine card: replaced by the reduced card
  kTokens = 8,    // the token routes
};

// Whether a paired machine may call the route; kStream ones have their
// body streamed, its signature checked as it arrives.
enum class MachineUse { kNo = 0, kCall = 1, kStream = 2 };

// The audit line a local user's call leaves. Other changes write lines of
// their own (pairing, the recovery key, the risk notice, tokens).
enum class AuditRule {
  kNone = 0,
  kUserChange = 1,     // a change to one of the user's apps
  kMachineChange = 2,  // a change to what the whole computer does, written also when refused
};

// Whether the owner signed in at the online address may make the call.
// Every row says so: kUnsaid is only what a row that forgot holds, and the
// table refuses to compile with one.
enum class OnlineRule {
  kUnsaid = 0,
  kAllow = 1,
  kDeny = 2,      // only on this computer itself
  kNoFolder = 3,  // only a backup place that is no folder of this computer
  kNoPath = 4,    // only an app added from no folder of this computer
};

// What an ask route tells the owner the token asks for: the action its
// approval is filed under and the sentence shown (core/api/master.h).
struct AskSentence;
using AskText = AskSentence (*)(Server& s, Req& r, const Grant& g, const base::json::Value& body);
struct AskRule {
  std::string_view action = {};
  AskText text = nullptr;
};

// The answer of a route listing things of many apps, cut down to the apps
// of an app-limited token (core/api/online_rules.h).
using AnswerFilter = base::json::Value (*)(const base::json::Value& answer, const std::vector<std::string>& apps);

// Everything the callers' rules say of a route, kept in its row so a route
// can't be added without deciding each.
struct RouteRules {
  MasterRule master = MasterRule::kDeny;
  // An ask route a full-control token without ask-first runs at once.
  bool ask_optional = false;
  // What a kAsk route asks the owner.
  AskRule ask = {};
  // The scope a Server token needs; empty: not open to Server tokens.
  std::string_view token = {};
  // The scope an app-limited token needs for a route `token` leaves out;
  // empty: not open to limited tokens beyond `token`.
  std::string_view limited = {};
  AppRule app = AppRule::kNone;
  // How a kLists or kCard route's answer is cut for a limited token.
  AnswerFilter filter = nullptr;
  // Changing an app's git token needs admin of a token not limited to apps.
  bool git_admin = false;
  // Only the owner may call it.
  bool owner_only = false;
  MachineUse machine = MachineUse::kNo;
  AuditRule audit = AuditRule::kNone;
  // The handler checks the caller reaches the app itself.
  bool own_checked = false;
  // The oldest client version the online address lets call it; empty: any.
  std::string_view min_client = {};
  OnlineRule online = OnlineRule::kUnsaid;
};

// One pattern against one decoded path (no query).
std::optional<Params> MatchPath(std::string_view pattern, std::string_view path);

}  // namespace qv::api
