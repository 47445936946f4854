/*
 * Keeps the mail key and alert address in the secrets store, sends alert and test mail through
 * Resend, and renders the settings for the API. Apart from MailSecrets, the public operations here
 * take mu_ once and then call private helpers that rely on it being held, because one thread can't
 * lock a std::mutex twice. The secrets are read from the store again for each operation, so a
 * change counts from the next mail on. The outcome of the last test lives in email.json beside the
 * switched-off alert kinds, and is cleared when the settings change or go.
 */
#include "cmd/qvd/daemon/health/email.h"

#include <errno.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/health/email_service.h"
#include "cmd/qvd/daemon/health/healthring.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

using Json = base::json::Value;

namespace {

constexpr const char* kKeyName = "RESEND_API_KEY";
constexpr const char* kToName = "EMAIL_TO";

// A failed read, a syntax error and JSON that isn't an object (say []) all give an empty object,
// so callers can look up members directly. With exceptions off, a syntax error parses to a
// discarded value, for which is_object() is false.
Json ReadSettingsFile(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return Json::object();
  Json j = Json::parse(*text, nullptr, false);
  return j.is_object() ? j : Json::object();
}

base::Err Refused(const base::Logger& log, std::string_view action) {
  return Internal(log, action, base::New("the secrets store refused it"));
}

// An error that carries no errors::Error is logged as QV-MACHINE-004. The pointer may point into
// the error itself, so use it while e lives.
const char* Id(const base::Err& e) {
  const errors::Error* ce = base::As<errors::Error>(e);
  return ce ? ce->id.c_str() : "QV-MACHINE-004";
}

}  // namespace

EmailSettings::EmailSettings(Uses u) : u_(std::move(u)) {
  // With the clock filled in here, later code calls u_.now without testing it.
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
}
EmailSettings::~EmailSettings() = default;

keys::Store* EmailSettings::Store() const { return u_.secrets ? u_.secrets() : nullptr; }

Resend EmailSettings::Client() const { return Resend(u_.resend_api, u_.resend_ca); }

// A missing entry leaves its field empty and is no error; only a missing store or a failed read
// is. Callers use this to tell mail that isn't set up from settings that can't be read.
base::Result<EmailSettings::Secrets> EmailSettings::EmailSecrets() {
  keys::Store* store = Store();
  if (store == nullptr) return base::New("email: no secrets store");
  auto v = store->Values("host", "private");
  if (!v) return v.error();
  Secrets s;
  if (auto it = v->find(kKeyName); it != v->end()) s.key = it->second;
  if (auto it = v->find(kToName); it != v->end()) s.to = it->second;
  return s;
}

base::Result<std::pair<std::string, std::string>> EmailSettings::MailSecrets() {
  auto s = EmailSecrets();
  if (!s) return s.error();
  return std::make_pair(s->key, s->to);
}

// Asks for the key alone, not the alert address, so sending domains and app mail work before an
// address is stored.
base::Result<std::string> EmailSettings::MailKey() {
  auto s = EmailSecrets();
  if (!s) return Internal(u_.log, "read the email settings", s.error());
  if (s->key.empty()) return Catalogued(CatalogErr("QV-EMAIL-006", {}, ""));
  return s->key;
}

// ---- the settings file ----------------------------------------------------------

base::Status EmailSettings::SaveLastLocked(const std::optional<Json>& last) {
  const std::string path = u_.data_root + "/email.json";
  // The file is rewritten whole, so alerts_off has to be read back and carried over. With nullopt,
  // a file holding last_test and alerts_off keeps only alerts_off.
  Json f = ReadSettingsFile(path);
  Json out = Json::object();
  if (last) out["last_test"] = *last;
  if (f.contains("alerts_off") && f["alerts_off"].is_array() && !f["alerts_off"].empty()) {
    out["alerts_off"] = f["alerts_off"];
  }
  // With nothing left to keep the file is removed; one that is already gone (ENOENT) counts as
  // success.
  if (out.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + path, errno);
    return base::Ok();
  }
  return WriteFileQuick(path, out.dump(2), 0600);
}

base::Status EmailSettings::SetAlertKind(const std::string& kind, bool on) {
  // The lock keeps this change from falling between SaveLastLocked's read and its rewrite of the
  // same file.
  std::lock_guard lk(mu_);
  return SetAlertKindOn(u_.data_root, kind, on);
}

// Stored order decides, and new domains are appended. With a waiting and b and c verified, alerts
// come from b; once a is verified they come from a.
std::string EmailSettings::AlertFromLocked() {
  for (const auto& d : DomainsLocked().domains)
    if (d.status == "verified") return "Quorvane <alerts@" + d.name + ">";
  return kTestSender;
}

std::string EmailSettings::AlertFrom() {
  std::lock_guard lk(mu_);
  return AlertFromLocked();
}

// ---- alert mail --------------------------------------------------------------------

MailOutcome EmailSettings::SendAlertMail(const base::Context& ctx, const std::string& idem, const std::string& subject,
                                         const std::string& text) {
  std::lock_guard lk(mu_);
  auto s = EmailSecrets();
  // The first field says that mail isn't set up. It stays false here, so unreadable settings reach
  // the caller as a failure and not as mail that is merely switched off.
  if (!s) return MailOutcome{false, "the email settings can't be read", Catalogued(CatalogErr("QV-EMAIL-006", {}, ""))};
  if (s->key.empty() || s->to.empty()) return MailOutcome{true, "", {}};
  Mail m{AlertFromLocked(), s->to, subject, text, "", idem};
  auto [detail, err] = Client().Send(ctx, s->key, m);
  return MailOutcome{false, detail, err};
}

