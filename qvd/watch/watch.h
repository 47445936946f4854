// The outside watcher: a small script that this daemon places in the owner's
// own Cloudflare account (a Worker with a key-value namespace and a
// schedule), which calls this computer's alive address every minute and
// mails the owner when it stops answering. This file keeps what the daemon
// knows of it between operations (watch.json, the watch token, the last
// alive call with the right token in watch-seen), puts it into the account,
// keeps it current, and takes it away again.
//
// One lock serialises the view and every operation that changes the state,
// Cloudflare calls included (each bounded by its own 120-second limit).
// Alive calls take no lock: the digest, the last call and the last write
// of watch-seen are atomics. Lock order: the e-mail lock before this one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"
#include "qvd/frontdoor/cloudflare/client.h"

namespace qv::keys {
class Store;
}

namespace qv::watch {

// The script as the Worker runs it (watch.js, compiled in).
extern const std::string_view kWatchWorkerJS;

inline constexpr const char* kHeader = "X-Quorvane-Watch";
inline constexpr const char* kAlivePath = "/.quorvane/alive";
inline constexpr const char* kTokenName = "WATCH_TOKEN";
inline constexpr const char* kNamePrefix = "quorvane-watch-";
inline constexpr const char* kCompatibilityDate = "2026-10-01";
inline constexpr const char* kCron = "* * * * *";

// watch.json.
struct Saved {
  bool on = false;
  std::string account, name, kv, alive;
  bool uploaded = false;  // one turn-on only: the script may exist; not stored
  std::vector<std::string> left;  // "schedule", "worker", "kv"
  bool stale = false;
};
std::string EncodeSaved(const Saved& s);
// Whatever decodes is used; a text that isn't JSON gives the empty state.
Saved DecodeSaved(std::string_view text);

// The leftover parts named for messages.
std::string PartsText(const std::string& name, const std::vector<std::string>& left);

class Watcher final : public api::WatchBackend {
 public:
  struct Uses {
    base::Logger log;
    std::string data_root;
    std::function<std::chrono::system_clock::time_point()> now;
    // The store of the daemon's generated secrets, host private: the watch
    // token and the online dashboard's sign-in.
    std::function<keys::Store*()> secrets;
    // The owner's Cloudflare key, or "" (a failed read too).
    std::function<std::string()> cf_key;
    // Cloudflare's API base (empty: its own) and the roots to trust.
    std::string cf_api;
    std::string cf_ca;
    // A ready Cloudflare door's account id, or "".
    std::function<std::string()> cf_account;
    // The host id (64 hex digits) and this computer's name.
    std::function<std::string()> host_id;
    std::function<std::string()> machine_name;
    // The e-mail key and the alert address; the store's error.
    std::function<base::Result<std::pair<std::string, std::string>>()> email_secrets;
    // The sender of the watcher's mails.
    std::string mail_from;
    // The online dashboard: its sign-in is set, and its address (the live
    // own-domain one, else its online one; "" when it has neither).
    std::function<bool()> signed_in;
    std::function<std::string()> dash_address;
    // Runs a task counted in the daemon's group, with the daemon's context.
    std::function<void(std::function<void(const base::Context&)>)> go;
    // The pause between tries of one call and the limit of one operation.
    std::chrono::milliseconds retry_wait{2000};
    std::chrono::seconds limit{120};
  };
  explicit Watcher(Uses u);
  ~Watcher() override;

  // ---- the local API
  api::R<api::Json> Watch(const api::Ctx& ctx) override;
  api::R<api::Json> WatchOn(const api::Ctx& ctx) override;
  api::St WatchOff(const api::Ctx& ctx) override;

  // An alive call with the token it carried: recorded only when the
  // token is right.
  void Seen(const std::string& token);
  std::optional<std::chrono::system_clock::time_point> LastChecked();
  // The address the watcher calls, or "".
  std::string AliveURL();

  // Uploads the script again after a change elsewhere; never fails that
  // change, only marks the watcher stale. only_address: skip unless the
  // alive address is new.
  void Refresh(const base::Context& ctx, const std::string& what, bool only_address);
  // The online address changed: refreshes in a task of its own.
  void AddressChanged();
  // After the online dashboard went off: QV-WATCH-010 when the watcher is
  // on and has no address to call any more.
  std::optional<errors::Error> RemoteOffNotice();
  // Removes the watcher before Cloudflare is disconnected; a notice when
  // parts are left in the account.
  std::optional<errors::Error> BeforeDisconnect(const base::Context& ctx);

  std::string StatePath() const { return u_.data_root + "/watch.json"; }
  std::string SeenPath() const { return u_.data_root + "/watch-seen"; }

 private:
  Saved Load();
  base::Status Save(const Saved& s);
  base::Result<std::string> Token();
  void SetToken(const std::string& token);
  std::shared_ptr<const std::string> TokenHash();
  base::Status Forget();
  api::Json View(const Saved& s);
  std::optional<cloudflare::Client> Client();
  base::Status Try(const base::Context& ctx, const std::function<base::Status()>& call);
  base::Err Fail(const std::string& step, const base::Err& err);
  std::vector<std::string> Remove(const base::Context& ctx, const cloudflare::Client& c, Saved& s,
                                  const std::vector<std::string>& parts);
  base::Status Deploy(const base::Context& ctx, const cloudflare::Client& c, Saved& s, const std::string& token);
  base::Status Upload(const base::Context& ctx, const cloudflare::Client& c, Saved& s, const std::string& token);
  base::Result<std::string> Account(const base::Context& ctx, const cloudflare::Client& c, const Saved& s);
  bool KVExists(const base::Context& ctx, const cloudflare::Client& c, const std::string& account,
                const std::string& id);
  std::chrono::system_clock::time_point Now() const;

  Uses u_;
  std::mutex mu_;  // the state file and every change of the watcher
  std::mutex load_mu_;  // loading and setting the digest
  std::atomic<std::shared_ptr<const std::string>> tok_;
  std::atomic<bool> loaded_{false};
  std::atomic<int64_t> seen_{0};   // ns of the last right alive call; 0: none
  std::atomic<int64_t> wrote_{0};  // ns of the last write of watch-seen
};

// The daemon's side of the two changes that may leave a notice about the
// watcher: turning the online dashboard off and signing a door out.
class Notices final : public api::WatchNoticer {
 public:
  Notices(Watcher& w, api::RemoteBackend* remote, api::FrontdoorBackend* doors)
      : w_(w), remote_(remote), doors_(doors) {}
  api::R<std::optional<errors::Error>> DisableRemoteNotice(const api::Ctx& ctx) override;
  api::R<std::optional<errors::Error>> FrontdoorSignOutNotice(const api::Ctx& ctx,
                                                               const std::string& provider) override;

 private:
  Watcher& w_;
  api::RemoteBackend* remote_;
  api::FrontdoorBackend* doors_;
};

}  // namespace qv::watch
