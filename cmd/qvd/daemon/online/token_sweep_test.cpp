/*
 * Tests the sweep at two levels: on its own over real secret and token stores in a temporary
 * directory, and inside a running daemon. The first fixture creates tokens and connected apps for
 * several uids, builds a sweeper with a fixed clock and a recorded mail function, and then checks
 * the store, the two files, the marker and the log. A restart is played by reopening the token
 * store over the same secrets and making a new sweeper. The daemon test seeds the stores before
 * the first start and looks at the results through the socket API and the mail hook.
 */
#include "cmd/qvd/daemon/online/token_sweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "core/api/server.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"
#include "qvd/tokens/tokens.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t kAdmin = 1000, kPrevAdmin = 1001, kOther = 2001, kOther2 = 2002;

// Takes the place of the system's user database, so the expected lines don't depend on the
// machine. kOther2 is left out on purpose: its items must read "uid 2002".
std::string Name(int64_t uid) {
  static const std::map<int64_t, std::string> names = {
      {0, "root"}, {kAdmin, "owner"}, {kPrevAdmin, "former"}, {kOther, "builder"}};
  auto it = names.find(uid);
  return it == names.end() ? "" : it->second;
}

// The secrets and the data directory last for a whole test, while token stores and sweepers are
// replaced to play restarts.
class SweepTest : public ::testing::Test {
 protected:
  SweepTest() {
    auto s = keys::Open(dir / "secrets");
    EXPECT_TRUE(IsOk(s));
    secrets = std::move(*s);
    // Save writes its two files straight into the data root, so the directory has to exist before
    // a sweep.
    base::Status made = base::MkdirAll(Root(), 0700);
    EXPECT_TRUE(IsOk(made));
    Reopen();
  }
  std::string Root() const { return dir / "data"; }
  // A fresh token store over the same secrets, as after a restart.
  void Reopen() {
    // A sweeper made earlier keeps its pointer to the replaced store, so tests call Sweeper()
    // again after a reopening.
    tokens::Options o;
    o.log = base::Logger();
    o.secrets = secrets.get();
    o.now = [this] { return now; };
    o.app_name = [](const std::string& id) -> std::optional<std::string> {
      if (id == "a1") return "blog";
      return std::nullopt;
    };
    store = std::make_unique<tokens::Store>(std::move(o));
  }
  // Each call stands for one start of the daemon. approve_base is left unset, so the mail carries
  // the dashboard line for a server without an online address.
  std::unique_ptr<TokenSweeper> Sweeper(int64_t admin = kAdmin, int64_t prev = kPrevAdmin) {
    TokenSweeper::Uses u;
    u.log = base::Logger();
    u.data_root = Root();
    u.now = [this] { return now; };
    u.secrets = secrets.get();
    u.tokens = store.get();
    u.admin_uid = admin;
    u.prev_admin_uid = prev;
    u.user_name = Name;
    // Copied when the sweeper is made, so a test sets revoke before calling Sweeper(). outcome and
    // machine are read through this at each call and may change afterwards. Left unset, the
    // sweeper's own default revokes through the store.
    if (revoke) u.revoke = revoke;
    u.send_mail = [this](const base::Context&, const std::string& key, const std::string& subject,
                         const std::string& text) {
      // Each attempt is recorded, whatever outcome it then answers, so sent.size() counts tries
      // and not successes.
      sent.push_back({key, subject, text});
      return outcome;
    };
    u.machine_name = [this] { return machine; };
    return std::make_unique<TokenSweeper>(std::move(u));
  }
  // Makes a token and answers its text; with maker, under that token.
  std::string Make(const std::string& name, const std::string& kind, int64_t uid, const std::string& scope = "deploy",
                   std::vector<std::string> apps = {}, const std::string& maker = "") {
    api::TokenSpec s;
    s.name = name;
    s.kind = kind;
    // A full-control token is made with no scope and a life of zero; the other kinds get the given
    // scope and 24 hours.
    s.scope = kind == api::kKindMaster ? "" : scope;
    s.life = kind == api::kKindMaster ? 0h : 24h;
    s.apps = std::move(apps);
    if (!maker.empty()) {
      // The maker's text is checked by the store as in a real request, and the resulting grant
      // shapes the new token. That link is what makes the child go when its maker is revoked.
      auto g = store->Auth(maker);
      EXPECT_TRUE(g.has_value());
      if (g) s = api::MadeBy(g->ApiGrant(""), std::move(s));
    }
    auto r = store->Create(base::Context::Background(), s, api::Cred{uid, uid, 1, 1});
    EXPECT_TRUE(IsOk(r)) << name;
    return r ? (*r)["token"].get<std::string>() : "";
  }
  // Reads the stored token list directly, because a connected app made under a token must carry
  // that token's hash as well as its name.
  std::string Hash(const std::string& name) {
    auto v = secrets->Values("host", keys::kPrivate);
    EXPECT_TRUE(v);
    Json list = Json::parse((*v)["TOKENS"]);
    for (const auto& t : list)
      if (t["name"] == name) return t["hash"];
    return "";
  }
  // Connected apps as the OAuth side stores them; the store is reopened to
  // read them.
  void Connect(std::vector<std::tuple<std::string, int64_t, std::string>> apps) {
    Json list = Json::array();
    for (const auto& [name, uid, parent] : apps) {
      // The entry is written in the stored form, past the OAuth flow. Both expiry times lie after
      // the fixture's clock, so the app counts as live.
      Json g = {{"name", name},
                {"client_id", "https://client.example/" + name},
                {"client_name", name},
                {"scope", "deploy"},
                {"created", base::FormatRFC3339(now)},
                {"expires", base::FormatRFC3339(now + 24h)},
                {"uid", uid},
                {"gid", uid},
                {"access", std::string(64, 'a')},
                {"access_expires", base::FormatRFC3339(now + 1h)},
                {"refresh", std::string(64, 'b')}};
      // Only an app consented under a token has these two fields. Without them its parent is empty
      // and the sweep judges it by its own uid.
      if (!parent.empty()) {
        g["parent"] = parent;
        g["parent_hash"] = Hash(parent);
      }
      list.push_back(g);
    }
    ASSERT_TRUE(IsOk(secrets->Set("host", "OAUTH_GRANTS", keys::kPrivate, base::json::Marshal(list))));
    Reopen();
  }
  // Token and app names go into one set, so the names within a test have to differ for a missing
  // one to show.
  std::set<std::string> Kept() {
    std::set<std::string> out;
    EXPECT_TRUE(IsOk(store->Inspect([&](const std::vector<tokens::Record>& list,
                                        const std::vector<tokens::GrantRec>& grants) {
      for (const auto& t : list) out.insert(t.name);
      for (const auto& g : grants) out.insert(g.name);
    })));
    return out;
  }
  // An empty string means the marker was never set, that is, the sweep isn't finished.
  std::string Marker() {
    auto v = secrets->Values("host", keys::kPrivate);
    EXPECT_TRUE(v);
    auto it = v->find("TOKEN_SWEEP");
    return it == v->end() ? "" : it->second;
  }
  std::string File(std::string_view name) {
    // The placeholder tells a missing file apart from an empty one.
    return base::ReadFile(Root() + "/" + std::string(name), 1 << 20).value_or("<none>");
  }

