// An app's keys: named values its owner gives it, secret ("private") or
// fit for its public code ("public"). The values live in the encrypted
// app-key store under the app's id; the app record keeps only the names with
// their scopes. A change applies at once: a publish waiting for keys is let
// go, or the running app is restarted with its new environment. Offers the
// API's keys family. Its only state is what the sandbox side plugs in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/api/route_families.h"

namespace qv::daemon {

class AppRegistry;
class KeyStores;
struct Project;

// What a key change asks of the rest of the daemon, plugged in by the side
// that owns it (the sandbox side for the restarts, the publish side for a
// publish that waits for keys). Until something is plugged in, no app runs
// and no publish waits: a key change is stored and restarts nothing.
class KeyChanges {
 public:
  virtual ~KeyChanges() = default;
  // When the app has a publish waiting for keys: recomputes what is still
  // missing, lets the publish go on once nothing is, and returns true with
  // that step's error. False (and no error) for any other app.
  virtual std::pair<bool, base::Err> KeysChanged(const base::Context& ctx, const std::string& app);
  // Whether the sandbox runs: its state and app runtime exist and, where
  // the daemon forwards to an engine, the engine answers.
  virtual bool Running() { return false; }
  // Starts the app's functions service again when it runs, so it reads the
  // current keys; its failures are its own to log.
  virtual void FunctionsKeys(const base::Context& ctx, const std::string& app);
  // New copies of the live release start with the app's current
  // environment and take over; the old copies drain. Under the app's
  // lock, which this call takes. A failure leaves the old copies serving.
  virtual base::Status RestartLive(const base::Context& ctx, const std::string& app, const std::string& why);
};

class AppKeys final : public api::KeysBackend {
 public:
  struct Uses {
    base::Logger log;
    AppRegistry& apps;
    const KeyStores& keys;
    // A publish waiting for the app's keys: whether it took the change
    // (then nothing restarts here), with its error. Unset: none waits.
    std::function<std::pair<bool, base::Err>(const base::Context& ctx, const std::string& app)> waits{};
  };
  explicit AppKeys(Uses u);
  AppKeys(const AppKeys&) = delete;
  AppKeys& operator=(const AppKeys&) = delete;

  // Plugs in what key changes call; null puts back the default (nothing
  // runs, nothing waits).
  void SetChanges(std::shared_ptr<KeyChanges> c);

  // KeysBackend. Names are checked by the routes; the store refuses a name
  // outside its pattern.
  api::R<std::vector<api::Json>> ListKeys(const api::Ctx& ctx, const std::string& id) override;
  api::St SetKey(const api::Ctx& ctx, const std::string& id, const std::string& name, const std::string& scope,
                 const std::string& value) override;
  api::St DeleteKey(const api::Ctx& ctx, const std::string& id, const std::string& name) override;

  // Restarts what runs of the app so that it sees its keys: its functions
  // service, and the copies of a web or image app that is online. Websites
  // get their keys at their next publish.
  base::Status RestartForKeys(const base::Context& ctx, const Project& p);

 private:
  struct Info {
    std::string name;
    std::string scope;
    bool set = false;
  };
  base::Result<std::vector<Info>> List(const std::string& id);
  // keysChanged, then the restart when no waiting publish took the change.
  base::Status Changed(const base::Context& ctx, const Project& p);
  std::shared_ptr<KeyChanges> changes() const;

  Uses u_;
  mutable std::mutex mu_;  // guards changes_
  std::shared_ptr<KeyChanges> changes_;
};

// The number of Unicode code points of text; each byte that is not part of
// a well-formed UTF-8 sequence counts as one.
size_t CodePoints(std::string_view text);

}  // namespace qv::daemon
