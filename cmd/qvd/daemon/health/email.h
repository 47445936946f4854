// Mail: the owner's e-mail settings (the service's key and the alert
// address as host secrets, email.json with the last test and the alert
// kinds switched off), every alert mail the daemon sends, the sending
// domains verified at the service, and the apps' mail with its day counts
// (email-domains.json).
//
// One lock (the e-mail lock) guards both files and every exchange with the
// service; each operation takes it once and holds it to its end, the
// service's answers included, so mail leaves one message at a time. It is
// taken before the key store's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/route_families.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

class Resend;
struct ResendDomain;

// The service's shared test sender, which alert mail uses until a sending
// domain is verified.
inline constexpr const char* kTestSender = "Quorvane <onboarding@resend.dev>";

// The day limits of app mail: per app, and app mail with script alerts.
inline constexpr int64_t kAppMailDay = 50;
inline constexpr int64_t kMailDay = 90;

// One DNS record the owner publishes for a sending domain.
struct DomainRecord {
  std::string type, name, value;
  int64_t priority = 0;
  bool ok = false;
};

struct StoredDomain {
  std::string name, resend_id, status;
  std::vector<DomainRecord> records;
  AlertTime checked{};
};

// Mails counted on one UTC day ("YYYY-MM-DD").
struct DaySent {
  std::string day;
  int64_t n = 0;
};

// email-domains.json.
struct MailDomains {
  std::vector<StoredDomain> domains;
  std::map<std::string, std::string> app_from, app_given;
  std::map<std::string, DaySent> app_sent;
  DaySent host_sent;
};
std::string EncodeMailDomains(const MailDomains& m);
// A text that doesn't decode gives nothing.
std::optional<MailDomains> DecodeMailDomains(std::string_view text);

// The stored status of a service status.
std::string DomainStatus(const std::string& service_status);
// The service's records as stored: at most 20, texts without control
// characters and cut to 2048 bytes.
std::vector<DomainRecord> StoredRecords(const ResendDomain& d);
// A domain as the commands answer it.
api::Json DomainView(const StoredDomain& d);
// The display name of an app's sender.
std::string MailName(std::string_view app_name);
// The app's sending domain, or empty.
std::string AppDomain(const MailDomains& m, const std::string& app);

class EmailSettings final : public api::EmailBackend, public api::SendingDomainBackend {
 public:
  struct Uses {
    base::Logger log;
    std::string data_root;
    std::function<AlertTime()> now;
    // The store of the daemon's generated secrets (opened at start).
    std::function<keys::Store*()> secrets;
    // The service's API base (empty: the public one) and the roots its
    // certificate chains to (empty: the system's).
    std::string resend_api;
    std::string resend_ca;
    std::function<std::string()> machine_name;
    std::function<base::Result<Project>(const std::string& id)> get;
    // Uploads the outside watcher again after a change of the settings.
    std::function<void(const base::Context& ctx, const std::string& what)> watch_refresh = nullptr;
  };
  explicit EmailSettings(Uses u);
  ~EmailSettings() override;

  // ---- settings and alert mail
  api::R<api::Json> Email(const api::Ctx& ctx) override;
  api::St RemoveEmail(const api::Ctx& ctx) override;
  api::R<api::Json> SetEmail(const api::Ctx& ctx, const std::string& key, const std::string& to) override;
  api::R<api::Json> TestEmail(const api::Ctx& ctx) override;

  // One alert mail to the alert address; not set up (and nothing sent)
  // while the key or the address is missing.
  MailOutcome SendAlertMail(const base::Context& ctx, const std::string& idem, const std::string& subject,
                            const std::string& text);
  base::Status SetAlertKind(const std::string& kind, bool on);
  // The sender of alert mail: alerts@ the first verified domain, else the
  // service's test sender.
  std::string AlertFrom();
  // The key and the alert address, each empty when missing; takes no lock.
  base::Result<std::pair<std::string, std::string>> MailSecrets();

  // ---- sending domains
  api::R<api::Json> AddSendingDomain(const api::Ctx& ctx, const std::string& name) override;
  api::R<api::Json> CheckSendingDomain(const api::Ctx& ctx, const std::string& name) override;
  api::St RemoveSendingDomain(const api::Ctx& ctx, const std::string& name) override;
  api::R<std::vector<api::Json>> SendingDomains(const api::Ctx& ctx) override;

  // ---- app mail
  api::R<api::Json> AppMailDomain(const api::Ctx& ctx, const std::string& id) override;
  api::R<api::Json> SetAppMailDomain(const api::Ctx& ctx, const std::string& id, const std::string& domain) override;
  // One mail of an app, within its day's 50 and the server's 90.
  base::Status SendAsApp(const base::Context& ctx, const std::string& app, const std::string& to,
                         const std::string& subject, const std::string& text, const std::string& html);
  // The sender of an app's mail ("<name> <no-reply@domain>") and, when it
  // has none although e-mail is set up and two or more domains are
  // verified, the sentence that says why; both empty without e-mail set up.
  // Never fails.
  std::pair<std::string, std::string> AppSender(const std::string& app, const std::string& name);
  // A place of the day's 90 for a script alert: whether one was free, and
  // the save's failure.
  std::pair<bool, base::Err> HoldHostMail();
  void UnholdHostMail();

  std::string DomainsPath() const { return u_.data_root + "/email-domains.json"; }

 private:
  struct Secrets {
    std::string key, to;
  };
  base::Result<Secrets> EmailSecrets();
  base::Result<std::string> MailKey();
  Resend Client() const;
  keys::Store* Store() const;
  std::string Today();
  api::R<api::Json> ViewLocked();
  std::string AlertFromLocked();
  MailDomains DomainsLocked();
  base::Status SaveDomainsLocked(const MailDomains& m);
  base::Status SaveLastLocked(const std::optional<api::Json>& last);
  api::Json AppViewLocked(const MailDomains& m, const std::string& app);

  Uses u_;
  std::mutex mu_;  // the e-mail lock
};

}  // namespace qv::daemon
