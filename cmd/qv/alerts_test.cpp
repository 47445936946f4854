// alerts, alert send, email, watch, health and keys on this computer,
// against a daemon that answers the way the real one does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>

#include "base/fd.h"
#include "cmd/qv/alerts.h"
#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::Catalogued;
using testfake::RunArgs;
namespace json = base::json;

// Runs the commands against a fake daemon on the fixture's socket. A test starts the daemon, fills
// in routes, runs a command, then checks its output and the requests that arrived.
class ThisComputer : public testfake::Test {
 protected:
  // The views print times in local time. Fixing the zone to UTC makes 08:09Z come out as 08:09
  // wherever the tests run.
  void SetUp() override {
    testfake::Test::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Routes the test fills in; everything else gets the daemon's 404.
  std::map<std::string, std::function<http::Response(const http::Request&)>> routes;
  // The handler reads routes through this at the time of each request, so a test can add, replace
  // or erase routes while the daemon runs. The project list is answered before routes is looked
  // at, so a route set for that key has no effect.
  testfake::Daemon Start() {
    return testfake::Daemon(sock, [this](const std::string& key, const http::Request& r) -> std::optional<http::Response> {
      if (key == "GET /v1/projects") {
        return Answer(200, R"({"projects":[{"id":"p1","name":"Blog","path":"/nowhere/blog"}]})");
      }
      if (auto it = routes.find(key); it != routes.end()) return it->second(r);
      return std::nullopt;
    });
  }
  // Status and body are captured by value, since the handler runs after this call has returned and
  // its arguments are gone.
  void Route(const std::string& key, int status, const std::string& body) {
    routes[key] = [=](const http::Request&) { return Answer(status, body); };
  }
  // The input of a command, from a file.
  int Input(const std::string& text) {
    // The stream sits in its own block so that it is flushed and closed before the file is opened
    // for reading; otherwise the command could find it empty.
    const std::string path = tmp / "stdin";
    { std::ofstream(path) << text; }
    // The fixture holds the descriptor, so it stays open after the return. The next call replaces
    // it, so a number from an earlier call must not be used again.
    fd_ = base::Fd(::open(path.c_str(), O_RDONLY));
    return fd_.Get();
  }
  base::Fd fd_;
};

// Lists the requests as "METHOD target body". Reads of the project list are left out, because they
// only serve to turn an app's name into its id and would clutter the comparison.
std::vector<std::string> Targets(testfake::Daemon& d) {
  std::vector<std::string> got;
  for (const auto& s : d.Requests()) {
    if (s.method == "GET" && s.target == "/v1/projects") continue;
    got.push_back(s.method + " " + s.target + (s.body.empty() ? "" : " " + s.body));
  }
  return got;
}

TEST_F(ThisComputer, AlertsView) {
  auto d = Start();
  // The first alert has no "cleared" and belongs under "Now"; the second has one and belongs under
  // "Fixed". Tabs, line ends and an escape character are planted in the texts to show that none of
  // them reaches the terminal.
  Route("GET /v1/alerts?all=1", 200,
        R"([{"id":"a1","kind":"disk","title":"Disk\tnearly\nfull","body":"  92% used,\r\n\tclean up  ",
             "first_seen":"2026-05-01T08:09:00Z","sent":"2026-05-01T08:10:00Z"},
            {"id":"a2","kind":"crash","title":"Shop\u001b[31m crashed","body":"b","cleared":"2026-05-02T10:00:00Z"}])");
  // Two kinds have a switch here. The other five are missing from the object and so have to show
  // as off.
  Route("GET /v1/email", 200, R"({"on":true,"alerts":{"disk":false,"crash":true}})");
  auto r = RunArgs({"alerts"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The escape character in the second title becomes a blank and the harmless rest stays as text,
  // hence "Shop [31m crashed".
  EXPECT_EQ(r.out,
            "Now:\n"
            "  2026-05-01 08:09  Disk nearly full (emailed 2026-05-01 08:10)\n"
            "    92% used, clean up\n"
            "Fixed in the last 30 days:\n"
            "  2026-05-02 10:00  Shop [31m crashed\n"
            "Email me when (recommended: all on):\n"
            "  on   crash   An app keeps crashing\n"
            "  off  start   An app doesn't start after the computer restarts\n"
            "  off  backup  A backup fails\n"
            "  off  place   A backup place can't be reached for 2 hours\n"
            "  off  disk    The disk is almost full\n"
            "  off  key     The Tailscale sign-in is due\n"
            "  off  update  An update is ready\n"
            "Switch one: quorvane alerts <kind> on|off · Send a test alert: quorvane alerts test\n");
  r = RunArgs({"--json", "alerts"});
  auto v = json::ParseStrict(r.out);
  ASSERT_TRUE(v) << r.out;
  // The JSON form puts both alerts in one array, without the split into current and fixed ones
  // that the text makes.
  EXPECT_EQ((*v)["alerts"].size(), 2u);
  EXPECT_EQ((*v)["email"], (json::Value{{"disk", false}, {"crash", true}}));
  EXPECT_EQ((*v)["email_on"], true);

  // E-mail off and no switches stored: every kind shows on, under the
  // line that says how to turn e-mail on.
  Route("GET /v1/alerts?all=1", 200, "[]");
  Route("GET /v1/email", 200, R"({"on":false})");
  r = RunArgs({"alerts"});
  EXPECT_EQ(r.out,
            "Nothing is wrong now.\n"
            "Email is off, so alerts aren't emailed. Turn it on: quorvane email set --to <the email address of your "
            "Resend account>\n"
            "Once email is on, email me when (recommended: all on):\n"
            "  on   crash   An app keeps crashing\n"
            "  on   start   An app doesn't start after the computer restarts\n"
            "  on   backup  A backup fails\n"
            "  on   place   A backup place can't be reached for 2 hours\n"
            "  on   disk    The disk is almost full\n"
            "  on   key     The Tailscale sign-in is due\n"
            "  on   update  An update is ready\n"
            "Switch one: quorvane alerts <kind> on|off · Send a test alert: quorvane alerts test\n");

  // Either read failing prints nothing but the failure.
  routes.erase("GET /v1/email");
  // The alerts route still answers here, so the empty output shows that the list isn't printed
  // before the e-mail settings have been read as well.
  r = RunArgs({"alerts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("(QV-MACHINE-003)"), std::string::npos) << r.err;
}

TEST_F(ThisComputer, AlertSwitchesAndSends) {
  auto d = Start();
  // Answers with the state that was asked for, so the --json case can tell that the command prints
  // the daemon's answer and not a fixed text.
  routes["PUT /v1/alerts/disk"] = [](const http::Request& r) {
    return Answer(200, std::string(R"({"kind":"disk","on":)") + (r.body.find("true") != std::string::npos ? "true" : "false") + "}");
  };
  Route("POST /v1/alerts/test", 204, "");
  Route("POST /v1/alerts/send", 204, "");
  std::string five_hundred, too_long;
  // "é" is two bytes in UTF-8, so this line is 500 characters but 1000 bytes. It passes only if
  // characters are counted; one more "x" makes 501 and is refused.
  for (int i = 0; i < 500; ++i) five_hundred += "é";
  too_long = five_hundred + "x";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {{"alerts", "disk", "off"},
       "\"The disk is almost full\" alerts aren't emailed any more. They still show here and in the dashboard.\n",
       {R"(PUT /v1/alerts/disk {"on":false})"}},
      {{"alerts", "disk", "on"}, "\"The disk is almost full\" alerts are emailed again.\n",
       {R"(PUT /v1/alerts/disk {"on":true})"}},
      {{"--json", "alerts", "disk", "on"}, "{\"kind\":\"disk\",\"on\":true}\n", {R"(PUT /v1/alerts/disk {"on":true})"}},
      {{"alerts", "test"}, "Test alert sent. Look for it in your inbox (and its spam folder).\n",
       {"POST /v1/alerts/test"}},
      {{"--json", "alerts", "test"}, "{\"sent\":true}\n", {"POST /v1/alerts/test"}},
      {{"alert", "send", "backup", "of", "db", "done"}, "Alert emailed.\n",
       {R"(POST /v1/alerts/send {"level":"error","line":"backup of db done"})"}},
      {{"--json", "alert", "send", "--level", "info", "hi"}, "{\"sent\":true}\n",
       {R"(POST /v1/alerts/send {"level":"info","line":"hi"})"}},
      {{"alert", "send", five_hundred}, "Alert emailed.\n",
       {R"(POST /v1/alerts/send {"level":"error","line":")" + five_hundred + "\"}"}},
  };
  for (const auto& c : cases) {
    const std::string what = json::Marshal(json::Value(c.args));
    // This counts all requests, while Targets leaves out reads of the project list. Using it as an
    // offset below works because these commands don't make such reads; a case that names an app
    // would need another way to count.
    size_t before = d.Requests().size();
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, 0) << what << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    auto all = Targets(d);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.calls) << what;
  }

  const std::string kinds = "the kinds are crash, start, backup, place, disk, key, update";
  const std::string levels = "--level takes error, warning, info";
  // The second part is the expected reason. Where it is empty, only the exit status and the
  // "quorvane <command>: " opening are checked.
  const std::pair<std::vector<std::string>, std::string> usage[] = {
      {{"alerts", "disks", "off"}, kinds},
      {{"alerts", "disk"}, ""},
      {{"alerts", "test", "now"}, ""},
      {{"alert"}, ""},
      {{"alert", "tell", "x"}, ""},
      {{"alert", "send", "--level", "debug", "oops"}, levels},
      {{"alert", "send", "--level"}, levels},
      {{"alert", "send", "--level", "info"}, "the line to send is missing"},
      {{"alert", "send", " ", "\t"}, "the line to send is missing"},
      {{"alert", "send", too_long}, "the line can have at most 500 characters"},
      {{"alert", "send", "bad\xff"}, "the line can have at most 500 characters"},
  };
  // Taken before the loop and compared after it, to show that a usage error is found without
  // asking the daemon anything.
  const size_t sent = d.Requests().size();
  for (const auto& [args, why] : usage) {
    auto r = RunArgs(args);
    const std::string what = json::Marshal(json::Value(args)), cmd = args[0];
    EXPECT_EQ(r.status, 2) << what;
    EXPECT_TRUE(r.err.starts_with("quorvane " + cmd + ": ")) << what << r.err;
    if (!why.empty()) {
      EXPECT_TRUE(r.err.starts_with("quorvane " + cmd + ": " + why + ".\n")) << what << r.err;
    }
  }
  EXPECT_EQ(d.Requests().size(), sent);

  // A line the daemon would not send exits 1.
  routes["POST /v1/alerts/send"] = [](const http::Request&) { return Catalogued(429, "QV-EMAIL-018"); };
  auto r = RunArgs({"alert", "send", "x"});
  // Status 1 means that the request was refused, 2 that the command was typed wrongly. Scripts
  // that call "alert send" can tell the two apart.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-EMAIL-018)"), std::string::npos) << r.err;
}

