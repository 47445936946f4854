// A website that needs a build, published with the real programs: the
// daemon runs with the sandbox on, in a network namespace of this test's own
// (its build network's bridge and tables live and die there), against a
// containerd of the test's own with the gVisor wrapper; the Node stand-in
// image comes from the local registry by its pin, and `quorvane publish` of
// an npm site run as a local user prints the address that serves the build's
// output.
//
// The image cache is named by QV_IMAGES_DIR (pins.json, tls/ca.pem), with
// its registry running on 127.0.0.1:5043 of the machine; scripts/test sets
// it up. The daemon reaches that registry through a relay this test holds:
// a listener on the loopback of the daemon's namespace whose connections
// are carried to the machine's loopback.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "cmd/e2e/sandbox_road_test.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/local_user.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using runtime::livetest::PrivateContainerd;

using e2e::RegistryPort;
using e2e::RegistryAnswers;
using e2e::Relay;
using e2e::Slurp;
using e2e::LocalAddress;

class SiteBuildRoad : public e2e::SandboxRoad {
 protected:
  SiteBuildRoad() : SandboxRoad("qve2e-build") {}

  // The image builder's work folders still there (its pull cache aside).
  std::vector<std::string> WorkFolders() const {
    std::vector<std::string> left;
    if (fs::exists(dir_ / "data/builds"))
      for (const auto& e : fs::directory_iterator(dir_ / "data/builds"))
        if (e.path().filename() != "pulls") left.push_back(e.path().filename());
    return left;
  }
  std::string AppID(const std::string& name) const {
    for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) {
      auto j = nlohmann::json::parse(Slurp(e.path() / "project.json"), nullptr, false);
      if (j.is_object() && j.value("name", "") == name) return e.path().filename().string();
    }
    return std::string();
  }
  std::string BuildLog(const std::string& id) const {
    std::string text;
    for (const auto& e : fs::directory_iterator(dir_ / ("data/projects/" + id + "/logs")))
      if (e.path().filename().string().starts_with("build-")) text += Slurp(e.path());
    return text;
  }
  // Everything the app named `name` logged, for a failure's message.
  std::string LogsOf(const std::string& name) const {
    std::string text;
    for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) {
      auto j = nlohmann::json::parse(Slurp(e.path() / "project.json"), nullptr, false);
      if (!j.is_object() || j.value("name", "") != name || !fs::exists(e.path() / "logs")) continue;
      for (const auto& f : fs::directory_iterator(e.path() / "logs")) text += Slurp(f.path());
    }
    return text;
  }

  // A Python or Go app of testdata/<fixture>, whose Dockerfile is written
  // for it on the bases the pin table pins, serves `said_back` from the
  // image built from it.
  void PublishGenerated(const std::string& fixture, const std::string& said_back) {
    if (::access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "no buildah (scripts/setup installs it)";
    // Only when this run of the suite made their images.
    if (std::string why = e2e::ImagesNotMade({"python", "golang", "static"}); !why.empty()) GTEST_SKIP() << why;
    auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
    for (const char* key : {"python:3.12-slim", "golang:1.25", "static"})
      if (!pins.contains(key)) GTEST_SKIP() << images_ << "/pins.json has no " << key << " (scripts/images python golang static)";
    const std::string app = dir_ / fixture;
    fs::copy(std::string(QV_E2E_TESTDATA "/") + fixture, app, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
    base::RunResult r = Publish(app);
    const std::string said = r.out + r.err;
    const std::string url = LocalAddress(r.err, "at ");
    ASSERT_FALSE(url.empty()) << said;
    // The publish answers before its job has built the image; a cold Go
    // build in gVisor takes minutes on a busy machine.
    WaitJobsEnded(900s);
    auto [status, body] = WaitServed(url, said_back);
    EXPECT_EQ(status, 200) << said << "\n" << LogsOf(fixture);
    EXPECT_EQ(body, said_back) << said;
  }
};

TEST_F(SiteBuildRoad, AnNpmSiteIsBuiltInTheSandboxAndItsOutputServed) {
  const std::string site = dir_ / "npm-site";
  fs::copy(QV_E2E_TESTDATA "/npm-site", site, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(site));

  // Before the risk notice is accepted a publish is a preview on this
  // computer, and the client says where.
  base::RunResult r = Publish(site);
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 1) << said;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(Nothing was made public: npm-site runs on this computer only, at (http://127\.0\.0\.1:[0-9]+/))")))
      << said;
  // The publish goes on as a job after the answer.
  WaitJobsEnded();
  auto [status, body] = Get(m[1].str());
  EXPECT_EQ(status, 200) << body;
  // The served page is the build's output, made by the image's node.
  EXPECT_NE(body.find("<h1>built in the sandbox by npm</h1><p>node v"), std::string::npos) << body;
  EXPECT_EQ(body.find("%TITLE%"), std::string::npos) << body;
  EXPECT_GT(relay_.carried(), 0) << "the image was not pulled from the registry";

  // The build container and its work folder are gone.
  std::string containers = ctd_.Ctr({"container", "ls", "-q"}).out;
  EXPECT_EQ(containers.find("quorvane-build-"), std::string::npos) << containers;
  std::vector<std::string> work;
  for (const auto& e : fs::directory_iterator(dir_ / "data/builds"))
    if (e.path().filename() != "pulls") work.push_back(e.path().filename());
  EXPECT_TRUE(work.empty()) << "a build's work folder stayed: " << ::testing::PrintToString(work);
}

// A Node.js server is built in the sandbox, started as a copy on its own
// app network, checked and made live; its preview sends visitors to it. A
// second release takes over while the first still answers what it was
// asked, and the first copy is stopped once it has.
TEST_F(SiteBuildRoad, ANodeServerIsStartedCheckedAndSwitchedWithoutADroppedRequest) {
  const std::string app = dir_ / "node-server";
  fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));

  base::RunResult r = Publish(app);
  std::string said = r.out + r.err;
  const std::string url = LocalAddress(r.err, "at ");
  ASSERT_FALSE(url.empty()) << said;
  auto [status, body] = WaitServed(url, "release one\n");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "release one\n");
  WaitJobsEnded();
  const std::vector<std::string> first = AppContainers();
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);

  // Slow requests one after another through the preview for as long as
  // the second publish runs: the one in flight when the routes move is
  // answered by the old copy, the ones after by the new.
  std::atomic<bool> stop{false};
  std::vector<std::pair<int, std::string>> answers;
  std::thread load([&] {
    while (!stop) answers.push_back(Get(url + "slow"));
  });
  std::ofstream(app + "/release.txt") << "two\n";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  r = Publish(app);
  said = r.out + r.err;
  // The publish goes on as a job; once the new copy serves, the old one
  // drains, and the load goes on a little past its stop.
  WaitServed(url, "release two\n");
  WaitJobsEnded();
  std::this_thread::sleep_for(8s);
  stop = true;
  load.join();

  std::tie(status, body) = Get(url);
  EXPECT_EQ(status, 200) << said;
  EXPECT_EQ(body, "release two\n") << said;
  size_t one = 0, two = 0;
  for (const auto& [st, text] : answers) {
    EXPECT_EQ(st, 200) << text;
    one += text == "slow one\n";
    two += text == "slow two\n";
  }
  EXPECT_EQ(one + two, answers.size()) << ::testing::PrintToString(answers);
  EXPECT_GT(one, 0u);
  EXPECT_GT(two, 0u);

  const std::vector<std::string> now = AppContainers();
  ASSERT_EQ(now.size(), 1u) << ::testing::PrintToString(now);
  EXPECT_NE(now[0], first[0]);
  // The owner's events log says what the switch cost.
  std::string events;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects"))
    if (fs::exists(e.path() / "logs/events.log")) events += Slurp(e.path() / "logs/events.log");
  EXPECT_NE(events.find("Dropped requests during the switch: 0"), std::string::npos) << events;

  // Going back starts the first release's copy beside the second's and
  // switches to it the same way; the live mark alone would leave the
  // second release serving.
  r = Client({"undo"}, app);
  said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 0) << said;
  EXPECT_NE(r.out.find("Now serving release "), std::string::npos) << said;
  EXPECT_NE(r.out.find("Dropped requests during the switch: 0"), std::string::npos) << said;
  std::tie(status, body) = Get(url);
  EXPECT_EQ(status, 200) << said;
  EXPECT_EQ(body, "release one\n") << said;
  const std::vector<std::string> back = AppContainers();
  ASSERT_EQ(back.size(), 1u) << ::testing::PrintToString(back);
  EXPECT_NE(back[0], now[0]);
}