  struct Sent {
    std::string key, subject, text;
  };
  // Declared ahead of the stores, so the directory is removed only after they are destroyed. In
  // the same way secrets comes before store, which holds a pointer to it.
  qv::testing::TempDir dir{"qv-sweep"};
  fixture::LogLines log;
  std::unique_ptr<keys::Store> secrets;
  std::unique_ptr<tokens::Store> store;
  // A fixed time in whole seconds, so the cut to seconds in Mail leaves it unchanged and the
  // stored time can be compared exactly.
  tokens::Time now = tokens::Time{} + std::chrono::seconds(1'800'000'000);
  std::function<base::Status(const std::string&)> revoke;
  std::vector<Sent> sent;
  // As it stands this means a successful sending; tests replace it to play a failure or email that
  // isn't set up.
  MailOutcome outcome;
  std::string machine = "studio";
};

const std::string kCiLine =
    "Revoked the Server token \"ci\" (scope deploy), made by builder (uid 2001), who isn't this server's admin. "
    "Make again what you want with `quorvane tokens create`.";

// Covers each reason to stay next to each kind that goes. Of the ten tokens and apps four are
// revoked, and the lines list the tokens first and the connected apps after them.
TEST_F(SweepTest, RevokesWhatOtherUsersMadeOnceAndRecordsIt) {
  Make("mine", "machine", kAdmin);
  Make("before", "master", kPrevAdmin);
  Make("ci", "machine", kOther);
  Make("all", "master", kOther);
  Make("helper", "codev", kOther2, "full");
  // Limited to app a1. It stays although its uid is one whose tokens are swept.
  Make("blog-only", "machine", kOther, "read", {"a1"});
  Make("rooted", "machine", 0);
  // "under-mine" has another user's uid but hangs on the admin's token "mine", so it stays;
  // "agent" has the same uid and no parent, so it goes.
  Connect({{"agent", kOther, ""}, {"owner-agent", kAdmin, ""}, {"under-mine", kOther, "mine"}});

  auto sweep = Sweeper();
  std::vector<std::string> lines = sweep->Sweep();
  const std::vector<std::string> want = {
      kCiLine,
      "Revoked the full-control token \"all\" (full control), made by builder (uid 2001), who isn't this server's "
      "admin. Make again what you want with `quorvane tokens create`.",
      "Revoked the co-developer token \"helper\" (scope full), made by uid 2002, who isn't this server's admin. Make "
      "again what you want with `quorvane tokens create`.",
      "Revoked the connected app \"agent\" (scope deploy), made by builder (uid 2001), who isn't this server's admin. "
      "Make again what you want with `quorvane tokens create`.",
  };
  EXPECT_EQ(lines, want);
  // App tokens, root's tokens, the admins' and a connected app consented
  // under the admin's token stay.
  EXPECT_EQ(Kept(), (std::set<std::string>{"mine", "before", "blog-only", "rooted", "owner-agent", "under-mine"}));
  EXPECT_EQ(Marker(), "1.0.13");
  // Compared as text to pin the order of the keys, the indentation and the final line feed. Note,
  // dismissed and the mail fields are empty here and must not appear.
  EXPECT_EQ(File("revoked-at-update.json"), R"({
  "to": "1.0.13",
  "items": [
    {
      "name": "ci",
      "kind": "machine",
      "scope": "deploy",
      "uid": 2001
    },
    {
      "name": "all",
      "kind": "master",
      "scope": "",
      "uid": 2001
    },
    {
      "name": "helper",
      "kind": "codev",
      "scope": "full",
      "uid": 2002
    },
    {
      "name": "agent",
      "kind": "oauth",
      "scope": "deploy",
      "uid": 2001
    }
  ],
  "spared": [
    1000,
    1001
  ]
}
)");
  std::string text;
  for (const auto& l : want) text += l + "\n";
  EXPECT_EQ(File("revoked-at-update.txt"), text);
  struct stat st {};
  ASSERT_EQ(::stat((Root() + "/revoked-at-update.json").c_str(), &st), 0);
  // Both files name users and their tokens, so only the owner may read them; this checks the JSON
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.Has("qvd: 1.0.13 update: " + kCiLine));

  // A later start does nothing, even with new tokens of other users.
  Make("ci2", "machine", kOther);
  Reopen();
  // The marker already equals the version, so Sweep returns before it looks at any token.
  EXPECT_TRUE(Sweeper()->Sweep().empty());
  EXPECT_TRUE(Kept().count("ci2"));
  EXPECT_THAT(File("revoked-at-update.txt"), ::testing::Not(HasSubstr("ci2")));
}