TEST_F(ThisComputer, EmailStatusAndSet) {
  auto d = Start();
  // Four states in turn: on, key without address, address without key, and neither. The hint
  // changes with what is missing, and a failed test e-mail is reported with its sentence and id.
  const std::pair<std::string, std::string> status[] = {
      {R"({"on":true,"to":"me@example.com","from":"Quorvane <alerts@mail.example.com>",
          "last_test":{"time":"2026-06-01T12:00:00Z","sent":true}})",
       "Email is on: alerts go to me@example.com, from Quorvane <alerts@mail.example.com>.\n"
       "Last test email: sent 2026-06-01 12:00.\n"},
      {R"({"key_set":true,"last_test":{"time":"2026-06-01T12:00:00Z","error":{"id":"QV-EMAIL-009","sentence":"No."}}})",
       "Email is off: the address alerts go to is missing. Add it: quorvane email set --to <the email address of your "
       "Resend account>\nLast test email (2026-06-01 12:00) wasn't sent: No. (QV-EMAIL-009)\n"},
      {R"({"to":"me@example.com"})", "Email is off: the Resend key is missing. Add it: quorvane email set\n"},
      {R"({})",
       "Email is off. Turn it on with your own Resend account (free): quorvane email set --to <the email address of your "
       "Resend account>\n"},
  };
  for (const auto& [body, want] : status) {
    Route("GET /v1/email", 200, body);
    auto r = RunArgs({"email"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
  }

  // Set: a stored key and an empty paste change only the address.
  Route("GET /v1/email", 200, R"({"key_set":true})");
  Route("PUT /v1/email", 200, R"({"on":true,"key_set":true,"to":"me@example.com"})");
  std::ostringstream out, err;
  // The input is an empty line and a key is already stored, so the body that arrives holds the
  // address alone, with the blanks around it trimmed. Sending an empty key along could wipe the
  // stored one.
  int st = client::Run({"email", "set", "--to", "  me@example.com "}, Input("\n"), out, err);
  EXPECT_EQ(st, 0) << err.str();
  EXPECT_EQ(out.str(), "Email is set: alerts go to me@example.com. Send a test email: quorvane email test\n");
  EXPECT_NE(err.str().find(" Press Enter alone to keep the key you set before.\n"), std::string::npos);
  EXPECT_EQ(d.Bodies("PUT /v1/email").back(), (json::Value{{"to", "me@example.com"}}));

  Route("GET /v1/email", 200, R"({})");
  Route("PUT /v1/email", 200, R"({"to":"me@example.com"})");
  out.str("");
  err.str("");
  // No key is stored and none is given, but an address is. That is still worth saving, so the
  // command succeeds and says what is missing. The prompt must not offer to keep a key that
  // doesn't exist.
  st = client::Run({"email", "set", "--to", "me@example.com"}, Input(""), out, err);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out.str(), "The address is saved: alerts will go to me@example.com. Email isn't on yet: it needs your "
                       "Resend key. Add it with: quorvane email set\n");
  EXPECT_EQ(err.str().find("Press Enter alone"), std::string::npos);

  Route("PUT /v1/email", 200, R"({"key_set":true})");
  out.str("");
  st = client::Run({"email", "set"}, Input("re_abc123\n"), out, err);
  EXPECT_EQ(st, 0);
  // Without --to the body holds just the key, so an address set earlier isn't overwritten with
  // nothing.
  EXPECT_EQ(d.Bodies("PUT /v1/email").back(), (json::Value{{"key", "re_abc123"}}));
  EXPECT_EQ(out.str(), "Key saved. Now add the address alerts go to: quorvane email set --to <the email address of "
                       "your Resend account>\n");
  // The key must not show up in the output, not even its beginning.
  EXPECT_EQ(out.str().find("re_abc"), std::string::npos);

  // Refusals before anything is sent.
  const size_t puts = d.Count("PUT /v1/email");
  const std::string shape = "That isn't a Resend API key (one is a single word that starts with re_); nothing changed.\n";
  const struct {
    std::vector<std::string> args;
    // err_tail is searched for anywhere in the error text, as the prompt may come before it.
    std::string input, err_tail;
  } refused[] = {
      {{"email", "set"}, "", "No key was pasted; nothing changed.\n"},
      {{"email", "set"}, "re_a b\n", shape},
      {{"email", "set"}, "re_" + std::string(254, 'k') + "\n", shape},
      {{"email", "set", "--to", "not an address"}, "", "(QV-EMAIL-005)\n"},
      {{"--json", "email", "set", "--to", "a@b"}, "", "\"id\":\"QV-EMAIL-005\""},
  };
  // The cases cover no input at all, a blank inside the key, a key of 257 characters ("re_" and
  // 254 more), and two addresses of the wrong shape. These exit 1, as the command itself was typed
  // correctly.
  for (const auto& c : refused) {
    std::ostringstream o, e;
    EXPECT_EQ(client::Run(c.args, Input(c.input), o, e), 1);
    EXPECT_EQ(o.str(), "");
    EXPECT_NE(e.str().find(c.err_tail), std::string::npos) << e.str();
  }
  // Compared with the count taken before the loop: none of the refused inputs led to a write.
  EXPECT_EQ(d.Count("PUT /v1/email"), puts);
  auto r = RunArgs({"email", "set", "--to"});
  // A --to without its value is a mistake in the command line, so the status is 2 and not 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("quorvane email: --to takes the address alerts go to.\n")) << r.err;

  Route("POST /v1/email/test", 200, R"({"to":"me@example.com"})");
  r = RunArgs({"email", "test"});
  EXPECT_EQ(r.out, "Test email sent to me@example.com. Look for it in that inbox (and its spam folder).\n");
  Route("DELETE /v1/email", 204, "");
  r = RunArgs({"--json", "email", "off"});
  EXPECT_EQ(r.out, "{\"off\":true}\n");
}

