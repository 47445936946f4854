/*
 * Decides whether one route pattern fits one decoded path, by cutting both at "/" and comparing
 * them piece by piece. A pattern ending in a rest parameter may meet a longer path; otherwise the
 * segment counts must be equal. Both cases use the same helper to compare literals and bind
 * parameters, and nothing is kept between calls.
 */
#include "core/api/routes.h"

#include <vector>

namespace qv::api {
namespace {

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

std::string_view Unbrace(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

// A parameter refuses an empty segment, so "/v1/projects//logs" does not bind an empty id.
// Literals must be equal byte for byte, case included.
bool Segment(std::string_view pat, std::string_view seg, Params& params) {
  if (!pat.empty() && pat.front() == '{') {
    if (seg.empty()) return false;
    params.emplace(std::string(Unbrace(pat)), std::string(seg));
    return true;
  }
  return pat == seg;
}

}  // namespace

std::optional<Params> MatchPath(std::string_view pattern, std::string_view path) {
  auto pat = Split(pattern);
  auto segs = Split(path);
  Params params;
  std::string_view last = pat.back();
  if (last.size() >= 4 && last.substr(last.size() - 4) == "...}") {
    size_t at = pat.size() - 1;
    // The rest needs at least one segment. "/v1/machine-backups/{name...}" splits into 4, the
    // first empty, so "/v1/machine-backups/a/b" with 5 binds "a/b" from index 3.
    if (segs.size() < pat.size()) return std::nullopt;
    std::string rest;
    for (size_t i = at; i < segs.size(); ++i) {
      if (segs[i].empty()) return std::nullopt;
      if (i > at) rest += '/';
      rest += segs[i];
    }
    for (size_t i = 0; i < at; ++i)
      if (!Segment(pat[i], segs[i], params)) return std::nullopt;
    std::string_view name = last.substr(0, last.size() - 4);
    if (!name.empty() && name.front() == '{') name.remove_prefix(1);
    params.insert_or_assign(std::string(name), std::move(rest));
    return params;
  }
  if (pat.size() != segs.size()) return std::nullopt;
  for (size_t i = 0; i < pat.size(); ++i)
    if (!Segment(pat[i], segs[i], params)) return std::nullopt;
  return params;
}

}  // namespace qv::api
