// The owner's consent to an AI app's connection, as the dashboard asks for
// it through the local API, and the rules that keep a grant consented under
// an access token within that token: never further, longer or wider.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/route_families.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {

class OAuthState;

// The owner's answer as the API checked it.
struct OAuthChoice {
  std::string scope;
  std::string expires;
  std::string name;
  std::vector<std::string> apps;
  bool full_control = false;
};

using Parent = std::optional<tokens::OAuthParent>;

// The scopes the owner may choose under the parent.
std::vector<std::string> ConsentScopes(const Parent& p);
// The lifetimes the owner may choose under the parent at now.
std::vector<std::string> ConsentExpiries(const Parent& p, std::chrono::system_clock::time_point now);
// The apps of the grant when the choice fits the parent; none when it doesn't.
std::optional<std::vector<std::string>> ConsentOK(const Parent& p, std::chrono::system_clock::time_point now,
                                                  const OAuthChoice& c);
// A name for the connected app that no token or connected app has.
std::string FreeGrantName(tokens::Store* store, std::string_view client_name, std::string_view client_host);
// The host (with its port) of a URL; empty for anything else.
std::string URLHost(std::string_view text);

// The daemon's implementation of the API's consent routes.
class OAuthConsentPart final : public api::OAuthConsent {
 public:
  explicit OAuthConsentPart(OAuthState& st) : st_(st) {}
  api::R<api::Json> OAuthRequest(const api::Ctx& ctx, const std::string& id, const std::string& session) override;
  api::R<api::Json> ApproveOAuth(const api::Ctx& ctx, const std::string& id, const std::string& session,
                                 const api::Cred& cred, const api::Json& in) override;
  api::R<api::Json> RefuseOAuth(const api::Ctx& ctx, const std::string& id, const std::string& session) override;

 private:
  OAuthState& st_;
};

}  // namespace qv::daemon
