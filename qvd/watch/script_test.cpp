// The watcher's script run under Debian's Node, minute after minute, against
// an alive address on loopback whose answer each run chooses and a mail
// service that accepts or refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/process.h"
#include "qvd/watch/watch.h"

namespace qv::watch {
namespace {

using Json = base::json::Value;

// What every run did.
Json RunScript(const Json& scenario) {
  // Runs the harness once in a Node process of its own, with the script's path and the whole
  // scenario as JSON, and gives back what it printed. If Node can't be started the result is null,
  // which callers catch with their is_array() check.
  base::Command c;
  c.argv = {"/usr/bin/node", QV_WATCH_HARNESS, QV_WATCH_JS, scenario.dump()};
  c.env = {"PATH=/usr/bin:/bin"};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  if (!r) return Json();
  EXPECT_EQ(r->exit.code, 0) << r->err;
  return Json::parse(r->out, nullptr, false);
}

// Without mail both mail variables are absent rather than empty, as they are for a Worker uploaded
// with no address and no key.
Json Env(bool mail = true) {
  Json env = {{"WATCH_HEADER", "X-Quorvane-Watch"}, {"WATCH_TOKEN", "tok-1"}, {"MACHINE", "den"},
              {"BRAND", "Quorvane"}, {"EMAIL_FROM", "Quorvane <onboarding@resend.dev>"}};
  if (mail) {
    env["EMAIL_TO"] = "owner@example.com";
    env["RESEND_KEY"] = "re_key";
  }
  return env;
}

const Json kOK = {{"status", 200}, {"body", "ok"}};
const Json kDrop = {{"drop", true}};

// Skipping in SetUp keeps each test body from running, also that of IsTheFileItUploads, which
// doesn't start Node itself.
class WatchScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/node";
  }
};

