// The daemon's table of routes: each route of core/api/route_list.h with
// the handler that serves it and its rules, and the matching of a request
// against them. This is the server's half; a client needs only the route
// names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/api/route_list.h"
#include "core/api/routes.h"

namespace qv::api {

struct Answer;
struct Req;
using Handler = Answer (*)(Req& r);

// One row of the table: the route, the handler that serves it (two rows
// may share one handler) and its rules. A row is made only with all three,
// so a row that leaves one out fails to compile.
struct RouteRow {
  constexpr RouteRow(Route r, Handler h, RouteRules rs) : route(r), handler(h), rules(rs) {}
  Route route;
  Handler handler;
  RouteRules rules;
};

// Every route, in matching order.
std::span<const RouteRow> Table();
// The rules of a route of the table; the defaults (nothing open) for any
// other.
const RouteRules& RulesOf(const Route& r);
// The lowest client version a route accepts, when it has one.
std::optional<std::string_view> MinClient(const Route& r);

struct Match {
  size_t index;  // the row in Table()
  Route route;
  Params params;
};
// The first row whose method equals method exactly and whose pattern
// matches path.
std::optional<Match> MatchRoute(std::string_view method, std::string_view path);
// The route (method and pattern) a request is known by, if any.
std::optional<Route> RouteOf(std::string_view method, std::string_view path);

// Whether the path as sent (escaped) has its "/"s where pattern reads them
// once it is decoded: an escaped "/" stands only inside a last
// "{name...}" parameter, which takes the rest of the path whole. Anywhere
// else the client escaped it to keep a name one parameter, and read as a
// separator it would make another route, or other values, of the call.
bool SlashesAsSent(std::string_view raw_path, std::string_view pattern);

}  // namespace qv::api
