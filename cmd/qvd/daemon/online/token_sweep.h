// The 1.0.13 update: from then on only the server's admin makes Server,
// full-control and co-developer tokens and connects AI apps without a
// token, so what other users made before is revoked once, at the first
// start that carries the rule. What went is kept in two files under the
// data root (revoked-at-update.json and a plain-text copy) that outlive
// restarts; the admin is told through the update's notes, the status line,
// the token API and one e-mail, and may dismiss the notice.
//
// The sweep's lock is taken before the token store's; the e-mail is sent
// with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/health/alerts.h"
#include "core/api/route_families.h"

namespace qv::keys {
class Store;
}
namespace qv::tokens {
class Store;
}

namespace qv::daemon {

// The version the sweep belongs to: the record's `to` and the marker that
// it is done.
inline constexpr std::string_view kSweepVersion = "1.0.13";
inline constexpr std::string_view kSweepMarker = "TOKEN_SWEEP";
inline constexpr std::string_view kSweepJSON = "revoked-at-update.json";
inline constexpr std::string_view kSweepText = "revoked-at-update.txt";

// One revoked token or connected app.
struct SweepItem {
  std::string name;
  std::string kind;  // "master", "machine", "codev", or "oauth" for a connected app
  std::string scope;
  int64_t uid = 0;
};

// revoked-at-update.json.
struct SweepRecord {
  std::string to;
  std::vector<SweepItem> items;
  std::string note;  // why nothing was swept while no admin is recorded
  bool dismissed = false;
  std::chrono::system_clock::time_point mailed{};
  std::string mail_skipped;  // "email_off": never mailed
  std::string mail_failed;   // the catalogue id of the last failed sending
  std::vector<int64_t> spared;
};
std::string EncodeSweep(const SweepRecord& r);  // indented, with a final line feed

// The words for an item: "the Server token", its scope, who made it.
std::string SweepKind(const std::string& kind);
std::string SweepScope(const SweepItem& it);
// The login name and " (uid N)", or "uid N" for a uid the system doesn't know.
using UserNameFunc = std::function<std::string(int64_t uid)>;
std::string UserWords(int64_t uid, const UserNameFunc& name);
std::string SweepLine(const SweepItem& it, const UserNameFunc& name);

class TokenSweeper final : public api::TokenSweep {
 public:
  struct Uses {
    base::Logger log;
    std::string data_root;
    std::function<std::chrono::system_clock::time_point()> now;
    keys::Store* secrets = nullptr;
    tokens::Store* tokens = nullptr;
    int64_t admin_uid = 0;
    int64_t prev_admin_uid = 0;
    // How one candidate goes; empty: the token store's revocation, with
    // everything made under it.
    std::function<base::Status(const std::string& name)> revoke;
    // The login name of a uid, empty when unknown; empty: the system's
    // user database.
    UserNameFunc user_name;
    std::function<MailOutcome(const base::Context& ctx, const std::string& key, const std::string& subject,
                              const std::string& text)>
        send_mail;
    std::function<std::string()> machine_name;
    // The online dashboard's base address, empty when there is none.
    std::function<std::string()> approve_base;
  };
  explicit TokenSweeper(Uses u);

  // Runs once while the daemon opens: the lines of what was revoked (or why
  // nothing could be), for the update's notes. Never fails the start.
  std::vector<std::string> Sweep();

  // The two files; a missing JSON file reads as an empty record.
  base::Result<SweepRecord> Load() const;
  base::Status Save(const SweepRecord& r) const;
  std::vector<std::string> Lines(const SweepRecord& r) const;

  api::R<api::Json> RevokedAtUpdate(const api::Ctx& ctx) override;
  api::St DismissRevoked(const api::Ctx& ctx) override;
  // The status line; empty when there is nothing to tell.
  std::string RevokedLine();
  // Sends the one e-mail when it is due; called on every alert-watch tick.
  void Mail(const base::Context& ctx);

 private:
  void Mark();

  Uses u_;
  // Serialises the sweep, the API's operations, the status line and each
  // change of the record; taken before the token store's lock.
  std::mutex sweep_mu_;
};

}  // namespace qv::daemon
