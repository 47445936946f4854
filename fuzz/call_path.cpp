// Two readers of one path: the client writes a route's parameters into the
// request path with escapes (core/api/client.cpp), the daemon's router
// decodes the path and matches the route table (core/api/router.cpp). A
// call of any route with any parameter values must reach that route with
// exactly those values, or be refused; never another route, never other
// values. The one exception the router makes on purpose: an escaped "/"
// is decoded before the path is split, so a value holding a "/" outside a
// last "{name...}" parameter (no id or name the daemon holds has one) is
// read as the route it decodes to, which is then judged as such.
//
// Input: a byte choosing the route, then the parameters' values, NUL
// between them.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "base/hex.h"
#include "core/api/client.h"
#include "core/api/route_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& all = qv::api::route::kAll;
  const qv::api::Route& r = all[data[0] % std::size(all)];
  qv::fuzz::Fields f(data + 1, size - 1);
  std::vector<std::string_view> params;
  for (size_t i = 0; i < qv::api::ParamCount(r.path); i++) params.push_back(f.Next());

  const std::string path = "/v1/" + qv::api::CallPath(r, params);
  // What the router does with the path as sent.
  auto decoded = qv::base::PercentUnescape(path);
  if (!decoded) {
    std::fprintf(stderr, "disagreement: the client sent %s, which the router can't decode\n", path.c_str());
    std::abort();
  }
  auto m = qv::api::MatchRoute(r.method, *decoded);
  // Refused, or a value with a "/" the router reads as a separator.
  if (!m || !qv::api::SlashesAsSent(path, m->route.path)) return 0;
  bool same = m->route == r;
  for (size_t i = 0; same && i < params.size(); i++) {
    // The pattern's i-th parameter's name, as the table binds it.
    size_t open = 0;
    std::string_view pat = r.path;
    for (size_t k = 0; k <= i; k++) open = pat.find('{', k == 0 ? 0 : open + 1);
    size_t close = pat.find('}', open);
    std::string name(pat.substr(open + 1, close - open - 1));
    if (name.ends_with("...")) name.resize(name.size() - 3);
    auto it = m->params.find(name);
    same = it != m->params.end() && it->second == params[i];
  }
  if (!same) {
    std::fprintf(stderr, "disagreement: a call of %s %s sent as %s is served as %s %s\n",
                 std::string(r.method).c_str(), std::string(r.path).c_str(), path.c_str(),
                 std::string(m->route.method).c_str(), std::string(m->route.path).c_str());
    std::abort();
  }
  return 0;
}
