// The e-mail settings as the owner sees them: whether mail is on (the
// service's key and the alert address are host secrets), the sender alert
// mail uses, the last test mail and the alert kinds switched off
// (email.json). Changing the settings, the test mail and the sending
// itself come with the e-mail service's client, which this build lacks:
// those routes are not served.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "core/api/backend.h"

namespace qv::daemon {

// The service's shared test sender, which alert mail uses until a sending
// domain is verified.
inline constexpr const char* kTestSender = "Quorvane <onboarding@resend.dev>";

class EmailSettings final : public api::EmailBackend {
 public:
  struct Uses {
    base::Logger log;
    std::string data_root;
    // The host's private secrets.
    std::function<base::Result<std::map<std::string, std::string>>()> secrets;
  };
  explicit EmailSettings(Uses u) : u_(std::move(u)) {}

  api::R<api::Json> Email(const api::Ctx& ctx) override;
  api::St RemoveEmail(const api::Ctx& ctx) override;
  api::R<api::Json> SetEmail(const api::Ctx& ctx, const std::string& key, const std::string& to) override;
  api::R<api::Json> TestEmail(const api::Ctx& ctx) override;

 private:
  Uses u_;
};

}  // namespace qv::daemon
