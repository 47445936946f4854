// The watcher against the fake Cloudflare API: turning it on puts exactly
// the script, its bindings, secrets and schedule into the account; updates
// keep it current; turning it off and disconnecting take it away again.
#include "qvd/watch/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/text.h"
#include "qvd/keys/keys.h"
#include "testing/cloudflare_peer.h"
#include "testing/temp_dir.h"

namespace qv::watch {
namespace {

using Json = base::json::Value;
using Time = std::chrono::system_clock::time_point;

constexpr const char* kKey = "cf-key-of-the-owner";
constexpr const char* kHost = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The prefix quorvane-watch- and the first 12 of kHost's 64 digits: 0123456789ab. A change of
// kHost has to be carried over here and into kScript, which is the account id, a slash and this
// name, the form in which the peer keys its scripts.
constexpr const char* kName = "quorvane-watch-0123456789ab";
constexpr const char* kScript = "acc1/quorvane-watch-0123456789ab";
constexpr const char* kFrom = "Quorvane <onboarding@resend.dev>";

// An error without a catalogue entry comes back as its message, so a failed EXPECT_EQ against an
// id prints what really went wrong.
std::string Id(const base::Err& e) {
  const errors::Error* ce = base::As<errors::Error>(e);
  return ce ? ce->id : "not catalogued: " + e.Message();
}

// The metadata and the module of an uploaded Worker.
std::pair<Json, std::string> Parts(const Json& script) {
  std::string ct = script["content_type"], body = script["body"];
  // Delimiters in the body are the boundary with two dashes before it. The 9 is the length of
  // "boundary=", and all that follows it is taken, so the boundary has to be the last parameter
  // and unquoted.
  std::string boundary = "--" + ct.substr(ct.find("boundary=") + 9);
  Json meta;
  std::string module;
  size_t at = 0;
  // Every round starts at a delimiter, steps past it and cuts out one part: headers up to the
  // blank line, then content up to the next delimiter.
  while ((at = body.find(boundary, at)) != std::string::npos) {
    at += boundary.size();
    size_t head_end = body.find("\r\n\r\n", at);
    // The line break before a delimiter belongs to the delimiter, not to the content. Searching
    // for both together keeps two extra bytes out of the module, which a test compares with
    // kWatchWorkerJS byte for byte.
    size_t next = body.find("\r\n" + boundary, at);
    // Behind the closing delimiter there is no further part, so one of the searches fails and the
    // loop ends here.
    if (head_end == std::string::npos || next == std::string::npos) break;
    std::string head = body.substr(at, head_end - at), content = body.substr(head_end + 4, next - head_end - 4);
    if (head.find("name=\"metadata\"") != std::string::npos) meta = Json::parse(content, nullptr, false);
    if (head.find("name=\"watch.js\"") != std::string::npos) module = content;
  }
  return {meta, module};
}

// Runs a real Watcher against a local peer that plays Cloudflare. Tests steer it from two sides:
// by assigning the members below, which the watcher's callbacks read, and by telling the peer what
// it holds or which requests to fail. They then check the peer's state, its request list, the
// files in the temporary directory, the stored token and the log.
class WatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0) {
      // Skipping in SetUp also skips the test body, so no test goes on to use the null peer, store
      // or watcher. TearDown still runs and needs none of them.
      GTEST_SKIP() << "needs python3 and curl";
    }
    peer = std::make_unique<testing::CloudflarePeer>(QV_CLOUDFLARE_PEER_SCRIPT, dir.path());
    ASSERT_NE(peer->Port(), 0) << "the peer didn't start";
    // The starting point of every test that doesn't seed again: one active key and one account,
    // acc1.
    Seed({{"tokens", {{kKey, "active"}}}, {"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})}});
    auto s = keys::Open(dir / "secrets");
    ASSERT_TRUE(s) << s.error().Message();
    store = std::move(*s);
    // The sink is global and holds a pointer to this fixture. It is set before the watcher is made
    // and has to be gone before the fixture is.
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lk(log_mu);
      logs.emplace_back(l);
    });
    w = Make();
  }
  // Has to happen before the members are destroyed: logs and log_mu go first, the watcher later,
  // and a line logged in between would reach a dead mutex.
  void TearDown() override { base::SetLogSink(nullptr); }

