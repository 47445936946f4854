// An app's keys: set, list and remove. Making a private key public would put
// a secret into the app's public code, so that one change waits for the
// owner.

#include <re2/re2.h>

#include "base/json_value.h"
#include "core/api/handler_kit.h"

namespace qv::api::kit {
namespace {

struct KeyBody {
  std::string value;
  std::string scope;
};
void DecodeFields(base::json::Decoder& d, KeyBody& b) { d.Field("value", b.value).Field("scope", b.scope); }

bool KeyNameOK(const std::string& name) {
  static const re2::RE2 re("^[A-Za-z0-9_]{1,128}$");
  return re2::RE2::FullMatch(name, re);
}

// One line for each change that was made; the value is never written.
void AuditKey(Req& r, std::string action, const std::string& app, const std::string& name) {
  AuditLine l = CallerLine(r, std::move(action));
  l.project = app;
  CallerKind k = Classify(l.session);
  l.via = k == CallerKind::kMachine ? "machine" : ViaWord(k);
  l.result = "ok";
  l.key = name;
  r.s.WriteAudit(l);
}

}  // namespace

Answer hSetKey(Req& r) {
  auto* secrets = Want<KeysBackend>(r);
  if (!secrets) return NotFound();
  std::string id = r.Param("id"), name = r.Param("name");
  KeyBody in;
  if (!r.Decode(in)) return BadRequest();
  // The key store cannot hold a name that begins with a digit.
  if (!KeyNameOK(name) || (name[0] >= '0' && name[0] <= '9')) return BadRequest();
  if (in.value.empty() || (in.scope != "private" && in.scope != "public")) return BadRequest();
  if (in.scope == "public") {
    auto keys = secrets->ListKeys(r.ctx, id);
    if (!keys) return r.s.Fail(keys.error());
    bool was_private = std::any_of(keys->begin(), keys->end(), [&](const Json& k) {
      return k.is_object() && k.value("name", "") == name && k.value("scope", "") == "private";
    });
    if (was_private) {
      Gated g;
      g.action = "key_public";
      g.summary = "Make key " + name + " public (it will be visible in website code)";
      g.key = name + std::string(1, '\0') + in.value;
      KeysBackend* b = secrets;
      g.run = [b, id, name, value = in.value](const base::Context& ctx) {
        return b->SetKey(ctx, id, name, "public", value);
      };
      return r.s.Gate(&r, id, g);
    }
  }
  St st = secrets->SetKey(r.ctx, id, name, in.scope, in.value);
  if (st) AuditKey(r, "key_set", id, name);
  return r.s.Result(id, Json{{"name", name}, {"scope", in.scope}, {"set", true}}, st ? base::Err{} : st.error());
}

Answer hListKeys(Req& r) {
  auto* secrets = Want<KeysBackend>(r);
  if (!secrets) return NotFound();
  std::string id = r.Param("id");
  auto keys = secrets->ListKeys(r.ctx, id);
  if (!keys) return r.s.Result(id, nullptr, keys.error());
  return Answer::Value(200, Json{{"keys", List(*keys)}});
}

Answer hDeleteKey(Req& r) {
  auto* secrets = Want<KeysBackend>(r);
  if (!secrets) return NotFound();
  std::string id = r.Param("id"), name = r.Param("name");
  if (!KeyNameOK(name)) return BadRequest();
  St st = secrets->DeleteKey(r.ctx, id, name);
  if (st) AuditKey(r, "key_remove", id, name);
  return MapStatus(r, id, st);
}

}  // namespace qv::api::kit
