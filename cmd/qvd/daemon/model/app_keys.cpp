/*
 * Checks a key change, writes the value to the key store and then its name and scope to the app
 * record, and finally lets the change take effect. Setting and deleting both end in the same step,
 * which offers the change to a waiting publish and restarts the app only if none took it. An error
 * from that last step is returned to the caller, but the stored change stays.
 */
#include "cmd/qvd/daemon/model/app_keys.h"

#include <algorithm>
#include <tuple>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

std::pair<bool, base::Err> KeyChanges::KeysChanged(const base::Context&, const std::string&) { return {false, {}}; }
void KeyChanges::FunctionsKeys(const base::Context&, const std::string&) {}
base::Status KeyChanges::RestartLive(const base::Context&, const std::string&, const std::string&) {
  return base::Ok();
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  // A malformed or cut-off sequence advances one byte, so the loop always ends and never reads
  // past the text. For example, "é" is C3 A9: C3 >> 5 is 6, so both bytes count as one.
  for (size_t i = 0; i < s.size(); ++n) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool whole = len > 0 && i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += whole ? len : 1;
  }
  return n;
}

AppKeys::AppKeys(Uses u) : u_(std::move(u)), changes_(std::make_shared<KeyChanges>()) {}

// Null becomes a default object, so changes_ is never null and callers use it unchecked.
void AppKeys::SetChanges(std::shared_ptr<KeyChanges> c) {
  std::lock_guard lk(mu_);
  changes_ = c ? std::move(c) : std::make_shared<KeyChanges>();
}

// Hands out a shared copy, so calls on it run without mu_ held and the object outlives a
// replacement made meanwhile.
std::shared_ptr<KeyChanges> AppKeys::changes() const {
  std::lock_guard lk(mu_);
  return changes_;
}

api::St AppKeys::SetKey(const api::Ctx& ctx, const std::string& id, const std::string& name,
                        const std::string& scope, const std::string& value) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  std::vector<std::string> service = ServiceKeys(&p);
  if (ReservedKey(name) || std::find(service.begin(), service.end(), name) != service.end())
    return Catalogued(CatalogErr("QV-KEYS-005", {{"NAME", name}}, ""));
  // Seven two-byte letters are 14 bytes but count as 7, so they are refused. Public values may be
  // any length.
  if (scope == keys::kPrivate && CodePoints(value) < 8)
    return Catalogued(CatalogErr("QV-KEYS-004", {{"NAME", name}}, ""));
  if (base::Status st = u_.keys.keys().Set(id, name, scope, value); !st) return Internal(u_.log, "set key", st.error());
  QV_TRY(u_.apps.Update(id, [&](Project& rec) {
    // Changing an existing entry in place keeps one entry per name when only the scope changes.
    for (KeyRef& k : rec.keys) {
      if (k.name == name) {
        k.scope = scope;
        return;
      }
    }
    rec.keys.push_back(KeyRef{name, scope});
  }));
  return Changed(ctx, p);
}

base::Result<std::vector<AppKeys::Info>> AppKeys::List(const std::string& id) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  auto stored = u_.keys.keys().List(id);
  if (!stored) return Internal(u_.log, "list keys", stored.error());
  std::vector<Info> out;
  for (const keys::Info& k : *stored) out.push_back(Info{k.name, k.scope, true});
  // Names found only in the record are added as not set; for a name in both, the store's scope
  // wins.
  for (const KeyRef& k : p.keys) {
    bool have = std::any_of(out.begin(), out.end(), [&](const Info& i) { return i.name == k.name; });
    if (!have) out.push_back(Info{k.name, k.scope, false});
  }
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.name < b.name; });
  return out;
}

api::R<std::vector<api::Json>> AppKeys::ListKeys(const api::Ctx&, const std::string& id) {
  QV_ASSIGN(std::vector<Info> list, List(id));
  std::vector<api::Json> out;
  for (const Info& k : list) out.push_back(api::Json{{"name", k.name}, {"scope", k.scope}, {"set", k.set}});
  return out;
}

api::St AppKeys::DeleteKey(const api::Ctx& ctx, const std::string& id, const std::string& name) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  QV_ASSIGN(std::vector<Info> list, List(id));
  // Checked against the merged list, so a name that was recorded but never given a value can still
  // be deleted.
  if (std::none_of(list.begin(), list.end(), [&](const Info& i) { return i.name == name; }))
    return Catalogued(CatalogErr("QV-KEYS-008", {{"app", p.name}, {"NAME", name}}, ""));
  if (base::Status st = u_.keys.keys().Delete(id, name); !st) return Internal(u_.log, "delete key", st.error());
  QV_TRY(u_.apps.Update(id, [&](Project& rec) {
    std::erase_if(rec.keys, [&](const KeyRef& k) { return k.name == name; });
  }));
  return Changed(ctx, p);
}

base::Status AppKeys::Changed(const base::Context& ctx, const Project& p) {
  auto [handled, err] = u_.waits ? u_.waits(ctx, p.id) : std::pair<bool, base::Err>{false, {}};
  if (!handled) std::tie(handled, err) = changes()->KeysChanged(ctx, p.id);
  if (handled) {
    if (err) return err;
    return base::Ok();
  }
  return RestartForKeys(ctx, p);
}

base::Status AppKeys::RestartForKeys(const base::Context& ctx, const Project& p) {
  // One copy serves all the calls below, so a replacement midway can't split them between two
  // objects.
  std::shared_ptr<KeyChanges> c = changes();
  if (!c->Running()) return base::Ok();
  c->FunctionsKeys(ctx, p.id);
  if ((p.kind == "node" || p.kind == "image") && !p.offline) return c->RestartLive(ctx, p.id, "its new keys");
  return base::Ok();
}

}  // namespace qv::daemon