  // The callbacks capture the fixture and read its members at each call, so a test changes the
  // key, address or clock by plain assignment, without a new watcher. A second watcher made here
  // shares data directory and secret store with the first but starts with empty memory, which is
  // how a restart is played.
  std::unique_ptr<Watcher> Make() {
    Watcher::Uses u;
    u.data_root = dir.path();
    u.now = [this] { return now; };
    u.secrets = [this] { return store.get(); };
    u.cf_key = [this] { return cf_key; };
    u.cf_account = [this] { return door_account; };
    u.cf_api = peer->Base();
    u.cf_ca = peer->CA();
    u.host_id = [] { return std::string(kHost); };
    u.machine_name = [] { return std::string("den"); };
    u.email_secrets = [this]() -> base::Result<std::pair<std::string, std::string>> { return email; };
    u.mail_from = kFrom;
    u.signed_in = [this] { return signed_in; };
    u.dash_address = [this] { return dash; };
    // Several tests let a call fail three times; with the default pause of two seconds they would
    // spend most of their time waiting.
    u.retry_wait = std::chrono::milliseconds(20);
    return std::make_unique<Watcher>(std::move(u));
  }

  // What is seeded replaces the peer's value under that key: an empty "accounts" list leaves no
  // account, an empty "scripts" object removes the uploaded script.
  void Seed(const Json& j) { ASSERT_FALSE(peer->Control("POST", "seed", j.dump()).empty()); }
  // The next count matching requests get the status, after which the peer answers normally again.
  // That makes the count part of the proof: with 1, a second try would succeed; with 3, a fourth
  // would.
  void Fail(const std::string& path, int status, int count, const std::string& method = "") {
    Json f = {{"path", path}, {"status", status}, {"count", count}};
    if (!method.empty()) f["method"] = method;
    ASSERT_FALSE(peer->Control("POST", "fail", f.dump()).empty());
  }
  Json State() { return Json::parse(peer->Control("GET", "state")); }
  // The requests so far, as "METHOD path" without the query.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : Json::parse(peer->Control("GET", "requests"))) {
      std::string p = r["path"];
      // Without a query find gives npos, and substr then keeps the whole path.
      out.push_back(r["method"].get<std::string>() + " " + p.substr(0, p.find('?')));
    }
    return out;
  }
  // Compares the whole text, so the count for "PUT .../scripts/<name>" leaves out the calls to its
  // /secrets and /schedules.
  size_t Count(const std::string& call) {
    auto c = Calls();
    return std::count(c.begin(), c.end(), call);
  }
  // Reads the store itself rather than asking the watcher. A failed read and a missing token both
  // give "".
  std::string Token() {
    auto v = store->Values("host", "private");
    if (!v) return "";
    auto it = v->find("WATCH_TOKEN");
    return it == v->end() ? "" : it->second;
  }
  // The lines pile up over the whole test, so a match may come from an earlier step. The lock is
  // the one the sink takes.
  bool Logged(const std::string& part) {
    std::lock_guard lk(log_mu);
    return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
  }
  // Gives null when the file can't be read. Inside the fixture's tests this name hides the struct
  // Saved; the plain TESTs at the end see the struct.
  Json Saved() {
    auto t = base::ReadFile(w->StatePath(), 1 << 20);
    return t ? Json::parse(*t, nullptr, false) : Json();
  }
  bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
  base::Context ctx = base::Context::Background();

  // Members are destroyed in reverse order: the watcher before the store and the peer it uses, the
  // directory last of these.
  testing::TempDir dir{"qv-watch"};
  std::unique_ptr<testing::CloudflarePeer> peer;
  std::unique_ptr<keys::Store> store;
  std::unique_ptr<Watcher> w;
  // Stands still until a test moves it. Whole seconds, so a time written as text and read back
  // compares equal.
  Time now = Time(std::chrono::seconds(1798000000));
  std::string cf_key = kKey;
  std::string door_account;  // a ready Cloudflare door's account, "" for none
  // The e-mail key first, then the alert address, in the order of Uses::email_secrets.
  std::pair<std::string, std::string> email{"re_key", "owner@example.com"};
  bool signed_in = true;
  // Ends in a slash on purpose of the address check: the alive address expected below has a single
  // slash before .quorvane, so the two must not simply be joined.
  std::string dash = "https://den.tail1.ts.net/";
  std::mutex log_mu;
  std::vector<std::string> logs;
};

