/*
 * Decides who may act on an app from the caller's uid, the caller's grant if there is one, and the
 * owner of the app's source. OwnerUID finds that owner, Owns compares it with a uid, and the
 * publish and reach checks build on them. Restored apps (kSourceBackup) have their own branches,
 * where the admin counts as well as the owner.
 */
#include "cmd/qvd/daemon/model/access.h"

#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "qvd/uploads/uploads.h"

namespace qv::daemon {

namespace {

// root, or the configured admin.
bool AdminUID(int64_t uid, int64_t admin_uid) { return uid == 0 || (admin_uid > 0 && uid == admin_uid); }

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool LimitedGrant(const api::Grant& g) { return g.kind == api::kKindApp || g.kind == api::kKindCodev; }

}  // namespace

bool OnComputer(const base::Context& ctx) {
  api::PeerInfo p = api::PeerFrom(ctx);
  return api::AtComputer(api::Classify(p));
}

// A caller with no grant, or with one of an unlimited kind, keeps every id.
bool GrantKeeps(const base::Context& ctx, const std::string& id) {
  auto [g, has] = api::GrantFrom(ctx);
  if (!has || !LimitedGrant(g)) return true;
  return g.Reaches(id);
}

bool Admin(const base::Context& ctx, int64_t admin_uid) {
  api::PeerInfo p = api::PeerFrom(ctx);
  return p.present && AdminUID(p.cred.uid, admin_uid);
}

std::optional<int64_t> OwnerUID(const Project& p, const Owners& o) {
  if (p.source.kind == kSourceUpload) {
    if (o.uploads == nullptr) return std::nullopt;
    std::optional<int64_t> owner = o.uploads->Owner(p.source.path);
    // The upload may be recorded under the folder above the source: if /u/7/site has no owner,
    // /u/7 is tried.
    if (!owner) owner = o.uploads->Owner(Parent(p.source.path));
    return owner;
  }
  if (p.source.owner == 0) return std::nullopt;
  return p.source.owner;
}

bool Owns(const base::Context& ctx, int64_t uid, const Project& p, const Owners& o) {
  std::optional<int64_t> owner = OwnerUID(p, o);
  // Stands before the root shortcut, so even root must be on the computer for a restored app. An
  // absent owner equals no uid.
  if (p.source.kind == kSourceBackup) return OnComputer(ctx) && (AdminUID(uid, o.admin_uid) || owner == uid);
  if (uid == 0) return true;
  return owner && *owner == uid;
}

Verdict MayPublish(const base::Context& ctx, const Project& p, const Owners& o) {
  auto [g, has] = api::GrantFrom(ctx);
  // A grant settles the answer by itself; ownership by uid is weighed only for callers without
  // one.
  if (has) {
    if (LimitedGrant(g) && !g.Reaches(p.id)) return {false, "the token doesn't reach it"};
    if (g.kind != api::kKindMaster && p.source.kind == kSourceBackup && !OnComputer(ctx))
      return {false, "a restored app takes a source on the computer only"};
    return {true, ""};
  }
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present) return {false, "no caller"};
  if (Owns(ctx, peer.cred.uid, p, o)) return {true, ""};
  return {false, "uid " + std::to_string(peer.cred.uid) + " doesn't own it (its source " + p.source.path + ")"};
}

bool MayMatch(const base::Context& ctx, const Project& p, const Owners& o) {
  if (!MayPublish(ctx, p, o).ok) return false;
  // Narrows what MayPublish allows: a master grant used away from the computer may publish into a
  // restored app, but not land there by a match.
  return p.source.kind != kSourceBackup || OnComputer(ctx);
}

bool ReachApp(const base::Context& ctx, const AppRegistry& apps, const std::string& id, const Owners& o) {
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present) return false;
  auto p = apps.Get(id);
  if (!p) return false;
  // The uid alone decides here, without the on-computer test that Owns makes.
  if (p->source.kind == kSourceBackup) return AdminUID(peer.cred.uid, o.admin_uid) || OwnerUID(*p, o) == peer.cred.uid;
  return Owns(ctx, peer.cred.uid, *p, o);
}

}  // namespace qv::daemon
