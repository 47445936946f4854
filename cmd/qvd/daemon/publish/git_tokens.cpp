// Each app's git token in the secrets store (git_tokens.h).

#include <pwd.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/publish/git_tokens.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/git.h"
#include "core/api/server.h"
#include "qvd/build/gitnet.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

// One letter apart from kOldTokens: this key sits under an app's id and holds one record, while
// the other sits under "host" and holds a list.
constexpr std::string_view kGitToken = "GIT_TOKEN";

// Encode writes the same four names that DecodeFields reads, so a rename must be made in both, and
// tokens stored under the old name would no longer be read.
struct StoredToken {
  std::string host;
  Time added{};
  std::string token;
  std::string repo;  // the link it is bound to; empty until a build uses it
};
void DecodeFields(base::json::Decoder& d, StoredToken& v) {
  d.Field("host", v.host).Field("added", v.added).Field("token", v.token).Field("repo", v.repo);
}

// Leaves repo out while it is empty, which Credential takes as not yet bound. The order host,
// token, added, repo is the stored form, and a test compares it as text.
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
  // An empty value counts as no token, like a missing key. Text that doesn't decode is an error
  // instead, so callers can tell the two apart.
  if (it == values.end() || it->second.empty()) return std::optional<StoredToken>();
  StoredToken t;
  // The error's text is fixed, so nothing of the record, which may hold a token, reaches the log
  // through it.
  if (!base::json::Unmarshal(it->second, t, base::json::Mode::kLenient)) return base::New("qvd: git token record unreadable");
  return std::optional<StoredToken>(std::move(t));
}

constexpr std::string_view kOldTokens = "GIT_TOKENS";
constexpr std::string_view kHostOwner = "host";

// getpwuid_r also returns 0 when it finds no entry, so found has to be checked too. Uid 0 and
// negative ones are refused before the lookup, so a server-level token of root is never copied
// into an app.
bool UserKnown(int64_t uid) {
  if (uid <= 0) return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

}  // namespace

// One server-level token of an older version.
struct OldGitToken {
  // An app qualifies for this token when its source.owner is the same uid. The type stands outside
  // the unnamed namespace because git_tokens.h declares it for MigrateOne.
  int64_t uid = 0;
  std::string host;
  std::string token;
  Time added{};
};
// One list of fields for both directions: MigrateOld decodes the old list and encodes the tokens
// it keeps, which go back under the names they were read by.
template <class V>
void Fields(V& v, OldGitToken& t) {
  v.Field("uid", t.uid).Field("host", t.host).Field("token", t.token).Field("added", t.added);
}
void DecodeFields(base::json::Decoder& d, OldGitToken& t) { base::json::ReadFields(d, t); }

// MigrateOne takes true as final and gives the app nothing; false keeps the old token for another
// try. An error that is no GitError, such as a timeout, is false, and so is a failure not named
// here.
bool GitAnswered(const base::Err& err) {
  const auto* g = base::As<build::GitError>(err);
  if (g == nullptr) return false;
  for (std::string_view f : {"no_ref", "bad_link", "redirect", "token_refused", "private_address"})
    if (g->failure == f) return true;
  return g->failure == "unreadable" && g->answered;
}

// Reads take no lock of ours: the secrets store makes each call whole, and
// a reader sees a token either before or after a change.
std::optional<api::AppGitToken> GitTokens::View(const std::string& id) const {
  // A failed read and a damaged record both look like no token here; GetAppGitToken reports them
  // as errors.
  auto t = ReadToken(keys_.secrets(), id);
  if (!t || !*t) return std::nullopt;
  return api::AppGitToken{(*t)->host, (*t)->added};
}

std::string GitTokens::Credential(const std::string& id, const std::string& git_url, bool bind) const {
  auto link = api::ParseGitURL(git_url);
  if (!link) return "";
  // Held over the read and the binding write: without it, a token set in between would be
  // overwritten by the older one.
  std::lock_guard lk(app_git_mu_);
  auto t = ReadToken(keys_.secrets(), id);
  if (!t) {
    log_.Logf("qvd: {}'s git token: {}", id, t.error().Message());
    return "";
  }
  if (!*t || (*t)->host != link->host) return "";
  const StoredToken& rec = **t;
  if (rec.repo.empty() && bind) {
    // The binding is stored before the token is handed out. If that write fails the fetch gets no
    // token, so none is used for a build without its binding on record.
    if (base::Status st = keys_.secrets().Set(id, kGitToken, keys::kPrivate, Encode(rec.host, rec.token, rec.added, link->url));
        !st) {
      log_.Logf("qvd: {}'s git token: {}", id, st.error().Message());
      return "";
    }
    log_.Logf("qvd: {}'s git token is for {} from now on", id, link->url);
    return rec.token;
  }
  // Both sides are links as ParseGitURL writes them, so ".../me/a.git" matches a token bound to
  // ".../me/a", while ".../me/other" on the same host gets nothing.
  if (!rec.repo.empty() && rec.repo != link->url) {
    log_.Logf("qvd: {}'s git token is for {} only: not sent to {}", id, rec.repo, link->url);
    return "";
  }
  return rec.token;
}

api::R<std::optional<api::AppGitToken>> GitTokens::GetAppGitToken(const api::Ctx&, const std::string& id) {
  QV_TRY(apps_.Get(id));
  auto t = ReadToken(keys_.secrets(), id);
  if (!t) return Internal(log_, "read the app's git token", t.error());
  if (!*t) return std::optional<api::AppGitToken>();
  return std::optional<api::AppGitToken>(api::AppGitToken{(*t)->host, (*t)->added});
}