// Ties the compiled-in script to the file: the other tests run the file, while Watcher::Upload
// sends kWatchWorkerJS, so their results hold for the upload as long as the two are equal byte for
// byte.
TEST_F(WatchScript, IsTheFileItUploads) {
  auto file = base::ReadFile(QV_WATCH_JS, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(std::string(kWatchWorkerJS), *file);
}

// Each run: the alive answer, the mail service's status, then what the run
// left: misses, down, whether it wrote the state, and the mails it tried.
struct Step {
  Json alive;
  // The status the service gives to a mail in this run: 500 is a refusal, 200 and 202 are
  // acceptance. It is set even where no mail is expected.
  int mail;
  int misses;
  bool down;
  int wrote;
  int mails;
};

// Down starts at the third miss in a row, and only once its mail was accepted. In the refused case
// run 3 reaches 3 misses with down still false, run 4 tries again without a write, run 5 gets 202
// and writes down as true, and run 6 is silent. The back mail is tried once: a 500 there isn't
// followed by another try.
TEST_F(WatchScript, CountsMissesAndMailsOnce) {
  const Json redirect = {{"status", 302}, {"body", ""}, {"location", "/sign-in"}};
  const Json error_page = {{"status", 200}, {"body", "<h1>error</h1>"}};
  // The body has to be exactly "ok": one extra line break makes it a miss.
  const Json ok_newline = {{"status", 200}, {"body", "ok\n"}};
  const Json not_found = {{"status", 404}, {"body", "ok"}};
  struct Case {
    const char* name;
    bool mail;
    std::vector<Step> steps;
  } cases[] = {
      {"a healthy computer is never written",
       true,
       {{kOK, 200, 0, false, 0, 0}, {kOK, 200, 0, false, 0, 0}}},
      {"a redirect, an error page, a trailing line break and a 404 are misses",
       true,
       {{redirect, 200, 1, false, 1, 0},
        {error_page, 200, 2, false, 1, 0},
        {ok_newline, 200, 3, true, 1, 1},
        {not_found, 200, 3, true, 0, 0}}},
      {"two misses and then an answer send nothing",
       true,
       {{kDrop, 200, 1, false, 1, 0}, {kDrop, 200, 2, false, 1, 0}, {kOK, 200, 0, false, 1, 0}}},
      {"a refused mail is tried again on the next run",
       true,
       {{kDrop, 500, 1, false, 1, 0},
        {kDrop, 500, 2, false, 1, 0},
        {kDrop, 500, 3, false, 1, 1},
        {kDrop, 500, 3, false, 0, 1},
        {kDrop, 202, 3, true, 1, 1},
        {kDrop, 202, 3, true, 0, 0}}},
      {"down and then back: one back mail, written once",
       true,
       {{kDrop, 200, 1, false, 1, 0},
        {kDrop, 200, 2, false, 1, 0},
        {kDrop, 200, 3, true, 1, 1},
        {kOK, 500, 0, false, 1, 1},
        {kOK, 200, 0, false, 0, 0}}},
      {"without e-mail the count stays at 3 with no writes",
       false,
       {{kDrop, 200, 1, false, 1, 0},
        {kDrop, 200, 2, false, 1, 0},
        {kDrop, 200, 3, false, 1, 0},
        {kDrop, 200, 3, false, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json runs = Json::array();
    for (const auto& s : c.steps) runs.push_back({{"alive", s.alive}, {"mail", s.mail}});
    // Each case begins with nothing stored; the runs of one case share their state, so misses add
    // up from step to step.
    Json out = RunScript({{"env", Env(c.mail)}, {"state", nullptr}, {"runs", runs}});
    ASSERT_TRUE(out.is_array());
    ASSERT_EQ(out.size(), c.steps.size());
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE("run " + std::to_string(i + 1));
      const Json& r = out[i];
      EXPECT_EQ(r["checks"].size(), 1u);
      // A null state means that nothing is stored, which fits a step that expects no misses and
      // not down.
      if (r["state"].is_null()) {
        EXPECT_EQ(c.steps[i].misses, 0);
        EXPECT_FALSE(c.steps[i].down);
      } else {
        EXPECT_EQ(r["state"]["misses"], c.steps[i].misses);
        EXPECT_EQ(r["state"]["down"], c.steps[i].down);
      }
      EXPECT_EQ(r["wrote"], c.steps[i].wrote);
      EXPECT_EQ(r["mails"].size(), static_cast<size_t>(c.steps[i].mails));
    }
  }
}

TEST_F(WatchScript, SendsTheTokenAndTheMailsAsTheOwnerReadsThem) {
  Json runs = Json::array({{{"alive", kDrop}}, {{"alive", kDrop}}, {{"alive", kDrop}}, {{"alive", kOK}}});
  // The stored text starts at one miss and has no down field, so run 1 makes 2, run 2 makes 3 and
  // mails, run 3 is silent and run 4 mails that it's back.
  Json out = RunScript({{"env", Env()}, {"state", "{\"misses\":1}"}, {"runs", runs}});
  ASSERT_TRUE(out.is_array());
  ASSERT_EQ(out.size(), 4u);
  // The stored count goes on from where it was.
  EXPECT_EQ(out[0]["state"]["misses"], 2);
  EXPECT_EQ(out[1]["mails"].size(), 1u);
  EXPECT_EQ(out[2]["mails"].size(), 0u);
  EXPECT_EQ(out[0]["checks"][0]["method"], "GET");
  EXPECT_EQ(out[0]["checks"][0]["path"], "/.quorvane/alive");
  EXPECT_EQ(out[0]["checks"][0]["token"], "tok-1");

  const Json& down = out[1]["mails"][0];
  EXPECT_EQ(down["url"], "https://api.resend.com/emails");
  EXPECT_EQ(down["method"], "POST");
  EXPECT_EQ(down["headers"]["Authorization"], "Bearer re_key");
  EXPECT_EQ(down["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(down["body"]["from"], "Quorvane <onboarding@resend.dev>");
  EXPECT_EQ(down["body"]["to"], Json::array({"owner@example.com"}));
  EXPECT_EQ(down["body"]["subject"], "Your server den is not answering");
  EXPECT_FALSE(down["body"].contains("html"));
  std::string text = down["body"]["text"];
  for (const char* part : {"Quorvane on den", "3 minutes in a row", "every minute", "Cloudflare account", "off",
                           "without internet", "stuck", "when it answers again"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  const Json& back = out[3]["mails"][0];
  EXPECT_EQ(back["body"]["subject"], "It's back: your server den is answering again");
  EXPECT_NE(back["body"]["text"].get<std::string>().find("Quorvane on den answers from outside again"),
            std::string::npos);
}

// The check still carries the header, with an empty value. Watcher::Seen returns at once for an
// empty token, so such a check isn't recorded as seen.
TEST_F(WatchScript, WithoutTheTokenSendsAnEmptyHeader) {
  Json env = Env();
  env.erase("WATCH_TOKEN");
  Json out = RunScript({{"env", env}, {"state", nullptr}, {"runs", Json::array({{{"alive", kOK}}})}});
  ASSERT_TRUE(out.is_array());
  EXPECT_EQ(out[0]["checks"][0]["token"], "");
}

}  // namespace
}  // namespace qv::watch
