/*
 * Runs GitTokens against a real secrets store and app registry in a temporary folder, with a clock
 * the tests set and a link check they supply in place of a fetch. Each fixture test writes its
 * apps to disk first, then calls Tokens(), which loads the registry once and keeps the service for
 * the rest of the test. Results are read back as the raw stored text and as log lines, so the
 * stored form and the messages are part of what is pinned. The cases cover the move of the
 * server-level tokens, which failures are final, empty and damaged records, and the limits on a
 * token.
 */
#include "cmd/qvd/daemon/publish/git_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/build/gitnet.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A uid the system knows (Debian's "daemon") and one it doesn't.
constexpr int64_t kUser = 1;
constexpr int64_t kGone = 54321;

// The members' order matters: git holds references to apps and stores, so it is declared after
// them and destroyed before them, and dir outlives them all.
class GitTokensTest : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, since a gtest ASSERT returns from its function and can't be used in
  // a constructor.
  GitTokensTest() {
    EXPECT_TRUE(IsOk(stores.Open(Root())));
  }
  std::string Root() const { return dir / "data"; }
  // Writes the record straight to disk, so it must run before the first Tokens() call, which is
  // when the registry loads. For a kind other than git the url is ignored and a path is set. A
  // failed ASSERT here leaves this helper, not the test.
  void AddApp(const std::string& id, const std::string& kind, const std::string& url, int64_t owner) {
    Project p;
    p.id = id;
    p.name = id;
    p.slug = id;
    p.source.kind = kind;
    if (kind == "git") {
      p.source.git_url = url;
    } else {
      p.source.path = "/srv/" + id;
    }
    p.source.owner = owner;
    p.source.owner_recorded = true;
    const std::string folder = Root() + "/projects/" + id;
    ASSERT_TRUE(IsOk(base::MkdirAll(folder, 0755)));
    ASSERT_TRUE(IsOk(base::WriteFileAtomic(folder + "/project.json", EncodeProject(p), 0644)));
  }
  // Built on first use so that a test can add its apps before. The clock reads now at each call,
  // so a test may move the time after the service is made.
  GitTokens& Tokens() {
    if (!git) {
      apps = std::make_unique<AppRegistry>(Root() + "/projects", base::Logger());
      EXPECT_TRUE(IsOk(apps->Load()));
      git = std::make_unique<GitTokens>(base::Logger(), [this] { return now; }, *apps, stores);
    }
    return *git;
  }
  std::string Stored(const std::string& owner, const std::string& key) {
    auto v = stores.secrets().Values(owner, keys::kPrivate);
    EXPECT_TRUE(v);
    auto it = v->find(key);
    return it == v->end() ? "<none>" : it->second;
  }
  void SetOld(const Json& list) {
    ASSERT_TRUE(IsOk(stores.secrets().Set("host", "GIT_TOKENS", keys::kPrivate, base::json::Marshal(list))));
  }
  // The date is fixed and differs from the fixture's clock, so a moved token that took the current
  // time instead of its own would show.
  static Json Old(int64_t uid, const std::string& host, const std::string& token) {
    return Json{{"uid", uid}, {"host", host}, {"token", token}, {"added", "2025-03-01T10:00:00Z"}};
  }

  qv::testing::TempDir dir{"qv-gittok"};
  fixture::LogLines log;
  KeyStores stores;
  std::unique_ptr<AppRegistry> apps;
  std::unique_ptr<GitTokens> git;
  // 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z, the time the stored form is
  // compared with at the end.
  Time now = Time{} + std::chrono::seconds(1'800'000'000);
};

// The host is the same for each failure, as GitAnswered looks just at failure and answered.
base::Err GitFailure(std::string failure, bool answered = false) {
  build::GitError e;
  e.failure = std::move(failure);
  e.host = "github.com";
  e.answered = answered;
  e.err = base::New("git said no");
  return build::MakeGitError(std::move(e));
}

