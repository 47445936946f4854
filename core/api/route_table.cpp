// The daemon's table: every row of route_list.h, in the order requests are
// matched against them, each with its handler and what each kind of caller
// may do with it (see RouteRules). A pattern's text is part of the API's
// contract: audit lines and the clients' calls name it.

#include "core/api/route_table.h"

#include <algorithm>

#include "base/json_value.h"
#include "core/api/handler_kit.h"
#include "core/api/handlers.h"
#include "core/api/master.h"
#include "core/api/online_rules.h"
#include "core/api/route_list.h"

namespace qv::api {
namespace {

using namespace kit;

constexpr MasterRule kAllow = MasterRule::kAllow, kAsk = MasterRule::kAsk, kDeny = MasterRule::kDeny;
constexpr AppRule kApp = AppRule::kApp, kLists = AppRule::kLists, kJob = AppRule::kJob,
                  kApproval = AppRule::kApproval, kAdd = AppRule::kAdd, kUpload = AppRule::kUpload,
                  kCard = AppRule::kCard, kTokens = AppRule::kTokens;
constexpr MachineUse kCall = MachineUse::kCall, kStream = MachineUse::kStream;
constexpr AuditRule kUserChange = AuditRule::kUserChange, kMachineChange = AuditRule::kMachineChange;
constexpr OnlineRule kOnline = OnlineRule::kAllow, kHereOnly = OnlineRule::kDeny, kNoFolder = OnlineRule::kNoFolder,
                     kNoPath = OnlineRule::kNoPath;

#define QV_API_ROW(name, method, pattern, handler, ...) {route::name, handler, {__VA_ARGS__}},
constexpr RouteRow kTable[] = {QV_API_ROUTES(QV_API_ROW)};
#undef QV_API_ROW

// What each row must say, checked as the table compiles: whether the online
// address may call it, and the action of an ask route's text (deleting an
// app is asked as any agent's deletion is, without one). That the texts and
// answer filters are there is routes_test.cpp's to check: the compiler
// can't compare a function's address while compiling.
constexpr bool RowsSayAll() {
  for (const RouteRow& row : kTable) {
    const RouteRules& rs = row.rules;
    if (rs.online == OnlineRule::kUnsaid) return false;
    const bool asks = rs.master == kAsk && !(row.route == route::DeleteProject);
    if (asks == rs.ask.action.empty()) return false;
  }
  return true;
}
static_assert(RowsSayAll(), "a row leaves its online reach or its ask unsaid");

}  // namespace

std::span<const RouteRow> Table() { return kTable; }

const RouteRules& RulesOf(const Route& r) {
  static constexpr RouteRules kNothing{};
  for (const RouteRow& row : kTable)
    if (row.route == r) return row.rules;
  return kNothing;
}

std::optional<std::string_view> MinClient(const Route& r) {
  std::string_view min = RulesOf(r).min_client;
  if (min.empty()) return std::nullopt;
  return min;
}

std::optional<Match> MatchRoute(std::string_view method, std::string_view path) {
  auto table = Table();
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].route.method != method) continue;
    if (auto p = MatchPath(table[i].route.path, path)) return Match{i, table[i].route, std::move(*p)};
  }
  return std::nullopt;
}

bool SlashesAsSent(std::string_view raw_path, std::string_view pattern) {
  // The segments before a last "{name...}" (all of them without one) must
  // each be one segment as sent.
  size_t checked = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '/'));
  if (pattern.ends_with("...}")) --checked;
  size_t seg = 0;  // of raw_path, counted from 1 after its first "/"
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] == '/') {
      if (++seg > checked) break;
    } else if (raw_path[i] == '%' && i + 2 < raw_path.size() && raw_path[i + 1] == '2' &&
               (raw_path[i + 2] == 'F' || raw_path[i + 2] == 'f')) {
      return false;
    }
  }
  return true;
}

std::optional<Route> RouteOf(std::string_view method, std::string_view path) {
  if (auto m = MatchRoute(method, path)) return m->route;
  return std::nullopt;
}

}  // namespace qv::api