// With no items and no earlier note there is nothing to save, but the sweep is still marked as
// done.
TEST_F(SweepTest, NothingToSweepWritesNoFiles) {
  Make("mine", "machine", kAdmin);
  EXPECT_TRUE(Sweeper()->Sweep().empty());
  EXPECT_EQ(Marker(), "1.0.13");
  EXPECT_EQ(File("revoked-at-update.json"), "<none>");
  EXPECT_EQ(File("revoked-at-update.txt"), "<none>");
  EXPECT_EQ(Kept(), std::set<std::string>{"mine"});
}

TEST_F(SweepTest, WithoutAnAdminItWaitsAndTheNextStartSweeps) {
  Make("ci", "machine", kOther);
  // Admin uid 0 stands for an install by root. The single line returned is the note, not a
  // revocation.
  std::vector<std::string> lines = Sweeper(0, 0)->Sweep();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("No admin user is recorded on this server (it was installed as root), "
                                              "so the 1.0.13 update revoked no access tokens."));
  EXPECT_EQ(Kept(), std::set<std::string>{"ci"});
  EXPECT_EQ(Marker(), "");
  Json rec = Json::parse(File("revoked-at-update.json"));
  // The exact comparison shows that items is null and that no spared list is stored yet; the first
  // sweep with an admin fixes it.
  EXPECT_EQ(rec, (Json{{"to", "1.0.13"}, {"items", nullptr}, {"note", lines[0]}}));
  EXPECT_EQ(File("revoked-at-update.txt"), lines[0] + "\n");

  // Once an admin is recorded the sweep runs and the note goes.
  EXPECT_THAT(Sweeper()->Sweep(), ElementsAre(kCiLine));
  // The saved note made the second sweep rewrite both files; the text copy now holds only the
  // revocation.
  rec = Json::parse(File("revoked-at-update.json"));
  EXPECT_FALSE(rec.contains("note"));
  EXPECT_EQ(File("revoked-at-update.txt"), kCiLine + "\n");
  EXPECT_EQ(Marker(), "1.0.13");
}

