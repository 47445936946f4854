// E-mail against a daemon: the settings set through the client, the test
// mail, alert mail with its retry, the sending domains and the day counts
// of app mail, all against the e-mail service's local peer over HTTPS.
#include "cmd/qvd/daemon/health/email.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "base/json_value.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "testing/resend_peer.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = base::json::Value;

// The peer is started with this key on its list, so it accepts it. The next one is on no list, so
// the peer refuses it as the real service refuses a mistyped key.
constexpr const char* kGood = "re_Good7key";
constexpr const char* kBad = "re_Wrong9key";
// The two app ids are written out again as literals where the day counts are checked, so a change
// here has to be made there too.
constexpr const char* kShop = "a1b2c3d4e5f6";
constexpr const char* kBlog = "f6e5d4c3b2a1";

// Boils a status down to one string for EXPECT_EQ: empty for success, the catalogue id when the
// error is an errors::Error, and the plain message otherwise, so a mismatch prints what really
// came back.
std::string IdOf(const base::Status& st) {
  if (st) return "";
  const errors::Error* ce = base::As<errors::Error>(st.error());
  return ce ? ce->id : st.error().Message();
}

struct Ran {
  int code = -1;
  std::string out, err;
};

// Formats the UTC day, as the day counts do: gmtime_r and not localtime_r, because a count's day
// starts at 00:00 UTC. 23:30 UTC on 9 March 2024 gives "2024-03-09" whatever the zone of the test
// machine. The ten characters and the ending null fit the 16-byte buffer.
std::string Day(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Gives each test its own daemon, with two apps on record and a local peer in place of the e-mail
// service. Tests reach the daemon three ways: through the command line client, through plain API
// calls on the socket, and through d for steps that have no route, such as one pass of the alert
// watch.
class EmailDaemonTest : public fixture::DaemonFixture {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, and gtest then leaves out the test body, so no test runs
    // with peer or sock unset.
    if (!fixture::HaveCurl() || ::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs curl and python3";
    // The entry ending in ":send" is a key that may send mail but not manage domains; the domain
    // test uses it to get a refusal that differs from the one for a wrong key.
    peer = std::make_unique<testing::ResendPeer>(QV_RESEND_PEER_SCRIPT, dir.path(), "me@example.com",
                                                 std::vector<std::string>{kGood, "re_Send5only:send"});
    // A port of 0 means the peer didn't come up. Stopping here gives one clear failure in place of
    // many send errors later.
    ASSERT_NE(peer->Port(), 0);
    // Has to be set before Start(), which brings up the daemon with these hooks. They point it at
    // the peer's address and certificate authority, and fix the machine name so that subjects can
    // be compared word for word.
    more_hooks = [this](Hooks& h) {
      h.resend_api = peer->Base();
      h.resend_ca = peer->CA();
      h.machine_name = [] { return std::string("den"); };
      // The test drives the watch by hand.
      h.alert_tick = std::chrono::hours(1);
      h.disk_tick = std::chrono::hours(1);
      // Reads the member at call time, so a test changes the disk reading by assigning to disk,
      // with no restart.
      h.disk_used = [this]() -> base::Result<uint64_t> { return disk.load(); };
    };
    // Both records are written before Start(), so the daemon finds the apps as it comes up.
    WriteRecord(App(kShop, "shop"));
    WriteRecord(App(kBlog, "blog"));
    Start();
    sock = cfg.run_dir + "/daemon.sock";
  }
  // The second argument becomes the client's standard input. The key travels that way and not
  // among the arguments.
  Ran Client(std::vector<std::string> args, const std::string& in = "") {
    base::RunResult r = fixture::RunClient(sock, args, in);
    return {r.exit.code, r.out, r.err};
  }
  // Lists the mails the peer accepted, oldest first, so back() is the newest. A request the peer
  // refused or was told to fail isn't in it, which is why a count of mails proves what was sent.
  Json Mails() { return Json::parse(peer->Control("GET", "mails")); }
  fixture::Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return fixture::Call(sock, method, path, body);
  }
  // Every byte under the data root, to look for a secret in the clear.
  std::string AllFiles() {
    // Reads up to 64 MiB of each regular file and joins them. A file that can't be read adds
    // nothing.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(cfg.data_root)) {
      if (!e.is_regular_file()) continue;
      if (auto t = base::ReadFile(e.path().string(), 64 << 20)) all += *t;
    }
    return all;
  }
  // Switches mail on through the API with the accepted key. An ASSERT in a helper ends the helper
  // and not the test, so a failure here shows up first and the later checks fail after it.
  void SetUpMail() {
    auto put = Call("PUT", "/v1/email", std::string(R"({"key": ")") + kGood + R"(", "to": "me@example.com"})");
    ASSERT_EQ(put.status, 200) << put.body.dump();
  }
  // A domain added and verified at the peer.
  void VerifiedDomain(const std::string& name) {
    // The order matters: the domain must be known to the peer before it can be published there,
    // and published before the check, or the check would still answer "waiting".
    ASSERT_EQ(Call("POST", "/v1/email/domains", R"({"name": ")" + name + R"("})").status, 200);
    ASSERT_FALSE(peer->Control("POST", "publish/" + name).empty());
    auto c = Call("POST", "/v1/email/domains/" + name + "/check");
    ASSERT_EQ(c.body["status"], "verified") << c.body.dump();
  }

  // Percent of the disk in use, as the disk_used hook reports it. 10 is far from an alert, 95
  // raises one and 50 clears it. It is atomic because the daemon may read it on another thread
  // while the test sets it.
  std::atomic<uint64_t> disk{10};
  std::unique_ptr<testing::ResendPeer> peer;
  std::string sock;
};

