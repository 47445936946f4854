// What the local API shares with the daemon's OAuth consent: the errors the
// consent part answers with, the form of a request id, and the audit line of
// a grant that part makes or revokes.
#pragma once

#include <string>
#include <string_view>

#include "base/err.h"
#include "core/api/identity.h"

namespace qv::api {

class Server;

extern const base::Err ErrOAuthGone;      // "authorization request unknown, expired or answered"
extern const base::Err ErrOAuthNotYours;  // "authorization request opened by another session"
extern const base::Err ErrOAuthAdmin;     // "only the admin connects an app with no token"

// "oar_" and 32 lower-case hex digits.
bool OAuthRequestIDOK(std::string_view id);

// A grant the consent part made or revoked, for its audit line.
struct GrantChange {
  std::string parent;
  std::string action;
  std::string name;
  std::string client;
  std::string client_id;
  std::string grant;
  std::string session;
  Cred cred;
};
void AuditGrant(Server& s, const GrantChange& c);

}  // namespace qv::api