TEST_F(GitTokensTest, OldServerTokensMoveIntoTheAppsTheyRead) {
  // The link ends in ".git" and the binding expected further down doesn't: what is stored is the
  // parsed link, not the app's own text.
  AddApp("reads", "git", "https://github.com/me/a.git", kUser);
  AddApp("refused", "git", "https://github.com/me/b", kUser);
  AddApp("elsewhere", "git", "https://gitlab.com/me/c", kUser);
  AddApp("has-one", "git", "https://github.com/me/d", kUser);
  AddApp("folder", "folder", "", kUser);
  AddApp("slow", "git", "https://git.example.org/me/e", kUser);
  AddApp("orphan", "git", "https://github.com/me/f", kGone);
  // The first Tokens() call, so the seven apps above must already be on disk.
  ASSERT_TRUE(IsOk(Tokens().SetAppGitToken(base::Context::Background(), "has-one", "github.com", "own_token")));
  // Five tokens, one left at the end. Root's matches no app's owner and "not a host" doesn't
  // normalise, so both go unused. "GitHub.com:443" has to match links to github.com. The one of
  // kGone finds its app but not its user. The one for git.example.org is kept, as its check times
  // out.
  SetOld(Json::array({Old(0, "github.com", "root_token"), Old(kUser, "GitHub.com:443", "old_gh"),
                      Old(kUser, "git.example.org", "old_ex"), Old(kGone, "github.com", "gone_token"),
                      Old(kUser, "not a host", "junk")}));

  std::vector<std::string> checked;
  bool slow_answers = false;
  auto check = [&](const base::Context&, const Project& p, const std::string& token, int64_t uid) -> base::Status {
    checked.push_back(p.id + " " + token + " " + std::to_string(uid));
    if (p.id == "refused") return GitFailure("token_refused");
    // A plain error, not a GitError, so the migration takes it as no answer and keeps the token.
    if (p.id == "slow" && !slow_answers) return base::New("ls-remote: timed out");
    return base::Ok();
  };
  Tokens().MigrateOld(base::Context::Background(), check);

  // Checked as the old token's user, never for root's token, another host
  // or an app that has its own.
  EXPECT_THAT(checked, UnorderedElementsAre("reads old_gh 1", "refused old_gh 1", "slow old_ex 1"));
  Json moved = Json::parse(Stored("reads", "GIT_TOKEN"));
  EXPECT_EQ(moved, (Json{{"host", "github.com"},
                         {"token", "old_gh"},
                         {"added", "2025-03-01T10:00:00Z"},
                         {"repo", "https://github.com/me/a"}}));
  EXPECT_EQ(Stored("refused", "GIT_TOKEN"), "<none>");
  EXPECT_EQ(Json::parse(Stored("has-one", "GIT_TOKEN"))["token"], "own_token");
  EXPECT_EQ(Stored("orphan", "GIT_TOKEN"), "<none>");
  EXPECT_TRUE(log.Has("qvd: old git token for github.com doesn't read refused's link: that app gets none"));
  EXPECT_TRUE(log.Has("qvd: old git token for github.com: orphan's owner is not on this computer; it gets none"));
  EXPECT_TRUE(log.Has("qvd: old git token for git.example.org: couldn't check slow's link (trying again at the "
                      "next start): ls-remote: timed out"));
  EXPECT_TRUE(log.Has("qvd: old git token for github.com reads reads's link: copied into that app"));
  // Only the one whose check got no answer stays, as it was.
  EXPECT_EQ(Json::parse(Stored("host", "GIT_TOKENS")), Json::array({Old(kUser, "git.example.org", "old_ex")}));
  EXPECT_FALSE(log.Contains("the store is gone"));
  // The moved token is bound to the link it read.
  EXPECT_EQ(Tokens().Credential("reads", "https://github.com/me/a", true), "old_gh");
  // The same host but another repository: the binding made by the move refuses it, with bind false
  // as well.
  EXPECT_EQ(Tokens().Credential("reads", "https://github.com/me/other", false), "");

  checked.clear();
  slow_answers = true;
  Tokens().MigrateOld(base::Context::Background(), check);
  // "refused" is not asked again: its refusal was final, so the token for github.com left the list
  // in the first run although that app got nothing.
  EXPECT_THAT(checked, ElementsAre("slow old_ex 1"));
  EXPECT_EQ(Json::parse(Stored("slow", "GIT_TOKEN"))["repo"], "https://git.example.org/me/e");
  EXPECT_EQ(Stored("host", "GIT_TOKENS"), "<none>");
  EXPECT_TRUE(log.Has("qvd: the server-level git tokens are moved to their apps; the store is gone"));

  // Nothing left: a later start does nothing.
  checked.clear();
  Tokens().MigrateOld(base::Context::Background(), check);
  EXPECT_TRUE(checked.empty());
  // The third run finds no list and returns early, so the closing message must still have been
  // logged exactly once.
  int gone = 0;
  for (const auto& m : log.Messages())
    if (m.ends_with("the store is gone")) ++gone;
  EXPECT_EQ(gone, 1);
  // No message of the three runs may carry a token, whether it was moved, dropped or the app's
  // own.
  for (const auto& secret : {"old_gh", "old_ex", "root_token", "own_token"}) EXPECT_FALSE(log.Contains(secret));
}

TEST_F(GitTokensTest, AStoppingDaemonLeavesOldTokensForTheNextStart) {
  AddApp("reads", "git", "https://github.com/me/a", kUser);
  SetOld(Json::array({Old(kUser, "github.com", "old_gh")}));
  // Cancelled before the move starts, so MigrateOne stops at the first app, before its check, and
  // the token is written back to the list.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  int checks = 0;
  Tokens().MigrateOld(ctx, [&](const base::Context&, const Project&, const std::string&, int64_t) {
    ++checks;
    return base::Ok();
  });
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(Json::parse(Stored("host", "GIT_TOKENS")).size(), 1u);
  EXPECT_EQ(Stored("reads", "GIT_TOKEN"), "<none>");
}

