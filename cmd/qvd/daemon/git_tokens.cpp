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

std::optional<api::AppGitToken> GitTokens::View(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto t = ReadToken(keys_.secrets(), id);
  if (!t || !*t) return std::nullopt;
  return api::AppGitToken{(*t)->host, (*t)->added};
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
  base::json::Value rec = base::json::Value::object();
  rec["host"] = *normal;
  rec["added"] = base::FormatRFC3339(now);
  rec["token"] = token;
  {
    std::lock_guard lk(mu_);
    if (base::Status st = keys_.secrets().Set(id, kGitToken, keys::kPrivate, base::json::Marshal(rec)); !st)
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