// The backup check starts the backup's release as a copy of its own on
// the check's network: a good backup passes; a backup whose release exits
// at once fails with QV-BACKUP-004 and what the copy said. Nothing of
// either check stays running, and the app serves throughout.
TEST_F(SiteBuildRoad, ABackupCheckStartsTheBackupsReleaseOnTheCheckNetwork) {
  const std::string app = dir_ / "node-server";
  fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  base::RunResult r = Publish(app);
  const std::string url = LocalAddress(r.err, "at ");
  ASSERT_FALSE(url.empty()) << r.out << r.err;
  ASSERT_EQ(WaitServed(url, "release one\n").first, 200);
  WaitJobsEnded();
  const std::string id = AppID("node-server");
  ASSERT_FALSE(id.empty());

  auto check = [&]() -> nlohmann::json {
    base::RunResult made = Client({"backup", "node-server"}, app);
    EXPECT_EQ(made.exit.Status(), 0) << made.out << made.err;
    // A passed check shows its verdict, a failed one its error.
    base::RunResult c = Client({"--json", "backups", "check", "node-server"}, app);
    auto j = nlohmann::json::parse(c.out, nullptr, false);
    if (j.is_object()) return j;
    ADD_FAILURE() << "no verdict: " << c.out << c.err;
    return nlohmann::json::object();
  };
  auto check_left = [&] {
    std::string all = ctd_.Ctr({"container", "ls", "-q"}).out;
    EXPECT_EQ(all.find("quorvane-app-chk" + id), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(dir_ / ("data/projects/chk" + id)));
  };
  nlohmann::json v = check();
  ASSERT_TRUE(v["last_check"].is_object()) << v.dump();
  EXPECT_EQ(v["last_check"].value("ok", false), true) << v.dump();
  check_left();

  // The live release's server, as the next backup carries it, exits 1
  // before it listens; the running copy read it long ago and serves on.
  const std::string release = fs::canonical(dir_ / ("data/projects/" + id + "/current")).string();
  std::ofstream(release + "/output/server.js") << "console.error('no config here'); process.exit(1);\n";
  v = check();
  EXPECT_EQ(v.value("id", ""), "QV-BACKUP-004") << v.dump();
  const std::string sentence = v.value("sentence", "");
  EXPECT_TRUE(sentence.starts_with("node-server didn't start from its backup: ")) << sentence;
  EXPECT_NE(sentence.find("no config here"), std::string::npos) << sentence;
  auto [ps, view] = Call("GET", "projects/" + id);
  EXPECT_EQ(view["protection"]["last_check"].value("ok", true), false) << view.dump();
  check_left();
  EXPECT_EQ(Get(url).second, "release one\n");
}