// Three candidates, with a failure on the second: the first start revokes "ci" and stops at
// "deploy", and the second goes on from there.
TEST_F(SweepTest, AFailedRevocationStopsAndTheNextStartGoesOn) {
  Make("ci", "machine", kOther);
  Make("deploy", "machine", kOther2);
  Make("gone", "machine", kOther2);
  std::vector<std::string> asked;
  revoke = [&](const std::string& name) -> base::Status {
    asked.push_back(name);
    // Gone with its maker already: no failure.
    if (name == "gone") return base::Err(api::ErrNotFound);
    if (name == "deploy") return base::New("store: disk full");
    return store->RevokeToken(name);
  };
  // All three lines come back although the sweep stopped, because the record was completed before
  // the first revocation.
  EXPECT_EQ(Sweeper()->Sweep().size(), 3u);
  // "gone" was never asked for: the failure on "deploy" ended the loop.
  EXPECT_THAT(asked, ElementsAre("ci", "deploy"));
  EXPECT_TRUE(log.Has("qvd: 1.0.13 token check: revoke \"deploy\": store: disk full; the next start tries again"));
  EXPECT_EQ(Marker(), "");

  asked.clear();
  revoke = [&](const std::string& name) -> base::Status {
    asked.push_back(name);
    if (name == "gone") return base::Err(api::ErrNotFound);
    return store->RevokeToken(name);
  };
  EXPECT_EQ(Sweeper()->Sweep().size(), 3u);
  // "ci" has left the store and is no longer a candidate. The not-found answer for "gone" doesn't
  // stop the sweep from being marked.
  EXPECT_THAT(asked, ElementsAre("deploy", "gone"));
  EXPECT_EQ(Marker(), "1.0.13");
  // Recorded once each, in the order they were first found.
  Json rec = Json::parse(File("revoked-at-update.json"));
  ASSERT_EQ(rec["items"].size(), 3u);
  EXPECT_EQ(rec["items"][0]["name"], "ci");
  EXPECT_EQ(rec["items"][1]["name"], "deploy");
  EXPECT_EQ(rec["items"][2]["name"], "gone");
}