TEST_F(WatchTest, OnPutsTheWatcherIntoTheAccountAndOffTakesItAway) {
  auto v = w->WatchOn(ctx);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ((*v)["on"], true);
  EXPECT_EQ((*v)["name"], kName);
  EXPECT_FALSE(v->contains("problem"));
  EXPECT_TRUE(Logged(std::string("qvd: watch: the watcher ") + kName + " is on"));

  Json st = State();
  ASSERT_EQ(st["namespaces"]["acc1"].size(), 1u);
  // The peer chose this id. The script's STATE binding and kv_id in watch.json must both carry it.
  std::string kv = st["namespaces"]["acc1"][0]["id"];
  EXPECT_EQ(st["namespaces"]["acc1"][0]["title"], kName);
  const Json& script = st["scripts"][kScript];
  auto [meta, module] = Parts(script);
  EXPECT_EQ(module, std::string(kWatchWorkerJS));
  EXPECT_EQ(meta["main_module"], "watch.js");
  EXPECT_EQ(meta["compatibility_date"], "2026-10-01");
  // The token and the e-mail key are missing from this list because they go up as secrets in calls
  // of their own, checked further down.
  Json want = Json::array({
      {{"type", "kv_namespace"}, {"name", "STATE"}, {"namespace_id", kv}},
      {{"type", "plain_text"}, {"name", "ALIVE_URL"}, {"text", "https://den.tail1.ts.net/.quorvane/alive"}},
      {{"type", "plain_text"}, {"name", "WATCH_HEADER"}, {"text", "X-Quorvane-Watch"}},
      {{"type", "plain_text"}, {"name", "MACHINE"}, {"text", "den"}},
      {{"type", "plain_text"}, {"name", "BRAND"}, {"text", "Quorvane"}},
      {{"type", "plain_text"}, {"name", "EMAIL_FROM"}, {"text", kFrom}},
      {{"type", "plain_text"}, {"name", "EMAIL_TO"}, {"text", "owner@example.com"}},
  });
  // The order of the bindings counts, not that of the keys in each.
  EXPECT_EQ(nlohmann::json::parse(meta["bindings"].dump()), nlohmann::json::parse(want.dump()));
  std::string token = Token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(script["secrets"]["WATCH_TOKEN"]["text"], token);
  EXPECT_EQ(script["secrets"]["RESEND_KEY"]["text"], "re_key");
  EXPECT_EQ(script["schedules"], Json::parse(R"([{"cron":"* * * * *"}])"));
  // The secrets are set after the upload, the token first.
  auto calls = Calls();
  // Kept to the script's own calls, so that looking up the account or making the namespace doesn't
  // disturb the comparison.
  std::vector<std::string> order;
  for (const auto& c : calls) {
    if (c.find("/workers/scripts/") != std::string::npos) order.push_back(c);
  }
  std::string base = std::string("/accounts/acc1/workers/scripts/") + kName;
  // The schedule comes last, so no scheduled run can start before the script has its token and its
  // e-mail key.
  EXPECT_EQ(order, (std::vector<std::string>{"PUT " + base, "PUT " + base + "/secrets", "PUT " + base + "/secrets",
                                             "PUT " + base + "/schedules"}));

  Json saved = Saved();
  // The whole object is compared: a field too many, such as an empty "left" or a false "stale",
  // fails as surely as a missing one.
  EXPECT_EQ(saved, Json::parse(R"({"on":true,"account_id":"acc1","name":")" + std::string(kName) + R"(","kv_id":")" +
                               kv + R"(","alive_url":"https://den.tail1.ts.net/.quorvane/alive"})"));
  struct stat sb {};
  ASSERT_EQ(::stat(w->StatePath().c_str(), &sb), 0);
  // The mask drops the file type bits; what is left must be read and write for the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Again while on: the namespace is found by its id and used again.
  ASSERT_TRUE(w->WatchOn(ctx));
  EXPECT_EQ(State()["namespaces"]["acc1"].size(), 1u);
  EXPECT_EQ(Count("POST /accounts/acc1/storage/kv/namespaces"), 1u);
  // A new token here would turn away calls that still carry the old one.
  EXPECT_EQ(Token(), token);
  EXPECT_TRUE(Logged(std::string("qvd: watch: the watcher ") + kName + " is updated"));

  // Off: nothing of it is left, here or there.
  w->Seen(token);
  // Makes sure watch-seen exists, without which the check below that turning off deletes it would
  // prove nothing.
  ASSERT_TRUE(Exists(w->SeenPath()));
  auto off = w->WatchOff(ctx);
  ASSERT_TRUE(off) << off.error().Message();
  st = State();
  EXPECT_TRUE(st["namespaces"]["acc1"].empty());
  EXPECT_FALSE(st["scripts"].contains(kScript));
  EXPECT_FALSE(Exists(w->StatePath()));
  EXPECT_FALSE(Exists(w->SeenPath()));
  EXPECT_EQ(Token(), "");
  EXPECT_EQ((*w->Watch(ctx)), Json::parse(R"({"on":false})"));
  EXPECT_TRUE(Logged("qvd: watch: turned off"));
}

