// Live updates and functions through the Backend gateway. Live updates are
// a WebSocket (whose browser side can't set headers, so its key may come in
// the query) and a broadcast endpoint of the app's realtime service;
// functions are the app's edge functions, some declared open to callers
// without a key, whose answers stream to the caller piece by piece.
#include <re2/re2.h>

#include "base/http/server.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_call.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_storage.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "qvd/backend/tokens.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kTooLarge = "The request is too large: the limit is 100 MB.";
constexpr std::string_view kRealtimeDown = "Live updates aren't running right now. Try again in a moment.";
constexpr std::string_view kFunctionsDown = "Functions aren't running right now. Try again in a moment.";
constexpr std::string_view kNoFunction = "There is no function by that name.";

// A name has 1 to 64 characters and starts with a letter or digit; dots, slashes and percent signs
// never match. Compiled once, on first use.
const RE2& FunctionName() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  return re;
}

// For a service that has no address right now: the caller is told to come back in five seconds,
// with the CORS headers kept so that a page can read the answer.
void Retry(Gateway::Call& c, int status, std::string_view message) {
  http::Headers h = c.cors;
  h.Set("Retry-After", "5");
  GwAnswerWith(c.x, std::move(h), status, message);
}

}  // namespace

void Gateway::ServeRealtime(Call& c) {
  const http::Request& r = c.r;
  // The decoded path must match an entry exactly; anything else is a 404 before any key is looked
  // at.
  auto inner = realtimePaths().find(c.path);
  if (inner == realtimePaths().end()) return GwAnswer(c.x, c.cors, 404, "Not found");
  auto query = ParseQuery(r.query);
  // A browser's WebSocket can't carry headers: its key comes in the query.
  if (c.apikey.empty())
    for (const auto& [k, v] : query)
      if (k == "apikey") {
        // The first apikey in the query counts, and only when the header gave none. It has to be
        // in place before CheckKey reads it.
        c.apikey = v;
        break;
      }
  if (!CheckKey(c)) return;
  if (!c.db.realtime)
    return GwAnswer(c.x, c.cors, 503, "Live updates are off for this app. Turn them on with `backend <app> realtime on`.");
  auto ip = u_.service(c.app, "realtime");
  if (!ip || ip->empty()) return Retry(c, 503, kRealtimeDown);

  const auto now = u_.now();
  // A copy, since GatewayAuth below still needs the key as the caller gave it.
  std::string key = c.apikey;
  if (key.starts_with(backend::kKeyPrefix)) {
    const char* role = key.starts_with(backend::kSecretPrefix) ? "service_role" : "anon";
    // A key with the gateway's prefix is swapped for a token signed with the app's secret and
    // limited to kRealtimeSeconds; any other key passes on unchanged.
    key = backend::MintJWT(c.jwt, role, now, backend::kRealtimeSeconds);
  }
  bool in_query = false;
  // The predicate also notes that it found one. All apikey pairs go and a single one comes back,
  // so "apikey=K&a=1" leaves as "a=1&apikey=" and the exchanged key. A caller who used only the
  // header gets none in the query.
  std::erase_if(query, [&](const auto& kv) { return kv.first == "apikey" && (in_query = true); });
  if (in_query) query.emplace_back("apikey", key);

  Hop hop = HopTo(c, "realtime", *ip, inner->second + (query.empty() ? "" : "?" + EncodeQuery(query)),
                  kGatewayBodyLimit);
  http::Headers& out = hop.out.headers;
  // The tenant the live-updates service serves.
  out.Set("Host", "realtime-dev.realtime");
  out.Set("apikey", key);
  if (auto a = backend::GatewayAuth(c.apikey, r.headers.Get("Authorization"), c.jwt, now, tokens_.get()))
    out.Set("Authorization", *a);
  hop.down_words = kRealtimeDown;
  hop.too_large = kTooLarge;
  Forward(c, hop);
}

void Gateway::ServeFunctions(Call& c) {
  const http::Request& r = c.r;
  const std::string_view after = std::string_view(c.path).substr(std::string_view("/functions/v1").size());
  // Needs a path that begins with "/functions/v1/": with nothing after the prefix, substr(1) would
  // throw. For "/functions/v1/hello/x", after is "/hello/x" and the name "hello".
  std::string_view name = after.substr(1);
  name = name.substr(0, name.find('/'));
  // An unclean path such as "/hello/../other" is refused because the name checked here, "hello",
  // would not be the function it leads to.
  if (!RE2::FullMatch(name, FunctionName()) || !CleanPath(after)) return GwAnswer(c.x, c.cors, 404, kNoFunction);
  // Without the function_open hook every function counts as closed and needs a key.
  const bool open = u_.function_open && u_.function_open(c.app, std::string(name));
  if (!open && !CheckKey(c)) return;
  if (!c.db.functions)
    return GwAnswer(c.x, c.cors, 503, "Functions are off for this app. Turn them on with `backend <app> functions on`.");
  auto ip = u_.service(c.app, "functions");
  if (!ip || ip->empty()) return Retry(c, 503, kFunctionsDown);
  // Turns away a body declared too large before a forward is built; one that declares no length
  // meets the limit in HopTo's reader.
  if (RefuseDeclared(c)) return;

  Hop hop = HopTo(c, "functions", *ip,
                  GatewayRest(r.path, c.path, "/functions/v1/") + (r.query.empty() ? "" : "?" + r.query),
                  kGatewayBodyLimit);
  http::Headers& out = hop.out.headers;
  out.Set("Host", HopHost(hop.ip, hop.port));
  // An open function's caller had no key checked, so no Authorization is derived from one.
  if (!open)
    if (auto a = backend::GatewayAuth(c.apikey, r.headers.Get("Authorization"), c.jwt, u_.now(), tokens_.get()))
      out.Set("Authorization", *a);
  if (std::string xff = r.headers.Get("X-Forwarded-For"); !xff.empty()) out.Set("X-Forwarded-For", xff);
  // Host now names the service's own address, so the host the caller asked for travels in this
  // header.
  out.Set("X-Forwarded-Host", r.headers.Get("Host"));
  std::string proto = r.headers.Get("X-Forwarded-Proto");
  // With no scheme passed along, the request is taken to have come over https.
  out.Set("X-Forwarded-Proto", proto.empty() ? "https" : proto);
  hop.down_words = kFunctionsDown;
  hop.too_large = kTooLarge;
  Forward(c, hop);
}

}  // namespace qv::daemon