// With the risk notice accepted, `quorvane publish` of a Node.js server
// follows its job step by step until the app answers; the next release
// takes over without a dropped request, going back serves the earlier
// release's copies, and the job route shows what the job did. Publishes
// that fail (the build, a server that never listens, one that exits, a
// site whose build leaves no output) end with their catalogued error while
// the live release keeps serving and nothing of theirs keeps running.
TEST_F(SiteBuildRoad, APublishJobShowsItsStepsSwitchesGoesBackAndFailsWithoutHarm) {
  auto [ns, notice] = Call("GET", "notice");
  ASSERT_EQ(ns, 200) << notice.dump();
  auto [as, accepted] = Call("POST", "notice", nlohmann::json{{"version", notice["version"]}, {"via", "install"}}.dump());
  ASSERT_LT(as, 300) << accepted.dump();

  const std::string app = dir_ / "node-server";
  fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  base::RunResult r = Publish(app);
  std::string said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 0) << said;
  size_t at = 0;
  for (const char* line : {"Publishing node-server…", "Getting your files…", "Starting…", "Checking…"}) {
    size_t found = r.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << " in order in:\n" << said;
    if (found != std::string::npos) at = found;
  }
  r = Client({"preview"}, app);
  said = r.out + r.err;
  const std::string url = LocalAddress(said);
  ASSERT_FALSE(url.empty()) << said;
  auto [status, body] = Get(url);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "release one\n");

  std::ofstream(app + "/release.txt") << "two\n";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  r = Publish(app);
  said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 0) << said;
  EXPECT_NE(r.out.find("Dropped requests during the switch: 0"), std::string::npos) << said;
  std::tie(status, body) = Get(url);
  EXPECT_EQ(body, "release two\n") << said;

  // The job route shows the last job with its steps.
  const std::vector<std::string> jobs = JobIDs();
  ASSERT_EQ(jobs.size(), 2u);
  auto [js, job] = Call("GET", "jobs/" + jobs.back());
  ASSERT_EQ(js, 200) << job.dump();
  EXPECT_EQ(job["state"], "done") << job.dump();
  std::vector<std::string> steps;
  for (const auto& st : job["steps"]) steps.push_back(st["step"]);
  for (const char* want : {"getting-files", "starting", "checking", "live"})
    EXPECT_NE(std::find(steps.begin(), steps.end(), want), steps.end()) << want << ": " << job.dump();

  // Going back serves the first release from its own copy, started again
  // beside the live one.
  const auto undo_began = std::chrono::steady_clock::now();
  r = Client({"undo"}, app);
  said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 0) << said;
  std::tie(status, body) = Get(url);
  std::cerr << "undo to old content served: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - undo_began).count()
            << " ms\n";
  EXPECT_EQ(body, "release one\n") << said;
  const std::vector<std::string> live = AppContainers();
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(live);

  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string id;
  } failures[] = {
      {"a build that fails",
       {{"package.json", R"({"name":"node-server","private":true,"scripts":{"build":"node -e \"process.exit(2)\""}})"}},
       "QV-BUILD-017"},
      {"a server that never listens",
       {{"package.json", R"({"name":"node-server","private":true})"}, {"server.js", "setInterval(() => {}, 1000);\n"}},
       "QV-START-001"},
      {"a server that exits at start", {{"server.js", "process.exit(3);\n"}}, "QV-START-"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    for (const auto& [name, text] : f.files) std::ofstream(app + "/" + name) << text;
    ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
    r = Publish(app);
    said = r.out + r.err;
    EXPECT_NE(r.exit.Status(), 0) << said;
    EXPECT_NE(said.find(f.id), std::string::npos) << said;
    std::tie(status, body) = Get(url);
    EXPECT_EQ(body, "release one\n") << said;
    EXPECT_EQ(AppContainers(), live);
  }

  // A build that would run for ten minutes, cancelled through the job
  // route while `npm run build` runs: the job ends cancelled, the client
  // that follows it says so, the live release keeps serving and the build
  // container is gone.
  {
    SCOPED_TRACE("a cancelled build");
    std::ofstream(app + "/package.json")
        << R"({"name":"node-server","private":true,"scripts":{"build":"node -e \"setTimeout(() => {}, 600000)\""}})";
    ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
    const std::vector<std::string> before = JobIDs();
    base::RunResult followed;
    std::thread client([&] { followed = Publish(app); });
    std::string id;
    nlohmann::json job;
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < until) {
      for (const std::string& j : JobIDs())
        if (std::find(before.begin(), before.end(), j) == before.end()) id = j;
      if (!id.empty()) job = Call("GET", "jobs/" + id).second;
      if (job.is_object() && job.value("step", "") == "building") break;
      std::this_thread::sleep_for(250ms);
    }
    if (id.empty()) {
      client.join();
      FAIL() << "no job for the publish: " << followed.out << followed.err;
    }
    EXPECT_EQ(job.value("step", ""), "building") << job.dump();
    // Give npm the time to start the script in the build container.
    std::this_thread::sleep_for(2s);
    std::string running = ctd_.Ctr({"task", "ls"}).out;
    EXPECT_NE(running.find("quorvane-build-"), std::string::npos) << running;

    const auto cancelled_at = std::chrono::steady_clock::now();
    auto [cs, answer] = Call("POST", "jobs/" + id + "/cancel");
    EXPECT_EQ(cs, 202) << answer.dump();
    EXPECT_EQ(answer.value("job_id", ""), id) << answer.dump();
    client.join();
    std::cerr << "cancel to the client's end: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at)
                     .count()
              << " ms\n";
    said = followed.out + followed.err;
    EXPECT_EQ(followed.exit.Status(), 1) << said;
    std::tie(cs, job) = Call("GET", "jobs/" + id);
    EXPECT_EQ(job.value("state", ""), "cancelled") << job.dump();
    EXPECT_FALSE(job.contains("release_id")) << job.dump();
    // Cancelling it again: it has ended.
    std::tie(cs, answer) = Call("POST", "jobs/" + id + "/cancel");
    EXPECT_EQ(cs, 409) << answer.dump();
    EXPECT_EQ(answer.value("state", ""), "cancelled") << answer.dump();

    std::tie(status, body) = Get(url);
    EXPECT_EQ(body, "release one\n") << said;
    EXPECT_EQ(AppContainers(), live);
    const std::string left = ctd_.Ctr({"container", "ls", "-q"}).out + ctd_.Ctr({"task", "ls"}).out;
    EXPECT_EQ(left.find("quorvane-build-"), std::string::npos) << left;
    std::vector<std::string> work;
    for (const auto& e : fs::directory_iterator(dir_ / "data/builds"))
      if (e.path().filename() != "pulls") work.push_back(e.path().filename());
    EXPECT_TRUE(work.empty()) << "a build's work folder stayed: " << ::testing::PrintToString(work);
  }

  // A site whose build leaves its output folder empty.
  const std::string site = dir_ / "empty-site";
  fs::copy(QV_E2E_TESTDATA "/npm-site", site, fs::copy_options::recursive);
  std::ofstream(site + "/tools/vite/build.js")
      << "#!/usr/bin/env node\nrequire(\"fs\").mkdirSync(\"dist\", { recursive: true });\n";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(site));
  r = Publish(site);
  said = r.out + r.err;
  EXPECT_NE(r.exit.Status(), 0) << said;
  EXPECT_NE(said.find("QV-BUILD-015"), std::string::npos) << said;
  WaitJobsEnded();
  std::string containers = ctd_.Ctr({"container", "ls", "-q"}).out;
  EXPECT_EQ(containers.find("quorvane-build-"), std::string::npos) << containers;
}

// An app that runs from an image (busybox's httpd, imported into the
// engine) starts from a release that records its image: its copy is
// started staged on the app's network, answers on the image's port, and
// serves through the preview once it goes online, however many ask for it.
TEST_F(SiteBuildRoad, AnImageAppStartsFromItsReleaseAndServesThroughThePreview) {
  // The app comes into being with its first publish, whose base image the
  // registry doesn't have.
  const std::string src = dir_ / "httpd";
  fs::create_directories(src);
  std::ofstream(src + "/Dockerfile") << "FROM busybox\n";
  for (const std::string& p : {src, src + "/Dockerfile"}) ASSERT_EQ(::lchown(p.c_str(), user_.uid(), user_.gid()), 0);
  base::RunResult r = Publish(src);
  EXPECT_NE(r.exit.Status(), 0) << r.out << r.err;
  WaitJobsEnded();
  std::string id;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects"))
    if (fs::exists(e.path() / "project.json")) id = e.path().filename();
  ASSERT_FALSE(id.empty()) << r.out << r.err;

  // busybox's httpd as the image, and a release that names it.
  ctd_.MakeLayer({"sh", "httpd", "mkdir", "echo"});
  nlohmann::json conf = ctd_.Config(
      {{"Cmd",
        {"sh", "-c", "mkdir -p /tmp/www && echo served by busybox > /tmp/www/index.html && exec httpd -f -p 8080 -h /tmp/www"}},
       {"ExposedPorts", {{"8080/tcp", nlohmann::json::object()}}}});
  // Under the app's own local name: any other would be built again from
  // the release's source.
  const std::string name = "quorvane.local/app/" + id;
  const std::string digest = ctd_.ImportImage(ctd_.ns, name + "@DIGEST", conf.dump());
  ASSERT_FALSE(HasFailure());
  StopDaemon();
  {
    releases::Store store(dir_ / "data/projects");
    const std::string empty = dir_ / "empty";
    fs::create_directories(empty);
    auto rel = store.Stage(id, empty, empty, "image");
    ASSERT_TRUE(IsOk(rel));
    releases::Image img;
    img.ref = name + "@" + digest;
    img.exposed = {"8080/tcp"};
    ASSERT_TRUE(store.SetImage(id, rel->id, img));
    ASSERT_TRUE(store.Switch(id, rel->id));
    const std::string record = dir_ / ("data/projects/" + id + "/project.json");
    auto j = nlohmann::json::parse(Slurp(record));
    j["kind"] = "image";
    j["offline"] = true;
    std::ofstream(record) << j.dump(2);
  }
  StartDaemon();
  ASSERT_TRUE(daemon_);

  // Asked twice at once, as from two terminals: the second waits for the
  // first's start and both are told the app is online.
  base::RunResult twice;
  std::thread second([&] { twice = Client({"online", id}, src); });
  r = Client({"online", id}, src);
  second.join();
  EXPECT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_EQ(twice.exit.Status(), 0) << twice.out << twice.err;
  const std::vector<std::string> copies = AppContainers();
  ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(copies);
  EXPECT_NE(copies[0].find(id), std::string::npos);
  r = Client({"preview"}, src);
  const std::string said = r.out + r.err;
  const std::string url = LocalAddress(said);
  ASSERT_FALSE(url.empty()) << said;
  auto [status, body] = Get(url);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "served by busybox\n");

  // Offline stops the copy.
  r = Client({"offline", id}, src);
  EXPECT_EQ(r.exit.Status(), 0) << r.out << r.err;
  EXPECT_TRUE(AppContainers().empty()) << ::testing::PrintToString(AppContainers());
}

