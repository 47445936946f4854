// Git sources and each app's git token. The token is kept in the secrets
// store beside the host it is for and the time it was added; only the host
// and the time ever leave this file.

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/daemon.h"
#include "core/api/git.h"
#include "core/api/server.h"
#include "core/pagetext/pagetext.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kGitToken = "GIT_TOKEN";

struct StoredToken {
  std::string host;
  Time added{};
  std::string token;
};
void DecodeFields(base::json::Decoder& d, StoredToken& v) {
  d.Field("host", v.host).Field("added", v.added).Field("token", v.token);
}

// The stored token of an app: none when there is none, an error when the
// store can't be read.
base::Result<std::optional<StoredToken>> ReadToken(keys::Store& secrets, const std::string& id) {
  QV_ASSIGN(auto values, secrets.Values(id, keys::kPrivate));
  auto it = values.find(std::string(kGitToken));
  if (it == values.end()) return std::optional<StoredToken>();
  StoredToken t;
  if (!base::json::Unmarshal(it->second, t, base::json::Mode::kLenient)) return base::New("qvd: git token record unreadable");
  return std::optional<StoredToken>(std::move(t));
}

}  // namespace

std::string Daemon::GitLinkName(const std::string& url) {
  auto link = api::ParseGitURL(url);
  if (!link) return "";
  std::string name = pagetext::Clean(link->name);
  return name.empty() ? link->hostname : name;
}

base::Result<Source> Daemon::GitSource(const base::Context& ctx, const api::AddRequest& req) {
  auto link = api::ParseGitURL(req.git_url);
  if (!link) return Catalogued(CatalogErr("QV-GIT-001", {}, ""));
  if (!req.ref.empty() && !api::GitRefOK(req.ref)) return api::ErrBadRequest;
  api::PeerInfo peer = api::PeerFrom(ctx);
  if (!peer.present || peer.cred.uid <= 0)
    return Internal(log_, "add a git link", base::New("a git link is added by a user, never root"));
  Source src;
  src.kind = std::string(kSourceGit);
  src.git_url = link->url;
  src.ref = req.ref;
  src.owner = peer.cred.uid;
  return src;
}

std::optional<api::AppGitToken> Daemon::AppGitTokenView(const std::string& id) const {
  std::lock_guard lk(git_mu_);
  auto t = ReadToken(*secrets_, id);
  if (!t || !*t) return std::nullopt;
  return api::AppGitToken{(*t)->host, (*t)->added};
}

base::Result<std::optional<api::AppGitToken>> Daemon::GetAppGitToken(const std::string& id) const {
  QV_TRY(apps_->Get(id));
  std::lock_guard lk(git_mu_);
  auto t = ReadToken(*secrets_, id);
  if (!t) return Internal(log_, "read the app's git token", t.error());
  if (!*t) return std::optional<api::AppGitToken>();
  return std::optional<api::AppGitToken>(api::AppGitToken{(*t)->host, (*t)->added});
}

base::Status Daemon::SetAppGitToken(const std::string& id, const std::string& host, const std::string& token) {
  auto normal = api::NormalizeGitHost(host);
  if (!normal || !api::GitHostOK(host) || !api::GitTokenOK(token)) return Catalogued(CatalogErr("QV-GIT-007", {}, ""));
  QV_TRY(apps_->Get(id));
  Time now = std::chrono::floor<std::chrono::seconds>(now_());
  base::json::Value rec = base::json::Value::object();
  rec["host"] = *normal;
  rec["added"] = base::FormatRFC3339(now);
  rec["token"] = token;
  {
    std::lock_guard lk(git_mu_);
    if (base::Status st = secrets_->Set(id, kGitToken, keys::kPrivate, base::json::Marshal(rec)); !st)
      return Internal(log_, "store the app's git token", st.error());
  }
  log_.Logf("qvd: git token for {} added to {}", *normal, id);
  return base::Ok();
}

base::Status Daemon::DeleteAppGitToken(const std::string& id) {
  QV_TRY(apps_->Get(id));
  std::string host;
  {
    std::lock_guard lk(git_mu_);
    auto t = ReadToken(*secrets_, id);
    if (!t) return Internal(log_, "remove the app's git token", t.error());
    if (!*t) return api::ErrNotFound;
    host = (*t)->host;
    if (base::Status st = secrets_->Delete(id, kGitToken); !st) return Internal(log_, "remove the app's git token", st.error());
  }
  log_.Logf("qvd: git token for {} removed from {}", host, id);
  return base::Ok();
}

}  // namespace qv::daemon