TEST_F(SweepTest, RevokingAMakerTakesWhatItMadeAndTheSweepGoesOn) {
  // A token made with another user's full-control token goes with it; its
  // own turn then finds it gone.
  std::string all = Make("all", "master", kOther);
  // Made under "all", so revoking "all" takes it along before its own turn comes.
  Make("child", "machine", kOther, "read", {}, all);
  Make("ci", "machine", kOther2);
  Make("mine", "machine", kAdmin);
  // "all", "child" and "ci" are recorded before anything goes, so "child" has its line although it
  // goes with its maker.
  EXPECT_EQ(Sweeper()->Sweep().size(), 3u);
  EXPECT_EQ(Kept(), std::set<std::string>{"mine"});
  EXPECT_EQ(Marker(), "1.0.13");
  EXPECT_TRUE(log.Has("qvd: access token \"child\" revoked with token \"all\", which made it"));
  // These words are in each of the sweep's failure messages, so their absence shows that finding
  // "child" gone wasn't logged as a failure.
  EXPECT_FALSE(log.Contains("token check"));
}

TEST_F(SweepTest, TheNoticeShowsUntilDismissedAndTheListStays) {
  Make("ci", "machine", kOther);
  auto sweep = Sweeper();
  // Before the sweep there is no file, which reads as an empty record and gives no line.
  EXPECT_EQ(sweep->RevokedLine(), "");
  sweep->Sweep();
  EXPECT_EQ(sweep->RevokedLine(), "1 tokens/connected apps were revoked at upgrade to 1.0.13: `quorvane tokens "
                                  "revoked` lists them");
  auto listed = sweep->RevokedAtUpdate(base::Context::Background());
  ASSERT_TRUE(IsOk(listed));
  EXPECT_EQ(*listed, (Json{{"to", "1.0.13"},
                           {"items",
                            Json::array({Json{{"name", "ci"},
                                              {"what", "Server token"},
                                              {"scope", "scope deploy"},
                                              {"minter", "builder (uid 2001)"}}})},
                           {"dismissed", false}}));

  const std::string path = Root() + "/revoked-at-update.json";
  ASSERT_TRUE(IsOk(sweep->DismissRevoked(base::Context::Background())));
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  // Already dismissed: nothing is written and no error answered.
  ASSERT_TRUE(IsOk(sweep->DismissRevoked(base::Context::Background())));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // An atomic write puts a new file in place of the old one, so an unchanged inode shows that the
  // second dismissal wrote nothing.
  EXPECT_EQ(first.st_ino, second.st_ino);
  EXPECT_EQ(sweep->RevokedLine(), "");
  listed = sweep->RevokedAtUpdate(base::Context::Background());
  ASSERT_TRUE(IsOk(listed));
  EXPECT_EQ((*listed)["dismissed"], true);
  // Dismissing only hides the status line; the list can still be read.
  EXPECT_EQ((*listed)["items"].size(), 1u);

  // A damaged record: the API says so, the status stays silent.
  ASSERT_TRUE(IsOk(base::WriteFileAtomic(path, "{", 0600)));
  EXPECT_EQ(sweep->RevokedLine(), "");
  // Both operations have to load the record first, so each fails with the same general catalogue
  // error.
  for (base::Err e : {sweep->RevokedAtUpdate(base::Context::Background()).error(),
                      sweep->DismissRevoked(base::Context::Background()).error()}) {
    const auto* ce = base::As<errors::Error>(e);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->id, "QV-MACHINE-004");
  }
}

// With no file on disk, dismissing succeeds without creating one, and no mail is due.
TEST_F(SweepTest, NoItemsNothingToDismiss) {
  auto sweep = Sweeper();
  sweep->Sweep();
  ASSERT_TRUE(IsOk(sweep->DismissRevoked(base::Context::Background())));
  EXPECT_EQ(File("revoked-at-update.json"), "<none>");
  sweep->Mail(base::Context::Background());
  EXPECT_TRUE(sent.empty());
}

