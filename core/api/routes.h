// Routes of the local API: a method and a path pattern. A pattern is a
// "/"-separated path starting "/v1/"; "{name}" binds one segment and a last
// "{name...}" binds the rest of the path.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::api {

struct Route {
  std::string_view method;
  std::string_view path;
  bool operator==(const Route&) const = default;
};

// The named segments a request path bound.
using Params = std::map<std::string, std::string, std::less<>>;

struct Answer;
struct Req;
using Handler = Answer (*)(Req& r);

// One row of the table: the route and the handler that serves it (two rows
// may share one handler). A row is made only with both, so a row that
// leaves its handler out fails to compile.
struct RouteRow {
  constexpr RouteRow(Route r, Handler h) : route(r), handler(h) {}
  Route route;
  Handler handler;
};

// Routes other parts recognise by value.
inline constexpr Route DBConnectRoute{"GET", "/v1/projects/{id}/db/connect"};
inline constexpr Route StudioRoute{"GET", "/v1/projects/{id}/backend/studio"};
inline constexpr Route BackendImportRoute{"POST", "/v1/projects/{id}/backend/import"};
inline constexpr Route BackendImportStatusRoute{"GET", "/v1/projects/{id}/backend/import"};

// Every route, in matching order.
std::span<const RouteRow> Table();

// One pattern against one decoded path (no query).
std::optional<Params> MatchPath(std::string_view pattern, std::string_view path);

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

}  // namespace qv::api
