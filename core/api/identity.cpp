/*
 * Puts a caller's identity, grant and ask-first mark into a request context, reads them back, and
 * sorts callers into kinds by session. Each value is stored under its own struct type, private to
 * this file, so other code has to go through these functions.
 */
#include "core/api/identity.h"

#include "base/http/http.h"

namespace qv::api {
namespace {

struct PeerKey {
  PeerInfo info;
};
struct GrantKey {
  Grant grant;
};
struct AskFirstKey {
  std::string agent;
};

}  // namespace

base::Context WithPeer(const base::Context& ctx, Cred cred, std::string session) {
  return base::Context::WithValue(ctx, PeerKey{PeerInfo{cred, std::move(session), true}});
}

// Without an identity, present stays false; the empty session alone would look like a socket
// caller.
PeerInfo PeerFrom(const base::Context& ctx) {
  if (const PeerKey* k = ctx.Value<PeerKey>()) return k->info;
  return {};
}

base::Context WithGrant(const base::Context& ctx, Grant grant) {
  return base::Context::WithValue(ctx, GrantKey{std::move(grant)});
}

std::pair<Grant, bool> GrantFrom(const base::Context& ctx) {
  if (const GrantKey* k = ctx.Value<GrantKey>()) return {k->grant, true};
  return {Grant{}, false};
}

base::Context WithAskFirst(const base::Context& ctx, std::string agent) {
  return base::Context::WithValue(ctx, AskFirstKey{std::move(agent)});
}

// Points into the value stored in the context, so don't keep it longer than that.
const std::string* AskFirstFrom(const base::Context& ctx) {
  if (const AskFirstKey* k = ctx.Value<AskFirstKey>()) return &k->agent;
  return nullptr;
}

// Prefixes include the colon: "ui:s" is kUI, but "ui" alone is kOther.
CallerKind Classify(std::string_view session) {
  if (session.empty()) return CallerKind::kSocket;
  if (session.starts_with(kSessionUI)) return CallerKind::kUI;
  if (session.starts_with(kSessionRemote)) return CallerKind::kRemote;
  if (session.starts_with(kSessionToken)) return CallerKind::kToken;
  if (session.starts_with(kSessionMachine)) return CallerKind::kMachine;
  return CallerKind::kOther;
}

CallerKind Classify(const PeerInfo& p) { return p.present ? Classify(p.session) : CallerKind::kNone; }

// Writes *out only when it returns true.
bool SocketPeer(const base::Context& ctx, Cred* out) {
  PeerInfo p = PeerFrom(ctx);
  if (Classify(p) != CallerKind::kSocket) return false;
  if (out) *out = p.cred;
  return true;
}

base::Result<Cred> DefaultPeer(const http::Peer& peer) {
  if (peer.kind != http::Peer::Kind::kUnix) return base::New("api: not a Unix socket connection");
  if (!peer.has_cred) return base::New("api: peer credentials unavailable");
  return Cred{peer.uid, peer.gid, peer.pid, peer.start_time};
}

}  // namespace qv::api