TEST_F(WatchTest, AfterALostStateFileTheNamespaceIsFoundByItsTitle) {
  // Two namespaces carry the watcher's title, so the test also fixes which one is used: the later
  // in the list, old3.
  Seed({{"namespaces", {{"acc1", Json::array({{{"id", "old1"}, {"title", "other"}},
                                              {{"id", "old2"}, {"title", kName}},
                                              {{"id", "old3"}, {"title", kName}}})}}}});
  ASSERT_TRUE(w->WatchOn(ctx));
  EXPECT_EQ(Count("POST /accounts/acc1/storage/kv/namespaces"), 0u);
  EXPECT_EQ(Saved()["kv_id"], "old3");
}

// The key may see several accounts; the watcher belongs beside the door's
// tunnel, not in whichever account Cloudflare lists first.
TEST_F(WatchTest, TheDoorsAccountGoesBeforeTheFirstOneListed) {
  Seed({{"accounts", Json::array({{{"id", "acc1"}, {"name", "Other"}}, {{"id", "acc2"}, {"name", "Mine"}}})}});
  door_account = "acc2";
  ASSERT_TRUE(w->WatchOn(ctx));
  EXPECT_EQ(Count(std::string("PUT /accounts/acc2/workers/scripts/") + kName), 1u);
  EXPECT_EQ(Count(std::string("PUT /accounts/acc1/workers/scripts/") + kName), 0u);
  // With the door's account known, the accounts aren't even listed.
  EXPECT_EQ(Count("GET /accounts"), 0u);
}

