// An app's Backend keys as the local API shows and replaces them. The keys
// themselves (and every other Backend secret) live only in the store of
// generated secrets; this part reads them there through the backend
// library's kept-secret primitive, makes what is missing the first time it
// is needed, and after a rotation restarts the app's live copies so their
// environment carries the new key. Nothing here logs or returns a secret
// outside the answer that was asked for.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "core/api/route_families.h"
#include "qvd/backend/secrets.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

class AppRegistry;
struct Project;

class BackendKeyring {
 public:
  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    std::function<keys::Store*()> secrets;  // the store of generated secrets
    // The app's public address as its view shows it now; "" when none.
    std::function<std::string(const Project& p)> address;
    // Restarts the live copies of an online code app with its current
    // environment (the app's lock taken inside); others: nothing.
    std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& why)>
        restart_live;
    // The command that publishes a static site again so its built pages
    // carry a new key; "" for any other app.
    std::function<std::string(const Project& p)> republish;
    // Restarts a running file storage service so it takes new S3 keys; a
    // stopped one takes them at its next start.
    std::function<base::Status(const base::Context& ctx, const std::string& app)> restart_storage;
  };
  explicit BackendKeyring(Uses u);

  // The app's secret of that name, made and kept first when it is missing
  // and create is set.
  base::Result<std::string> KeptSecret(const std::string& id, std::string_view name, bool create,
                                       const backend::Maker& maker);
  // Makes every Backend secret the app lacks.
  base::Status BackendSecrets(const std::string& id);
  base::Result<backend::AppKeys> Keys(const std::string& id, bool create);
  // The app record when its Backend is on; else QV-DATABASE-017.
  base::Result<Project> BackendOn(const std::string& id);

  // The local API's two key operations.
  api::R<api::Json> BackendKeys(const api::Ctx& ctx, const std::string& id, bool secret);
  api::R<api::Json> RotateBackendKey(const api::Ctx& ctx, const std::string& id, const std::string& which);

  // New S3 keys for the app's file storage.
  base::Status RotateS3(const base::Context& ctx, const std::string& id);

 private:
  keys::Store* store() const;
  Uses u_;
};

}  // namespace qv::daemon
