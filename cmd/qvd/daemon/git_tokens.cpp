// Each app's git token in the secrets store (git_tokens.h).

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/answers.h"
#include "cmd/qvd/daemon/git_tokens.h"
#include "cmd/qvd/daemon/key_stores.h"
#include "cmd/qvd/daemon/registry.h"
#include "core/api/git.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kGitToken = "GIT_TOKEN";

struct StoredToken {
  std::string host;
  Time added{};
  std::string token;
  std::string repo;  // the link it is bound to; empty until a build uses it
};
void DecodeFields(base::json::Decoder& d, StoredToken& v) {
  d.Field("host", v.host).Field("added", v.added).Field("token", v.token).Field("repo", v.repo);
}

std::string Encode(const std::string& host, const std::string& token, Time added, const std::string& repo) {
  base::json::Value rec = base::json::Value::object();
  rec["host"] = host;
  rec["token"] = token;
  rec["added"] = base::FormatRFC3339(added);
  if (!repo.empty()) rec["repo"] = repo;
  return base::json::Marshal(rec);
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

std::optional<api::AppGitToken> GitTokens::View(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto t = ReadToken(keys_.secrets(), id);
  if (!t || !*t) return std::nullopt;
  return api::AppGitToken{(*t)->host, (*t)->added};
}

std::string GitTokens::Credential(const std::string& id, const std::string& git_url, bool bind) const {
  auto link = api::ParseGitURL(git_url);
  if (!link) return "";
  std::lock_guard lk(mu_);
  auto t = ReadToken(keys_.secrets(), id);
  if (!t) {
    log_.Logf("qvd: {}'s git token: {}", id, t.error().Message());
    return "";
  }
  if (!*t || (*t)->host != link->host) return "";
  const StoredToken& rec = **t;
  if (rec.repo.empty() && bind) {
    if (base::Status st = keys_.secrets().Set(id, kGitToken, keys::kPrivate, Encode(rec.host, rec.token, rec.added, link->url));
        !st) {
      log_.Logf("qvd: {}'s git token: {}", id, st.error().Message());
      return "";
    }
    log_.Logf("qvd: {}'s git token is for {} from now on", id, link->url);
    return rec.token;
  }
  if (!rec.repo.empty() && rec.repo != link->url) {
    log_.Logf("qvd: {}'s git token is for {} only: not sent to {}", id, rec.repo, link->url);
    return "";
  }
  return rec.token;
}

api::R<std::optional<api::AppGitToken>> GitTokens::GetAppGitToken(const api::Ctx&, const std::string& id) {
  QV_TRY(apps_.Get(id));
  std::lock_guard lk(mu_);
  auto t = ReadToken(keys_.secrets(), id);
  if (!t) return Internal(log_, "read the app's git token", t.error());
  if (!*t) return std::optional<api::AppGitToken>();
  return std::optional<api::AppGitToken>(api::AppGitToken{(*t)->host, (*t)->added});
}

api::St GitTokens::SetAppGitToken(const api::Ctx&, const std::string& id, const std::string& host,
                                  const std::string& token) {
  auto normal = api::NormalizeGitHost(host);
  if (!normal || !api::GitHostOK(host) || !api::GitTokenOK(token)) return Catalogued(CatalogErr("QV-GIT-007", {}, ""));
  QV_TRY(apps_.Get(id));
  Time now = std::chrono::floor<std::chrono::seconds>(now_());
  {
    std::lock_guard lk(mu_);
    if (base::Status st = keys_.secrets().Set(id, kGitToken, keys::kPrivate, Encode(*normal, token, now, "")); !st)
      return Internal(log_, "store the app's git token", st.error());
  }
  log_.Logf("qvd: git token for {} added to {}", *normal, id);
  return base::Ok();
}

api::St GitTokens::DeleteAppGitToken(const api::Ctx&, const std::string& id) {
  QV_TRY(apps_.Get(id));
  std::string host;
  {
    std::lock_guard lk(mu_);
    auto t = ReadToken(keys_.secrets(), id);
    if (!t) return Internal(log_, "remove the app's git token", t.error());
    if (!*t) return api::ErrNotFound;
    host = (*t)->host;
    if (base::Status st = keys_.secrets().Delete(id, kGitToken); !st) return Internal(log_, "remove the app's git token", st.error());
  }
  log_.Logf("qvd: git token for {} removed from {}", host, id);
  return base::Ok();
}

}  // namespace qv::daemon
