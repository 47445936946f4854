// The dashboard's publish followed to live on the sandbox road: Debian's
// Chromium, driven by the dashboard's own browser script, opens the page
// from the ticket of `quorvane open`, picks a Node.js server's folder
// (the page packs and uploads it), accepts the risk notice and follows the
// publish job through its steps to its end; the daemon runs with the
// sandbox on, as the other walks of the sandbox road run it, and the page
// and the browser live in the daemon's network namespace with it. A second
// walk takes a published server's Backend tab through each of its controls.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/e2e/sandbox_road_test.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DashboardRoad : public e2e::SandboxRoad {
 protected:
  DashboardRoad() : SandboxRoad("qve2e-dash") {}

  void SetUp() override {
    if (!fs::exists(QV_DESKTOP_DIR "/node_modules/playwright-core") || !fs::exists("/usr/bin/chromium") ||
        !fs::exists("/usr/bin/node"))
      GTEST_SKIP() << "needs Debian's chromium and node and the dashboard's npm packages (scripts/setup)";
    if (!QV_DASHBOARD_BUILT) GTEST_SKIP() << "this build embeds no dashboard (npm packages were missing at configure)";
    SandboxRoad::SetUp();
  }
};

TEST_F(DashboardRoad, APublishFromThePageIsFollowedThroughItsStepsToLive) {
  const std::string app = dir_ / "dash-server";
  fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));

  // Asked as soon as the daemon answers: the daemon has the ticket wait for
  // its dashboard, which starts just after the API socket.
  base::RunResult opened = Client({"open", "--print", "--json"}, dir_.path());
  ASSERT_EQ(opened.exit.Status(), 0) << opened.out << opened.err;
  auto ticket = nlohmann::json::parse(opened.out.substr(0, opened.out.find('\n')), nullptr, false);
  ASSERT_TRUE(ticket.is_object() && ticket.contains("paste_url")) << opened.out;

  // The browser inside the daemon's namespace, where the dashboard's
  // loopback address is.
  base::Command c;
  c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "/usr/bin/node", "test/browser/road.mjs", "--url",
            ticket["paste_url"].get<std::string>(), "--folder", app, "--out", QV_ARTIFACTS_DIR "/dashboard-road"};
  c.dir = QV_DESKTOP_DIR;
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + std::string(dir_ / "browser-home")};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = 1200s;
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exit.Status(), 0) << r->out << r->err;
  // The script's last line is what it saw.
  std::string last = r->out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  auto seen = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << r->out;

  // The risk notice was the first screen, and accepting it there is what
  // lets the publish go live rather than stay a preview.
  EXPECT_EQ(seen["accepted"], true) << seen.dump(1);
  EXPECT_EQ(Call("GET", "notice").second.value("accepted", false), true);
  EXPECT_EQ(seen["ended"], "Published.") << seen.dump(1);
  EXPECT_TRUE(seen["error"].empty()) << seen.dump(1);
  // A server's road, every step ended, in the order the job takes them.
  std::vector<std::string> steps;
  for (const auto& s : seen["steps"]) {
    steps.emplace_back(base::Trim(s.value("text", ""), " "));
    EXPECT_TRUE(s.value("done", false)) << s.dump();
  }
  const std::vector<std::string> road = {"Getting your files", "Installing", "Building", "Starting", "Checking",
                                         "Going online", "Live"};
  size_t at = 0;
  for (const std::string& s : steps) {
    while (at < road.size() && road[at] != s) ++at;
    EXPECT_LT(at, road.size()) << "step " << s << " out of order in " << ::testing::PrintToString(steps);
  }
  for (const char* must : {"Getting your files", "Starting", "Checking", "Live"})
    EXPECT_NE(std::find(steps.begin(), steps.end(), must), steps.end()) << must << " in " << ::testing::PrintToString(steps);
  EXPECT_EQ(seen["app_heading"], "dash-server");
  // The build log shows the lines' texts, not the records they come in.
  EXPECT_GT(seen["log_lines"].get<int>(), 0);
  EXPECT_EQ(seen["log_raw"], false);
  EXPECT_LE(seen["wide"].get<int>(), 1) << "the job's page is wider than a phone";
  EXPECT_TRUE(seen["outside"].empty()) << "the page fetched from outside: " << seen["outside"].dump();

  // What the page followed is what the daemon did: the release is live,
  // its copy runs in the sandbox, and the server answers.
  const std::string id = seen["app"].get<std::string>();
  auto [status, got] = Call("GET", "projects/" + id);
  ASSERT_EQ(status, 200) << got.dump();
  // No front door is open on this computer, so the live release is
  // served on its preview only.
  EXPECT_EQ(got.value("state", ""), "preview") << got.dump(1);
  EXPECT_EQ(got.value("job_id", ""), "") << "the job ended";
  EXPECT_FALSE(got.value("release", "").empty()) << got.dump(1);
  EXPECT_EQ(AppContainers().size(), 1u);
  const std::string preview = got.value("preview_url", "");
  ASSERT_FALSE(preview.empty()) << got.dump(1);
  auto [code, body] = WaitServed(preview, "release one\n", 60s);
  EXPECT_EQ(code, 200) << body;
}