TEST_F(EmailDaemonTest, TheKeyIsKeptSealedAndARefusedKeyIsTold) {
  // A key the service refuses is kept (it isn't checked when set); the test
  // mail tells.
  Ran set = Client({"email", "set", "--to", "me@example.com"}, std::string(kBad) + "\n");
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("Email is set: alerts go to me@example.com."));
  Ran test = Client({"email", "test"});
  EXPECT_EQ(test.code, 1);
  EXPECT_THAT(test.err, HasSubstr("Resend refused the key. Copy the whole API key from resend.com"));
  EXPECT_THAT(test.err, HasSubstr("QV-EMAIL-001"));
  auto view = Call("GET", "/v1/email");
  ASSERT_EQ(view.status, 200);
  // The failure is stored and not just printed: the settings view still tells it after the client
  // has exited.
  EXPECT_EQ(view.body["last_test"]["sent"], false);
  EXPECT_EQ(view.body["last_test"]["error"]["id"], "QV-EMAIL-001");
  // The log line holds the service's own answer, while the client printed a sentence on what to
  // do. The id is in both, so the two can be matched.
  EXPECT_TRUE(log.Contains("qvd: email: the test email wasn't sent: QV-EMAIL-001 (Resend answered 403 invalid_api_key)"));

  // The right key replaces it; only the key is asked for, the address stays.
  set = Client({"email", "set"}, std::string(kGood) + "\n");
  ASSERT_EQ(set.code, 0) << set.err;
  // The flags tell which settings changed, without their values, so that the key stays out of the
  // log.
  EXPECT_TRUE(log.Has("qvd: email: settings changed (key true, address false)"));
  view = Call("GET", "/v1/email");
  EXPECT_FALSE(view.body.contains("last_test")) << "a change clears the last test";
  EXPECT_EQ(view.body["on"], true);
  EXPECT_EQ(view.body["key_set"], true);
  EXPECT_EQ(view.body["to"], "me@example.com");
  // No domain is verified yet, so the sender is the service's shared onboarding address.
  EXPECT_EQ(view.body["from"], "Quorvane <onboarding@resend.dev>");
  test = Client({"email", "test"});
  ASSERT_EQ(test.code, 0) << test.err;
  EXPECT_EQ(test.out, "Test email sent to me@example.com. Look for it in that inbox (and its spam folder).\n");
  Json mails = Mails();
  // One mail and not two: the try with the refused key left nothing at the peer.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["mail"]["subject"], "Test email from Quorvane on den");
  EXPECT_EQ(mails[0]["mail"]["text"],
            "Quorvane on den can send you email. This is only a test: nothing needs doing.\n\n"
            "Alerts about this computer's apps come to this address.");
  EXPECT_EQ(Call("GET", "/v1/email").body["last_test"]["sent"], true);

  // Neither key is anywhere in the clear: not in the data root, the
  // answers, the client's output or the log.
  const std::string files = AllFiles();
  // Checks the replaced key as well as the one in force, so an old settings file left behind would
  // fail the test too.
  for (const char* k : {kGood, kBad}) {
    EXPECT_THAT(files, Not(HasSubstr(k)));
    EXPECT_THAT(Call("GET", "/v1/email").body.dump(), Not(HasSubstr(k)));
    EXPECT_THAT(set.out + set.err + test.out + test.err, Not(HasSubstr(k)));
    for (const auto& line : log.Messages()) EXPECT_THAT(line, Not(HasSubstr(k)));
  }

  // Off: both secrets go; the switched-off kinds stay.
  ASSERT_EQ(Call("PUT", "/v1/alerts/disk", R"({"on": false})").status, 200);
  Ran off = Client({"email", "off"});
  ASSERT_EQ(off.code, 0) << off.err;
  view = Call("GET", "/v1/email");
  EXPECT_EQ(view.body["on"], false);
  EXPECT_EQ(view.body["key_set"], false);
  // After switching off, the address is absent from the view, not present and blank.
  EXPECT_FALSE(view.body.contains("to"));
  EXPECT_EQ(view.body["alerts"]["disk"], false);
  EXPECT_EQ(Call("POST", "/v1/email/test").body["id"], "QV-EMAIL-006");
}

