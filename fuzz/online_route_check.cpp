// Two readers of one request path: the online address's route check
// (RemoteAllowed, which decides whether an owner signed in online may make
// a call) and the API's router, which decides what is served. Whatever the
// check lets through must be served as a route whose row lets it through
// too, also where a paired machine serves it; a path the two read
// differently is a call the check never judged.
//
// Input: a method, NUL, the path as sent (escaped), NUL, the body's first
// bytes.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "base/hex.h"
#include "cmd/qvd/daemon/online/online.h"
#include "core/api/online_rules.h"
#include "core/api/route_table.h"
#include "core/api/server.h"

namespace {

// The row the router serves for a request: the path decoded once, refused
// with a control character or a dot segment, and matched
// (core/api/router.cpp); a call for a paired machine goes on as the target
// the forwarder sends (api::PathRead::sent), which that machine's router
// reads as its own request path in turn and serves only as a row of its
// own (core/api/forward.cpp). nullopt where a router refuses.
std::optional<size_t> RouterServes(const std::string& method, std::string_view raw, int hops = 0) {
  auto path = qv::base::PercentUnescape(raw);
  if (!path) return std::nullopt;
  if (std::any_of(path->begin(), path->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return std::nullopt;
  // No route takes a "." or ".." segment: the router refuses the path.
  for (size_t i = 0; i <= path->size();) {
    size_t j = std::min(path->find('/', i), path->size());
    std::string_view seg = std::string_view(*path).substr(i, j - i);
    if (seg == "." || seg == "..") return std::nullopt;
    i = j + 1;
  }
  if (path->starts_with("/v1/machines/") && std::count(path->begin(), path->end(), '/') > 3) {
    auto fp = qv::api::ForwardPath(*path);
    if (!fp || hops > 0) return std::nullopt;
    const std::string& inner = fp->second;
    if (inner == "/v1/machine" || inner.starts_with("/v1/machine/") || inner.starts_with("/v1/machine-backups") ||
        inner == "/v1/pair" || inner.starts_with("/v1/pair/"))
      return std::nullopt;
    const std::string sent = qv::api::ReadPath(method, raw).sent;
    if (sent.empty()) return std::nullopt;
    // Both machines route the same text.
    if (qv::base::PercentUnescape(sent) != inner) {
      std::fprintf(stderr, "disagreement: %s %s is judged here as %s and sent on as %s\n", method.c_str(),
                   std::string(raw).c_str(), inner.c_str(), sent.c_str());
      std::abort();
    }
    return RouterServes(method, sent, hops + 1);
  }
  auto m = qv::api::MatchRoute(method, *path);
  if (!m) return std::nullopt;
  return m->index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string method(f.Next());
  std::string raw(f.Next());
  std::string body_bytes(f.Rest());
  auto body = [&]() -> std::optional<std::string> { return body_bytes; };
  if (!qv::daemon::RemoteAllowed(method, raw, body)) return 0;
  auto served = RouterServes(method, raw);
  if (served && !qv::api::OnlineAllows(qv::api::Table()[*served].rules, body)) {
    std::fprintf(stderr, "disagreement: the online check lets %s %s through; the router serves %s %s\n",
                 method.c_str(), raw.c_str(), std::string(qv::api::Table()[*served].route.method).c_str(),
                 std::string(qv::api::Table()[*served].route.path).c_str());
    std::abort();
  }
  return 0;
}