// An app's size set with `quorvane resources` restarts its copies with the
// new limits, as the sandbox's cgroups show; a size this computer refuses
// changes nothing, and a restart the memory budget can't hold (1536 MB:
// three copies' reserves) puts the old size back with the old copies still
// serving.
class SiteBuildSizes : public SiteBuildRoad {
 protected:
  void SetUp() override {
    hosted_mb_ = 1536;
    SiteBuildRoad::SetUp();
  }
  // A limit of a copy's sandbox as its cgroup holds it: v1's file, or v2's.
  std::string Limit(const std::string& id, const std::string& v1, const std::string& v2) {
    for (const std::string& p : {"/sys/fs/cgroup/" + v1.substr(0, v1.find('/')) + "/" + ctd_.ns + "/" + id + "/" +
                                     v1.substr(v1.find('/') + 1),
                                 "/sys/fs/cgroup/" + ctd_.ns + "/" + id + "/" + v2}) {
      std::string text = Slurp(p);
      if (!text.empty()) return text.substr(0, text.find_last_not_of("\n") + 1);
    }
    return "no cgroup for " + id;
  }
  std::string Record(const std::string& id) { return Slurp(dir_ / ("data/projects/" + id + "/project.json")); }
  // The app containers once the replaced copies have drained and stopped.
  std::vector<std::string> Settled(size_t n) {
    std::vector<std::string> ids = AppContainers();
    for (int i = 0; i < 60 && ids.size() != n; ++i) {
      std::this_thread::sleep_for(500ms);
      ids = AppContainers();
    }
    return ids;
  }
};

TEST_F(SiteBuildSizes, ResourcesRestartTheCopiesWithTheNewLimitsOrChangeNothing) {
  const std::string app = dir_ / "node-server";
  fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  base::RunResult r = Publish(app);
  const std::string url = LocalAddress(r.err, "at ");
  ASSERT_FALSE(url.empty()) << r.out << r.err;
  // The publish goes on as a job after the answer.
  WaitJobsEnded();
  const std::vector<std::string> first = AppContainers();
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(first);
  EXPECT_EQ(Limit(first[0], "memory/memory.limit_in_bytes", "memory.max"), std::to_string(int64_t{2048} << 20));
  std::string id;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects"))
    if (fs::exists(e.path() / "project.json")) id = e.path().filename();

  r = Client({"resources", "node-server", "--memory", "1g", "--cpus", "1", "--copies", "2"}, app);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::vector<std::string> two = Settled(2);
  ASSERT_EQ(two.size(), 2u) << ::testing::PrintToString(two);
  for (const std::string& c : two) {
    EXPECT_NE(c, first[0]);
    EXPECT_EQ(Limit(c, "memory/memory.limit_in_bytes", "memory.max"), std::to_string(int64_t{1024} << 20)) << c;
    EXPECT_EQ(Limit(c, "cpu/cpu.cfs_quota_us", "cpu.max"), "100000") << c;
  }
  auto [status, body] = Get(url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "release one\n");
  const std::string sized = Record(id);
  EXPECT_NE(sized.find("\"copies\": 2"), std::string::npos) << sized;

  // Refused before anything changes: not a step of half a CPU.
  r = Client({"resources", "node-server", "--cpus", "0.75"}, app);
  EXPECT_EQ(r.exit.Status(), 1) << r.out << r.err;
  EXPECT_NE(r.err.find("CPU must be between 0.5 and"), std::string::npos) << r.err;
  EXPECT_EQ(Record(id), sized);
  EXPECT_EQ(AppContainers(), two);

  // Four copies are more than the budget holds.
  r = Client({"resources", "node-server", "--copies", "4"}, app);
  EXPECT_EQ(r.exit.Status(), 1) << r.out << r.err;
  EXPECT_FALSE(r.err.empty());
  EXPECT_EQ(Record(id), sized);
  EXPECT_EQ(Settled(2), two);
  std::tie(status, body) = Get(url);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "release one\n");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Three Node.js servers published, then the daemon restarted: all serve again
