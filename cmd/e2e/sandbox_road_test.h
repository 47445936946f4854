// The fixture of the end-to-end walks that run the sandbox for real: the
// daemon in a network namespace of the test's own (its app networks'
// bridges and tables live and die there), against a containerd of the
// test's own with the gVisor wrapper, the stand-in images coming from the
// local registry by their pins through a relay the test holds; the client
// runs as a local user the test makes.
//
// The image cache is named by QV_IMAGES_DIR (pins.json, tls/ca.pem), with
// its registry running on 127.0.0.1:5043 of the machine; scripts/test sets
// it up.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/process.h"
#include "cmd/e2e/daemon_run_test.h"
#include "cmd/e2e/registry_relay_test.h"
#include "cmd/e2e/tailscale_release_test.h"
#include "qvd/runtime/private_containerd_test.h"
#include "qvd/storage/mounts.h"
#include "testing/local_user.h"
#include "testing/loop_disk.h"
#include "testing/temp_dir.h"

namespace qv::e2e {

// A command that must succeed: its output, or a failure of the test.
inline std::string Must(std::vector<std::string> argv) {
  base::Command c;
  c.argv = std::move(argv);
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.out = base::Output::Capture(1 << 16);
  c.err = base::Output::Capture(1 << 16);
  c.timeout = std::chrono::seconds(30);
  auto r = c.Run(base::Context::Background());
  if (!r || !r->exit.Success()) {
    std::string cmd;
    for (const auto& a : c.argv) cmd += a + " ";
    ADD_FAILURE() << cmd << ": " << (r ? r->out + r->err : r.error().Message());
    return "";
  }
  return r->out;
}

using namespace std::chrono_literals;

class SandboxRoad : public ::testing::Test {
 protected:
  explicit SandboxRoad(const char* prefix) : dir_(prefix) {}

  void SetUp() override {
    if (!user_.Valid()) GTEST_SKIP() << "needs root and useradd to make a local user";
    const char* images = std::getenv("QV_IMAGES_DIR");
    if (images == nullptr || *images == '\0')
      GTEST_SKIP() << "QV_IMAGES_DIR names no image cache: the Node stand-in image comes from there (scripts/test "
                      "sets it)";
    images_ = images;
    if (std::string m = runtime::livetest::PrivateContainerd::Missing({"/usr/bin/runsc", "/usr/bin/nsenter", "/usr/bin/curl",
                                                    "/usr/sbin/ip", "/usr/lib/cni/bridge"});
        !m.empty())
      GTEST_SKIP() << m;
    auto pins = nlohmann::json::parse(Slurp(images_ + "/pins.json"), nullptr, false);
    ASSERT_TRUE(pins.is_object() && pins.contains("node:22")) << images_ << "/pins.json has no node:22";
    ASSERT_TRUE(RegistryAnswers()) << "the image registry of " << images_ << " is not running on 127.0.0.1:"
                                   << RegistryPort() << " (start it with scripts/images)";

    ::chmod(dir_.path().c_str(), 0755);
    // The daemon's data on a disk of its own, so that the host's own disk
    // use never decides a test: uploads and zips are refused where they
    // would leave the disk 85 % full.
    data_disk_ = std::make_unique<testing::LoopDisk>(dir_ / "data-disk", 16 << 10, dir_ / "data");
    ASSERT_FALSE(data_disk_->Mount().empty()) << "no disk of its own for the daemon's data (needs loop devices)";
    ctd_.Start("/tmp/qv-e2e-ctd-XXXXXX");
    ASSERT_FALSE(HasFatalFailure());
    // The sandbox's host paths under a root of the test's own, as an
    // install with a prefix lays them out: the gVisor wrapper and the CNI
    // plugins.
    host_ = ctd_.dir + "/host";
    // The user reaches the daemon's socket under it.
    ::chmod(ctd_.dir.c_str(), 0755);
    std::filesystem::create_directories(host_ + "/opt/quorvane/bin");
    std::filesystem::create_directories(host_ + "/opt/quorvane/cni/bin");
    std::filesystem::create_directories(host_ + "/run/quorvane");
    runtime::livetest::PrivateContainerd::WriteGvisorWrapper(host_ + "/opt/quorvane/bin/runsc-quorvane");
    for (const char* p : {"loopback", "bridge", "host-local", "firewall", "portmap", "tuning"})
      std::filesystem::create_symlink(std::string("/usr/lib/cni/") + p, host_ + "/opt/quorvane/cni/bin/" + p);

    sock_ = host_ + "/run/quorvane/daemon.sock";
    nlohmann::json cfg = {{"data_root", dir_ / "data"},
                          {"run_dir", host_ + "/run/quorvane"},
                          {"group_gid", user_.gid()},
                          // The user is the computer's recorded owner, as an install records
                          // the one who ran it: machine-wide steps such as the risk notice are
                          // theirs.
                          {"api_user_uid", user_.uid()},
                          {"keep_awake", false},
                          {"site_file", dir_ / "site-state"},
                          {"sandbox",
                           {{"require_selftest", false},
                            {"containerd_socket", ctd_.sock},
                            // Its containers' cgroups and runc's state apart from
                            // any installed system's on this host.
                            {"containerd_namespace", ctd_.ns},
                            {"image_pins", images_ + "/pins.json"},
                            {"image_ca", images_ + "/tls/ca.pem"},
                            {"host_root", host_}}}};
    if (hosted_mb_ > 0) cfg["sandbox"]["hosted_memory_mb"] = hosted_mb_;
    // A daemon whose Tailscale nodes are on fetches tailscaled from the
    // walk's own release site, never from the vendor's.
    ts_release_ = std::make_unique<TailscaleRelease>(dir_.path(), tailnet_ca_);
    ASSERT_NE(ts_release_->Port(), 0) << "the stand-in Tailscale release site did not start";
    cfg["frontdoor"]["tailscale"]["release"] = ts_release_->Config();
    // A walk not about the Tailscale door turns it off, as an owner whose
    // host has no tailnet would: its apps are served on the LAN door alone,
    // and no publish waits for a sign-in nobody gives.
    if (!tailscale_door_) cfg["frontdoor"]["tailscale"]["disabled"] = true;
    if (!config_extra_.is_null()) cfg.merge_patch(config_extra_);
    dir_.Write("config.json", cfg.dump());

    StartDaemon();
    ASSERT_TRUE(daemon_);
    ASSERT_TRUE(relay_.Start(netns_, RegistryPort())) << relay_.error();
    ASSERT_TRUE(ts_relay_.Start(netns_, ts_release_->Port())) << ts_relay_.error();
  }

