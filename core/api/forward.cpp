// Forwarding: calls for a paired machine ("/v1/machines/<name>/v1/...")
// are carried on to it by the daemon's forwarder, which writes the answer.

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json_value.h"
#include "core/api/policies.h"
#include "core/api/server.h"

namespace qv::api {

// Splits "/v1/machines/den/v1/projects" into "den" and "/v1/projects". The slash after the name is
// consumed by the search, so it is put back in front of the inner path. A path that doesn't fit
// gives nullopt.
std::optional<std::pair<std::string, std::string>> ForwardPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/machines/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, slash), inner = rest.substr(slash + 1);
  if (name.empty() || name.size() > 40) return std::nullopt;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return std::nullopt;
  if (!inner.starts_with("v1/")) return std::nullopt;
  return std::pair{std::string(name), "/" + std::string(inner)};
}

void ForwardPolicy(Server& s, const http::Request& r, const base::Context& ctx, http::Exchange& w, const PathRead& p) {
  if (!s.config().forward) return WriteCatalog(w, 404, "QV-MACHINE-003");
  PeerInfo peer = PeerFrom(ctx);
  // Comes before the path is looked at, so other callers get the same 403 whatever they ask for.
  if (!OwnPeople(Classify(peer))) return WriteCatalog(w, 403, "QV-MACHINE-003");
  if (p.sent.empty()) return WriteJSON(w, 400, Server::Catalog("QV-PAIR-014", {{"name", p.machine}}));
  // `inner` is the path the paired machine's router reads of what is sent.
  const std::string& there = p.inner;
  // Tested on `inner`, not on `sent`, so an escaped spelling is judged by what the other router
  // will read. "/v1/machine" must match whole or be followed by a slash, so "/v1/machines" passes,
  // while "/v1/machine-backups" is refused with any ending.
  if (there == "/v1/machine" || there.starts_with("/v1/machine/") || there.starts_with("/v1/machine-backups") ||
      there == "/v1/pair" || there.starts_with("/v1/pair/"))
    return WriteCatalog(w, 403, "QV-MACHINE-003");
  std::string target = p.sent;
  // The query is passed on as it came and takes no part in the checks above.
  if (!r.query.empty()) target += "?" + r.query;
  s.config().forward(w, r, ctx, p.machine, target);
}

}  // namespace qv::api
