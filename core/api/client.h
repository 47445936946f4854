// The typed client of the local API: one call per route, made from the
// route's line in route_list.h (its method and pattern are never spelled
// here, and a new route needs no line here either).
// Each fills the pattern's parameters in order, escaped so that a name with
// "/", "%" or a space stays one parameter, appends the query when one is
// given, and makes the call through api as the caller made it before.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/api/route_list.h"
#include "core/remotes/remotes.h"

namespace qv::api {

// How many parameters a pattern binds.
constexpr size_t ParamCount(std::string_view pattern) {
  size_t n = 0;
  for (char c : pattern) n += c == '{';
  return n;
}

// The path a call of route r sends, relative to "/v1/" as remotes::API
// takes it: each "{name}" (and a last "{name...}") replaced by its value
// from params, escaped; then "?" and query, already escaped, when query
// isn't empty.
std::string CallPath(const Route& r, std::span<const std::string_view> params, std::string_view query = {});

namespace call {

using API = remotes::API;
using In = const base::json::Value*;
using Out = base::json::Value*;
// A query string without its "?", its values already escaped.
using Query = std::string_view;
using Param = std::string_view;

// The route's method sends a body (POST, PUT), or not (GET, DELETE).
constexpr bool TakesBody(std::string_view method) { return method != "GET" && method != "DELETE"; }

// One call of route r through api, its parameters already in the
// pattern's order.
base::Status Send(API& api, const Route& r, std::span<const Param> params, In in, Out out, Query query);

constexpr bool Named(const Route& r) {
  for (const Route& n : route::kAll)
    if (n == r) return true;
  return false;
}

// The call of route R: its parameters in the pattern's order, then the
// body when its method sends one, where to put the answer (may be null) and
// an optional query. Only the form that fits R's pattern and method can be
// called, so a call that leaves a parameter out, or gives a GET a body,
// does not compile.
template <const Route& R>
struct Caller {
  static_assert(Named(R), "a typed call must use a route of route_list.h");
  static constexpr size_t kParams = ParamCount(R.path);
  static constexpr bool kBody = TakesBody(R.method);
  static_assert(kParams <= 2, "a route with more parameters needs its call's form below");

  base::Status operator()(API& api, Out out, Query query = {}) const
    requires(kParams == 0 && !kBody)
  {
    return Send(api, R, {}, nullptr, out, query);
  }
  base::Status operator()(API& api, In in, Out out, Query query = {}) const
    requires(kParams == 0 && kBody)
  {
    return Send(api, R, {}, in, out, query);
  }
  base::Status operator()(API& api, Param a, Out out, Query query = {}) const
    requires(kParams == 1 && !kBody)
  {
    const Param p[] = {a};
    return Send(api, R, p, nullptr, out, query);
  }
  base::Status operator()(API& api, Param a, In in, Out out, Query query = {}) const
    requires(kParams == 1 && kBody)
  {
    const Param p[] = {a};
    return Send(api, R, p, in, out, query);
  }
  base::Status operator()(API& api, Param a, Param b, Out out, Query query = {}) const
    requires(kParams == 2 && !kBody)
  {
    const Param p[] = {a, b};
    return Send(api, R, p, nullptr, out, query);
  }
  base::Status operator()(API& api, Param a, Param b, In in, Out out, Query query = {}) const
    requires(kParams == 2 && kBody)
  {
    const Param p[] = {a, b};
    return Send(api, R, p, in, out, query);
  }
};

// One call per route, by its name in route_list.h: call::Unblock(api, id,
// address, &out) is DELETE /v1/projects/{id}/blocked/{address...}.
#define QV_API_CALL(name, method, pattern, ...) inline constexpr Caller<route::name> name{};
QV_API_ROUTES(QV_API_CALL)
#undef QV_API_CALL

}  // namespace call
}  // namespace qv::api
