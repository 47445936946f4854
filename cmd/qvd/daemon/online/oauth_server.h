// The OAuth authorization server at the online address, through which AI
// apps connect: discovery, the authorization endpoint with PKCE, the token
// endpoint, registration, and the connect page where a visitor signs in with
// an access token to consent. Pending requests, codes and client documents
// live here, in memory only, under a lock of their own that is never held
// with the token store's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/online/client_docs.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "core/api/identity.h"
#include "qvd/tokens/tokens.h"

namespace qv::api {
class OAuthConsent;
class Server;
}  // namespace qv::api

namespace qv::daemon {

using OAuthTime = std::chrono::system_clock::time_point;

// One authorization request waiting for the owner's answer.
struct OAuthPending {
  std::string id;
  std::string client_id;
  std::string client_name;
  std::string redirect_uri;
  std::string state;
  std::string challenge;
  std::string scope;
  std::string issuer;
  OAuthTime created{};
  std::string session;
  bool answered = false;
  std::optional<tokens::OAuthParent> parent;
};

// What the OAuth server uses of the daemon.
struct OAuthDeps {
  tokens::Store* tokens = nullptr;
  std::function<OAuthTime()> now;
  base::Logger log = base::Logger::Discard();
  // The API server, for grant audit lines; null while there is none.
  std::function<api::Server*()> api;
  std::function<std::string()> machine_name;
  // The configured admin user (api_user_uid); 0 when none is set.
  int64_t admin_uid = 0;
  // Makes the online MCP server forget the client of "token:" + name.
  std::function<void(const std::string& name)> forget_mcp;
  // An app's name, for the consent page's list of a token's apps.
  std::function<std::optional<std::string>(const std::string& id)> app_name;
  // The pause before answering a refused code, refresh token or token.
  std::chrono::milliseconds fail_delay{1000};
};

enum class CodeTaken { kUnknown, kFresh, kExpired, kUsedBefore };

class OAuthState {
 public:
  explicit OAuthState(OAuthDeps deps);
  ~OAuthState();

  // The fetcher of client documents; all defaults unless a test sets it
  // before the first request.
  DocFetcher fetcher;

  // The OAuth endpoints; false, with nothing written, for any other path.
  bool Serve(const http::Request& r, http::Exchange& w, const std::string& host, RemoteGuard& guard);
  // The connect page, "/ui/connect/<request id>".
  void ServeConnect(const http::Request& r, http::Exchange& w, const std::string& origin, RemoteGuard& guard,
                    UISessions& sessions);
  // The daemon's side of the API's consent routes.
  api::OAuthConsent& consent();

  // The code's record as it was taken, its digest, and what it was.
  std::tuple<std::optional<tokens::OAuthCode>, std::string, CodeTaken> TakeCode(const std::string& code,
                                                                               OAuthTime now);
  // Pending requests and codes held now, for tests of what is kept.
  size_t PendingCount();
  std::vector<std::string> CodeKeys();

 private:
  friend class OAuthConsentPart;
  class Endpoints;

  void Sweep(OAuthTime now);  // mu_ held
  // The request, bound to session when it was unbound; mu_ held.
  base::Result<OAuthPending*> PendingFor(const std::string& id, const std::string& session, OAuthTime now);
  std::optional<ClientDoc> Client(const base::Context& ctx, const std::string& id, const std::string& visitor,
                                  RemoteGuard& guard);
  void AuditGrant(const std::string& action, const tokens::OAuthCode& c, const std::string& name);
  OAuthTime Now() const { return deps_.now(); }

  OAuthDeps deps_;
  std::unique_ptr<api::OAuthConsent> consent_;
  std::mutex mu_;  // pending_, codes_ and docs_; never held with the token store's lock
  std::map<std::string, OAuthPending> pending_;
  std::map<std::string, tokens::OAuthCode> codes_;  // by the code's digest
  struct DocEntry {
    ClientDoc doc;
    OAuthTime at{};
  };
  std::map<std::string, DocEntry> docs_;
};

// The redirect URI with the parameters set (an empty value leaves its
// parameter out), the query encoded again with its keys in order; a URI
// that doesn't parse comes back as it was.
std::string WithQuery(const std::string& raw, const std::vector<std::pair<std::string, std::string>>& params);
// "1d", "7d", "30d" or "90d" for a lifetime; empty for any other.
std::string LifeText(std::chrono::nanoseconds life);

// The two hooks of the online address that the OAuth server serves.
struct OAuthHooks {
  std::function<bool(const http::Request&, http::Exchange&, const std::string& host, RemoteGuard& guard)> oauth;
  std::function<void(const http::Request&, http::Exchange&, const std::string& origin, RemoteGuard& guard,
                     UISessions& sessions)>
      connect;
};
// The hooks over one state; empty ones when it is null.
OAuthHooks HooksOf(std::shared_ptr<OAuthState> state);

}  // namespace qv::daemon