TEST_F(GitTokensTest, ADamagedOldListIsLeftAsItIs) {
  AddApp("reads", "git", "https://github.com/me/a", kUser);
  // Cut-off JSON: the move must return before it rewrites or deletes the list. The check would
  // succeed, so a token that got through would be moved.
  ASSERT_TRUE(IsOk(stores.secrets().Set("host", "GIT_TOKENS", keys::kPrivate, "[{")));
  Tokens().MigrateOld(base::Context::Background(),
                      [](const base::Context&, const Project&, const std::string&, int64_t) { return base::Ok(); });
  EXPECT_EQ(Stored("host", "GIT_TOKENS"), "[{");
  EXPECT_TRUE(log.Contains("qvd: old git tokens: "));
}

// "unreadable" stands here twice because it alone depends on answered. "too_big" is a GitError
// outside the final ones, so it is tried again like the plain timeout.
TEST(GitAnsweredTest, OnlyAnAnsweringRemoteIsFinal) {
  struct Case {
    base::Err err;
    bool answered;
  };
  const Case cases[] = {
      {GitFailure("no_ref"), true},
      {GitFailure("bad_link"), true},
      {GitFailure("redirect"), true},
      {GitFailure("token_refused"), true},
      {GitFailure("private_address"), true},
      {GitFailure("unreadable", true), true},
      {GitFailure("unreadable", false), false},
      {GitFailure("too_big"), false},
      {base::New("ls-remote: timed out"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(GitAnswered(c.err), c.answered) << c.err.Message();
}

// The same four calls meet an empty record, then a damaged one. View and Credential give nothing
// both times; Get and Delete go from an empty answer and ErrNotFound to an internal error.
TEST_F(GitTokensTest, AnEmptyRecordIsNoTokenAndADamagedOneIsAnError) {
  AddApp("app", "git", "https://github.com/me/a", kUser);
  ASSERT_TRUE(IsOk(stores.secrets().Set("app", "GIT_TOKEN", keys::kPrivate, "")));
  auto got = Tokens().GetAppGitToken(base::Context::Background(), "app");
  ASSERT_TRUE(IsOk(got));
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(Tokens().View("app").has_value());
  EXPECT_EQ(Tokens().Credential("app", "https://github.com/me/a", true), "");
  EXPECT_TRUE(base::Is(Tokens().DeleteAppGitToken(base::Context::Background(), "app").error(), api::ErrNotFound));

  ASSERT_TRUE(IsOk(stores.secrets().Set("app", "GIT_TOKEN", keys::kPrivate, "{not json")));
  EXPECT_FALSE(Tokens().View("app").has_value());
  EXPECT_EQ(Tokens().Credential("app", "https://github.com/me/a", true), "");
  EXPECT_TRUE(log.Contains("qvd: app's git token: "));
  for (base::Err e : {Tokens().GetAppGitToken(base::Context::Background(), "app").error(),
                      Tokens().DeleteAppGitToken(base::Context::Background(), "app").error()}) {
    const auto* ce = base::As<errors::Error>(e);
    ASSERT_NE(ce, nullptr) << e.Message();
    EXPECT_EQ(ce->id, "QV-MACHINE-004");
  }
  // Replacing a damaged record mends it.
  ASSERT_TRUE(IsOk(Tokens().SetAppGitToken(base::Context::Background(), "app", "github.com", "fresh")));
  EXPECT_EQ(Tokens().Credential("app", "https://github.com/me/a", true), "fresh");
}

// 512 characters is the longest token accepted: 513 is refused here and 512 stored below.
TEST_F(GitTokensTest, TheTokenIsStoredInItsFixedForm) {
  AddApp("app", "git", "https://github.com/me/a", kUser);
  const std::string bad[] = {"", "has space", std::string(513, 'x'), "tab\tin"};
  for (const auto& t : bad) {
    base::Status st = Tokens().SetAppGitToken(base::Context::Background(), "app", "github.com", t);
    const auto* ce = st ? nullptr : base::As<errors::Error>(st.error());
    ASSERT_NE(ce, nullptr) << t;
    EXPECT_EQ(ce->id, "QV-GIT-007");
  }
  // The service floors the time to seconds, so 08:00:00.750 must be stored as 08:00:00.
  now += 750ms;
  ASSERT_TRUE(IsOk(Tokens().SetAppGitToken(base::Context::Background(), "app", "GitHub.COM:443",
                                           std::string(512, 'x'))));
  // This call also binds the token, as bind is true; without it the record compared next would
  // have no "repo".
  ASSERT_EQ(Tokens().Credential("app", "https://github.com/me/a", true), std::string(512, 'x'));
  // Host, token, time in whole seconds, then the binding: in that order.
  EXPECT_EQ(Stored("app", "GIT_TOKEN"), R"({"host":"github.com","token":")" + std::string(512, 'x') +
                                            R"(","added":"2027-01-15T08:00:00Z","repo":"https://github.com/me/a"})");
}

}  // namespace
}  // namespace qv::daemon