TEST_F(EmailDaemonTest, AnAlertIsMailedAndAFailedSendIsTriedAgain) {
  SetUpMail();
  // Makes the peer answer 500 to the next request and then work again, so the first pass below
  // fails and the second goes through.
  ASSERT_FALSE(peer->Control("POST", "fail", R"({"status": 500, "count": 1})").empty());
  const base::Context bg = base::Context::Background();
  disk = 95;
  // CheckDisk turns the reading into a stored alert and WatchTick mails what is stored, so they
  // have to run in this order.
  d->alerts().CheckDisk();
  d->alerts().WatchTick(bg);
  // Returns a copy of the disk alert as it stands now, so it must be called again after each pass
  // to see the new state. It picks by kind because other alerts may be stored as well. ASSERT
  // can't be used in a lambda that returns a value, hence ADD_FAILURE and a blank alert.
  auto disk_alert = [&] {
    for (const auto& x : d->alerts().Stored().alerts)
      if (x.kind == "disk") return x;
    ADD_FAILURE() << "no disk alert";
    return StoredAlert{};
  };
  StoredAlert a = disk_alert();
  // After a failed send the alert holds the number of tries and the id of the last error, and its
  // sent time is still the default value, which stands for "not sent".
  EXPECT_EQ(a.tries, 1);
  EXPECT_EQ(a.failed, "QV-EMAIL-003");
  EXPECT_TRUE(a.sent == AlertTime{});
  EXPECT_TRUE(log.Has("qvd: alerts: the alert " + a.id +
                      " wasn't emailed: QV-EMAIL-003 (Resend answered 500 application_error); trying again"));
  EXPECT_TRUE(Mails().empty());

  // The next pass sends it; the alert is kept until then, never dropped.
  d->alerts().WatchTick(bg);
  a = disk_alert();
  // A successful send sets the time and wipes the traces of the failure: tries goes from 1 back to
  // 0.
  EXPECT_EQ(a.tries, 0);
  EXPECT_TRUE(a.failed.empty());
  EXPECT_FALSE(a.sent == AlertTime{});
  Json mails = Mails();
  ASSERT_EQ(mails.size(), 1u);
  // The expected text is built by AlertMail from the stored alert, so this compares what arrived
  // with what the daemon composes and needs no change when the wording does.
  auto [subject, text] = AlertMail(a, false, "den", "");
  EXPECT_EQ(mails[0]["mail"]["subject"], subject);
  EXPECT_EQ(mails[0]["mail"]["text"], text);
  EXPECT_EQ(mails[0]["mail"]["to"], Json::array({"me@example.com"}));
  EXPECT_EQ(mails[0]["mail"]["from"], "Quorvane <onboarding@resend.dev>");
  // The key comes from the alert's stored id, so it is the same at each try. If a try reached the
  // service but its answer was lost, the repeat is recognised and not delivered twice.
  EXPECT_EQ(mails[0]["idempotency_key"], a.id + "/new");
  EXPECT_EQ(mails[0]["user_agent"], "quorvane");

  // Fixed: the fixed note goes once, under its own key.
  disk = 50;
  d->alerts().CheckDisk();
  d->alerts().WatchTick(bg);
  // The second pass must add nothing: the count below stays at 2, one mail for the alert and one
  // for the fix.
  d->alerts().WatchTick(bg);
  mails = Mails();
  ASSERT_EQ(mails.size(), 2u);
  // The suffix differs from "/new"; under the same key the service would take the fixed note for a
  // repeat of the first mail.
  EXPECT_EQ(mails[1]["idempotency_key"], a.id + "/clear");
}

