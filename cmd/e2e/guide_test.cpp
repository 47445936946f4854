// The user guide's examples, run as its reader would run them: the files it
// shows are written into folders of a local user's, its commands run with sh
// as that user against a daemon with the sandbox on, and what it says an app
// answers or a command prints is checked against what really comes back.
// The guide is read when the test runs, so an example changed there is the
// example run here.
//
// A block takes part through the word after its language: qv-file=<app>/<path>
// (a file of an example app), qv-run=<app> (commands run in that app's folder,
// each of which must succeed), qv-shows=<app> (exactly what the app's address
// answers then), qv-prints (text the run before it printed) and qv-not-run
// (commands that need what this machine lacks: a terminal, a tailnet, a
// Cloudflare account, the internet).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "cmd/e2e/sandbox_road_test.h"
#include "testing/local_user.h"
#include "testing/loop_disk.h"
#include "testing/temp_dir.h"

#ifndef QV_GUIDE
#error "QV_GUIDE names the user guide"
#endif

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::LocalAddress;
using e2e::Slurp;

// One fenced block of the guide that takes part: its kind (file, run,
// shows, prints, not-run), what follows the kind's "=", its text and the
// line its fence opens on.
struct Block {
  std::string kind, arg, text;
  int line = 0;
};

std::vector<Block> GuideBlocks(const std::string& doc) {
  std::vector<Block> out;
  std::istringstream in(doc);
  std::string l;
  int n = 0;
  Block* open = nullptr;
  bool fenced = false;
  while (std::getline(in, l)) {
    ++n;
    if (l.starts_with("```")) {
      if (fenced) {
        fenced = false;
        open = nullptr;
        continue;
      }
      fenced = true;
      std::istringstream words(l.substr(3));
      for (std::string w; words >> w;) {
        if (!w.starts_with("qv-")) continue;
        const size_t eq = w.find('=');
        out.push_back({w.substr(3, eq == std::string::npos ? std::string::npos : eq - 3),
                       eq == std::string::npos ? "" : w.substr(eq + 1), "", n});
        open = &out.back();
      }
      continue;
    }
    if (open) open->text += l + "\n";
  }
  EXPECT_FALSE(fenced) << "a block of the guide is never closed";
  return out;
}

// The app a block belongs to; "" for the not-run ones. A qv-prints block
// belongs to the run before it.
std::string AppOf(const std::vector<Block>& blocks, size_t i) {
  const Block& b = blocks[i];
  if (b.kind == "file") return b.arg.substr(0, b.arg.find('/'));
  if (b.kind == "run" || b.kind == "shows") return b.arg;
  if (b.kind == "prints")
    for (size_t j = i; j-- > 0;)
      if (blocks[j].kind == "run") return blocks[j].arg;
  return "";
}

std::vector<Block> Guide() { return GuideBlocks(Slurp(QV_GUIDE)); }

// The apps each walk below publishes; every example app of the guide is in
// one of them, so an app added to the guide and to no walk fails.
const std::vector<std::set<std::string>>& Walks() {
  static const std::vector<std::set<std::string>> walks = {
      {"hello", "pages", "brochure"}, {"greeter"}, {"chores"}, {"snake", "gopher", "boxed", "composed"}};
  return walks;
}

// The stand-in images the walks below need beyond Node's: the databases of
// the Node server's walk, and what the Dockerfiles written for Python and
// Go apps start from.
const std::vector<const char*> kDatabaseImages = {"postgres", "redis"};
const std::vector<const char*> kWrittenImages = {"python", "golang", "static"};

// Why a walk that needs these images is skipped, or "".
std::string NotMade(const std::vector<const char*>& images) {
  for (const char* image : images)
    if (std::string why = e2e::ImagesNotMade({image}); !why.empty()) return why;
  return "";
}

// The demo is where a newcomer tries the guide: it makes every image the
// guide's examples run from, or one of them fails there.
TEST(Guide, TheDemoMakesEveryImageTheExamplesNeed) {
  const fs::path demo = fs::path(QV_GUIDE).parent_path().parent_path() / "scripts" / "demo";
  const std::string script = Slurp(demo.string());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(\ndemo_images=\(([^)]*)\))"))) << demo << " lists no images";
  std::set<std::string> made;
  std::istringstream words(m[1].str());
  for (std::string w; words >> w;) made.insert(w);
  std::vector<const char*> needed = {"node"};
  needed.insert(needed.end(), kDatabaseImages.begin(), kDatabaseImages.end());
  needed.insert(needed.end(), kWrittenImages.begin(), kWrittenImages.end());
  for (const char* image : needed) EXPECT_TRUE(made.count(image)) << demo << " does not make the image " << image;
}