// Follows mail_failed through a repeated failure, a different failure and at last a success.
TEST_F(SweepTest, TheMailGoesOnceWhenItSucceeds) {
  Make("ci", "machine", kOther);
  auto sweep = Sweeper();
  sweep->Sweep();
  // A failing service: one log line per distinct failure, retried each tick.
  outcome = MailOutcome{false, "503 from the service", Catalogued(fixture::CatErr("QV-EMAIL-003"))};
  sweep->Mail(base::Context::Background());
  sweep->Mail(base::Context::Background());
  outcome.err = Catalogued(fixture::CatErr("QV-EMAIL-002"));
  sweep->Mail(base::Context::Background());
  // Two tries failing with QV-EMAIL-003 and one with QV-EMAIL-002: each tick sends again.
  EXPECT_EQ(sent.size(), 3u);
  int failures = 0;
  for (const auto& m : log.Messages())
    if (m.starts_with("qvd: alerts: the list of what the 1.0.13 update revoked wasn't emailed")) ++failures;
  // Three failed tries but two lines, as the second failure had the id already recorded.
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(log.Has("qvd: alerts: the list of what the 1.0.13 update revoked wasn't emailed: QV-EMAIL-003 (503 "
                      "from the service); trying again"));
  EXPECT_EQ(Json::parse(File("revoked-at-update.json"))["mail_failed"], "QV-EMAIL-002");

  outcome = MailOutcome{false, "id 42", {}};
  sweep->Mail(base::Context::Background());
  sweep->Mail(base::Context::Background());
  // The first call after the recovery sends the fourth mail; the next finds mailed set and returns
  // before sending.
  ASSERT_EQ(sent.size(), 4u);
  Json rec = Json::parse(File("revoked-at-update.json"));
  // A success clears the last failure, so the field is left out of the file.
  EXPECT_FALSE(rec.contains("mail_failed"));
  EXPECT_EQ(rec["mailed"], base::FormatRFC3339(now));
  EXPECT_TRUE(log.Has("qvd: alerts: emailed the list of what the 1.0.13 update revoked (id 42)"));

  const Sent& m = sent.back();
  EXPECT_EQ(m.key, "tokens-revoked/1.0.13");
  EXPECT_EQ(m.subject, "Quorvane on studio: 1 tokens/connected apps were revoked at upgrade to 1.0.13");
  EXPECT_EQ(m.text, "1 tokens/connected apps were revoked at upgrade to 1.0.13:\n\n" + kCiLine +
                        "\n\nSee them again with `quorvane tokens revoked` on this server. Only its admin makes "
                        "Server, full-control and co-developer tokens now.\n\n"
                        "Open the dashboard on this computer: quorvane open\n\n"
                        "You get this email because Quorvane on studio sends its alerts to this address.\n");
}

// Once email is found not to be set up, that is recorded for good, and later ticks return early.
TEST_F(SweepTest, WithoutEmailTheMailIsNeverTried) {
  Make("ci", "machine", kOther);
  auto sweep = Sweeper();
  sweep->Sweep();
  outcome = MailOutcome{true, "", {}};
  sweep->Mail(base::Context::Background());
  // This outcome would succeed, so one more call of send_mail would show up as a second entry in
  // sent.
  outcome = MailOutcome{};
  sweep->Mail(base::Context::Background());
  EXPECT_EQ(sent.size(), 1u);
  Json rec = Json::parse(File("revoked-at-update.json"));
  EXPECT_EQ(rec["mail_skipped"], "email_off");
  EXPECT_FALSE(rec.contains("mailed"));
}

