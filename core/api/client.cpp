/*
 * Turns a route's pattern and its parameters into the relative path that Send passes to the API
 * with the route's method.
 */
#include "core/api/client.h"

#include "base/hex.h"

namespace qv::api {

std::string CallPath(const Route& r, std::span<const std::string_view> params, std::string_view query) {
  std::string_view pattern = r.path;
  if (pattern.starts_with("/v1/")) pattern.remove_prefix(4);
  std::string out;
  size_t next = 0;
  while (!pattern.empty()) {
    size_t slash = pattern.find('/');
    std::string_view seg = pattern.substr(0, slash);
    if (seg.starts_with('{')) {
      // Too few parameters leave an empty segment instead of reading past the end; extra ones are
      // ignored. Caller's static checks keep the counts equal.
      if (next < params.size()) out += base::PercentEscape(params[next]);
      ++next;
    } else {
      out += seg;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    pattern.remove_prefix(slash + 1);
  }
  if (!query.empty()) {
    out += '?';
    out += query;
  }
  return out;
}

namespace call {

base::Status Send(API& api, const Route& r, std::span<const Param> params, In in, Out out, Query query) {
  return api.Do(r.method, CallPath(r, params, query), in, out);
}

}  // namespace call
}  // namespace qv::api
