// The daemon's table of routes: each route of core/api/route_list.h with
// the handler that serves it and its rules, and the matching of a request
// against them. This is the server's half; a client needs only the route
// names.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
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

// How the router reads a request: the path as sent (no query) decoded once,
// then refused, carried on to a paired machine, or matched against the
// table. Whatever judges a call by its route reads it through this, so
// that it judges the route that is served.
struct PathRead {
  enum class Kind {
    kBad,      // refused: an escape that doesn't decode, a control character, a "." or ".." segment
    kForward,  // a call for the paired machine `machine`, carrying `inner`
    kNone,     // no row matches
    kRoute,    // `match` is the row served
  };
  Kind kind = Kind::kBad;
  std::string path;  // decoded
  std::optional<Match> match;
  std::string machine, inner;
  // A forward's inner path as it goes on: each segment escaped once, as
  // the client escapes a parameter, so that the paired machine's router
  // reads it back as `inner` and serves `served` (none: no row there).
  // `sent` is empty where that router would not read it as a route of its
  // own: an inner path that is itself a call for a further machine.
  std::string sent;
  std::optional<Match> served;
};
PathRead ReadPath(std::string_view method, std::string_view raw_path);

// Whether the path as sent (escaped) has its "/"s where pattern reads them
// once it is decoded: an escaped "/" stands only inside a last
// "{name...}" parameter, which takes the rest of the path whole. The router
// decodes before it splits, so elsewhere an escaped "/" is a separator and
// the call is judged and served as the route it decodes to; this tells the
// calls whose values the client's escapes kept whole from those it didn't
// (no id or name the daemon holds has a "/").
bool SlashesAsSent(std::string_view raw_path, std::string_view pattern);

}  // namespace qv::api