TEST_F(EmailDaemonTest, SendingDomainsAddVerifyAndRemove) {
  // Without a key nothing reaches the service.
  EXPECT_EQ(Call("POST", "/v1/email/domains", R"({"name": "example.com"})").body["id"], "QV-EMAIL-006");
  // The send-only key is stored without complaint, since a key isn't checked when it is set. The
  // lack of rights shows at the first domain call.
  auto restricted = Call("PUT", "/v1/email", R"({"key": "re_Send5only", "to": "me@example.com"})");
  ASSERT_EQ(restricted.status, 200);
  auto refused = Call("POST", "/v1/email/domains", R"({"name": "example.com"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["id"], "QV-EMAIL-012");
  SetUpMail();

  // Mixed case and a trailing dot are given on purpose: the name is stored and shown as
  // "example.com".
  Ran add = Client({"email", "domain", "add", "Example.COM."});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out,
            "example.com is added at Resend. Add these DNS records where example.com's DNS is (each name is under "
            "example.com):\n"
            "  MX    send  feedback.mail.test  (priority 10)\n"
            "  TXT   send  v=spf1 include:mail.test ~all\n"
            "  TXT   peer._domainkey  p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCexamplecom\n"
            "Then check: quorvane email domain (Resend may take a few minutes to see them). Until it is verified, "
            "alerts keep coming from onboarding@resend.dev.\n");
  auto list = Call("GET", "/v1/email/domains");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["status"], "waiting");
  // ordered_json compares its members in order, so this also pins the order of the fields. "name"
  // is relative to the domain: "send" means send.example.com.
  EXPECT_EQ(list.body[0]["records"][0], (nlohmann::ordered_json{
                                            {"type", "MX"}, {"name", "send"}, {"value", "feedback.mail.test"},
                                            {"priority", 10}, {"ok", false}}));
  // Adding it again answers the stored one without asking the service.
  EXPECT_EQ(Call("POST", "/v1/email/domains", R"({"name": "example.com"})").body["status"], "waiting");

  // The check before the records are published: still waiting.
  Ran poll = Client({"email", "domain"});
  ASSERT_EQ(poll.code, 0) << poll.err;
  EXPECT_THAT(poll.out, HasSubstr("example.com: waiting for its DNS records."));
  // Makes the peer see the DNS records as present. The same client command that answered "waiting"
  // just before now finds the domain verified.
  ASSERT_FALSE(peer->Control("POST", "publish/example.com").empty());
  poll = Client({"email", "domain"});
  ASSERT_EQ(poll.code, 0) << poll.err;
  // Verification alone moves the alert sender to the new domain; no further setting is needed. The
  // view and the next test mail are checked for it below.
  EXPECT_EQ(poll.out, "example.com: verified. Alerts come from Quorvane <alerts@example.com>.\n");
  EXPECT_TRUE(log.Has("qvd: email: domain example.com is verified now (was waiting)"));
  EXPECT_EQ(Call("GET", "/v1/email").body["from"], "Quorvane <alerts@example.com>");
  ASSERT_EQ(Call("POST", "/v1/email/test").status, 200);
  EXPECT_EQ(Mails().back()["mail"]["from"], "Quorvane <alerts@example.com>");

  Ran rm = Client({"email", "domain", "remove", "example.com"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "example.com is removed here and at Resend. Alerts come from Quorvane <onboarding@resend.dev>.\n");
  EXPECT_FALSE(std::filesystem::exists(d->email().DomainsPath())) << "nothing left: the file goes";
  EXPECT_EQ(Call("POST", "/v1/email/domains/example.com/check").status, 404);
  // With no domains left the list is an empty array and not null.
  EXPECT_EQ(Call("GET", "/v1/email/domains").body, nlohmann::ordered_json::array());
}