api::St GitTokens::SetAppGitToken(const api::Ctx&, const std::string& id, const std::string& host,
                                  const std::string& token) {
  // Checked before the app is looked up, so a bad host or token gives QV-GIT-007 even for an
  // unknown app. The normal form is what Credential compares with a link's host: "GitHub.COM:443"
  // is kept as "github.com".
  auto normal = api::NormalizeGitHost(host);
  if (!normal || !api::GitHostOK(host) || !api::GitTokenOK(token)) return Catalogued(CatalogErr("QV-GIT-007", {}, ""));
  QV_TRY(apps_.Get(id));
  Time now = std::chrono::floor<std::chrono::seconds>(now_());
  {
    std::lock_guard lk(app_git_mu_);
    // Written without reading the old record, so a replacement drops the earlier binding and also
    // works over a damaged record.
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
    std::lock_guard lk(app_git_mu_);
    // Read under the same lock as the delete, so the host logged is that of the record removed. A
    // damaged record ends the removal with an error.
    auto t = ReadToken(keys_.secrets(), id);
    if (!t) return Internal(log_, "remove the app's git token", t.error());
    if (!*t) return api::ErrNotFound;
    host = (*t)->host;
    if (base::Status st = keys_.secrets().Delete(id, kGitToken); !st) return Internal(log_, "remove the app's git token", st.error());
  }
  log_.Logf("qvd: git token for {} removed from {}", host, id);
  return base::Ok();
}

// Apps are written first and the old list last. If the daemon stops in between, the list is still
// whole, and the next start passes over the apps that already got their token.
void GitTokens::MigrateOld(const base::Context& ctx, const LinkCheck& check) {
  auto values = keys_.secrets().Values(kHostOwner, keys::kPrivate);
  if (!values) return;
  auto it = values->find(std::string(kOldTokens));
  if (it == values->end() || it->second.empty()) return;
  std::vector<OldGitToken> old;
  if (base::Status st = base::json::Unmarshal(it->second, old, base::json::Mode::kLenient); !st) {
    log_.Logf("qvd: old git tokens: {}", st.error().Message());
    return;
  }
  std::vector<OldGitToken> kept;
  for (const auto& t : old)
    if (!MigrateOne(ctx, t, check)) kept.push_back(t);
  if (!kept.empty()) {
    base::json::Value list = base::json::Value::array();
    for (auto& t : kept) list.push_back(base::json::Encode(t));
    if (base::Status st = keys_.secrets().Set(kHostOwner, kOldTokens, keys::kPrivate, base::json::Marshal(list)); !st)
      log_.Logf("qvd: old git tokens: {}", st.error().Message());
    return;
  }
  if (base::Status st = keys_.secrets().Delete(kHostOwner, kOldTokens); !st) {
    log_.Logf("qvd: old git tokens: {}", st.error().Message());
    return;
  }
  log_.Log("qvd: the server-level git tokens are moved to their apps; the store is gone");
}

// True lets the token leave the old list, whether or not an app took it; false keeps it. A single
// app left undecided is enough to keep it.
bool GitTokens::MigrateOne(const base::Context& ctx, const OldGitToken& old, const LinkCheck& check) {
  auto host = api::NormalizeGitHost(old.host);
  if (!host) return true;
  const bool known = UserKnown(old.uid);
  bool done = true;
  for (const Project& p : apps_.All()) {
    if (ctx.Done()) return false;
    if (p.source.kind != kSourceGit || p.source.owner != old.uid) continue;
    auto link = api::ParseGitURL(p.source.git_url);
    if (!link || link->host != *host) continue;
    // An app whose record can't be read may have a token of its own, so it is not written to, and
    // the old token stays for the next start.
    auto own = ReadToken(keys_.secrets(), p.id);
    if (!own) {
      done = false;
      continue;
    }
    if (*own) continue;
    if (!known) {
      log_.Logf("qvd: old git token for {}: {}'s owner is not on this computer; it gets none", *host, p.id);
      continue;
    }
    // Run with no lock held: a check may take its full time.
    if (base::Status st = check(ctx, p, old.token, old.uid); !st) {
      if (GitAnswered(st.error())) {
        log_.Logf("qvd: old git token for {} doesn't read {}'s link: that app gets none", *host, p.id);
      } else {
        log_.Logf("qvd: old git token for {}: couldn't check {}'s link (trying again at the next start): {}", *host,
                  p.id, st.error().Message());
        done = false;
      }
      continue;
    }
    // Bound at once to the link the check has just read, unlike a token set through the API, and
    // stored with its old date.
    if (base::Status st = PutMigrated(p.id, *host, old.token, old.added, link->url); !st) {
      log_.Logf("qvd: old git token for {} into {}: {}", *host, p.id, st.error().Message());
      done = false;
      continue;
    }
    log_.Logf("qvd: old git token for {} reads {}'s link: copied into that app", *host, p.id);
  }
  return done;
}

base::Status GitTokens::PutMigrated(const std::string& id, const std::string& host, const std::string& token,
                                    Time added, const std::string& repo) {
  // The check ran without the lock, so the app's record is read again here before anything is
  // written.
  std::lock_guard lk(app_git_mu_);
  QV_ASSIGN(auto own, ReadToken(keys_.secrets(), id));
  // One added since the check wins.
  if (own) return base::Ok();
  return keys_.secrets().Set(id, kGitToken, keys::kPrivate, Encode(host, token, added, repo));
}

}  // namespace qv::daemon