  // The daemon in a network namespace of its own with its loopback up.
  void StartDaemon() {
    StartDaemonOn(dir_.path(), sock_, daemon_,
                       {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""},
                       4 << 20);
    if (daemon_) netns_ = "/proc/" + std::to_string(daemon_->Pid()) + "/ns/net";
  }

  void StopDaemon() {
    (void)daemon_->Signal(SIGTERM);
    auto r = daemon_->Wait();
    if (r) said_ += r->out + r->err;
    daemon_.reset();
  }

  void TearDown() override {
    if (daemon_) {
      (void)daemon_->Signal(SIGTERM);
      auto r = daemon_->Wait();
      if (HasFailure() && r) std::cerr << "daemon said:\n" << said_ << r->out << r->err;
    }
    relay_.Stop();
    ts_relay_.Stop();
    // The apps' storage disk images stay mounted after the daemon's stop,
    // as on a host; the test's folder goes whole, so they are undone
    // first, deepest first.
    if (auto mounted = storage::MountPointsUnder(dir_.path()))
      for (const std::string& m : *mounted) (void)::umount2(m.c_str(), MNT_DETACH);
    // Whatever container a failure left, by the ids the builds, copies and
    // services take.
    std::vector<std::string> left;
    if (!ctd_.dir.empty()) {
      std::istringstream ids(ctd_.Ctr({"container", "ls", "-q"}).out);
      for (std::string id; std::getline(ids, id);)
        if (id.starts_with("quorvane-build-") || id.starts_with("quorvane-app-") || id.starts_with("quorvane-svc-"))
          left.push_back(id);
      ctd_.Stop(left);
      ctd_.Remove();
    }
  }

  // The folder and all in it given to the local user the client runs as.
  void GiveToUser(const std::string& folder) {
    for (auto& e : std::filesystem::recursive_directory_iterator(folder))
      ASSERT_EQ(::lchown(e.path().c_str(), user_.uid(), user_.gid()), 0) << e.path();
    ASSERT_EQ(::lchown(folder.c_str(), user_.uid(), user_.gid()), 0) << folder;
  }

  // The client as the local user, its standard input no terminal.
  base::RunResult Publish(const std::string& folder) { return Client({"publish", folder}, folder); }