TEST_F(WatchTest, RefusesWhatItCannotWatchWith) {
  struct Case {
    const char* name;
    std::function<void(WatchTest&)> set;
    const char* id;
  } cases[] = {
      {"no Cloudflare key", [](WatchTest& t) { t.cf_key = ""; }, "QV-WATCH-001"},
      {"no alert address", [](WatchTest& t) { t.email.second = ""; }, "QV-WATCH-002"},
      {"no e-mail key", [](WatchTest& t) { t.email.first = ""; }, "QV-WATCH-002"},
      {"no online sign-in", [](WatchTest& t) { t.signed_in = false; }, "QV-WATCH-003"},
      {"no dashboard address", [](WatchTest& t) { t.dash = ""; }, "QV-WATCH-003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so everything is put right first and the case then breaks a
    // single thing.
    cf_key = kKey;
    email = {"re_key", "owner@example.com"};
    signed_in = true;
    dash = "https://den.tail1.ts.net";
    c.set(*this);
    auto v = w->WatchOn(ctx);
    ASSERT_FALSE(v);
    EXPECT_EQ(Id(v.error()), c.id);
    // The refusal comes before any request. The list grows over the whole loop, so this also
    // covers the cases before.
    EXPECT_TRUE(Calls().empty());
    EXPECT_FALSE(Exists(w->StatePath()));
  }
}

TEST_F(WatchTest, CloudflareRefusalsAndSilence) {
  // A refused key is asked once; no account at all is a refusal too.
  Fail("/accounts", 403, 1);
  auto v = w->WatchOn(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(Id(v.error()), "QV-WATCH-004");
  // The peer refuses once, so a second try would have found the account and turned the watcher on.
  EXPECT_EQ(Count("GET /accounts"), 1u);
  EXPECT_TRUE(Logged("qvd: watch: find the account: Cloudflare answered 403"));
  EXPECT_EQ(Token(), "");

  // An empty list is a proper answer from Cloudflare, yet it ends in the same error as the refused
  // key.
  Seed({{"accounts", Json::array()}});
  v = w->WatchOn(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(Id(v.error()), "QV-WATCH-004");

  // Too many requests: three tries, then Cloudflare didn't answer.
  Seed({{"accounts", Json::array({{{"id", "acc1"}, {"name", "Mine"}}})}});
  Fail("/accounts", 429, 3);
  v = w->WatchOn(ctx);
  ASSERT_FALSE(v);
  EXPECT_EQ(Id(v.error()), "QV-WATCH-005");
  // Two from the turn-ons above, one refused and one with the empty list, and three tries now.
  EXPECT_EQ(Count("GET /accounts"), 2u + 3u);
  EXPECT_FALSE(Exists(w->StatePath()));
}

TEST_F(WatchTest, AFailedFirstOnTakesAwayWhatItMade) {
  struct Case {
    const char* name;
    std::string path, method;
    int status, count;
    const char* id;
  } cases[] = {
      {"the upload is refused", std::string("/accounts/acc1/workers/scripts/") + kName, "PUT", 400, 1, "QV-WATCH-005"},
      {"the upload gets no answer", std::string("/accounts/acc1/workers/scripts/") + kName, "PUT", 502, 3,
       "QV-WATCH-005"},
      {"a secret is refused", std::string("/accounts/acc1/workers/scripts/") + kName + "/secrets", "PUT", 401, 1,
       "QV-WATCH-004"},
  };
  // No clean-up between the cases: each one relies on the watcher having removed everything after
  // the one before, down to the token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fail(c.path, c.status, c.count, c.method);
    auto v = w->WatchOn(ctx);
    ASSERT_FALSE(v);
    EXPECT_EQ(Id(v.error()), c.id);
    Json st = State();
    EXPECT_TRUE(st["namespaces"]["acc1"].empty());
    EXPECT_FALSE(st["scripts"].contains(kScript));
    EXPECT_FALSE(Exists(w->StatePath()));
    EXPECT_EQ(Token(), "");
  }
  // A script that may have been made is deleted again.
  EXPECT_GE(Count(std::string("DELETE /accounts/acc1/workers/scripts/") + kName), 2u);
}

TEST_F(WatchTest, AFailedCleanUpLeavesARemainderThatTheNextOnFinishes) {
  std::string script = std::string("/accounts/acc1/workers/scripts/") + kName;
  // The schedule is the last step, so by now namespace, script and secrets are in place. The
  // second failure uses up all three tries of deleting the script, which leaves the clean-up
  // unfinished too.
  Fail(script + "/schedules", 400, 1, "PUT");
  Fail(script, 500, 3, "DELETE");
  auto v = w->WatchOn(ctx);
  ASSERT_FALSE(v);
  // The leftover decides the error, not the refused schedule that started it: the owner has to
  // hear that something is still in the account.
  EXPECT_EQ(Id(v.error()), "QV-WATCH-006");
  EXPECT_NE(v.error().Message().find(std::string("the Worker ") + kName), std::string::npos) << v.error().Message();
  Json saved = Saved();
  EXPECT_EQ(saved["on"], false);
  EXPECT_EQ(saved["left"], Json::array({"worker"}));
  // One part that can't be removed doesn't stop the others: the namespace is gone and its id is
  // dropped from the file.
  EXPECT_FALSE(saved.contains("kv_id"));
  auto view = w->Watch(ctx);
  EXPECT_EQ((*view)["leftover"], true);
  EXPECT_EQ((*view)["problem"]["id"], "QV-WATCH-006");
  EXPECT_FALSE(view->contains("name"));

  // Both failures are used up, so this turn-on goes through and clears the remainder.
  ASSERT_TRUE(w->WatchOn(ctx));
  saved = Saved();
  EXPECT_EQ(saved["on"], true);
  EXPECT_FALSE(saved.contains("left"));
}

TEST_F(WatchTest, OffWithPartsLeftAndOffWithoutAKey) {
  ASSERT_TRUE(w->WatchOn(ctx));
  std::string script = std::string("/accounts/acc1/workers/scripts/") + kName;
  Fail(script, 500, 3, "DELETE");
  auto off = w->WatchOff(ctx);
  ASSERT_FALSE(off);
  EXPECT_EQ(Id(off.error()), "QV-WATCH-006");
  EXPECT_NE(off.error().Message().find(std::string("so the Worker ") + kName + " is still"), std::string::npos);
  Json st = State();
  EXPECT_TRUE(st["namespaces"]["acc1"].empty());
  // The Worker is still there but its schedule is empty, so it no longer runs every minute.
  EXPECT_EQ(st["scripts"][kScript]["schedules"], Json::array());
  Json saved = Saved();
  EXPECT_EQ(saved["on"], false);
  // Kept although the watcher is off, because a later try has to know in which account to delete
  // the Worker.
  EXPECT_EQ(saved["account_id"], "acc1");
  EXPECT_EQ(saved["left"], Json::array({"worker"}));
  EXPECT_TRUE(Logged("qvd: watch: turned off, but worker is left"));

  // Without the key nothing can be removed and nothing changes.
  cf_key = "";
  std::string before = *base::ReadFile(w->StatePath(), 1 << 20);
  off = w->WatchOff(ctx);
  ASSERT_FALSE(off);
  EXPECT_EQ(Id(off.error()), "QV-WATCH-008");
  EXPECT_NE(off.error().Message().find(kName), std::string::npos);
  EXPECT_EQ(*base::ReadFile(w->StatePath(), 1 << 20), before);

  // The Worker deleted by hand meanwhile: the 404 counts as removed.
  cf_key = kKey;
  Seed({{"scripts", Json::object()}});
  ASSERT_TRUE(w->WatchOff(ctx));
  EXPECT_FALSE(Exists(w->StatePath()));
}

TEST_F(WatchTest, UpdatesKeepTheWatcherCurrent) {
  ASSERT_TRUE(w->WatchOn(ctx));
  std::string script = std::string("PUT /accounts/acc1/workers/scripts/") + kName;
  // Baselines: the turn-on has already made calls, so the checks below look at the difference.
  size_t uploads = Count(script), calls0 = Calls().size();

  // The same address, and a watcher that is off, do nothing.
  w->Refresh(ctx, "the new address", true);
  EXPECT_EQ(Calls().size(), calls0);

  // A new address: the script again with it, namespace and schedule alone.
  dash = "https://den.example.org";
  w->Refresh(ctx, "the new address", true);
  EXPECT_EQ(Count(script), uploads + 1);
  EXPECT_EQ(Count(script + "/schedules"), 1u);
  EXPECT_EQ(Count("POST /accounts/acc1/storage/kv/namespaces"), 1u);
  auto [meta, module] = Parts(State()["scripts"][kScript]);
  // Index 1 is ALIVE_URL; the first test fixes the order of the bindings.
  EXPECT_EQ(meta["bindings"][1]["text"], "https://den.example.org/.quorvane/alive");
  EXPECT_EQ(Saved()["alive_url"], "https://den.example.org/.quorvane/alive");
  EXPECT_TRUE(Logged(std::string("qvd: watch: the watcher ") + kName + " has the new address"));

  // E-mail removed: no EMAIL_TO and only the token is set.
  email = {"", ""};
  size_t secrets = Count(script + "/secrets");
  w->Refresh(ctx, "the new email settings", false);
  auto [meta2, module2] = Parts(State()["scripts"][kScript]);
  for (const auto& b : meta2["bindings"]) EXPECT_NE(b["name"], "EMAIL_TO");
  // An upload with e-mail set makes two such calls, for the token and the e-mail key. One more
  // than before means the key was left out.
  EXPECT_EQ(Count(script + "/secrets"), secrets + 1);
  EXPECT_EQ((*w->Watch(ctx))["problem"]["id"], "QV-WATCH-002");

  // An update that doesn't reach Cloudflare marks the watcher stale.
  email = {"re_key", "owner@example.com"};
  Fail(std::string("/accounts/acc1/workers/scripts/") + kName, 503, 3, "PUT");
  w->Refresh(ctx, "the new email settings", false);
  // Refresh returns nothing, so the mark in watch.json, the problem in the view and the log line
  // are how a failed update shows.
  EXPECT_EQ(Saved()["stale"], true);
  EXPECT_EQ((*w->Watch(ctx))["problem"]["id"], "QV-WATCH-007");
  EXPECT_TRUE(Logged(std::string("qvd: watch: the new email settings didn't reach the watcher ") + kName));
  // Even with the dashboard gone, the stale settings are what it says.
  dash = "";
  EXPECT_EQ((*w->Watch(ctx))["problem"]["id"], "QV-WATCH-007");
  dash = "https://den.example.org";
  // Without a key the update can't run: stale as well.
  ASSERT_TRUE(w->WatchOn(ctx));
  EXPECT_FALSE(Saved().contains("stale"));
  cf_key = "";
  w->Refresh(ctx, "the new email settings", false);
  EXPECT_EQ(Saved()["stale"], true);

  // Off: an update is nothing.
  cf_key = kKey;
  ASSERT_TRUE(w->WatchOff(ctx));
  size_t calls = Calls().size();
  w->Refresh(ctx, "the new email settings", false);
  EXPECT_EQ(Calls().size(), calls);
  EXPECT_FALSE(Exists(w->StatePath()));
}

TEST_F(WatchTest, RecordsOnlyRightAliveCallsAndWritesTheFileSeldom) {
  // No token yet: nothing counts.
  w->Seen("anything");
  EXPECT_FALSE(w->LastChecked());
  ASSERT_TRUE(w->WatchOn(ctx));
  std::string token = Token();
  for (const char* wrong : {"", "nope", "0000000000000000000000000000000000000000000000000000000000000000"}) {
    w->Seen(wrong);
    EXPECT_FALSE(w->LastChecked()) << wrong;
    EXPECT_FALSE(Exists(w->SeenPath())) << wrong;
  }
  Time first = now;
  w->Seen(token);
  EXPECT_EQ(w->LastChecked(), first);
  auto written = base::ReadFile(w->SeenPath(), 4096);
  ASSERT_TRUE(written);
  EXPECT_EQ(*base::ParseRFC3339(base::TrimSpace(*written)), first);

  now += std::chrono::seconds(60);
  w->Seen(token);
  EXPECT_EQ(w->LastChecked(), now);
  // Sixty seconds on, the time in memory has moved but the file hasn't, which spares a write for
  // every minute's call.
  EXPECT_EQ(*base::ReadFile(w->SeenPath(), 4096), *written);

  // A restart reads the file until the next right call.
  auto again = Make();
  // Gives first, not first plus 60 seconds: after a restart the last check may look older than it
  // was, by as much as the file lags behind.
  EXPECT_EQ(again->LastChecked(), first);
  auto view = again->Watch(ctx);
  EXPECT_EQ(*base::ParseRFC3339((*view)["last_checked"].get<std::string>()), first);

  // Ten minutes after the last write the file is due again. The test holds the interval to more
  // than 60 and at most 600 seconds.
  now = first + std::chrono::seconds(600);
  w->Seen(token);
  EXPECT_EQ(*base::ParseRFC3339(base::TrimSpace(*base::ReadFile(w->SeenPath(), 4096))), now);
}

TEST_F(WatchTest, DisconnectingCloudflareRemovesTheWatcherFirst) {
  // No watcher: no notice and no call.
  EXPECT_FALSE(w->BeforeDisconnect(ctx));
  EXPECT_TRUE(Calls().empty());

  ASSERT_TRUE(w->WatchOn(ctx));
  // No notice means that nothing was left in the account.
  EXPECT_FALSE(w->BeforeDisconnect(ctx));
  EXPECT_TRUE(State()["namespaces"]["acc1"].empty());
  EXPECT_FALSE(Exists(w->StatePath()));
  EXPECT_EQ(Token(), "");
  EXPECT_TRUE(Logged(std::string("the watcher ") + kName + " is removed before Cloudflare is disconnected"));

  // No key any more: all of it is left, named once, and forgotten here.
  ASSERT_TRUE(w->WatchOn(ctx));
  // WatchOff refuses without a key and keeps watch.json for a later try. Here the state and the
  // token go regardless, so the notice is the last place that names the parts.
  cf_key = "";
  auto notice = w->BeforeDisconnect(ctx);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->id, "QV-WATCH-009");
  std::string what = std::string("its schedule, the Worker ") + kName + " and its KV namespace " + kName;
  EXPECT_NE(notice->sentence.find(what), std::string::npos) << notice->sentence;
  EXPECT_FALSE(Exists(w->StatePath()));
  EXPECT_EQ(Token(), "");
}

// Three states in turn: off gives no notice, on with an address gives none, on without an address
// gives QV-WATCH-010, the same id that the view then reports.
TEST_F(WatchTest, TheRemoteOffNoticeOnlyWhileTheWatcherNeedsIt) {
  EXPECT_FALSE(w->RemoteOffNotice());
  ASSERT_TRUE(w->WatchOn(ctx));
  EXPECT_FALSE(w->RemoteOffNotice());
  dash = "";
  auto n = w->RemoteOffNotice();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->id, "QV-WATCH-010");
  EXPECT_EQ((*w->Watch(ctx))["problem"]["id"], "QV-WATCH-010");
}