// without a publish. A copy killed inside its sandbox is started again by
// the supervisor, which tells the owner; a running app that is deleted
// leaves nothing of it in containerd or in the firewall tables.
TEST_F(SiteBuildRoad, LiveAppsServeAgainAfterARestartAKilledCopyComesBackAndADeletedOneLeavesNothing) {
  std::map<std::string, std::string> folder;  // release word -> app folder
  for (const std::string word : {"one", "two", "three"}) {
    const std::string app = dir_ / ("app-" + word);
    fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
    std::ofstream(app + "/release.txt") << word << "\n";
    ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
    // Without the notice accepted it runs on this computer only: enough.
    base::RunResult r = Publish(app);
    ASSERT_NE((r.out + r.err).find("at http://127.0.0.1:"), std::string::npos) << r.out << r.err;
    folder[word] = app;
  }
  // The publishes go on as jobs after their answers, the three at once:
  // their builds need the Node image, which this containerd has yet to
  // pull.
  WaitJobsEnded();
  ASSERT_EQ(AppContainers().size(), 3u) << ::testing::PrintToString(AppContainers());
  // The app ids by release word, from their records.
  std::map<std::string, std::string> id;
  std::map<std::string, int> index;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) {
    if (!fs::exists(e.path() / "project.json")) continue;
    auto j = nlohmann::json::parse(Slurp(e.path() / "project.json"), nullptr, false);
    for (const auto& [word, app] : folder)
      if (j.value("name", "") == "app-" + word) {
        id[word] = e.path().filename();
        index[word] = j.value("net_index", -1);
      }
  }
  ASSERT_EQ(id.size(), 3u);

  auto preview = [&](const std::string& word) {
    base::RunResult r = Client({"preview"}, folder[word]);
    return LocalAddress(r.out + r.err);
  };
  // Waits up to limit for the app to answer with its release.
  auto serves = [&](const std::string& word, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::pair<int, std::string> last;
    do {
      const std::string url = preview(word);
      if (!url.empty()) last = Get(url);
      if (last.first == 200 && last.second == "release " + word + "\n") return true;
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << "app-" << word << " does not serve: " << last.first << " " << last.second;
    return false;
  };

  // The daemon restarts (in a network namespace of its own again): the
  // leftovers go and both apps start again by themselves.
  const std::vector<std::string> before = AppContainers();
  StopDaemon();
  StartDaemon();
  ASSERT_TRUE(daemon_);
  for (const std::string word : {"one", "two", "three"}) ASSERT_TRUE(serves(word, 120s)) << said_;
  EXPECT_EQ(AppContainers().size(), 3u) << ::testing::PrintToString(AppContainers());

  // containerd itself restarts under the running daemon: every app serves
  // on without a publish, from the same copies, and what follows goes
  // through the containerd that came back.
  const std::vector<std::string> copies = AppContainers();
  ctd_.Restart();
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string word : {"one", "two", "three"}) ASSERT_TRUE(serves(word, 60s)) << said_;
  EXPECT_EQ(AppContainers(), copies);

  // kill -9 of app one's copy inside its sandbox: the supervisor sees it
  // stopped, starts it again a second later and tells the owner.
  std::string copy;
  for (const std::string& c : AppContainers())
    if (c.find(id["one"]) != std::string::npos) copy = c;
  ASSERT_FALSE(copy.empty());
  ctd_.Ctr({"task", "kill", "-s", "SIGKILL", copy});
  const std::string events = dir_ / ("data/projects/" + id["one"] + "/logs/events.log");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Slurp(events).find("Your app is running again.") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(250ms);
  const std::string notes = Slurp(events);
  EXPECT_NE(notes.find("Your app stopped. Starting it again in 1 second."), std::string::npos) << notes;
  EXPECT_NE(notes.find("Your app is running again."), std::string::npos) << notes;
  EXPECT_TRUE(serves("one", 30s));

  // Deleting the running app two: nothing of it stays in containerd, on
  // the daemon's links or in its firewall tables.
  base::RunResult r = Client({"delete", "--yes"}, folder["two"]);
  EXPECT_EQ(r.exit.Status(), 0) << r.out << r.err;
  const std::string all = ctd_.Ctr({"container", "ls", "-q"}).out + ctd_.Ctr({"task", "ls"}).out;
  EXPECT_EQ(all.find(id["two"]), std::string::npos) << all;
  auto in_ns = [&](std::vector<std::string> argv) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_};
    c.argv.insert(c.argv.end(), argv.begin(), argv.end());
    c.out = base::Output::Capture(4 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto got = c.Run(base::Context::Background());
    return got ? got->out + got->err : std::string("can't run ") + argv[0];
  };
  ASSERT_GE(index["two"], 0);
  char bridge[32];
  std::snprintf(bridge, sizeof bridge, "quorvane-a%03d", index["two"]);
  const std::string subnet = "10.92." + std::to_string(index["two"]) + ".";
  const std::string rules = in_ns({"nft", "list", "ruleset"});
  EXPECT_EQ(rules.find(subnet), std::string::npos) << rules;
  EXPECT_EQ(rules.find(bridge), std::string::npos) << rules;
  const std::string links = in_ns({"ip", "-o", "link"});
  EXPECT_EQ(links.find(bridge), std::string::npos) << links;
  // App one keeps serving.
  EXPECT_TRUE(serves("one", 10s));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// An app of two copies whose second starts answering 503: after three web