TEST_F(SweepTest, ALongMachineNameCutsTheSubject) {
  Make("ci", "machine", kOther);
  // The subject comes to 12 + 153 + 2 + 57 = 224 code points: the opening words, the machine name,
  // the colon with its space, and the summary. That is over 200, so it must be cut.
  machine = std::string(150, 'm') + "\u00e9\u00e9\u00e9";  // code points, not bytes, are counted
  auto sweep = Sweeper();
  sweep->Sweep();
  sweep->Mail(base::Context::Background());
  ASSERT_EQ(sent.size(), 1u);
  const std::string& subject = sent[0].subject;
  ASSERT_TRUE(subject.ends_with("\u2026"));
  size_t points = 0;
  for (std::string_view s = subject; !s.empty(); ++points)
    s.remove_prefix(static_cast<size_t>(base::DecodeRune(s).size));
  // 199 code points of the subject and the ellipsis. The three accented letters take two bytes
  // each, so a count by bytes would cut elsewhere.
  EXPECT_EQ(points, 200u);
  EXPECT_TRUE(subject.starts_with("Quorvane on " + machine + ": 1 tokens"));
}

TEST(SweepWords, UserAndKindWords) {
  struct Case {
    SweepItem item;
    std::string kind, scope, maker;
  };
  // Knows one uid only, so the row with uid 1002 covers a user without a login name.
  auto known = [](int64_t uid) { return uid == 1001 ? std::string("builder") : std::string(); };
  const Case cases[] = {
      {{"ci", "machine", "deploy", 1001}, "Server token", "scope deploy", "builder (uid 1001)"},
      {{"all", "master", "", 1002}, "full-control token", "full control", "uid 1002"},
      {{"co", "codev", "read", 1001}, "co-developer token", "scope read", "builder (uid 1001)"},
      {{"ai", "oauth", "admin", 1001}, "connected app", "scope admin", "builder (uid 1001)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SweepKind(c.item.kind), c.kind);
    EXPECT_EQ(SweepScope(c.item), c.scope);
    EXPECT_EQ(UserWords(c.item.uid, known), c.maker);
  }
  // Quotes inside a name are escaped, so the end of the name stays clear in the line.
  EXPECT_EQ(SweepLine({"a \"b\"", "machine", "read", 1001}, known),
            "Revoked the Server token \"a \\\"b\\\"\" (scope read), made by builder (uid 1001), who isn't this "
            "server's admin. Make again what you want with `quorvane tokens create`.");
  // The system's own user database.
  EXPECT_EQ(UserWords(0, nullptr), "root (uid 0)");
}

// The sweep as the daemon runs it: at start, in the status line and the
// token API, and its mail from the alert watch.
class SweepDaemonTest : public fixture::DaemonFixture {
 protected:
  // Tokens stored before the daemon that carries the sweep first starts.
  void Seed(const std::vector<std::pair<std::string, int64_t>>& made) {
    ASSERT_TRUE(IsOk(base::MkdirAll(cfg.data_root, 0755)));
    // The secrets and the store are local and closed when Seed returns, before the daemon opens
    // the same directory.
    auto secrets = keys::Open(cfg.data_root + "/secrets");
    ASSERT_TRUE(IsOk(secrets));
    tokens::Options o;
    o.secrets = secrets->get();
    // The real clock, because the daemon reads these tokens at the real time and they live for 24
    // hours.
    o.now = [] { return std::chrono::system_clock::now(); };
    tokens::Store store(std::move(o));
    for (const auto& [name, uid] : made) {
      api::TokenSpec s;
      s.name = name;
      s.kind = "machine";
      s.scope = "deploy";
      s.life = 24h;
      ASSERT_TRUE(IsOk(store.Create(base::Context::Background(), s, api::Cred{uid, uid, 1, 1}))) << name;
    }
  }
  void StartWithMail() {
    more_hooks = [this](Hooks& h) {
      // A short tick lets the mail go out, and a repeated one show up, within the test's brief
      // waits.
      h.alert_tick = 20ms;
      h.machine_name = [] { return std::string("studio"); };
      h.alert_mail = [this](const std::string& key, const std::string& subject, const std::string&) {
        // The hook is called by the alert watch while the test reads the list, so both sides take
        // mu.
        std::lock_guard lk(mu);
        // Only this mail: the watch may have alerts of its own to send.
        if (key.starts_with("tokens-revoked/")) mails.push_back(key + " " + subject);
        // Not "not set up", a detail for the log, and no error: a successful sending.
        return std::tuple<bool, std::string, base::Err>{false, "id 7", {}};
      };
    };
    Start();
  }
  std::vector<std::string> Mails() {
    std::lock_guard lk(mu);
    return mails;
  }
  std::mutex mu;
  std::vector<std::string> mails;
  fixture::LogLines log;
};

TEST_F(SweepDaemonTest, TheDaemonSweepsAtItsFirstStartOnly) {
  if (!fixture::HaveCurl()) GTEST_SKIP() << "curl is not installed";
  // The configured API user is the admin that the sweep spares; "mine" belongs to it and stays.
  cfg.api_user_uid = kAdmin;
  Seed({{"mine", kAdmin}, {"ci", kOther}});
  StartWithMail();
  ASSERT_EQ(d->Swept().size(), 1u);
  EXPECT_THAT(d->Swept()[0], ::testing::StartsWith("Revoked the Server token \"ci\" (scope deploy), made by "));
  const std::string sock = cfg.run_dir + "/daemon.sock";
  auto listed = fixture::Call(sock, "GET", "/v1/tokens");
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  // Shows that the store behind the API has dropped "ci", and not only that the sweep reported it.
  ASSERT_EQ(listed.body["tokens"].size(), 1u);
  EXPECT_EQ(listed.body["tokens"][0]["name"], "mine");

  auto status = fixture::Call(sock, "GET", "/v1/status");
  EXPECT_EQ(status.body["tokens_revoked"],
            "1 tokens/connected apps were revoked at upgrade to 1.0.13: `quorvane tokens revoked` lists them");
  auto revoked = fixture::Call(sock, "GET", "/v1/tokens/revoked");
  ASSERT_EQ(revoked.status, 200) << revoked.body.dump();
  EXPECT_EQ(revoked.body["to"], "1.0.13");
  ASSERT_EQ(revoked.body["items"].size(), 1u);
  EXPECT_EQ(revoked.body["items"][0]["name"], "ci");
  // The daemon uses the system's user database, where uid 2001 may or may not exist, so the
  // expected words are worked out the same way.
  EXPECT_EQ(revoked.body["items"][0]["minter"], UserWords(kOther, nullptr));

  // The alert watch sends the mail once.
  for (int i = 0; i < 500 && Mails().empty(); ++i) std::this_thread::sleep_for(10ms);
  // About ten more ticks of 20 ms, enough for a second mail to appear if the first hadn't been
  // recorded.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(Mails(), ElementsAre("tokens-revoked/1.0.13 Quorvane on studio: 1 tokens/connected apps were revoked "
                                   "at upgrade to 1.0.13"));

  EXPECT_EQ(fixture::Call(sock, "POST", "/v1/tokens/revoked/dismiss").status, 204);
  EXPECT_FALSE(fixture::Call(sock, "GET", "/v1/status").body.contains("tokens_revoked"));

  // A second start with another user's new token does nothing.
  ASSERT_TRUE(IsOk(d->Close()));
  // The daemon has to be gone before Seed opens the same secrets again.
  d.reset();
  Seed({{"ci2", kOther}});
  StartWithMail();
  EXPECT_TRUE(d->Swept().empty());
  listed = fixture::Call(sock, "GET", "/v1/tokens");
  // "mine" and the new "ci2": the marker kept the second start from sweeping.
  EXPECT_EQ(listed.body["tokens"].size(), 2u);
  std::this_thread::sleep_for(200ms);
  // mails collects over both starts, so one entry shows that the stored sending time also holds
  // after a restart.
  EXPECT_EQ(Mails().size(), 1u);
  Json rec = Json::parse(base::ReadFile(cfg.data_root + "/revoked-at-update.json", 1 << 20).value_or("{}"));
  // The dismissal made through the API before the restart is still in the file.
  EXPECT_EQ(rec["dismissed"], true);
  EXPECT_EQ(rec["items"].size(), 1u);
}

}  // namespace
}  // namespace qv::daemon
