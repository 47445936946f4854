/*
 * Hands out and replaces the keys of an app's Backend, working through the hooks in `u_` and the
 * `backend` helpers. Reads check that the Backend is on, get the stored keys and build the JSON
 * reply from them. Rotation puts the new key in the store first, then runs the restart hook if one
 * is set, and answers through the same read path. Secret halves appear in a reply only when the
 * caller asks for them, and rotation never does.
 */
#include "cmd/qvd/daemon/hosted/keys/backend_keys.h"

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

BackendKeyring::BackendKeyring(Uses u) : u_(std::move(u)) {}

// Null when the hook is unset or itself yields null, so each caller tests the result before using
// it.
keys::Store* BackendKeyring::store() const { return u_.secrets ? u_.secrets() : nullptr; }

base::Result<std::string> BackendKeyring::KeptSecret(const std::string& id, std::string_view name, bool create,
                                                     const backend::Maker& maker) {
  keys::Store* s = store();
  if (s == nullptr) return base::New("read the service's secret");
  return backend::KeptSecret(*s, id, name, create, maker);
}

base::Status BackendKeyring::BackendSecrets(const std::string& id) {
  keys::Store* s = store();
  if (s == nullptr) return base::New("read the service's secret");
  return backend::BackendSecrets(*s, id);
}

base::Result<backend::AppKeys> BackendKeyring::Keys(const std::string& id, bool create) {
  keys::Store* s = store();
  if (s == nullptr) return base::New("read the app's Backend keys");
  return backend::BackendKeysOf(*s, id, create);
}

// A project without a database fails the same way as one whose Backend is off, and the error
// carries the command that turns it on.
base::Result<Project> BackendKeyring::BackendOn(const std::string& id) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  if (!p.database || !p.database->backend)
    return Catalogued(CatalogErr("QV-DATABASE-017", {{"name", p.name}, {"command", "backend " + p.name + " on"}}, ""));
  return p;
}

api::R<api::Json> BackendKeyring::BackendKeys(const api::Ctx&, const std::string& id, bool secret) {
  QV_ASSIGN(Project p, BackendOn(id));
  // The create flag is set even when `secret` is false, so a plain read may also write to the
  // store.
  auto k = Keys(id, true);
  if (!k) return Internal(u_.log, "read the app's Backend keys", k.error());
  std::string address = u_.address ? u_.address(p) : "";
  if (address.empty()) address = p.address;

  api::Json out = api::Json::object();
  out["url"] = address;
  out["publishable_key"] = k->publishable;
  if (secret && !k->secret.empty()) out["secret_key"] = k->secret;

  // The file storage's S3 access for that address.
  api::Json s3 = api::Json::object();
  // With neither address known, the endpoint stays empty like `url`, instead of becoming a bare
  // "/storage/v1/s3".
  s3["endpoint"] = address.empty() ? "" : address + "/storage/v1/s3";
  s3["region"] = "local";
  if (secret) {
    keys::Store* s = store();
    if (s == nullptr) return Internal(u_.log, "read the app's S3 key", base::New("read the app's S3 key"));
    auto pair = backend::S3Keys(*s, id, true);
    if (!pair) return Internal(u_.log, "read the app's S3 key", pair.error());
    if (!pair->first.empty()) s3["access_key_id"] = pair->first;
    if (!pair->second.empty()) s3["secret_access_key"] = pair->second;
  }
  out["s3"] = std::move(s3);
  return out;
}

base::Status BackendKeyring::RotateS3(const base::Context& ctx, const std::string& id) {
  keys::Store* s = store();
  const base::Err refused = base::New("the secrets store refused it");
  if (s == nullptr) return Internal(u_.log, "make a new S3 key", refused);
  // Both halves must go before `S3Keys` runs with its create flag, or it could find the old pair
  // still there.
  for (std::string_view name : {backend::kS3KeyID, backend::kS3Secret})
    if (!s->Delete(id, name)) return Internal(u_.log, "make a new S3 key", refused);
  if (auto pair = backend::S3Keys(*s, id, true); !pair) return Internal(u_.log, "make a new S3 key", pair.error());
  if (u_.restart_storage) return u_.restart_storage(ctx, id);
  return base::Ok();
}

api::R<api::Json> BackendKeyring::RotateBackendKey(const api::Ctx& ctx, const std::string& id,
                                                   const std::string& which) {
  // The kind is checked before the project is looked up, so an unknown one is a bad request
  // whatever the id.
  std::string_view name;
  if (which == "publishable") name = backend::kPublishableKey;
  else if (which == "secret") name = backend::kSecretKey;
  else if (which == "s3") name = backend::kS3KeyID;
  else return api::ErrBadRequest;
  QV_ASSIGN(Project p, BackendOn(id));

  if (which == "s3") {
    QV_TRY(RotateS3(ctx, id));
    // The reply leaves out the new secret half; the caller fetches it with `BackendKeys` and
    // `secret` true.
    return BackendKeys(ctx, id, false);
  }
  auto made = backend::BackendSecretGen(name)();
  if (!made) return Internal(u_.log, "make a new Backend key", made.error());
  keys::Store* s = store();
  if (s == nullptr || !s->Set(id, name, keys::kPrivate, *made))
    return Internal(u_.log, "keep the new Backend key", base::New("the secrets store refused it"));
  // From here the gateway takes only the new key; a failed restart leaves it
  // in force and tells the caller.
  if (u_.restart_live) QV_TRY(u_.restart_live(ctx, id, "its new Backend key"));
  QV_ASSIGN(api::Json out, BackendKeys(ctx, id, false));
  if (which == "publishable" && u_.republish) {
    // An early return from the restart above also skips this command, and an empty command adds no
    // field.
    if (std::string cmd = u_.republish(p); !cmd.empty()) out["republish"] = cmd;
  }
  return out;
}

}  // namespace qv::daemon