TEST(EmailAddress, Shapes) {
  for (const char* ok : {"me@example.com", "a.b+c@mail.example.co", "x@a-b.io"}) EXPECT_TRUE(EmailAddressOK(ok)) << ok;
  // Among the refused shapes are a last label of one letter ("c") or with a digit ("c0m"), a label
  // that starts with a hyphen, two dots in a row before the @, and a second @.
  for (const char* bad : {"", "me", "@example.com", "me@example", "me@example.c", "me@-a.com", "a..b@example.com",
                          "me@example.c0m", "me @example.com", "a@b@example.com"}) {
    EXPECT_FALSE(EmailAddressOK(bad)) << bad;
  }
  // The part before the @ may have 64 characters; 65 are refused although the whole address is far
  // below the 254 bytes allowed.
  EXPECT_FALSE(EmailAddressOK(std::string(65, 'a') + "@example.com"));
  EXPECT_TRUE(EmailAddressOK(std::string(64, 'a') + "@example.com"));
}

TEST_F(ThisComputer, SendingDomains) {
  auto d = Start();
  int reads = 0;
  // The settings change between reads: a.example is pending in the first answer and verified in
  // the second, and the sender changes with it. This lets the test see which of the two reads the
  // output is based on.
  routes["GET /v1/email"] = [&](const http::Request&) {
    ++reads;
    return Answer(200, reads == 1 ? R"({"from":"Quorvane <onboarding@resend.dev>","domains":[
      {"name":"a.example","status":"pending"},{"name":"b.example","status":"verified"},{"name":"c.example","status":"pending"}]})"
                                  : R"({"from":"Quorvane <alerts@a.example>","domains":[
      {"name":"a.example","status":"verified"},{"name":"b.example","status":"verified"},
      {"name":"c.example","status":"failed","records":[{"type":"MX","name":"send","value":"feedback.example","priority":10},
        {"type":"TXT","name":"send","value":"v=spf1","ok":true}]}]})");
  };
  Route("POST /v1/email/domains/a.example/check", 200, R"({"name":"a.example","status":"verified"})");
  Route("POST /v1/email/domains/c.example/check", 200,
        R"({"name":"c.example","status":"pending","records":[{"type":"TXT","name":"resend._domainkey","value":"p=K"}]})");
  auto r = RunArgs({"email", "domain"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The verified b.example isn't checked again. The check of a.example reports it verified, which
  // may change the sender, so the settings are read a second time after both checks.
  EXPECT_EQ(Targets(d), (std::vector<std::string>{"GET /v1/email", "POST /v1/email/domains/a.example/check",
                                                  "POST /v1/email/domains/c.example/check", "GET /v1/email"}));
  // c.example shows as failed, as in the second read, though its own check said pending. Its TXT
  // record is marked ok and is left out, so the owner sees only the record that still needs work.
  EXPECT_EQ(r.out,
            "a.example: verified. Alerts come from Quorvane <alerts@a.example>.\n"
            "b.example: verified.\n"
            "c.example: failed: Resend didn't find its DNS records within 72 hours. Check these records where "
            "c.example's DNS is (each name is under c.example), then run: quorvane email domain\n"
            "  MX    send  feedback.example  (priority 10)\n");

  // No verification: the settings are read once.
  routes["GET /v1/email"] = [](const http::Request&) {
    return Answer(200, R"({"from":"F","domains":[{"name":"c.example","status":"pending"}]})");
  };
  size_t before = d.Count("GET /v1/email");
  r = RunArgs({"email", "domain"});
  EXPECT_EQ(d.Count("GET /v1/email"), before + 1);
  // The settings hold no records for this domain; the one printed comes from the answer to the
  // check.
  EXPECT_EQ(r.out,
            "c.example: waiting for its DNS records. Add these where c.example's DNS is (each name is under c.example), "
            "then run: quorvane email domain\n"
            "  TXT   resend._domainkey  p=K\n");
  Route("GET /v1/email", 200, R"({"from":"Quorvane <onboarding@resend.dev>"})");
  r = RunArgs({"--json", "email", "domain"});
  // With no "domains" in the settings the JSON form prints null, not an empty array, while the
  // text form explains what to do.
  EXPECT_EQ(r.out, "null\n");
  r = RunArgs({"email", "domain"});
  EXPECT_EQ(r.out, "No sending domain yet: alerts come from Quorvane <onboarding@resend.dev>. Send from your own "
                   "domain: quorvane email domain add <your domain>\n");

  Route("POST /v1/email/domains", 200,
        R"({"name":"mail.example.com","status":"not_started","records":[{"type":"TXT","name":"send","value":"v"}]})");
  r = RunArgs({"email", "domain", "add", "Mail.Example.COM."});
  // The name is sent in lower case and without its final dot, whichever way it was typed.
  EXPECT_EQ(d.Bodies("POST /v1/email/domains").back(), (json::Value{{"name", "mail.example.com"}}));
  EXPECT_EQ(r.out,
            "mail.example.com is added at Resend. Add these DNS records where mail.example.com's DNS is (each name is "
            "under mail.example.com):\n  TXT   send  v\nThen check: quorvane email domain (Resend may take a few minutes "
            "to see them). Until it is verified, alerts keep coming from onboarding@resend.dev.\n");
  for (const char* bad : {"https://example.com", "me@example.com"}) {
    r = RunArgs({"email", "domain", "add", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(QV-EMAIL-007)"), std::string::npos) << r.err;
  }
  // Still the one request from the good name: a web address and an e-mail address are both refused
  // before anything is sent.
  EXPECT_EQ(d.Count("POST /v1/email/domains"), 1u);

  Route("DELETE /v1/email/domains/mail.example.com", 204, "");
  r = RunArgs({"--json", "email", "domain", "remove", "mail.example.com"});
  EXPECT_EQ(r.out, "{\"removed\":\"mail.example.com\",\"from\":\"Quorvane \\u003conboarding@resend.dev\\u003e\"}\n");

  // One app's domain.
  Route("PUT /v1/projects/p1/email-domain", 200, R"({"domain":"","sends_from":"","domains":["a.example","b.example"]})");
  Route("GET /v1/projects/p1/email-domain", 200, R"({"domain":"a.example","sends_from":"a.example"})");
  // "blog" finds the project named "Blog", and the output uses the stored name. --clear sends an
  // empty domain; as two domains are then possible and none is chosen, the app can't send until
  // the owner picks one.
  r = RunArgs({"email", "domain", "--app", "blog", "--clear"});
  EXPECT_EQ(d.Bodies("PUT /v1/projects/p1/email-domain").back(), (json::Value{{"domain", ""}}));
  EXPECT_EQ(r.out, "Blog can't send email yet: choose its domain (a.example, b.example): quorvane email domain --app "
                   "Blog <domain>\n");
  r = RunArgs({"email", "domain", "--app", "blog", "A.example"});
  // Lower case again, as for a domain that is added.
  EXPECT_EQ(d.Bodies("PUT /v1/projects/p1/email-domain").back(), (json::Value{{"domain", "a.example"}}));
  r = RunArgs({"email", "domain", "--app", "blog"});
  EXPECT_EQ(r.out, "Blog sends its email from no-reply@a.example (the owner chose a.example).\n");
  r = RunArgs({"email", "domain", "--app"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("quorvane email: --app takes the app's name or id.\n")) << r.err;
}

TEST_F(ThisComputer, WatchAndHealth) {
  auto d = Start();
  const std::string rec = R"({"on":true,"name":"qv-watch-1","leftover":["kv"],
    "problem":{"id":"QV-WATCH-004","sentence":"The checker can't reach this computer."}})";
  Route("GET /v1/watch", 200, rec);
  Route("PUT /v1/watch", 200, R"({"on":true,"name":"qv-watch-1"})");
  Route("DELETE /v1/watch", 204, "");
  auto r = RunArgs({"--json", "watch", "status"});
  // The JSON form passes the daemon's record on whole, including "leftover", which the text form
  // below must not mention.
  EXPECT_EQ(*json::ParseStrict(r.out), *json::ParseStrict(rec));
  r = RunArgs({"watch"});
  EXPECT_EQ(r.out,
            "Watching from outside: on (a small checker in your Cloudflare account, the Cloudflare Worker qv-watch-1, "
            "asks this computer every minute).\n"
            "Not checked from outside yet: the first check comes within a few minutes.\n"
            "The checker can't reach this computer. (QV-WATCH-004)\n");
  EXPECT_EQ(r.out.find("kv"), std::string::npos);
  r = RunArgs({"watch", "on"});
  EXPECT_EQ(r.out,
            "Watching from outside is on: a small checker in your Cloudflare account (the Cloudflare Worker qv-watch-1) "
            "asks this computer every minute, emails you after 3 missed checks in a row, and again when it is back.\n");
  r = RunArgs({"--json", "watch", "off"});
  EXPECT_EQ(r.out, "{\"off\":true}\n");
  // Called directly, without a daemon. A last_checked time takes the place of the "Not checked
  // from outside yet" line.
  EXPECT_EQ(WatchLines(*json::ParseStrict(R"({"on":true,"name":"w","last_checked":"2026-01-02T03:04:05Z"})")),
            "Watching from outside: on (a small checker in your Cloudflare account, the Cloudflare Worker w, asks this "
            "computer every minute).\nLast checked from outside: 2026-01-02 03:04.\n");
  // An empty record counts as off, so the view needs no field to be present.
  EXPECT_EQ(WatchLines(json::Value::object()),
            "Watching from outside: off. Turn it on to get an email when this computer stops answering: quorvane watch "
            "on\n");
  // Forwarding words never reach another machine.
  r = RunArgs({"watch", "on", "now"});
  EXPECT_EQ(r.status, 2);
  r = RunArgs({"watch", "status", "--on", "m"});
  EXPECT_EQ(r.status, 2);

  // The app is marked as a website, so the line gives its size and says that it has no CPU or
  // memory use of its own, in place of figures.
  Route("GET /v1/projects/p1/health", 200, R"({"app":{"name":"Blog","website":true,"size_line":"12 MB"}})");
  r = RunArgs({"health", "blog"});
  EXPECT_EQ(r.out, "Blog: 12 MB. Websites use no CPU or memory of their own.\n");
  // Two apps and an unknown option both lead to the same usage text, compared here in full.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"health", "blog", "shop"}, {"health", "-v"}}) {
    r = RunArgs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "usage: quorvane health [<app>]   (this server's health, or one app's; with --to <name>: there)\n");
  }
  r = RunArgs({"health", "nope"});
  // An app that doesn't exist is a failed lookup, not a wrongly typed command, so the status is 1
  // and the error repeats the name.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nope"), std::string::npos) << r.err;
  // Only the first call got as far as the health route; the wrongly typed ones and the unknown app
  // stopped before it.
  EXPECT_EQ(d.Count("GET /v1/projects/p1/health"), 1u);
}