// ---- the view and its changes ------------------------------------------------------

api::R<api::Json> EmailSettings::ViewLocked() {
  auto s = EmailSecrets();
  if (!s) return Internal(u_.log, "read the email settings", s.error());
  Json out = Json::object();
  out["on"] = !s->key.empty() && !s->to.empty();
  // The key itself stays out of the answer; this only tells whether one is stored, so a key
  // without an address shows as key_set true and on false.
  out["key_set"] = !s->key.empty();
  if (!s->to.empty()) out["to"] = s->to;
  out["from"] = AlertFromLocked();
  Json f = ReadSettingsFile(u_.data_root + "/email.json");
  if (f.contains("last_test") && f["last_test"].is_object()) out["last_test"] = f["last_test"];
  Json kinds = Json::object();
  const auto on = AlertKindsOn(u_.data_root);
  // at() needs an entry for each listed kind, so a kind added to AlertKindList must be in
  // AlertKindsOn's answer too.
  for (const auto& k : AlertKindList()) kinds[k] = on.at(k);
  out["alerts"] = std::move(kinds);
  const MailDomains m = DomainsLocked();
  if (!m.domains.empty()) {
    Json list = Json::array();
    for (const auto& d : m.domains) list.push_back(DomainView(d));
    out["domains"] = std::move(list);
  }
  return out;
}

api::R<api::Json> EmailSettings::Email(const api::Ctx&) {
  std::lock_guard lk(mu_);
  return ViewLocked();
}

api::R<api::Json> EmailSettings::SetEmail(const api::Ctx& ctx, const std::string& key, const std::string& to) {
  std::lock_guard lk(mu_);
  keys::Store* store = Store();
  if (store == nullptr) return Refused(u_.log, "save the email key");
  // An empty argument leaves the stored value as it is, so key and address can be changed one at a
  // time; RemoveEmail is what clears them.
  if (!key.empty() && !store->Set("host", kKeyName, "private", key)) return Refused(u_.log, "save the email key");
  if (!to.empty() && !store->Set("host", kToName, "private", to)) {
    return Refused(u_.log, "save the email address");
  }
  // The last test spoke for the old settings. Failing to clear it is only logged, since the new
  // settings are already stored.
  if (auto st = SaveLastLocked(std::nullopt); !st) u_.log.Logf("qvd: email: clear the last test: {}", st.error().Message());
  u_.log.Logf("qvd: email: settings changed (key {}, address {})", !key.empty(), !to.empty());
  // The outside watcher mails with these settings too; under this lock, so
  // the settings it uploads are the ones just stored.
  if (u_.watch_refresh) u_.watch_refresh(ctx, "the new email settings");
  return ViewLocked();
}

api::R<api::Json> EmailSettings::TestEmail(const api::Ctx& ctx) {
  std::lock_guard lk(mu_);
  auto s = EmailSecrets();
  if (!s) return Internal(u_.log, "read the email settings", s.error());
  if (s->key.empty() || s->to.empty()) return Catalogued(CatalogErr("QV-EMAIL-006", {}, ""));
  const std::string machine = u_.machine_name ? u_.machine_name() : "";
  Mail m;
  m.from = AlertFromLocked();
  m.to = s->to;
  m.subject = "Test email from Quorvane on " + machine;
  m.text = "Quorvane on " + machine + " can send you email. This is only a test: nothing needs doing.\n\n" +
           "Alerts about this computer's apps come to this address.";
  auto [detail, err] = Client().Send(ctx, s->key, m);
  Json last = Json::object();
  last["time"] = base::FormatRFC3339(u_.now());
  last["sent"] = !err;
  if (err) {
    if (const errors::Error* ce = base::As<errors::Error>(err)) last["error"] = errors::ToJSON(*ce);
  }
  // Saved before the error returns, so a failed test also shows as last_test in later views. A
  // failed save doesn't change the answer, which is about the mail.
  if (auto st = SaveLastLocked(last); !st) u_.log.Logf("qvd: email: save the last test: {}", st.error().Message());
  if (err) {
    u_.log.Logf("qvd: email: the test email wasn't sent: {} ({})", Id(err), detail);
    return err;
  }
  u_.log.Logf("qvd: email: test email sent ({})", detail);
  return ViewLocked();
}

api::St EmailSettings::RemoveEmail(const api::Ctx& ctx) {
  std::lock_guard lk(mu_);
  keys::Store* store = Store();
  if (store == nullptr) return Refused(u_.log, "turn email off");
  if (!store->Delete("host", kKeyName) || !store->Delete("host", kToName)) {
    return Refused(u_.log, "turn email off");
  }
  // SaveLastLocked carries alerts_off over, so the owner's switched-off kinds are still off when
  // e-mail is set up again.
  if (auto st = SaveLastLocked(std::nullopt); !st) {
    u_.log.Logf("qvd: email: remove the last test: {}", st.error().Message());
  }
  u_.log.Logf("qvd: email: turned off");
  if (u_.watch_refresh) u_.watch_refresh(ctx, "the new email settings");
  return base::Ok();
}

}  // namespace qv::daemon
