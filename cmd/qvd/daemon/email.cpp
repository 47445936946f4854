/*
 * Builds the owner's view of the e-mail settings afresh on each call, from the host secrets,
 * email.json and the alert switches, and writes nothing back.
 */
#include "cmd/qvd/daemon/email.h"

#include "base/files.h"
#include "cmd/qvd/daemon/alerts.h"
#include "cmd/qvd/daemon/answers.h"
#include "core/api/server.h"

namespace qv::daemon {

using Json = base::json::Value;

api::R<api::Json> EmailSettings::Email(const api::Ctx&) {
  // An unset secrets function becomes an error here, so it fails the call just as an unreadable
  // store does.
  auto s = u_.secrets ? u_.secrets() : base::Result<std::map<std::string, std::string>>(base::New("no secrets store"));
  if (!s) return Internal(u_.log, "read the email settings", s.error());
  auto get = [&](const char* name) {
    auto it = s->find(name);
    return it == s->end() ? std::string() : it->second;
  };
  const std::string key = get("RESEND_API_KEY"), to = get("EMAIL_TO");
  Json out = Json::object();
  // A key without an address gives on false, key_set true and no "to"; the key itself stays out of
  // the answer.
  out["on"] = !key.empty() && !to.empty();
  out["key_set"] = !key.empty();
  if (!to.empty()) out["to"] = to;
  out["from"] = kTestSender;
  if (auto text = base::ReadFile(u_.data_root + "/email.json", 1 << 20)) {
    // Parsing without exceptions turns broken JSON into a non-object, so last_test is left out and
    // the call still succeeds.
    Json f = Json::parse(*text, nullptr, false);
    if (f.is_object() && f.contains("last_test") && f["last_test"].is_object()) out["last_test"] = f["last_test"];
  }
  Json kinds = Json::object();
  const auto on = AlertKindsOn(u_.data_root);
  // at() relies on AlertKindsOn having an entry for each listed kind.
  for (const auto& k : AlertKindList()) kinds[k] = on.at(k);
  out["alerts"] = std::move(kinds);
  return out;
}

// Not part of this build: their routes answer as routes not served.
api::St EmailSettings::RemoveEmail(const api::Ctx&) { return api::ErrNotFound; }
api::R<api::Json> EmailSettings::SetEmail(const api::Ctx&, const std::string&, const std::string&) {
  return api::ErrNotFound;
}
api::R<api::Json> EmailSettings::TestEmail(const api::Ctx&) { return api::ErrNotFound; }

}  // namespace qv::daemon
