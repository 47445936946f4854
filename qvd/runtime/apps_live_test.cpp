// App copies through the real engine: a containerd of this test's own runs
// the copies under gVisor on app networks made by qvd/net, inside the
// private namespaces the network tests' main makes, so the bridges and
// addresses exist only for this process. A Node.js app (the stand-in image
// of scripts/images, imported under its pin) and an image app (busybox's
// httpd from a layer packed here) are each started staged, asked over HTTP,
// and replaced by a second release while the first drains.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"

#include "base/random.h"
#include "base/text.h"
#include "qvd/net/ns_fixture_test.h"
#include "qvd/registry/pins.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/jobexec.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/status.h"

namespace qv::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using livetest::PrivateContainerd;
using livetest::ReadAll;
using livetest::Sha256Hex;
using livetest::WriteAll;

// The body of an HTTP GET of / at ip:port, or "" when nothing answered
// within the time; the connection asks to be closed, so the body ends with it.
std::string Get(const std::string& ip, int port, std::chrono::milliseconds limit = 3000ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = net::nstest::sa(ip, port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET / HTTP/1.0\r\nHost: app\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto body = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.", 0) != 0 || body == std::string::npos) return "";
  return got.substr(body + 4);
}

class AppsLive : public net::nstest::NetNS {
 protected:
  static inline PrivateContainerd cd_;
  static inline std::string skip_, image_, tag_ = base::RandomHex(3);
  static inline std::vector<std::string> ids_;

  static void SetUpTestSuite() {
    if (std::string why = net::nstest::skipReason(); !why.empty()) {
      skip_ = why;
      return;
    }
    skip_ = PrivateContainerd::Missing({"/usr/bin/runsc"});
    if (!skip_.empty()) return;
    ASSERT_NO_FATAL_FAILURE(cd_.Start("/tmp/qv-apps-live-XXXXXX"));
    // The copies' uids read the releases and the app folders below it.
    ::chmod(cd_.dir.c_str(), 0755);
    cd_.UseRunc("runsc-root");
    paths.CNICache = cd_.dir + "/cni-cache";
    ASSERT_NO_FATAL_FAILURE(PrivateContainerd::WriteGvisorWrapper(cd_.dir + "/runsc-wrapper"));
    paths.RunscWrapper = cd_.dir + "/runsc-wrapper";
    image_ = HttpdImage(cd_.dir);
  }

  // One layer: busybox with sh, httpd, sleep, ps and grep, and two sites; the image's own
  // command serves the first.
  static std::string HttpdImage(const std::string& dir) {
    using nlohmann::json;
    const std::string root = dir + "/httpd-rootfs";
    fs::create_directories(root + "/bin");
    fs::copy_file("/bin/busybox", root + "/bin/busybox");
    for (const char* l : {"sh", "httpd", "sleep", "ps", "grep"}) fs::create_symlink("busybox", root + "/bin/" + l);
    for (const char* site : {"www1", "www2"}) {
      fs::create_directories(root + "/" + site);
      WriteAll(root + "/" + site + "/index.html", std::string("image site ") + site + "\n");
    }
    auto t = livetest::RunTool(
        {"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", root, "-cf", dir + "/httpd.tar", "bin", "www1", "www2"});
    EXPECT_TRUE(t.exit.Success()) << t.err;
    const std::string layer = ReadAll(dir + "/httpd.tar");
    const std::string layer_digest = "sha256:" + Sha256Hex(layer);
    const std::string cfg = json{{"architecture", "amd64"},
                                 {"os", "linux"},
                                 {"config",
                                  {{"Env", {"PATH=/bin"}},
                                   {"Cmd", {"httpd", "-f", "-p", "8080", "-h", "/www1"}},
                                   {"ExposedPorts", {{"8080/tcp", json::object()}}}}},
                                 {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}}
                                .dump();
    const std::string at = std::string(kLocalImagePrefix) + "/app/qvhttpd@";
    const std::string digest = livetest::ImportOneLayer(cd_.sock, paths.Namespace, dir + "/httpd-oci", at + "DIGEST", cfg, layer);
    return digest.empty() ? "" : at + digest;
  }

  static void TearDownTestSuite() {
    if (!cd_.dir.empty()) {
      cd_.Stop(ids_);
      cd_.Remove();
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(cd_.daemon) << "containerd did not start";
    NetNS::SetUp();
    paths_.cni_cache = paths.CNICache;
    paths.Resolv = fw_->ResolvFile();
    root_ = cd_.dir + "/projects-" + base::RandomHex(3);
    releases_ = cd_.dir + "/releases";
    fs::create_directories(root_);
    fs::create_directories(releases_);
    ::chmod(root_.c_str(), 0755);
    ::chmod(releases_.c_str(), 0755);
    auto e = ContainerdEngine::Connect(cd_.sock, {root_, releases_}, net::Seams(fw_, paths_));
    ASSERT_TRUE(IsOk(e)) << ReadAll(cd_.dir + "/containerd.log");
    engine_ = std::move(*e);
    apps_ = std::make_unique<Apps>();
    apps_->Engine = engine_.get();
    apps_->Root = root_;
    // gVisor's first start of a Node.js server takes a while here.
    apps_->Ready = 90s;
  }

  void TearDown() override {
    if (apps_) {
      for (const auto& p : apps_->Projects()) (void)apps_->Stop(base::Context::Background(), p);
      apps_->WaitStops();
    }
    apps_.reset();
    engine_.reset();
    NetNS::TearDown();
  }

  // A release folder; its output holds these files.
  std::string Release(const std::string& id, const std::map<std::string, std::string>& files) {
    std::string dir = releases_ + "/" + id;
    for (const auto& [name, text] : files) {
      fs::create_directories(fs::path(dir + "/output/" + name).parent_path());
      WriteAll(dir + "/output/" + name, text, 0644);
    }
    fs::create_directories(dir + "/output");
    for (std::string d = dir; d.size() > releases_.size(); d = fs::path(d).parent_path()) ::chmod(d.c_str(), 0755);
    ::chmod((dir + "/output").c_str(), 0755);
    return dir;
  }

  // Every container id this run makes carries its tag, so that other runs
  // of these tests on this machine never meet its cgroups.
  App Tagged(App a) {
    a.Gen = tag_;
    ids_.push_back(AppCopyID(a.Project, fs::path(a.Release).filename().string(), a.Gen, std::max(a.Copy, 1)));
    return a;
  }

  // What a hand-over from first to second saw.
  struct HandOver {
    bool old_answered_while_draining = false;
    bool old_running_at_drain_end = false;
    std::chrono::milliseconds switch_time{0};
  };

  // first is started and made live, then second staged and promoted;
  // want1 and want2 are what each release answers.
  void SwitchReleases(const App& first, const App& second, const std::string& want1, const std::string& want2) {
    auto ctx = base::Context::Background();
    std::mutex mu;
    HandOver seen;
    std::atomic<int> drains{0};
    // The hook below knows this frame only; whatever way the test leaves
    // it, the hook goes first.
    struct Unhook {
      Apps* a;
      ~Unhook() { a->Drain = nullptr; }
    } unhook{apps_.get()};
    apps_->Drain = [&](const base::Context& dctx, const std::string& project, const Instance& old) {
      ++drains;
      EXPECT_EQ(project, first.Project);
      // The old copy still serves while it drains.
      std::string body = Get(old.IP, old.Port);
      auto st = engine_->Status(dctx, old.ID);
      std::lock_guard l(mu);
      seen.old_answered_while_draining = body == want1;
      seen.old_running_at_drain_end = st && *st == State::kRunning;
    };

    auto one = apps_->StartStaged(ctx, first);
    ASSERT_TRUE(IsOk(one)) << apps_->LogTail(first.Project);
    EXPECT_FALSE(apps_->Current(first.Project)) << "a staged copy is not live";
    EXPECT_EQ(Get(one->IP, one->Port), want1);
    EXPECT_TRUE(apps_->Promote(ctx, first.Project, {*one}).IsClosed());

    auto two = apps_->StartStaged(ctx, second);
    ASSERT_TRUE(IsOk(two)) << apps_->LogTail(second.Project);
    EXPECT_EQ(Get(two->IP, two->Port), want2);
    EXPECT_NE(two->IP, one->IP);
    auto begun = std::chrono::steady_clock::now();
    base::Done stopped = apps_->Promote(ctx, second.Project, {*two});
    ASSERT_TRUE(stopped.WaitFor(60s)) << "the replaced copy was not stopped";
    seen.switch_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    std::cout << "[ switch   ] " << first.Project << ": promotion to stopped old copy in " << seen.switch_time.count()
              << " ms\n";

    EXPECT_EQ(drains.load(), 1);
    {
      std::lock_guard l(mu);
      EXPECT_TRUE(seen.old_answered_while_draining);
      EXPECT_TRUE(seen.old_running_at_drain_end);
    }
    auto st = engine_->Status(ctx, one->ID);
    ASSERT_TRUE(IsOk(st));
    EXPECT_EQ(*st, State::kMissing) << "the first release's container is still there";
    EXPECT_EQ(Get(one->IP, one->Port, 1000ms), "");
    ASSERT_EQ(apps_->Copies(second.Project).size(), 1u);
    EXPECT_EQ(apps_->Current(second.Project)->ID, two->ID);
    EXPECT_EQ(Get(two->IP, two->Port), want2);

    ASSERT_TRUE(apps_->Stop(ctx, second.Project));
    st = engine_->Status(ctx, two->ID);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, State::kMissing);
    EXPECT_TRUE(apps_->Projects().empty());
  }

  std::string root_, releases_;
  std::unique_ptr<ContainerdEngine> engine_;
  std::unique_ptr<Apps> apps_;
};

TEST_F(AppsLive, ImageAppHandsOverToItsNextRelease) {
  ASSERT_FALSE(image_.empty()) << "the httpd image was not imported";
  App a;
  a.Project = "qvliveimage";
  a.NetIndex = 8;
  a.Image = image_;
  a.Exposed = {"8080/tcp"};
  a.MemoryMB = 256;
  App first = a;
  first.Release = Release("1-" + tag_ + "-img", {});
  App second = a;
  second.Release = Release("2-" + tag_ + "-img", {});
  // The second release's command in place of the image's own.
  second.Start = {"httpd", "-f", "-p", "8080", "-h", "/www2"};
  SwitchReleases(Tagged(first), Tagged(second), "image site www1\n", "image site www2\n");
}

TEST_F(AppsLive, NodeAppHandsOverToItsNextRelease) {
  const char* images = std::getenv("QV_IMAGES_DIR");
  if (images == nullptr || *images == '\0')
    GTEST_SKIP() << "QV_IMAGES_DIR is not set: no Node.js stand-in image (scripts/test sets it)";
  const std::string dir = images;
  auto pins = registry::LoadPins(dir + "/pins.json");
  ASSERT_TRUE(IsOk(pins));
  auto pin = pins->pins.find("node:22");
  ASSERT_NE(pin, pins->pins.end()) << "no node:22 in " << dir << "/pins.json";
  // The stand-in's layout as scripts/images made it, named by its pin:
  // these namespaces reach no registry, and the image is the very one a
  // pull of the pin would bring.
  const std::string layout = dir + "/layouts/library_node_22";
  ASSERT_TRUE(fs::exists(layout + "/index.json")) << "no layout of the Node.js stand-in in " << dir;
  auto layout_index = nlohmann::json::parse(ReadAll(layout + "/index.json"), nullptr, false);
  ASSERT_TRUE(layout_index.is_object() && layout_index["manifests"].size() == 1) << ReadAll(layout + "/index.json");
  const std::string pinned_digest = pin->second.substr(pin->second.find('@') + 1);
  ASSERT_EQ(layout_index["manifests"][0]["digest"], pinned_digest) << "the layout is not the pinned image";
  layout_index["manifests"][0]["annotations"] = {{"io.containerd.image.name", pin->second}};
  const std::string named = cd_.dir + "/node-index";
  fs::create_directories(named);
  WriteAll(named + "/index.json", layout_index.dump());
  WriteAll(named + "/oci-layout", ReadAll(layout + "/oci-layout"));
  auto tar = livetest::RunTool({"tar", "-cf", cd_.dir + "/node.tar", "-C", layout, "blobs", "-C", named, "index.json",
                                "oci-layout"});
  ASSERT_TRUE(tar.exit.Success()) << tar.err;
  auto imp = cd_.Ctr({"image", "import", "--no-unpack", cd_.dir + "/node.tar"});
  fs::remove(cd_.dir + "/node.tar");
  ASSERT_TRUE(imp.exit.Success()) << imp.out << imp.err;
  apps_->Image = pin->second;

  const std::string server =
      "const http = require('http');\n"
      "http.createServer((req, res) => res.end('node release ' + process.env.RELEASE_NAME + '\\n'))\n"
      "  .listen(Number(process.env.PORT), process.env.HOST);\n";
  App a;
  a.Project = "qvlivenode";
  a.NetIndex = 9;
  a.Start = {"node", "server.js"};
  a.MemoryMB = 1024;
  App first = a;
  first.Release = Release("1-" + tag_ + "-node", {{"server.js", server}});
  first.Env = {"RELEASE_NAME=one"};
  App second = a;
  second.Release = Release("2-" + tag_ + "-node", {{"server.js", server}});
  second.Env = {"RELEASE_NAME=two"};
  SwitchReleases(Tagged(first), Tagged(second), "node release one\n", "node release two\n");
}

// Output of a run, collected from both streams.
struct Collected {
  std::mutex mu;
  std::string text;
  Writer W() {
    return [this](std::string_view b) {
      std::lock_guard l(mu);
      text.append(b);
    };
  }
  std::string Get() {
    std::lock_guard l(mu);
    return text;
  }
};

TEST_F(AppsLive, WorkersOneOffRunsAndJobsInACopyGoThroughTheJobRunner) {
  ASSERT_FALSE(image_.empty()) << "the httpd image was not imported";
  apps_->JobRunner = QV_JOBRUN_BIN;
  auto ctx = base::Context::Background();
  App a;
  a.Project = "qvliveworker";
  a.NetIndex = 10;
  a.Image = image_;
  a.Exposed = {"8080/tcp"};
  a.MemoryMB = 256;
  const std::string rel = "3-" + tag_ + "-img";
  a.Release = Release(rel, {});
  a.DataDir = root_;  // never reaches a worker or a run
  const std::string once = OnceID(a.Project, rel, "release");
  const std::string worker = WorkerID(a.Project, rel, "Ticker");
  ids_.push_back(once);
  ids_.push_back(worker);

  // A one-off run: its exit code and both streams.
  Collected out;
  ExitResult r = apps_->RunOnce(ctx, a, "release", "echo migrated; echo warned >&2; test ! -e /data; exit 7", 60s,
                                out.W());
  EXPECT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(r.Code, 7) << out.Get();
  EXPECT_THAT(out.Get(), ::testing::HasSubstr("migrated\n"));
  EXPECT_THAT(out.Get(), ::testing::HasSubstr("warned\n"));
  auto st = engine_->Status(ctx, once);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State::kMissing);

  // Over its limit the runner stops it: 137, and nothing of it is left.
  auto begun = std::chrono::steady_clock::now();
  r = apps_->RunOnce(ctx, a, "release", "sleep 300 & sleep 300", 2s, nullptr);
  EXPECT_EQ(r.Code, 137) << (r.Error ? r.Error.Message() : "");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
  st = engine_->Status(ctx, once);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State::kMissing);

  // A worker runs until it is stopped, its lines in the app log.
  Worker w{"Ticker", {"sh", "-c", "while :; do echo tick; sleep 1; done"}, false};
  auto started = apps_->StartWorker(ctx, a, w);
  ASSERT_TRUE(IsOk(started));
  EXPECT_EQ(started->ID, worker);
  std::string log;
  for (int i = 0; i < 60 && log.find("[Ticker] tick") == std::string::npos; ++i) {
    std::this_thread::sleep_for(500ms);
    log = ReadAll(apps_->LogFile(a.Project));
  }
  EXPECT_THAT(log, ::testing::HasSubstr("[Ticker] tick"));
  st = engine_->Status(ctx, worker);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State::kRunning);
  ASSERT_TRUE(apps_->StopWorkers(ctx, a.Project));
  EXPECT_TRUE(apps_->Workers(a.Project).empty());
  st = engine_->Status(ctx, worker);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, State::kMissing);

  // A scheduled job's run inside a live copy, stopped at its limit; its
  // -end finds nothing left.
  App copy = Tagged(a);
  copy.DataDir.clear();
  auto live = apps_->StartStaged(ctx, copy);
  ASSERT_TRUE(IsOk(live)) << apps_->LogTail(a.Project);
  (void)apps_->Promote(ctx, a.Project, {*live});
  const std::string run = NewRunID();
  Collected job;
  ExitResult jr = engine_->Exec(ctx, live->ID, JobExec("echo started; sleep 300", run, 2s, job.W(), job.W()));
  EXPECT_EQ(jr.Code, 137) << (jr.Error ? jr.Error.Message() : "") << job.Get();
  EXPECT_THAT(job.Get(), ::testing::HasSubstr("started\n"));
  Exec end;
  end.Args = {kJobRunnerPath, "-end", run};
  ExitResult gone = engine_->Exec(ctx, live->ID, end);
  EXPECT_EQ(gone.Code, 0) << (gone.Error ? gone.Error.Message() : "");
  Collected ps;
  Exec list;
  list.Args = {"sh", "-c", "ps | grep -c '[s]leep 300'"};
  list.Stdout = ps.W();
  (void)engine_->Exec(ctx, live->ID, list);
  EXPECT_EQ(ps.Get(), "0\n") << "a process of the run is left";
  ASSERT_TRUE(apps_->Stop(ctx, a.Project));
}

}  // namespace
}  // namespace qv::runtime