TEST_F(ThisComputer, KeysAndGitTokensHere) {
  auto d = Start();
  Route("PUT /v1/projects/p1/keys/TOKEN", 200, "{}");
  // At a terminal the value is kept exactly as typed, blanks included.
  testfake::Terminal term("  two words  \n");
  std::ostringstream out, err;
  EXPECT_EQ(client::Run({"keys", "set", "TOKEN", "--app", "blog"}, term.fd(), out, err), 0) << err.str();
  // Only the line end is dropped. A key's value may have blanks that matter, unlike the address in
  // "email set", which is trimmed.
  EXPECT_EQ(d.Bodies("PUT /v1/projects/p1/keys/TOKEN").back(),
            (json::Value{{"scope", "private"}, {"value", "  two words  "}}));
  EXPECT_EQ(out.str(), "Saved TOKEN (private) for Blog. A running app restarts to use it.\n");
  // The prompt goes to the error stream, which leaves standard output with the result alone, and
  // the typed value appears in neither.
  EXPECT_EQ(err.str(), "Value for TOKEN (it isn't shown here): \n");

  auto r = RunArgs({"git-token"});
  EXPECT_EQ(r.out, "No app has a git token. To publish a private repository into an app, add one with: quorvane "
                   "git-token add github.com --app <app>\n");
  r = RunArgs({"git-token", "add", "github.com", "--app", "blog"});
  EXPECT_EQ(r.status, 1);
  // The suggested command repeats the host and app that were given, so it can be run as it stands
  // once the token is in a file.
  EXPECT_NE(r.err.find("`quorvane git-token add github.com --app blog < token.txt`"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qv::client