// The Backend tab of a published server: the page turns the Backend on
// with its own switch and uses each control once, at desktop and phone
// width (backend.mjs checks each against the daemon as it goes); here the
// daemon's state after the walk is read again from outside the page.
TEST_F(DashboardRoad, TheBackendTabTurnsTheBackendOnAndEachOfItsControlsCallsItsRoute) {
  if (std::string why = e2e::ImagesNotMade({"postgres", "supabase", "postgrest"}); !why.empty()) GTEST_SKIP() << why;
  auto pins = nlohmann::json::parse(e2e::Slurp(images_ + "/pins.json"), nullptr, false);
  for (const char* k : {"supabase", "postgrest", "auth", "storage", "realtime", "functions"})
    if (!pins.contains(k)) GTEST_SKIP() << images_ << "/pins.json pins no " << k;
  const std::string app = dir_ / "dash-backend";
  fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  Served served;
  ASSERT_NO_FATAL_FAILURE(PublishServed(app, "release one\n", served));

  base::RunResult opened = Client({"open", "--print", "--json"}, dir_.path());
  ASSERT_EQ(opened.exit.Status(), 0) << opened.out << opened.err;
  auto ticket = nlohmann::json::parse(opened.out.substr(0, opened.out.find('\n')), nullptr, false);
  ASSERT_TRUE(ticket.is_object() && ticket.contains("paste_url")) << opened.out;
  base::Command c;
  c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "/usr/bin/node", "test/browser/backend.mjs", "--url",
            ticket["paste_url"].get<std::string>(), "--app", served.id, "--out", QV_ARTIFACTS_DIR "/dashboard-road"};
  c.dir = QV_DESKTOP_DIR;
  c.env = {"PATH=/usr/bin:/bin", "HOME=" + std::string(dir_ / "browser-home")};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  // Turning the Backend on fetches its images and starts its database and
  // services under gVisor.
  c.timeout = 2400s;
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  std::string last = r->out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  auto seen = nlohmann::json::parse(last, nullptr, false);
  ASSERT_EQ(r->exit.Status(), 0) << r->out << r->err;
  ASSERT_TRUE(seen.is_object() && seen.value("ok", false)) << r->out;
  EXPECT_TRUE(seen["outside"].empty()) << "the page fetched from outside: " << seen["outside"].dump();
  for (const char* s : {"backend-off-desktop", "backend-desktop", "backend-github-desktop", "backend-phone",
                        "backend-google-phone"}) {
    EXPECT_TRUE(fs::exists(fs::path(QV_ARTIFACTS_DIR "/dashboard-road") / (std::string(s) + ".png"))) << s;
  }
  // What each control got, for whoever reads the run's output.
  RecordProperty("controls", seen["controls"].dump());
  std::cout << "controls: " << seen["controls"].dump() << "\n";
  std::vector<std::string> used;
  for (const auto& x : seen["controls"]) used.push_back(x.value("name", ""));
  for (const char* must : {"backend", "keys", "auth", "storage", "realtime", "functions", "studio", "import", "github",
                           "google"})
    EXPECT_NE(std::find(used.begin(), used.end(), must), used.end()) << must << " in " << seen["controls"].dump();

  // What the walk left, read by root on the socket: the Backend on, both
  // providers removed again, the redirect gone, no import.
  auto [bs, backend] = Call("GET", "projects/" + served.id + "/backend");
  ASSERT_EQ(bs, 200) << backend.dump();
  EXPECT_TRUE(backend.value("on", false)) << backend.dump();
  ASSERT_TRUE(backend.contains("auth")) << backend.dump();
  EXPECT_FALSE(backend["auth"].value("google", true)) << backend.dump();
  EXPECT_FALSE(backend["auth"].value("github", true)) << backend.dump();
  EXPECT_EQ(backend["auth"]["redirects"], nlohmann::json::array()) << backend.dump();
  EXPECT_EQ(Call("GET", "projects/" + served.id + "/backend/import").second.value("state", ""), "none");
}

}  // namespace
}  // namespace qv
