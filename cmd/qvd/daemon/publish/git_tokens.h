// Each app's git token: kept in the secrets store beside the host it is for
// and the time it was added. Only the host and the time ever leave this
// service; its lock makes a binding, a replacement, a removal and the move
// of an old token into an app whole against each other. It is never held
// together with the token store's lock.
//
// Older versions kept git tokens for the whole server (GIT_TOKENS of the
// host); they are moved once into the apps whose links they read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "core/api/route_families.h"

namespace qv::daemon {

class AppRegistry;
class KeyStores;
struct Project;
struct OldGitToken;

// Whether a failed check of a link got an answer from the remote (so
// trying again would not help).
bool GitAnswered(const base::Err& err);

class GitTokens final : public api::GitTokenBackend {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  GitTokens(base::Logger log, Clock now, const AppRegistry& apps, const KeyStores& keys)
      : log_(std::move(log)), now_(std::move(now)), apps_(apps), keys_(keys) {}

  // The token's host and when it was added, as an app's view shows it;
  // none when there is none or it can't be read.
  std::optional<api::AppGitToken> View(const std::string& id) const;

  // The token a fetch of git_url for app id gets: empty unless the token is
  // for the link's host and, once bound, for this very repository. With
  // bind (a publishing build) an unbound token is bound to git_url. Never
  // fails: a store failure is logged and the fetch goes on without.
  std::string Credential(const std::string& id, const std::string& git_url, bool bind) const;

  api::R<std::optional<api::AppGitToken>> GetAppGitToken(const api::Ctx& ctx, const std::string& id) override;
  api::St SetAppGitToken(const api::Ctx& ctx, const std::string& id, const std::string& host,
                         const std::string& token) override;
  api::St DeleteAppGitToken(const api::Ctx& ctx, const std::string& id) override;

  // Reads p's link as uid with token; a failure is the fetch's GitError
  // (or the context's error).
  using LinkCheck = std::function<base::Status(const base::Context& ctx, const Project& p, const std::string& token,
                                               int64_t uid)>;
  // Moves the server-level tokens of older versions into the git apps of
  // their user on their host whose links they read. A token whose check got
  // no answer stays for the next start; the store goes once all are done.
  // Never fails: everything is logged.
  void MigrateOld(const base::Context& ctx, const LinkCheck& check);

 private:
  bool MigrateOne(const base::Context& ctx, const OldGitToken& old, const LinkCheck& check);
  // Stores a moved token unless the app has one by now.
  base::Status PutMigrated(const std::string& id, const std::string& host, const std::string& token,
                           std::chrono::system_clock::time_point added, const std::string& repo);

  const base::Logger log_;
  const Clock now_;
  const AppRegistry& apps_;
  const KeyStores& keys_;
  mutable std::mutex app_git_mu_;  // held over each read-modify-write of an app's token
};

}  // namespace qv::daemon
