// Each app's git token: kept in the secrets store beside the host it is for
// and the time it was added. Only the host and the time ever leave this
// service; its lock makes a read, a change and a removal of one app's token
// whole against each other.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "core/api/backend.h"

namespace qv::daemon {

class AppRegistry;
class KeyStores;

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

 private:
  const base::Logger log_;
  const Clock now_;
  const AppRegistry& apps_;
  const KeyStores& keys_;
  mutable std::mutex mu_;  // held over each read and change of a token in the secrets store
};

}  // namespace qv::daemon