TEST_F(EmailDaemonTest, AppMailKeepsItsDayCounts) {
  Project shop = App(kShop, "shop");
  SetUpMail();
  const base::Context bg = base::Context::Background();
  auto send = [&](const std::string& app) {
    // The subject has a line break and two spaces in it; it must arrive as "Hi there", on one
    // line, so that an app can't split the header.
    return IdOf(d->email().SendAsApp(bg, app, "a@b.example", "Hi\n  there", "t", ""));
  };
  // App mail needs a verified domain. It doesn't fall back to the onboarding address as alerts do.
  EXPECT_EQ(send(shop.id), "QV-EMAIL-009");
  VerifiedDomain("example.com");

  const std::string today = Day(std::chrono::system_clock::now());
  const std::string yesterday = Day(std::chrono::system_clock::now() - 24h);
  // Writes the counts straight into the daemon's file while it runs. The sends below see them, so
  // the daemon goes by the file and not by a copy from its start. The atomic write keeps it from
  // reading half a file.
  auto counts = [&](const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(d->email().DomainsPath(), text, 0600));
  };
  // A file that can't be read gives no domains and no counts. Sends change the file, so m is read
  // afresh through this before it is edited and written back; an old m would undo their counts.
  auto stored = [&] {
    auto t = base::ReadFile(d->email().DomainsPath(), 1 << 20);
    return t ? *DecodeMailDomains(*t) : MailDomains{};
  };
  MailDomains m = stored();
  ASSERT_EQ(m.domains.size(), 1u);

  // 49 today: one more goes, from the app's own name at the one domain.
  m.app_sent["a1b2c3d4e5f6"] = {today, 49};
  counts(EncodeMailDomains(m));
  EXPECT_EQ(send(shop.id), "");
  Json mail = Mails().back()["mail"];
  EXPECT_EQ(mail["from"], "shop <no-reply@example.com>");
  EXPECT_EQ(mail["subject"], "Hi there");
  EXPECT_EQ(stored().app_sent["a1b2c3d4e5f6"].n, 50);
  EXPECT_TRUE(log.Contains("qvd: email: shop's email sent (Resend answered 200 id "));
  // The 51st is refused and not sent.
  const size_t sent = Mails().size();
  // Calls SendAsApp directly and not through send, because the sentence of the error is checked
  // along with its id.
  auto refused = d->email().SendAsApp(bg, shop.id, "a@b.example", "s", "t", "");
  ASSERT_FALSE(refused);
  const errors::Error* ce = base::As<errors::Error>(refused.error());
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->id, "QV-EMAIL-010");
  EXPECT_EQ(ce->sentence,
            "shop has sent its 50 emails for today, so this one wasn't sent. It can send again tomorrow (the day "
            "starts at 00:00 UTC).");
  EXPECT_EQ(Mails().size(), sent);
  EXPECT_TRUE(log.Has("qvd: email: shop's email refused: its 50 of today are sent"));
  // Another app still sends: the count is per app.
  EXPECT_EQ(send("f6e5d4c3b2a1"), "");

  // Yesterday's counts don't count, and a send drops them.
  m = stored();
  // Both entries are a day old. The send by shop starts its count again at 1 and removes the other
  // app's entry too, which leaves one entry.
  m.app_sent = {{"a1b2c3d4e5f6", {yesterday, 50}}, {"f6e5d4c3b2a1", {yesterday, 3}}};
  counts(EncodeMailDomains(m));
  EXPECT_EQ(send(shop.id), "");
  m = stored();
  ASSERT_EQ(m.app_sent.size(), 1u);
  EXPECT_EQ(m.app_sent["a1b2c3d4e5f6"].day, today);
  EXPECT_EQ(m.app_sent["a1b2c3d4e5f6"].n, 1);

  // The day's 90: 40 script alerts and 50 of another app.
  m.app_sent = {{"f6e5d4c3b2a1", {today, 50}}};
  // 40 + 50 = 90 fills the day for the whole machine. shop is refused although it has sent none of
  // its own 50, and the id differs from that of the per-app limit.
  m.host_sent = {today, 40};
  counts(EncodeMailDomains(m));
  EXPECT_EQ(send(shop.id), "QV-EMAIL-017");
  auto script = Call("POST", "/v1/alerts/send", R"({"level": "error", "line": "backup script failed"})");
  EXPECT_EQ(script.status, 422);
  EXPECT_EQ(script.body["id"], "QV-EMAIL-019");
  EXPECT_EQ(stored().host_sent.n, 40);

  // With room, a script alert takes its place; a failed one gives it back.
  m.host_sent = {today, 39};
  // 39 + 50 = 89 leaves room for one more. The 429 try must leave the count at 39; the next one
  // goes out and brings it to 40.
  counts(EncodeMailDomains(m));
  ASSERT_FALSE(peer->Control("POST", "fail", R"({"status": 429, "count": 1})").empty());
  script = Call("POST", "/v1/alerts/send", R"({"level": "error", "line": "backup script failed"})");
  EXPECT_EQ(script.body["id"], "QV-EMAIL-004");
  EXPECT_EQ(stored().host_sent.n, 39);
  script = Call("POST", "/v1/alerts/send", R"({"level": "error", "line": "backup script failed"})");
  EXPECT_EQ(script.status, 204) << script.body.dump();
  EXPECT_EQ(stored().host_sent.n, 40);
  EXPECT_EQ(Mails().back()["mail"]["subject"], "Quorvane on den: Error: backup script failed");

  // A failed app send counts nothing.
  m = stored();
  m.app_sent.clear();
  m.host_sent = {};
  counts(EncodeMailDomains(m));
  ASSERT_FALSE(peer->Control("POST", "fail", R"({"status": 500, "count": 1})").empty());
  EXPECT_EQ(send(shop.id), "QV-EMAIL-003");
  // The failed send leaves no entry at all, not an entry with a count of 0.
  EXPECT_TRUE(stored().app_sent.empty());
  // One call mails one address: a list with a comma is refused.
  EXPECT_EQ(IdOf(d->email().SendAsApp(bg, shop.id, "a@b.example, c@d.example", "s", "t", "")), "QV-EMAIL-005");
}