TEST(Guide, EveryExampleIsWalkedAndWellFormed) {
  const std::vector<Block> blocks = Guide();
  ASSERT_FALSE(blocks.empty()) << QV_GUIDE << " has no examples";
  std::set<std::string> walked, kinds = {"file", "run", "shows", "prints", "not-run"};
  for (const auto& w : Walks()) walked.insert(w.begin(), w.end());
  bool ran = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    SCOPED_TRACE("the block at line " + std::to_string(b.line));
    EXPECT_TRUE(kinds.count(b.kind)) << b.kind;
    if (b.kind == "not-run") continue;
    const std::string app = AppOf(blocks, i);
    EXPECT_TRUE(walked.count(app)) << "the app " << app << " is in no walk of this test";
    if (b.kind == "file") {
      EXPECT_GT(b.arg.size(), app.size() + 1) << "a file names no path in its app";
    }
    if (b.kind == "prints") {
      EXPECT_TRUE(ran) << "text printed by no run";
      EXPECT_GT(b.text.size(), 1u) << "no text";
    }
    ran = ran || b.kind == "run";
  }
}

// Each line of a not-run block is a command the client takes: sent to a
// socket no daemon listens on, it gets past its words (a usage refusal
// exits 2 before any call) as far as asking for the daemon.
TEST(Guide, CommandsThatCannotRunHereAreTakenByTheClient) {
  testing::TempDir dir("qve2e-guide-words");
  size_t lines = 0;
  for (const Block& b : Guide()) {
    if (b.kind != "not-run") continue;
    std::istringstream in(b.text);
    for (std::string l; std::getline(in, l);) {
      if (l.empty() || l[0] == '#') continue;
      ++lines;
      SCOPED_TRACE(l + " (the block at line " + std::to_string(b.line) + ")");
      ASSERT_TRUE(l.starts_with("quorvane ")) << "not a client command";
      std::vector<std::string> argv = {QV_CLIENT_BIN};
      std::istringstream words(l.substr(9));
      for (std::string w; words >> w;) argv.push_back(w);
      base::Command c;
      c.argv = argv;
      c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + dir / "none.sock"};
      c.dir = dir.path();
      c.timeout = 60s;
      // A command that asks for something first (a key) is given a line.
      e2e::Ran r = e2e::RunCaptured(c, "qvt-made-up-answer-0123456789\n");
      EXPECT_EQ(r.status, 1) << r.All();
      EXPECT_NE(r.err.find("Quorvane isn't running on this computer."), std::string::npos) << r.All();
    }
  }
  EXPECT_GT(lines, 0u);
}

class GuideRoad : public e2e::SandboxRoad {
 protected:
  GuideRoad() : SandboxRoad("qve2e-guide") {}
  void SetUp() override {
    SandboxRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // As the installer's --accept-terms does: a terminal is what the guide's
    // own `notice accept` needs.
    auto [ns, notice] = Call("GET", "notice");
    ASSERT_EQ(ns, 200) << notice.dump();
    auto [as, accepted] = Call("POST", "notice", nlohmann::json{{"version", notice["version"]}, {"via", "install"}}.dump());
    ASSERT_LT(as, 300) << accepted.dump();
    // The reader's own folders, and `quorvane` on their PATH.
    home_ = dir_ / "home";
    bin_ = dir_ / "bin";
    fs::create_directories(home_ + "/apps");
    fs::create_directories(bin_);
    fs::create_symlink(QV_CLIENT_BIN, bin_ + "/quorvane");
    ASSERT_NO_FATAL_FAILURE(GiveToUser(home_));
  }