// probes in a row (one a minute) the supervisor takes it out of the
// upstreams and starts it again, while the first copy keeps serving every
// request of a load that runs through the restart.
TEST_F(SiteBuildRoad, ACopyAnswering503IsTakenOutAndRestartedWhileTheOtherServes) {
  const std::string app = dir_ / "sick";
  fs::copy(QV_E2E_TESTDATA "/node-sick", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  base::RunResult r = Publish(app);
  ASSERT_FALSE(LocalAddress(r.err, "at ").empty()) << r.out << r.err;
  // The publish goes on as a job after the answer.
  WaitJobsEnded();
  // Two copies, set in its record while the daemon is down; the start
  // after the restart runs both.
  StopDaemon();
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) {
    if (!fs::exists(e.path() / "project.json")) continue;
    auto j = nlohmann::json::parse(Slurp(e.path() / "project.json"));
    j["resources"]["copies"] = 2;
    std::ofstream(e.path() / "project.json") << j.dump(2);
  }
  StartDaemon();
  ASSERT_TRUE(daemon_);
  r = Client({"preview"}, app);
  const std::string said = r.out + r.err;
  const std::string url = LocalAddress(said);
  ASSERT_FALSE(url.empty()) << said;
  std::string second;
  for (int i = 0; i < 240 && second.empty(); ++i) {
    for (const std::string& c : AppContainers())
      if (c.find("-c2-") != std::string::npos) second = c;
    if (second.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(second.empty()) << ::testing::PrintToString(AppContainers());
  std::string id;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects"))
    if (second.find(e.path().filename().string()) != std::string::npos) id = e.path().filename();
  ASSERT_FALSE(id.empty());
  const std::string events = dir_ / ("data/projects/" + id + "/logs/events.log");

  // The copy's container is listed before its task has started: the marker
  // goes in once the task takes an exec.
  base::RunResult sick;
  for (int i = 0; i < 120; ++i) {
    sick = ctd_.Ctr({"task", "exec", "--exec-id", "sick-" + std::to_string(i), second, "/bin/sh", "-c", "touch /tmp/sick"});
    if (sick.exit.Success()) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(sick.exit.Success()) << sick.out << sick.err;
  auto wait_for = [&](const std::string& text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Slurp(events).find(text) == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(200ms);
    return Slurp(events).find(text) != std::string::npos;
  };
  // Three probes a minute apart; the first may come up to a minute after
  // the copy started.
  ASSERT_TRUE(wait_for("Your app stopped answering (3 checks in a row without an answer).", 300s)) << Slurp(events);

  // From here on the sick copy gets no visitor; the load runs through its
  // restart and a little past it.
  std::atomic<bool> stop{false};
  std::vector<std::pair<int, std::string>> answers;
  std::thread load([&] {
    while (!stop) answers.push_back(Get(url));
  });
  const bool back = wait_for("Your app is running again.", 60s);
  std::this_thread::sleep_for(3s);
  stop = true;
  load.join();
  EXPECT_TRUE(back) << Slurp(events);
  ASSERT_FALSE(answers.empty());
  for (const auto& [st, body] : answers) {
    EXPECT_EQ(st, 200) << body;
    EXPECT_EQ(body, "well\n");
  }
  // The copy that came back is a fresh one, without the marker.
  std::vector<std::string> now = AppContainers();
  EXPECT_EQ(now.size(), 2u) << ::testing::PrintToString(now);
  base::RunResult gone = ctd_.Ctr({"task", "exec", "--exec-id", "look", second, "/bin/sh", "-c", "test ! -e /tmp/sick"});
  EXPECT_TRUE(gone.exit.Success()) << gone.out << gone.err;
}


// An app whose Procfile names a web server, two workers and a release
// command. Each new release runs the release command once, before its
// switch, with the command's lines in the job's build log; its workers
// start with their ids and the next release's replace them. A failing
// release command and a worker that stops right after its start fail the
// publish while the live release and its workers keep running.
TEST_F(SiteBuildRoad, AProcfilesWorkersAndReleaseLineFollowEachNewRelease) {
  // Only a full publish runs the release line: the notice is accepted.
  auto [ns, notice] = Call("GET", "notice");
  ASSERT_EQ(ns, 200) << notice.dump();
  auto [as, accepted] = Call("POST", "notice", nlohmann::json{{"version", notice["version"]}, {"via", "install"}}.dump());
  ASSERT_LT(as, 300) << accepted.dump();
  const std::string app = dir_ / "node-workers";
  fs::copy(QV_E2E_TESTDATA "/node-workers", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  base::RunResult r = Publish(app);
  std::string said = r.out + r.err;
  EXPECT_EQ(r.exit.Status(), 0) << said;
  // The release line runs in the starting step, before the check and the
  // switch.
  const size_t told = r.out.find("Runs your Procfile's release: line (node release.js) before going live.");
  EXPECT_NE(told, std::string::npos) << said;
  EXPECT_LT(told, r.out.find("Checking…")) << said;
  WaitJobsEnded();
  r = Client({"preview"}, app);
  said = r.out + r.err;
  const std::string url = LocalAddress(said);
  ASSERT_FALSE(url.empty()) << said;
  EXPECT_EQ(Get(url).second, "release one\n");

  std::string id;
  for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) {
    if (!fs::exists(e.path() / "project.json")) continue;
    if (nlohmann::json::parse(Slurp(e.path() / "project.json"), nullptr, false).value("name", "") == "node-workers")
      id = e.path().filename();
  }
  ASSERT_FALSE(id.empty());
  const std::string logs = dir_ / ("data/projects/" + id + "/logs");
  auto current = [&] {
    return releases::Store(dir_ / "data/projects").CurrentID(id);
  };
  // The workers running now, as their container ids.
  auto workers = [&] {
    std::vector<std::string> out;
    for (const std::string& c : AppContainers())
      if (c.find("-w5-queue-") != std::string::npos || c.find("-w4-mail-") != std::string::npos) out.push_back(c);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto ids_of = [&](const std::string& rel) {
    std::vector<std::string> out = {"quorvane-app-" + id + "-w4-mail-" + rel, "quorvane-app-" + id + "-w5-queue-" + rel};
    return out;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The release line ran once in the job, before the copies started.
  auto release_ran = [&](const std::string& word) {
    const std::string log = Slurp(logs + "/build-" + JobIDs().back() + ".log");
    EXPECT_EQ(count(log, "[release] preparing release " + word), 1u) << log;
    EXPECT_NE(log.find("[release] finished in "), std::string::npos) << log;
  };

  const std::string one = current();
  release_ran("one");
  EXPECT_EQ(workers(), ids_of(one));
  std::string app_log = Slurp(logs + "/app.log");
  EXPECT_NE(app_log.find("[queue] started queue of release one"), std::string::npos) << app_log;
  EXPECT_NE(app_log.find("[mail] started mail of release one"), std::string::npos) << app_log;
  EXPECT_NE(app_log.find("[release] preparing release one"), std::string::npos) << app_log;

  // A new release: its release line runs, its workers replace the old ones.
  std::ofstream(app + "/release.txt") << "two\n";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  r = Publish(app);
  EXPECT_EQ(r.exit.Status(), 0) << r.out << r.err;
  WaitJobsEnded();
  const std::string two = current();
  ASSERT_NE(two, one);
  EXPECT_EQ(Get(url).second, "release two\n");
  release_ran("two");
  EXPECT_EQ(workers(), ids_of(two));

  // A failing release line: the job fails with its lines, nothing of the
  // new release starts and release two keeps serving with its workers.
  const std::vector<std::string> live = AppContainers();
  std::ofstream(app + "/release.txt") << "three\n";
  std::ofstream(app + "/release-fails") << "";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  r = Publish(app);
  said = r.out + r.err;
  EXPECT_NE(r.exit.Status(), 0) << said;
  EXPECT_NE(said.find("QV-START-009"), std::string::npos) << said;
  EXPECT_NE(said.find("exited with code 4"), std::string::npos) << said;
  EXPECT_NE(said.find("the schema change of release three failed"), std::string::npos) << said;
  WaitJobsEnded();
  EXPECT_EQ(current(), two);
  EXPECT_EQ(Get(url).second, "release two\n");
  EXPECT_EQ(AppContainers(), live);

  // A worker that stops right after its start: the publish fails saying
  // how long it ran, and release two's workers run again.
  fs::remove(app + "/release-fails");
  std::ofstream(app + "/mail-exits") << "";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  r = Publish(app);
  said = r.out + r.err;
  EXPECT_NE(r.exit.Status(), 0) << said;
  EXPECT_NE(said.find("QV-START-008"), std::string::npos) << said;
  EXPECT_TRUE(std::regex_search(said, std::regex(R"(worker mail stopped right after it started \(it ran [0-9]+ seconds?\))")))
      << said;
  EXPECT_NE(said.find("[mail] started mail of release three"), std::string::npos) << "its own lines:\n" << said;
  WaitJobsEnded();
  EXPECT_EQ(current(), two);
  EXPECT_EQ(Get(url).second, "release two\n");
  EXPECT_EQ(workers(), ids_of(two));
  const std::string tasks = ctd_.Ctr({"task", "ls"}).out;
  for (const std::string& w : ids_of(two)) {
    std::smatch t;
    EXPECT_TRUE(std::regex_search(tasks, t, std::regex(w + R"(\s+[0-9]+\s+RUNNING)"))) << w << " in\n" << tasks;
  }
  app_log = Slurp(logs + "/app.log");
  EXPECT_EQ(count(app_log, "[mail] started mail of release two"), 2u) << "started again by the undo:\n" << app_log;
}
}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Make room with real copies in a budget of four copies' reserves: a
// background app of three copies fills it beside a busy app of one. With
// make room on, the busy app's automatic second copy pauses the background
// app: its containers stop, its record, the API and `quorvane status` say
// so. Once the make room's hour has passed (run down while the daemon was
// stopped), the daemon's first room tick ends it and starts the paused app
// again.
class SiteBuildRoom : public SiteBuildRoad {
 protected:
  void SetUp() override {
    hosted_mb_ = 2048;
    SiteBuildRoad::SetUp();
  }
  // The folder of a Node server app named name, owned by the local user.
  std::string App(const std::string& name, const std::string& server) {
    const std::string app = dir_ / name;
    fs::copy(QV_E2E_TESTDATA "/node-server", app, fs::copy_options::recursive);
    std::ofstream(app + "/release.txt") << name << "\n";
    if (!server.empty()) std::ofstream(app + "/server.js") << server;
    GiveToUser(app);
    return app;
  }
  std::string IdOf(const std::string& name) {
    for (const auto& e : fs::directory_iterator(dir_ / "data/projects")) {
      if (!fs::exists(e.path() / "project.json")) continue;
      auto j = nlohmann::json::parse(Slurp(e.path() / "project.json"), nullptr, false);
      if (j.is_object() && j.value("name", "") == name) return e.path().filename();
    }
    return "";
  }
  size_t CopiesOf(const std::string& id) {
    size_t n = 0;
    for (const std::string& c : AppContainers()) n += c.find(id) != std::string::npos;
    return n;
  }
  // Waits (bounded) until ok holds.
  bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(500ms);
    }
    return true;
  }
};

// Keeps half a CPU busy for five minutes after GET /spin, in slices, so
// it still answers meanwhile.
constexpr char kSpinServer[] = R"(const http = require("http");
const fs = require("fs");
const release = fs.readFileSync(__dirname + "/release.txt", "utf8").trim();
let until = 0;
function spin() {
  const end = Date.now() + 50;
  while (Date.now() < end) {}
  if (Date.now() < until) setImmediate(spin);
}
http.createServer((req, res) => {
  if (req.url.startsWith("/spin")) {
    const idle = Date.now() >= until;
    until = Date.now() + 300000;
    if (idle) setImmediate(spin);
    res.end("spinning\n");
    return;
  }
  res.end("release " + release + "\n");
}).listen(Number(process.env.PORT || 8080), "0.0.0.0");
)";

TEST_F(SiteBuildRoom, ABusyAppWithMakeRoomPausesABackgroundAppAndTheTickPutsItBack) {
  const std::string shop = App("shop", kSpinServer);
  const std::string batch = App("batch", "");
  std::map<std::string, std::string> url;
  for (const std::string& folder : {shop, batch}) {
    base::RunResult r = Publish(folder);
    url[folder] = LocalAddress(r.err, "at ");
    ASSERT_FALSE(url[folder].empty()) << r.out << r.err;
    WaitJobsEnded();
  }
  const std::string shop_id = IdOf("shop"), batch_id = IdOf("batch");
  ASSERT_FALSE(shop_id.empty());
  ASSERT_FALSE(batch_id.empty());
  base::RunResult r = Client({"resources", "shop", "--cpus", "0.5", "--copies", "1-2"}, shop);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  r = Client({"resources", "batch", "--copies", "3"}, batch);
  ASSERT_EQ(r.exit.Status(), 0) << r.out << r.err;
  ASSERT_TRUE(WaitFor([&] { return CopiesOf(shop_id) == 1 && CopiesOf(batch_id) == 3; }, 60s))
      << ::testing::PrintToString(AppContainers());

  auto [status, view] = Call("PUT", "projects/" + batch_id + "/priority", R"({"rank":"background"})");
  ASSERT_EQ(status, 200) << view.dump();
  EXPECT_EQ(view.value("priority", ""), "background");
  std::tie(status, view) = Call("PUT", "projects/" + shop_id + "/make-room", R"({"hours":1})");
  ASSERT_EQ(status, 200) << view.dump();
  EXPECT_EQ(view["make_room"].value("hours", 0), 1) << view.dump();
  std::tie(status, view) = Call("PUT", "projects/" + batch_id + "/make-room", R"({"hours":6})");
  EXPECT_EQ(status, 409) << view.dump();
  EXPECT_EQ(view.value("id", ""), "QV-RESOURCES-008") << view.dump();

  // Busy for two minutes, shop wants a second copy; only pausing batch
  // makes room for it.
  EXPECT_EQ(Get(url[shop] + "spin").second, "spinning\n");
  ASSERT_TRUE(WaitFor([&] { return CopiesOf(shop_id) == 2 && CopiesOf(batch_id) == 0; }, 330s))
      << ::testing::PrintToString(AppContainers());
  const std::string events = Slurp(dir_ / ("data/projects/" + batch_id + "/logs/events.log"));
  EXPECT_NE(events.find("Paused to make room for shop: this computer was full."), std::string::npos) << events;
  std::tie(status, view) = Call("GET", "projects/" + batch_id);
  EXPECT_EQ(view.value("state", ""), "offline") << view.dump();
  EXPECT_EQ(view["paused_by"].value("name", ""), "shop") << view.dump();
  std::tie(status, view) = Call("GET", "projects/" + shop_id);
  ASSERT_TRUE(view["make_room"].is_object()) << view.dump();
  bool noted = false;
  for (const auto& c : view["make_room"]["changes"])
    noted = noted || (c.value("what", "") == "paused" && c.value("project", "") == batch_id);
  EXPECT_TRUE(noted) << view.dump();
  r = Client({"status"}, batch);
  EXPECT_NE(r.out.find("batch  paused by Make room for shop"), std::string::npos) << r.out << r.err;
  EXPECT_NE(Get(url[shop]).second, "");

  // The hour runs out while the daemon is stopped; its first tick after
  // the start ends the make room and starts batch again.
  StopDaemon();
  {
    const std::string record = dir_ / ("data/projects/" + shop_id + "/project.json");
    auto j = nlohmann::json::parse(Slurp(record));
    j["make_room"]["ends"] = "2001-01-01T00:00:00Z";
    std::ofstream(record) << j.dump(2);
  }
  StartDaemon();
  ASSERT_TRUE(daemon_);
  // The put-back starts the copies first and then clears the pause, so a
  // view between the two still shows it.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::tie(status, view) = Call("GET", "projects/" + batch_id);
        return CopiesOf(batch_id) == 3 && !view.contains("paused_by");
      },
      120s))
      << ::testing::PrintToString(AppContainers()) << view.dump();
  std::tie(status, view) = Call("GET", "projects/" + shop_id);
  EXPECT_FALSE(view.contains("make_room")) << view.dump();
  const std::string audit = Slurp(dir_ / "data/audit.log");
  EXPECT_NE(audit.find("\"make_room_ended\""), std::string::npos) << audit;
  r = Client({"preview"}, batch);
  const std::string said = r.out + r.err;
  const std::string batch_url = LocalAddress(said);
  ASSERT_FALSE(batch_url.empty()) << said;
  EXPECT_EQ(WaitServed(batch_url, "release batch\n", 60s).second, "release batch\n");
}