  // The client as the local user with these arguments, in folder.
  base::RunResult Client(const std::vector<std::string>& args, const std::string& folder) {
    base::Command c;
    c.argv = {client_};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock_};
    c.dir = folder;
    c.uid = user_.uid();
    c.gid = user_.gid();
    if (!client_groups_.empty()) c.groups = client_groups_;
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 20);
    c.timeout = client_timeout_;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return *r;
  }

  // GET of an address inside the daemon's namespace: status and body.
  std::pair<int, std::string> Get(const std::string& url) {
    base::Command c;
    c.argv = {"/usr/bin/nsenter", "--net=" + netns_, "curl", "-sS", "--max-time", "30", "-o", "-", "-w",
              "\n%{http_code}", url};
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return {0, ""};
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return {0, r->err};
    return {std::atoi(r->out.c_str() + nl + 1), r->out.substr(0, nl)};
  }

  // The app containers running now, by the id prefix app copies take.
  std::vector<std::string> AppContainers() {
    std::vector<std::string> ids;
    std::istringstream all(ctd_.Ctr({"container", "ls", "-q"}).out);
    for (std::string id; std::getline(all, id);)
      if (id.starts_with("quorvane-app-")) ids.push_back(id);
    return ids;
  }

  // Waits (bounded) until url answers 200 with exactly body; what it got
  // last.
  std::pair<int, std::string> WaitServed(const std::string& url, const std::string& body,
                                         std::chrono::seconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::pair<int, std::string> got;
    while (std::chrono::steady_clock::now() < until) {
      got = Get(url);
      if (got.first == 200 && got.second == body) break;
      std::this_thread::sleep_for(250ms);
    }
    return got;
  }

  // A call to the daemon's socket as root: status and body.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::Command c;
    c.argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--unix-socket", sock_, "-X", method, "-o", "-", "-w",
              "\n%{http_code}"};
    if (!body.empty()) {
      c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    c.argv.push_back("http://daemon/v1/" + path);
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    if (!r) return {0, nullptr};
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return {0, nullptr};
    return {std::atoi(r->out.c_str() + nl + 1), nlohmann::json::parse(r->out.substr(0, nl), nullptr, false)};
  }

  // The app's id in the daemon's list of apps, by its name; "" when none.
  static std::string AppID(const nlohmann::json& list, const std::string& name) {
    if (list.is_array())
      for (const auto& p : list)
        if (p.value("name", "") == name) return p.value("id", "");
    if (list.is_object() && list.contains("projects")) return AppID(list["projects"], name);
    return "";
  }

  // The client with args in folder, until shown() holds. A switch may
  // outlast the client's minute while an image is fetched (QV-MACHINE-029, a time-out):
  // it is asked again, up to four times, each waited for two minutes.
  // False when the client refused otherwise or shown() never held; what it
  // said last is in said.
  bool Until(const std::vector<std::string>& args, const std::string& folder, const std::function<bool()>& shown,
             std::string& said) {
    for (int i = 0; i < 4; ++i) {
      base::RunResult r = Client(args, folder);
      said = r.out + r.err;
      if (r.exit.Status() != 0 && said.find("QV-MACHINE-029") == std::string::npos) return false;
      for (int j = 0; j < 120; ++j) {
        if (shown()) return true;
        std::this_thread::sleep_for(1s);
      }
    }
    return false;
  }

  // The ids of the publish jobs the event stream has told of, oldest first.
  std::vector<std::string> JobIDs() {
    std::vector<std::string> ids;
    auto add = [&](const std::string& id) {
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    // The events keep only the newest thousand: a job that said nothing
    // while others said much is found as its app's active job.
    auto [ps, projects] = Call("GET", "projects");
    const nlohmann::json& list =
        projects.is_object() && projects.contains("projects") ? projects["projects"] : projects;
    if (ps == 200 && list.is_array())
      for (const auto& p : list)
        if (p.is_object()) add(p.value("job_id", ""));
    auto [status, page] = Call("GET", "events?since=0");
    if (status != 200 || !page.contains("events")) return ids;
    for (const auto& e : page["events"])
      if (e.value("type", "") == "project_progress") add(e.value("job_id", ""));
    return ids;
  }

  // Waits (bounded) until every publish job has ended.
  void WaitJobsEnded(std::chrono::seconds limit = 300s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool busy = false;
      std::vector<nlohmann::json> failed;
      for (const std::string& id : JobIDs()) {
        auto [status, job] = Call("GET", "jobs/" + id);
        const std::string state = job.is_object() ? job.value("state", "") : "";
        busy = busy || state == "queued" || state == "running";
        if (state == "failed") failed.push_back(job);
      }
      if (!busy) {
        // A walk that expected them all to pass says what is missing; a
        // failed job's record is where its reason is.
        for (const auto& job : failed) std::cout << "walk: a job failed: " << job.dump() << "\n";
        return;
      }
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "a publish job did not end";
  }

  // An app whose folder is given to the local user, published and served
  // with body (its jobs ended): its address, its id and what the client
  // said. Call under ASSERT_NO_FATAL_FAILURE.
  struct Served {
    std::string url, id, said;
  };
  void PublishServed(const std::string& app, const std::string& body, Served& out) {
    base::RunResult r = Publish(app);
    out.said = r.out + r.err;
    out.url = LocalAddress(r.err, "at ");
    ASSERT_FALSE(out.url.empty()) << out.said;
    ASSERT_EQ(WaitServed(out.url, body).first, 200) << out.said;
    WaitJobsEnded();
    auto [ls, list] = Call("GET", "projects");
    out.id = AppID(list, std::filesystem::path(app).filename());
    ASSERT_FALSE(out.id.empty()) << list.dump();
  }

  // A backup of the app now, then its check: the check's verdict (or,
  // failed, its error), and the service image kind each service copy of
  // the check ran on ("postgres" -> "postgis"), read from the engine while
  // the check runs. Nothing of the check is left running or on disk.
  struct Checked {
    nlohmann::json verdict = nlohmann::json::object();
    std::map<std::string, std::string> images;
  };
  Checked BackUpAndCheck(const std::string& name, const std::string& id, const std::string& folder) {
    Checked out;
    base::RunResult made = Client({"backup", name}, folder);
    EXPECT_EQ(made.exit.Status(), 0) << made.out << made.err;
    base::RunResult c;
    std::atomic<bool> done{false};
    std::thread run([&] {
      c = Client({"--json", "backups", "check", name}, folder);
      done = true;
    });
    const std::string mine = "quorvane-svc-chk" + id + "-";
    const std::regex kind("/service/([a-z]+)@");
    while (!done) {
      // "ctr container ls": id, image, runtime.
      std::istringstream all(ctd_.Ctr({"container", "ls"}).out);
      for (std::string line; std::getline(all, line);) {
        std::istringstream w(line);
        std::string cid, image;
        std::smatch m;
        if (w >> cid >> image && cid.starts_with(mine) && std::regex_search(image, m, kind))
          out.images[cid.substr(mine.size())] = m[1];
      }
      std::this_thread::sleep_for(100ms);
    }
    run.join();
    out.verdict = nlohmann::json::parse(c.out, nullptr, false);
    if (!out.verdict.is_object()) ADD_FAILURE() << "no verdict: " << c.out << c.err;
    const std::string all = ctd_.Ctr({"container", "ls", "-q"}).out;
    EXPECT_EQ(all.find("-chk" + id), std::string::npos) << all;
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("data/projects/chk" + id)));
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::LoopDisk> data_disk_;  // mounted at dir_/data
  testing::LocalUser user_;
  runtime::livetest::PrivateContainerd ctd_;
  Relay relay_;
  std::unique_ptr<TailscaleRelease> ts_release_;
  Relay ts_relay_;  // the release site's port inside the daemon's namespace
  std::string images_, host_, sock_, netns_;
  std::string said_;  // what a daemon stopped during the test wrote
  int64_t hosted_mb_ = 0;  // the memory budget of the hosted apps; 0: computed
  bool tailscale_door_ = false;  // whether the daemon runs its Tailscale nodes
  // The stand-in tailnet's authority (PEM key, then certificate); empty:
  // its nodes' certificates sign themselves.
  std::string tailnet_ca_;
  // Merged into the daemon's configuration last.
  nlohmann::json config_extra_;
  // The client the user runs, and the groups besides their own they run
  // it in (none: theirs alone).
  std::string client_ = QV_CLIENT_BIN;
  std::vector<gid_t> client_groups_;
  // A bound for a hang, not a speed check: the first build pulls and
  // unpacks the image.
  std::chrono::seconds client_timeout_ = 600s;
  std::unique_ptr<base::Process> daemon_;
};

// The images this run of the suite made (QV_TEST_IMAGES, set by
// scripts/test) lack one of names: a cache that happens to hold more of
// them doesn't make the whole suite heavier. The reason to skip, or "".
inline std::string ImagesNotMade(std::initializer_list<const char*> names) {
  const char* made = std::getenv("QV_TEST_IMAGES");
  if (made == nullptr) return "";
  const std::string list = std::string(" ") + made + " ";
  for (const char* name : names)
    if (list.find(std::string(" ") + name + " ") == std::string::npos)
      return std::string("this run made the images \"") + made + "\" only (test_images in scripts/test)";
  return "";
}

}  // namespace qv::e2e