TEST_F(EmailDaemonTest, AppDomainChoice) {
  Project shop = App(kShop, "shop");
  SetUpMail();
  VerifiedDomain("example.com");
  const std::string path = "/v1/projects/" + shop.id + "/email-domain";
  auto v = Call("GET", path);
  ASSERT_EQ(v.status, 200) << v.body.dump();
  // With one verified domain the app sends from it without having chosen. The exact comparison
  // also shows that "domain", the app's own choice, is absent until one is set.
  EXPECT_EQ(v.body, (nlohmann::ordered_json{{"sends_from", "example.com"}, {"domains", {"example.com"}}}));
  // A second verified domain makes the choice unclear, so a send is refused until the app names
  // one.
  VerifiedDomain("example.org");
  EXPECT_EQ(IdOf(d->email().SendAsApp(base::Context::Background(), shop.id, "a@b.example", "s", "t", "")),
            "QV-EMAIL-016");
  v = Call("PUT", path, R"({"domain": "Example.ORG"})");
  ASSERT_EQ(v.status, 200) << v.body.dump();
  EXPECT_EQ(v.body["domain"], "example.org");
  EXPECT_EQ(v.body["sends_from"], "example.org");
  // A well-formed name that isn't a verified domain here and a string that isn't a domain name at
  // all get different ids.
  EXPECT_EQ(Call("PUT", path, R"({"domain": "example.net"})").body["id"], "QV-EMAIL-011");
  EXPECT_EQ(Call("PUT", path, R"({"domain": "https://example.net"})").body["id"], "QV-EMAIL-007");
  v = Call("PUT", path, R"({"domain": ""})");
  EXPECT_FALSE(v.body.contains("domain"));
  EXPECT_EQ(Call("GET", "/v1/projects/nosuchapp/email-domain").status, 404);
}

TEST_F(EmailDaemonTest, RouteChecks) {
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    const char* id;
  };
  // The cases run in order against one daemon, and each is refused, so none changes the settings
  // the next one meets. A bad key is a 400 and a bad address a 422. The 65-letter local part is
  // one over the 64 that the mail standards allow. In a path, a malformed domain is a plain 404.
  const std::vector<Case> cases = {
      {"PUT", "/v1/email", "{}", 400, "QV-MACHINE-003"},
      {"PUT", "/v1/email", R"({"key": "re_a b"})", 400, "QV-MACHINE-003"},
      {"PUT", "/v1/email", R"({"key": "re_a\tb"})", 400, "QV-MACHINE-003"},
      {"PUT", "/v1/email", R"({"key": ")" + std::string(257, 'k') + "\"}", 400, "QV-MACHINE-003"},
      {"PUT", "/v1/email", R"({"to": "a@b.com, c@d.com"})", 422, "QV-EMAIL-005"},
      {"PUT", "/v1/email", R"({"to": ")" + std::string(65, 'a') + "@b.com\"}", 422, "QV-EMAIL-005"},
      {"PUT", "/v1/email", R"({"to": "a@b.c"})", 422, "QV-EMAIL-005"},
      {"POST", "/v1/email/domains", R"({"name": "https://example.com"})", 422, "QV-EMAIL-007"},
      {"POST", "/v1/email/domains", R"({"name": "me@example.com"})", 422, "QV-EMAIL-007"},
      {"POST", "/v1/email/domains/not_a_domain/check", "", 404, "QV-MACHINE-003"},
      {"DELETE", "/v1/email/domains/not_a_domain", "", 404, "QV-MACHINE-003"},
      {"DELETE", "/v1/email/domains/example.com", "", 404, "QV-MACHINE-003"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body);
    // The case is printed with the failure, since the loop gives no other hint which row failed.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << a.body.dump();
    EXPECT_EQ(a.body["id"], c.id) << c.method << " " << c.path << " " << c.body;
  }
  // Only the address: the key stays unset, and the view shows the address.
  auto only_to = Call("PUT", "/v1/email", R"({"to": "me@example.com"})");
  ASSERT_EQ(only_to.status, 200);
  EXPECT_EQ(only_to.body["key_set"], false);
  EXPECT_EQ(only_to.body["to"], "me@example.com");
  EXPECT_EQ(Call("DELETE", "/v1/email").status, 204);
}

}  // namespace
}  // namespace qv::daemon