  // The blocks of these apps, in the guide's order, each done as its kind
  // says. Call under ASSERT_NO_FATAL_FAILURE.
  void Walk(const std::set<std::string>& apps) {
    const std::vector<Block> blocks = Guide();
    const Block* last_run = nullptr;
    std::string last_said;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      const std::string app = AppOf(blocks, i);
      if (!apps.count(app)) continue;
      SCOPED_TRACE("the guide's block at line " + std::to_string(b.line));
      const std::string folder = home_ + "/apps/" + app;
      fs::create_directories(folder);
      if (b.kind == "file") {
        const fs::path file = home_ + "/apps/" + b.arg;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << b.text;
        ASSERT_NO_FATAL_FAILURE(GiveToUser(home_ + "/apps"));
      } else if (b.kind == "run") {
        ASSERT_NO_FATAL_FAILURE(GiveToUser(folder));
        last_run = &b;
        ASSERT_NO_FATAL_FAILURE(RunBlock(b, folder, last_said));
        // As the guide says a publish tells it.
        if (url_[app].empty()) url_[app] = LocalAddress(last_said, "On this computer: ");
      } else if (b.kind == "shows") {
        ASSERT_FALSE(url_[app].empty()) << app << " was given no address on this computer";
        // The publish that just ended may still hand over from the release
        // before, and a new key restarts the app.
        auto [status, body] = WaitServed(url_[app], b.text, 600s);
        EXPECT_EQ(status, 200) << app << " at " << url_[app] << "\n" << last_said;
        EXPECT_EQ(body, b.text) << app << " at " << url_[app] << "\n" << last_said;
      } else if (b.kind == "prints") {
        // What the run shows can lag behind it (a log line, a job's run): it
        // is run again, a while, until it does.
        // Its last line may be the start of one (an address follows).
        const std::string text = b.text.substr(0, b.text.size() - 1);
        const auto until = std::chrono::steady_clock::now() + 180s;
        while (last_said.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5s);
          ASSERT_NO_FATAL_FAILURE(RunBlock(*last_run, folder, last_said));
        }
        EXPECT_NE(last_said.find(text), std::string::npos) << last_said;
      }
    }
  }

  // A run block as one sh script (-e: the first command that fails ends it)
  // in the app's folder as the user; what it printed in said. A database
  // turned on may outlast the client's wait while its image is fetched
  // (QV-MACHINE-029, a time-out): the block is run again, up to four times.
  void RunBlock(const Block& b, const std::string& folder, std::string& said) {
    for (int i = 0; i < 4; ++i) {
      base::Command c;
      c.argv = {"/bin/sh", "-ec", b.text};
      c.env = {"PATH=" + bin_ + ":/usr/bin:/bin", "HOME=" + home_, "QV_SOCKET=" + sock_, "BACKUP_DISK=" + disk_};
      c.dir = folder;
      c.uid = user_.uid();
      c.gid = user_.gid();
      // A bound for a hang, not a speed check: a first build pulls and
      // unpacks its image.
      c.timeout = 1200s;
      e2e::Ran r = e2e::RunCaptured(c);
      said = r.All();
      if (r.status == 0) return;
      if (said.find("QV-MACHINE-029") == std::string::npos) break;
    }
    FAIL() << "the block failed:\n" << b.text << "---\n" << said;
  }

  // The app's id by its name.
  std::string IdOf(const std::string& name) {
    auto [ls, list] = Call("GET", "projects");
    return AppID(list, name);
  }

  std::string home_, bin_;
  std::string disk_;  // the mounted disk the guide's backups go to, when a walk makes one
  std::map<std::string, std::string> url_;  // each app's address on this computer
};

// A folder, a page and a zip served as the guide says, each an app named
// after it; a second release of the folder, then undo, which serves the
// first again; the LAN door turned on, and the folder's app served over
// HTTPS at the LAN address to a visitor who trusts the certificate the
// guide saved.
TEST_F(GuideRoad, WebsitesPagesAndZipsPublishUndoGoesBackAndTheLANDoorServes) {
  // A home network for the daemon's namespace: one veth end with a private
  // address and the default route (it goes with the namespace).
  const std::string lan = "192.168.77.5";
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
           {"ip", "addr", "add", lan + "/24", "dev", "lan0"},
           {"ip", "link", "set", "lan0", "up"},
           {"ip", "link", "set", "lan1", "up"},
           {"ip", "route", "add", "default", "dev", "lan0"}}) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_};
    c.argv.insert(c.argv.end(), step.begin(), step.end());
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    e2e::Ran r = e2e::RunCaptured(c);
    ASSERT_EQ(r.status, 0) << r.All();
  }
  ASSERT_NO_FATAL_FAILURE(Walk(Walks()[0]));
  for (const char* app : {"hello", "card", "brochure"}) EXPECT_FALSE(IdOf(app).empty()) << app;

  base::RunResult st = Client({"lan", "status"}, home_);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(st.out, m, std::regex("  hello  (https://" + std::regex_replace(lan, std::regex("\\."), "\\.") +
                                                          "(:[0-9]+)?)\n")))
      << st.out;
  base::Command visit;
  visit.argv = {"/usr/bin/nsenter", "--net=" + netns_, "curl", "-sS", "--max-time", "30", "--cacert",
                home_ + "/quorvane-lan-ca.pem", m[1].str() + "/"};
  e2e::Ran page = e2e::RunCaptured(visit);
  EXPECT_EQ(page.status, 0) << page.All();
  EXPECT_EQ(page.out, "<h1>Hello from my folder</h1>\n") << page.All();
}