// A plain TEST without the fixture, so it runs where python3 and curl are missing.
TEST(WatchState, SavesOnlyWhatStillMatters) {
  // Keys it doesn't know are dropped; empty fields are left out.
  EXPECT_EQ(EncodeSaved(DecodeSaved(R"({"on":false,"account_id":"a","name":"n","x":1})")),
            "{\n  \"on\": false,\n  \"account_id\": \"a\",\n  \"name\": \"n\"\n}\n");
  EXPECT_EQ(DecodeSaved("not json").on, false);
  Saved s = DecodeSaved(R"({"on":true,"left":["kv",3],"stale":true,"kv_id":"k"})");
  // The 3 isn't a string and is passed over; the rest of the list and the fields after it are
  // still read.
  EXPECT_EQ(s.left, std::vector<std::string>{"kv"});
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.kv, "k");
}

// A list that is empty or holds no known part still gives words that fit into a sentence. Known
// parts are joined with commas and a last "and", and the one name serves for both the Worker and
// the namespace.
TEST(WatchState, NamesTheLeftoverParts) {
  struct Case {
    std::vector<std::string> left;
    const char* want;
  } cases[] = {
      {{}, "part of it"},
      {{"bogus"}, "part of it"},
      {{"kv"}, "its KV namespace w1"},
      {{"worker", "kv"}, "the Worker w1 and its KV namespace w1"},
      {{"schedule", "worker", "kv"}, "its schedule, the Worker w1 and its KV namespace w1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PartsText("w1", c.left), c.want);
}

}  // namespace
}  // namespace qv::watch
