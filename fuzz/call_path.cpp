// Two readers of one path: the client writes a route's parameters into the
// request path with escapes (core/api/client.cpp), the daemon's router
// reads the path as it reads every request (core/api/router.cpp
// `ReadPath`: decoded once, refused, forwarded or matched). A call of any
// route with any parameter values must reach that route with exactly those
// values, or be refused; never another route, never other values.
//
// What the router refuses on purpose, and the client sends as it is: a
// value with a control character, or one that is "." or ".." or holds
// such a part between "/"s (the decoded path would step out of where a
// name is kept). And one exception it makes on purpose: an escaped "/" is
// decoded before the path is split, so a value holding a "/" outside a
// last "{name...}" parameter (no id or name the daemon holds has one) is
// read as the path it decodes to (another route, a paired machine's call,
// or none), which is then judged as such. Anything else the router
// refuses, forwards or matches otherwise is a disagreement.
//
// Input: a byte choosing the route, then the parameters' values, NUL
// between them.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "core/api/client.h"
#include "core/api/route_table.h"

namespace {

// A value the router refuses whatever route it is sent for.
bool Refusable(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  for (size_t i = 0; i <= v.size();) {
    size_t j = std::min(v.find('/', i), v.size());
    std::string_view seg = v.substr(i, j - i);
    if (seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

bool EmptyPart(std::string_view v) {
  return v.empty() || v.front() == '/' || v.back() == '/' || v.find("//") != std::string_view::npos;
}

// The names of the pattern's parameters, in order, without a "...".
std::vector<std::string> ParamNames(std::string_view pat) {
  std::vector<std::string> out;
  for (size_t open = pat.find('{'); open != std::string_view::npos; open = pat.find('{', open + 1)) {
    size_t close = pat.find('}', open);
    std::string name(pat.substr(open + 1, close - open - 1));
    if (name.ends_with("...")) name.resize(name.size() - 3);
    out.push_back(std::move(name));
  }
  return out;
}

[[noreturn]] void Disagree(const qv::api::Route& r, const std::string& path, const std::string& what) {
  std::fprintf(stderr, "disagreement: a call of %s %s sent as %s %s\n", std::string(r.method).c_str(),
               std::string(r.path).c_str(), path.c_str(), what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = qv::api::PathRead::Kind;
  if (size < 1) return 0;
  const auto& all = qv::api::route::kAll;
  const qv::api::Route& r = all[data[0] % std::size(all)];
  qv::fuzz::Fields f(data + 1, size - 1);
  std::vector<std::string_view> params;
  for (size_t i = 0; i < qv::api::ParamCount(r.path); i++) params.push_back(f.Next());

  // The server hands the router the request's target up to its "?".
  std::string path = "/v1/" + qv::api::CallPath(r, params);
  path.resize(std::min(path.find('?'), path.size()));
  const qv::api::PathRead read = qv::api::ReadPath(r.method, path);
  const bool refusable = std::any_of(params.begin(), params.end(), Refusable);
  // The values' "/"s are where the route's pattern has them.
  const bool whole = qv::api::SlashesAsSent(path, r.path);
  switch (read.kind) {
    case Kind::kBad:
      // A value's escaped "/" may make it a paired machine's call that
      // isn't one, which the router refuses.
      if (!refusable && whole) Disagree(r, path, "is refused by the router");
      return 0;
    case Kind::kForward:
      if (whole) Disagree(r, path, "is forwarded to the machine " + read.machine + " as " + read.inner);
      return 0;
    case Kind::kNone:
      // An empty value, or an empty part of a "{name...}" one, leaves an
      // empty segment, which no route matches.
      if (whole && std::none_of(params.begin(), params.end(), EmptyPart)) Disagree(r, path, "matches no route");
      return 0;
    case Kind::kRoute:
      break;
  }
  if (refusable) Disagree(r, path, "is served though the router refuses such a value");
  if (!whole) return 0;
  const qv::api::Match& m = *read.match;
  bool same = m.route == r;
  const auto names = ParamNames(r.path);
  for (size_t i = 0; same && i < params.size(); i++) {
    auto it = m.params.find(names[i]);
    same = it != m.params.end() && it->second == params[i];
  }
  if (!same)
    Disagree(r, path, "is served as " + std::string(m.route.method) + " " + std::string(m.route.path));
  return 0;
}