// The Node server: its page, a key reaching it, Postgres and Redis turned on
// for it, a row written through `db connect`, backed up, deleted and
// brought back by a restore.
TEST_F(GuideRoad, ANodeServerGetsItsKeyDatabasesAndABackupThatRestores) {
  if (std::string why = NotMade(kDatabaseImages); !why.empty()) GTEST_SKIP() << why;
  auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
  if (!pins.contains("postgres") || !pins.contains("redis"))
    GTEST_SKIP() << images_ << "/pins.json pins no Postgres or Redis stand-in (scripts/images postgres redis)";
  // Backups go to a folder on another disk than the daemon's data: a disk
  // of the test's own, given to the user as a mounted drive would be.
  testing::LoopDisk disk(dir_.path(), 256);
  if (disk.Mount().empty()) GTEST_SKIP() << "needs root and loop devices";
  ASSERT_EQ(::chown(disk.Mount().c_str(), user_.uid(), user_.gid()), 0);
  disk_ = disk.Mount();
  ASSERT_NO_FATAL_FAILURE(Walk(Walks()[1]));
  const std::string id = IdOf("greeter");
  ASSERT_FALSE(id.empty());
  auto [vs, view] = Call("GET", "projects/" + id);
  EXPECT_EQ(view["database"].value("postgres", false), true) << view.dump();
  EXPECT_EQ(view["database"].value("redis", false), true) << view.dump();
  // The backup the guide made and the one the restore made first, of the
  // current data.
  base::RunResult r = Client({"--json", "backups", "greeter"}, home_);
  auto listed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(listed.is_object() && listed["backups"].is_array()) << r.out << r.err;
  EXPECT_GE(listed["backups"].size(), 2u) << r.out;
  // The database is the image's Postgres 17, which this computer's pg_dump
  // 15 refuses to dump and whose dumps its pg_restore can't read: the
  // backup, the restore and this check ran the tools of the image.
  EXPECT_EQ(Slurp(dir_ / ("data/projects/" + id + "/services/postgres/PG_VERSION")), "17\n");
  r = Client({"--json", "backups", "check", "greeter"}, home_);
  auto checked = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(checked.is_object() && checked["last_check"].is_object()) << r.out << r.err;
  EXPECT_EQ(checked["last_check"].value("ok", false), true) << r.out;
  // The check's throwaway database went with it.
  EXPECT_EQ(ctd_.Ctr({"container", "ls", "-q"}).out.find("quorvane-svc-" + id + "-check"), std::string::npos);
}

// The Procfile's worker runs beside the server and prints to the app's log;
// the job of quorvane.json runs within a couple of minutes and exits 0.
TEST_F(GuideRoad, AProcfileWorkerRunsAndAScheduledJobRuns) {
  ASSERT_NO_FATAL_FAILURE(Walk(Walks()[2]));
  const std::string id = IdOf("chores");
  ASSERT_FALSE(id.empty());
  std::vector<std::string> workers;
  for (const std::string& c : AppContainers())
    if (c.find("-w6-worker-") != std::string::npos) workers.push_back(c);
  EXPECT_EQ(workers.size(), 1u) << ::testing::PrintToString(AppContainers());
  nlohmann::json jobs;
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < until) {
    jobs = Call("GET", "projects/" + id + "/jobs").second;
    if (jobs.is_object() && jobs["jobs"].is_array() && !jobs["jobs"].empty() &&
        jobs["jobs"][0].contains("last_exit") && !jobs["jobs"][0].value("running", false))
      break;
    std::this_thread::sleep_for(2s);
  }
  ASSERT_TRUE(jobs.is_object() && jobs["jobs"].is_array() && jobs["jobs"].size() == 1u) << jobs.dump();
  EXPECT_EQ(jobs["runs"], true) << jobs.dump();
  EXPECT_EQ(jobs["jobs"][0].value("name", ""), "tidy");
  EXPECT_EQ(jobs["jobs"][0].value("last_exit", -1), 0) << jobs.dump();
  const std::string log = Slurp(dir_ / ("data/projects/" + id + "/logs/app.log"));
  EXPECT_NE(log.find("[job tidy] tidied at "), std::string::npos) << log;
  // And the client says so, as the guide has the reader ask.
  base::RunResult r = Client({"jobs", "chores"}, home_);
  EXPECT_NE(r.out.find("tidy  * * * * *  next "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find(", exit 0"), std::string::npos) << r.out << r.err;
}

// Python and Go with the Dockerfiles written for them, an app's own
// Dockerfile and a compose file's web service, each serving its page.
TEST_F(GuideRoad, PythonGoDockerfileAndComposeAppsServe) {
  if (::access("/usr/bin/buildah", X_OK) != 0) GTEST_SKIP() << "no buildah (scripts/setup installs it)";
  if (std::string why = NotMade(kWrittenImages); !why.empty()) GTEST_SKIP() << why;
  auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
  for (const char* key : {"python:3.12-slim", "golang:1.25", "static"})
    if (!pins.contains(key)) GTEST_SKIP() << images_ << "/pins.json has no " << key << " (scripts/images python golang static)";
  ASSERT_NO_FATAL_FAILURE(Walk(Walks()[3]));
}

}  // namespace
}  // namespace qv