// A Dockerfile app (the Node stand-in as its base, `npm ci` of a package
// inside the project, `node server.js` as its command) is built by the
// daemon's image builder: its RUN steps run in gVisor with no network but
// loopback, its steps reach the build log, the image lands in the engine
// under the app's own local name and runs as an image app through the
// publish job. A failing RUN step takes the same road; no build's work
// folder stays.
TEST_F(SiteBuildRoad, ADockerfileAppIsBuiltInGVisorAndRunsFromItsImage) {
  if (::access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "no buildah (scripts/setup installs it)";
  const std::string app = dir_ / "node-image";
  fs::copy(QV_E2E_TESTDATA "/node-image", app, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  base::RunResult r = Publish(app);
  std::string said = r.out + r.err;
  const std::string url = LocalAddress(r.err, "at ");
  ASSERT_FALSE(url.empty()) << said;
  // Before the notice is accepted the publish answers at once and its job
  // goes on building; a cold image build takes minutes on a busy machine
  // (with the whole suite beside it, handing the 560 MB image from buildah
  // to containerd alone took eight minutes once): a bound for a hang.
  WaitJobsEnded(1200s);
  auto [status, body] = WaitServed(url, "hello from the image\n");
  EXPECT_EQ(status, 200) << said;
  EXPECT_EQ(body, "hello from the image\n") << said;

  const std::string id = AppID("node-image");
  ASSERT_FALSE(id.empty());
  const std::string log = BuildLog(id);
  // The author's steps as the builder numbers them, and what they printed:
  // gVisor's kernel.
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[4/6\\] RUN uname -r\n(.* )?4\\.4\\.0\n"))) << log;
  EXPECT_NE(log.find("[5/6] RUN npm ci --offline --no-audit --no-fund"), std::string::npos) << log;
  const std::string images = ctd_.Ctr({"image", "ls", "-q"}).out;
  EXPECT_TRUE(std::regex_search(images, std::regex("quorvane\\.local/app/" + id + "@sha256:[0-9a-f]{64}"))) << images;
  const std::string built = ctd_.Ctr({"image", "ls", "-q"}, "quorvane-buildkit").out;
  EXPECT_EQ(built.find("quorvane.local/build/"), std::string::npos) << built;
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
  const std::vector<std::string> live = AppContainers();
  ASSERT_EQ(live.size(), 1u) << ::testing::PrintToString(live);

  // With the risk notice accepted, a publish follows its job to its end
  // and says why it failed.
  auto [ns, notice] = Call("GET", "notice");
  ASSERT_EQ(ns, 200) << notice.dump();
  auto [as, accepted] = Call("POST", "notice", nlohmann::json{{"version", notice["version"]}, {"via", "install"}}.dump());
  ASSERT_LT(as, 300) << accepted.dump();
  const std::vector<std::string> running = AppContainers();

  // A RUN step that fails: its step and log tail, the live release goes
  // on serving.
  std::ofstream(app + "/Dockerfile", std::ios::app) << "RUN echo the lockfile is gone >&2; exit 3\n";
  ASSERT_NO_FATAL_FAILURE(GiveToUser(app));
  r = Publish(app);
  said = r.out + r.err;
  EXPECT_NE(r.exit.Status(), 0) << said;
  EXPECT_NE(said.find("QV-BUILD-022"), std::string::npos) << said;
  EXPECT_NE(said.find("`RUN echo the lockfile is gone >&2; exit 3`"), std::string::npos) << said;
  EXPECT_NE(said.find("the lockfile is gone"), std::string::npos) << said;
  // The followed build showed its steps as they passed, each that ended
  // with its time, and the failed one without.
  EXPECT_NE(r.out.find("Step 4 of 7: RUN uname -r…\n"), std::string::npos) << said;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\nStep 5 of 7 took ([0-9]+ min )?[0-9.]+ s\.\n)"))) << said;
  EXPECT_NE(r.out.find("Step 7 of 7: RUN echo the lockfile is gone >&2; exit 3…\n"), std::string::npos) << said;
  EXPECT_EQ(r.out.find("Step 7 of 7 took"), std::string::npos) << said;
  WaitJobsEnded();
  std::tie(status, body) = Get(url);
  EXPECT_EQ(body, "hello from the image\n") << said;
  EXPECT_EQ(AppContainers(), running);
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

// A compose file with only a web service: that service is built and
// published as the app.
TEST_F(SiteBuildRoad, AComposeFileWithOnlyAWebServiceIsBuiltAndPublishedAsTheApp) {
  if (::access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "no buildah (scripts/setup installs it)";
  const std::string composed = dir_ / "compose-web";
  fs::copy(QV_E2E_TESTDATA "/compose-web", composed, fs::copy_options::recursive);
  fs::copy(QV_E2E_TESTDATA "/node-image", composed + "/web", fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(GiveToUser(composed));
  base::RunResult r = Publish(composed);
  const std::string said = r.out + r.err;
  const std::string composed_url = LocalAddress(r.err, "at ");
  ASSERT_FALSE(composed_url.empty()) << said;
  WaitJobsEnded(1200s);
  auto [status, body] = WaitServed(composed_url, "hello from the image\n");
  const std::string composed_id = AppID("compose-web");
  ASSERT_FALSE(composed_id.empty()) << said;
  EXPECT_EQ(status, 200) << said << "\n" << BuildLog(composed_id);
  EXPECT_EQ(body, "hello from the image\n") << said;
  EXPECT_NE(BuildLog(composed_id).find("[5/6] RUN npm ci --offline --no-audit --no-fund"), std::string::npos)
      << BuildLog(composed_id);
  EXPECT_TRUE(std::regex_search(ctd_.Ctr({"image", "ls", "-q"}).out,
                                std::regex("quorvane\\.local/app/" + composed_id + "@sha256:[0-9a-f]{64}")));
  EXPECT_EQ(AppContainers().size(), 1u) << ::testing::PrintToString(AppContainers());
  EXPECT_EQ(WorkFolders(), std::vector<std::string>{});
}

// Python and Go apps have their Dockerfiles written for them, on the
// bases the pin table pins, and serve from the images built from them.
// One case each, so that their builds run side by side.
TEST_F(SiteBuildRoad, APythonAppBuildsFromAGeneratedDockerfileAndServes) {
  PublishGenerated("python-app", "hello from python\n");
}

TEST_F(SiteBuildRoad, AGoAppBuildsFromAGeneratedDockerfileAndServes) {
  PublishGenerated("go-app", "hello from go\n");
}

}  // namespace
}  // namespace qv
