/*
 * Switches the online dashboard on and off by storing or deleting a sign-in in the host secrets,
 * checks sign-ins against it and builds the JSON that describes the online address. The secrets
 * alone record whether the dashboard is on: Creds() reads them afresh, LoginCheck() and View()
 * both start from it, and a set missing any of its four values counts as off. SetRemote() and
 * DisableRemote() change the secrets first, then have the online address follow through Sync() and
 * SignOut(). The order of the writes matters, since a failed one ends the call with the earlier
 * ones kept.
 */
#include "cmd/qvd/daemon/online/remote_access.h"


#include <charconv>
#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "cmd/qvd/daemon/online/remote_domain.h"
#include "cmd/qvd/daemon/online/remote_seams.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kHost = "host";
constexpr std::string_view kTurnOn = "turn on the online dashboard";
constexpr std::string_view kTurnOff = "turn off the online dashboard";
constexpr size_t kPasswordMin = 8;
constexpr size_t kPasswordMax = 128;

// The whole string has to be one decimal number: "1000" gives 1000, while "", "1000x", "+5" and a
// value too large for int64_t give none.
std::optional<int64_t> Decimal(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void Put(api::Json& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

}  // namespace

std::optional<RemoteCreds> RemoteAccess::Creds() {
  auto v = u_.secrets->Values(kHost, keys::kPrivate);
  if (!v) {
    u_.log.Logf("qvd: online dashboard: read the host's secrets: {}", v.error().Message());
    return std::nullopt;
  }
  auto get = [&](std::string_view k) {
    auto it = v->find(std::string(k));
    return it == v->end() ? std::string() : it->second;
  };
  RemoteCreds c;
  c.user = get(kRemoteUser);
  c.hash = get(kRemoteHash);
  auto uid = Decimal(get(kRemoteUID)), gid = Decimal(get(kRemoteGID));
  if (c.user.empty() || c.hash.empty() || !uid || !gid) return std::nullopt;
  c.cred.uid = *uid;
  c.cred.gid = *gid;
  return c;
}

std::optional<api::Cred> RemoteAccess::LoginCheck(const std::string& user, const std::string& password) {
  // An unreadable store refuses the sign-in just as a missing one does, since Creds() gives none
  // for both.
  auto c = Creds();
  if (!c) return std::nullopt;
  if (!RemoteCheck(c->user, c->hash, user, password)) return std::nullopt;
  return c->cred;
}

bool RemoteAccess::RemoteSetByToken() {
  auto v = u_.secrets->Values(kHost, keys::kPrivate);
  if (!v) return true;
  auto it = v->find(std::string(kRemoteSetBy));
  return it != v->end() && !it->second.empty();
}

std::string RemoteAccess::StoredDomain() {
  auto v = u_.secrets->Values(kHost, keys::kPrivate);
  if (!v) return "";
  auto it = v->find(std::string(kRemoteDomain));
  return it == v->end() ? "" : it->second;
}

api::Json RemoteAccess::View() {
  api::Json v = api::Json::object();
  auto c = Creds();
  if (!c) {
    v["enabled"] = false;
    return v;
  }
  // Gathered before the online address's lock, which these never take.
  RemoteDomain& dom = u_.online->Domain();
  std::optional<api::Domain> own = dom.View();
  const bool cf = u_.doors->Ready(kCloudflareDoor);
  std::string suggest = cf && !own ? dom.Suggest() : "";

  OnlineState st = u_.online->State();
  // The separate AI address counts only while the dashboard has a tailnet address too; otherwise
  // AI clients get the dashboard's, which may be empty and is then left out by Put().
  const std::string tailnet_ai = !st.mcp_addr.empty() && !st.remote_addr.empty() ? st.mcp_addr : st.remote_addr;
  std::string address, tailscale, mcp, also;
  // A live own domain becomes both main addresses, and the tailnet ones move to tailscale_address
  // and mcp_also.
  if (!st.dom_live.empty()) {
    address = st.dom_live;
    tailscale = st.remote_addr;
    mcp = st.dom_live;
    also = tailnet_ai;
  } else {
    address = st.remote_addr;
    mcp = tailnet_ai;
  }
  v["enabled"] = true;
  Put(v, "username", c->user);
  Put(v, "address", address);
  Put(v, "tailscale_address", tailscale);
  Put(v, "mcp_address", mcp);
  Put(v, "mcp_also", also);
  if (st.remote_err) v["error"] = errors::ToJSON(*st.remote_err);
  if (own) {
    // Of the record shared with apps' domains the online address uses
    // neither the certificate nor the only-address mark.
    api::Json dj = api::ToJSON(*own);
    // Just a false flag is dropped; one that is true stays in the view.
    for (const char* k : {"cert", "only_address"})
      if (auto it = dj.find(k); it != dj.end() && it->is_boolean() && !it->get<bool>()) dj.erase(k);
    v["domain"] = std::move(dj);
  }
  if (cf) v["cloudflare"] = true;
  Put(v, "domain_suggest", suggest);
  return v;
}

api::R<api::Json> RemoteAccess::Remote(const api::Ctx&) { return View(); }

api::R<api::Json> RemoteAccess::SetRemote(const api::Ctx& ctx, const std::string& user, const std::string& pass) {
  const base::Logger& log = u_.log;
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present) return Internal(log, kTurnOn, base::New("no caller credentials"));
  // Asked before the pattern: "me/you" would fail that as well, but with a bare bad request
  // instead of the reason.
  if (api::UsernameLooksLikeAddress(user)) return Catalogued(CatalogErr("QV-MACHINE-018", {}, ""));
  static const re2::RE2 user_re("^[A-Za-z0-9._@-]{1,64}$");
  if (!re2::RE2::FullMatch(user, user_re)) return api::ErrBadRequest;
  // bcrypt stops at a NUL byte: what came after it would never be checked.
  if (pass.size() < kPasswordMin || pass.size() > kPasswordMax || pass.find('\0') != std::string::npos)
    return api::ErrBadRequest;
  // Hashed before the first write, so a failure here leaves the stored sign-in as it was.
  auto hash = BcryptHash(pass);
  if (!hash) return Internal(log, kTurnOn, hash.error());

  keys::Store& s = *u_.secrets;
  const bool by_token = api::GrantFrom(ctx).second;
  if (by_token) {
    // The mark goes in before the credentials and, in the other case, comes off after them, so a
    // write that fails in between can't leave a token's credentials unmarked.
    if (base::Status st = s.Set(kHost, kRemoteSetBy, keys::kPrivate, "token"); !st)
      return Internal(log, kTurnOn, st.error());
  }
  const std::pair<std::string_view, std::string> keys[] = {
      {kRemoteUser, user},
      {kRemoteHash, *hash},
      {kRemoteUID, std::to_string(peer.cred.uid)},
      {kRemoteGID, std::to_string(peer.cred.gid)},
  };
  for (const auto& [k, value] : keys) {
    if (base::Status st = s.Set(kHost, k, keys::kPrivate, value); !st) return Internal(log, kTurnOn, st.error());
  }
  if (!by_token) {
    if (base::Status st = s.Delete(kHost, kRemoteSetBy); !st) return Internal(log, kTurnOn, st.error());
  }
  if (base::Status st = u_.online->Sync(ctx); !st) return Internal(log, kTurnOn, st.error());
  // A browser signed in under the old password is signed in no longer.
  u_.online->SignOut(false);
  return View();
}

api::St RemoteAccess::DisableRemote(const api::Ctx& ctx) {
  const base::Logger& log = u_.log;
  keys::Store& s = *u_.secrets;
  // The own domain's name is not in this list and stays stored. Once the first delete succeeds
  // Creds() gives none, so a later failure still leaves sign-ins refused.
  for (std::string_view k : {kRemoteUser, kRemoteHash, kRemoteUID, kRemoteGID, kRemoteSetBy}) {
    if (base::Status st = s.Delete(kHost, k); !st) return Internal(log, kTurnOff, st.error());
  }
  // By now LoginCheck() refuses everyone, so a session ended here can't be replaced by a new
  // sign-in.
  u_.online->SignOut(true);
  // The caller's hang-up must not leave the address half closed.
  if (base::Status st = u_.online->Sync(base::Context::WithoutCancel(ctx)); !st)
    return Internal(log, kTurnOff, st.error());
  return base::Ok();
}

}  // namespace qv::daemon
