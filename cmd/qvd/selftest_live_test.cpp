// `quorvane-daemon selftest --sandbox` for real: the program of this build
// installed into a root of the test's own, against a containerd of its own
// with gVisor, on the stand-in Node image. Whatever the verdict on this
// machine, the result file must match the exit status and the host must
// look as it did before: no containers, snapshots, namespaces, chains,
// links or folders of the test's left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "cmd/e2e/registry_relay_test.h"
#include "cmd/qvd/selftest_cmd.h"
#include "qvd/runtime/harden.h"
#include "qvd/runtime/private_containerd_test.h"
#include "testing/host_link.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Tool(std::vector<std::string> argv) {
  qv::base::Command c;
  c.argv = std::move(argv);
  c.out = qv::base::Output::Capture(8 << 20);
  c.timeout = std::chrono::seconds(60);
  auto r = c.Run(qv::base::Context::Background());
  return r && r->exit.Success() ? r->out : "";
}

std::set<std::string> Lines(const std::string& text, const std::string& kind) {
  std::set<std::string> s;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) s.insert(kind + " " + l);
  return s;
}

std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> s;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    s.insert("path " + it->path().string());
  return s;
}

// Everything the self-test could leave: in the containerd namespace ns of
// the test's containerd, in the network namespace of the test (chains,
// links, tables) and under its root.
std::set<std::string> Host(const std::string& sock, const std::string& ns, const std::string& root) {
  std::set<std::string> s;
  auto add = [&](const std::set<std::string>& more) { s.insert(more.begin(), more.end()); };
  add(Lines(Tool({"ctr", "-a", sock, "-n", ns, "containers", "ls", "-q"}), "container"));
  add(Lines(Tool({"ctr", "-a", sock, "-n", ns, "tasks", "ls", "-q"}), "task"));
  add(Lines(Tool({"ctr", "-a", sock, "-n", ns, "snapshots", "ls"}), "snapshot"));
  add(Lines(Tool({"ctr", "-a", sock, "-n", ns, "leases", "ls", "-q"}), "lease"));
  for (std::string save : {"iptables-save", "ip6tables-save"}) {
    std::istringstream in(Tool({save}));
    std::string table;
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("*")) table = l;
      if (l.starts_with(":")) s.insert(save + " " + table + " " + l.substr(0, l.find(' ')));
    }
  }
  std::istringstream links(Tool({"ip", "-o", "link", "show"}));
  for (std::string l; std::getline(links, l);) {
    size_t a = l.find(": ");
    if (a != std::string::npos) s.insert("link " + l.substr(a + 2, l.find_first_of(":@", a + 2) - a - 2));
  }
  add(Lines(Tool({"nft", "list", "tables"}), "nft"));
  add(Tree(root + "/run/quorvane/netns"));
  add(Tree(root + "/var/lib/quorvane/builds"));
  add(Tree(root + "/var/lib/quorvane/projects"));
  add(Tree(root + "/var/lib/cni"));
  // /run/containerd/s is shared with every containerd on the machine; a
  // shim of ours that stayed would show as its task above.
  return s;
}

// A network namespace of the test's own for the rest of the test: the
// self-test's bridge, egress table and chains are made there, never among
// an installed system's in the host's namespace. A veth pair whose host end
// is masqueraded by a table of the test's own carries its traffic out (the
// probe's public HTTPS), and a relay carries its loopback's registry port
// to the host's registry. The thread that enters it is the one that makes
// every later thread and process of the test.
class OwnNetwork {
 public:
  // "" when entered, else why not.
  std::string Enter() {
    host_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (host_fd_ < 0) return "open this thread's network namespace";
    std::string peer, net;
    if (!qv::testing::WithHostLink("10.199.", [&](const qv::testing::HostLink& l) {
          host_ = "qvst" + l.tag + "h";
          peer = "qvst" + l.tag + "n";
          table_ = "qvst" + l.tag;
          net = l.net;
          return Ok({"ip", "link", "add", host_, "type", "veth", "peer", "name", peer}) &&
                 Ok({"ip", "addr", "add", net + "1/30", "dev", host_});
        }) ||
        !Ok({"ip", "link", "set", host_, "up"}))
      return "a veth pair " + host_ + " on the host";
    if (!Nft("table ip " + table_ + " {\n chain post {\n  type nat hook postrouting priority srcnat; policy accept;\n  ip saddr " +
             net + "0/30 masquerade\n }\n}\n"))
      return "the masquerade table ip " + table_;
    made_ = true;
    // The host forwards for the namespace as it does for an installed
    // system's bridges, whose plugin turns forwarding on; on a host where
    // nothing has yet, it is on while the test runs and off again after.
    if (ReadForward() == "0") {
      if (!WriteForward("1")) return "net.ipv4.ip_forward on the host";
      forward_was_off_ = true;
    }
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    entered_ = true;
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(host_fd_);
    if (!Ok({"nsenter", "--net=" + self, "ip", "link", "set", peer, "netns", std::to_string(::getpid())}) ||
        !Ok({"ip", "link", "set", "lo", "up"}) || !Ok({"ip", "addr", "add", net + "2/30", "dev", peer}) ||
        !Ok({"ip", "link", "set", peer, "up"}) || !Ok({"ip", "route", "add", "default", "via", net + "1"}) ||
        !Ok({"sysctl", "-qw", "net.ipv4.ip_forward=1"}))
      return "the test namespace's link out";
    // The relay's listener is made in this namespace and its connections
    // from the host's, by a thread that moved back there.
    const std::string here = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::gettid()) + "/ns/net";
    bool relayed = false;
    std::thread([&] { relayed = ::setns(host_fd_, CLONE_NEWNET) == 0 && relay_.Start(here, qv::e2e::RegistryPort()); })
        .join();
    if (!relayed) return "the registry relay: " + relay_.error();
    return "";
  }
  ~OwnNetwork() {
    relay_.Stop();
    if (entered_) ::setns(host_fd_, CLONE_NEWNET);
    if (made_) {
      (void)Ok({"ip", "link", "del", host_});
      (void)Nft("delete table ip " + table_ + "\n");
    }
    if (forward_was_off_) (void)WriteForward("0");
    if (host_fd_ >= 0) ::close(host_fd_);
  }

 private:
  static bool Ok(std::vector<std::string> argv) {
    qv::base::Command c;
    c.argv = std::move(argv);
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = qv::base::Output::Capture(1 << 16);
    c.err = qv::base::Output::Capture(1 << 16);
    c.timeout = std::chrono::seconds(30);
    auto r = c.Run(qv::base::Context::Background());
    return r && r->exit.Success();
  }
  static bool Nft(const std::string& text) {
    qv::base::Command c;
    c.argv = {"/usr/sbin/nft", "-f", "-"};
    c.in = qv::base::Input::Data(text);
    c.out = qv::base::Output::Capture(1 << 16);
    c.err = qv::base::Output::Capture(1 << 16);
    c.timeout = std::chrono::seconds(30);
    auto r = c.Run(qv::base::Context::Background());
    return r && r->exit.Success();
  }

  // The host's own setting: this thread is in the host's namespace
  // whenever these run.
  static std::string ReadForward() {
    std::ifstream f("/proc/sys/net/ipv4/ip_forward");
    std::string v;
    f >> v;
    return v;
  }
  static bool WriteForward(const char* v) {
    std::ofstream f("/proc/sys/net/ipv4/ip_forward");
    f << v;
    f.flush();
    return static_cast<bool>(f);
  }

  std::string host_, table_;
  int host_fd_ = -1;
  bool made_ = false, entered_ = false, forward_was_off_ = false;
  qv::e2e::Relay relay_;
};

// A root of the test's own with the programs of this build installed, and
// a containerd of its own serving it, in a network namespace and under a
// containerd namespace of the test's own.
class LiveRoot {
 public:
  std::string skip;  // why the test can't run here
  qv::testing::TempDir tmp{"qvst"};
  std::string root, sock, config;
  const std::string ns = qv::runtime::livetest::TestNamespace();

  LiveRoot() {
    if (::geteuid() != 0) {
      skip = "the self-test runs as root";
      return;
    }
    for (const char* p : {"/usr/bin/containerd", "/usr/bin/runsc", "/usr/bin/ctr"})
      if (::access(p, X_OK) != 0) {
        skip = std::string(p) + " is not installed";
        return;
      }
    const std::string images = "/var/cache/quorvane-images";
    if (::access((images + "/pins.json").c_str(), R_OK) != 0 ||
        Tool({"curl", "-sk", "--max-time", "5", "https://127.0.0.1:5043/v2/"}).empty()) {
      skip = "the Node stand-in image is not served on 127.0.0.1:5043 (scripts/images node)";
      return;
    }
    if (std::string why = net_.Enter(); !why.empty()) {
      skip = "no network namespace of the test's own: " + why;
      return;
    }
    ::chmod(tmp.path().c_str(), 0755);
    root = tmp / "root";
    const std::string bin = fs::path(QVD_BINARY).parent_path();
    fs::create_directories(root);
    if (std::system(("bash " + std::string(QV_SOURCE_DIR) + "/scripts/install --prefix " + root + " --build " + bin +
                     " >/dev/null")
                        .c_str()) != 0) {
      skip = "install failed";
      return;
    }
    fs::create_directories(root + "/var/lib/quorvane");
    fs::create_directories(root + "/run/quorvane/containerd");
    nlohmann::json cfg = {{"data_root", root + "/var/lib/quorvane"},
                          {"run_dir", root + "/run/quorvane"},
                          {"sandbox",
                           {{"containerd_socket", root + "/run/quorvane/containerd/containerd.sock"},
                            {"image_pins", images + "/pins.json"},
                            {"image_ca", images + "/tls/ca.pem"},
                            {"host_root", root},
                            {"containerd_namespace", ns}}}};
    config = tmp / "config.json";
    std::ofstream(config) << cfg.dump();
    // No front process runs here; its connected state is what the check reads.
    std::ofstream(root + "/run/quorvane/front.up") << "uid 65534\n";

    sock = root + "/run/quorvane/containerd/containerd.sock";
    ctd_ = ::fork();
    if (ctd_ == 0) {
      int fd = ::open((tmp / "containerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/usr/bin/containerd", "containerd", "--config",
              (root + "/etc/quorvane/containerd/config.toml").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(sock)) skip = "containerd did not start; see " + (tmp / "containerd.log");
  }
  ~LiveRoot() {
    if (ctd_ > 0) {
      ::kill(ctd_, SIGTERM);
      ::waitpid(ctd_, nullptr, 0);
    }
    qv::runtime::livetest::RemoveNamespaceLeftovers(sock, ns, {});
  }
  std::string DataRoot() const { return root + "/var/lib/quorvane"; }

 private:
  // Left last, after containerd has gone.
  OwnNetwork net_;
  pid_t ctd_ = -1;
};

std::string Listed(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += "  " + l + "\n";
  return s;
}

// What changed on the host between two pictures: nothing may be added or
// taken away.
void ExpectSameHost(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<std::string> left, gone;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  EXPECT_TRUE(left.empty()) << "left behind:\n" << Listed(left);
  EXPECT_TRUE(gone.empty()) << "taken away:\n" << Listed(gone);
}

const std::map<std::string, int>& Codes() {
  static const std::map<std::string, int> c = {{"setup", 1},  {"pull", 10}, {"network", 11},   {"build", 12},
                                               {"start", 13}, {"http", 14}, {"isolation", 15}, {"front", 16}};
  return c;
}

TEST(SelftestLive, RunsEveryStepItCanAndLeavesNothingBehind) {
  LiveRoot live;
  if (!live.skip.empty()) GTEST_SKIP() << live.skip;
  const std::string& root = live.root;
  const std::string& sock = live.sock;
  auto& tmp = live.tmp;
  // The image is pulled once beforehand, so its snapshot is in both pictures.
  auto run = [&] {
    qv::base::Command c;
    c.argv = {QVD_BINARY, "selftest", "--sandbox", "--config", tmp / "config.json"};
    c.inherit_env = true;
    c.out = qv::base::Output::Capture(4 << 20);
    c.err = qv::base::Output::Capture(1 << 20);
    c.timeout = std::chrono::minutes(4);
    auto r = c.Run(qv::base::Context::Background());
    EXPECT_TRUE(r);
    return r ? *r : qv::base::RunResult{};
  };
  (void)run();
  const std::set<std::string> before = Host(sock, live.ns, root);
  qv::base::RunResult r = run();
  const std::set<std::string> after = Host(sock, live.ns, root);

  ExpectSameHost(before, after);
  EXPECT_FALSE(fs::exists(root + "/var/lib/quorvane/selftest")) << "the work folder stayed";

  // The verdict, whatever it is here, is the one the exit status gives.
  auto text = std::ifstream(root + "/var/lib/quorvane/selftest.json");
  nlohmann::json res = nlohmann::json::parse(text);
  const int status = r.exit.Status();
  if (res["ok"] == true) {
    EXPECT_EQ(status, 0);
    EXPECT_NE(r.out.find("\nPASS sandbox "), std::string::npos);
  } else {
    ASSERT_TRUE(res.contains("step")) << res.dump();
    EXPECT_EQ(status, Codes().at(res["step"])) << r.out;
    EXPECT_NE(r.out.find("\nFAIL " + res["step"].get<std::string>() + ": "), std::string::npos) << r.out;
    // On this kind of machine the sandbox gets as far as the network.
    EXPECT_NE(res["step"], "setup") << res.dump();
    EXPECT_NE(res["step"], "pull") << res.dump();
  }
  const std::string log = res["log"];
  EXPECT_TRUE(log.starts_with(root + "/var/lib/quorvane/logs/selftest-")) << log;
  std::ifstream lf(log);
  std::string logged((std::istreambuf_iterator<char>(lf)), {});
  EXPECT_NE(logged.find("step pull\nstep network\n"), std::string::npos) << logged;
  std::cout << r.out;
}


// Trusts this machine's egress CA inside every sandbox of the test: the
// sandbox's Node has its own CA list, and this machine reaches the public
// registry only through a proxy that signs with a CA of its own. Nothing
// else of the test changes, so every later step runs for real.
class TrustEgressCA : public qv::selftest::Engine {
 public:
  TrustEgressCA(std::shared_ptr<qv::selftest::Engine> e, std::string dir) : e_(std::move(e)), dir_(std::move(dir)) {}
  qv::runtime::ExitResult Run(const qv::base::Context& ctx, qv::runtime::Spec s,
                              const qv::runtime::Writer& out) override {
    return e_->Run(ctx, Trust(std::move(s)), out);
  }
  qv::base::Result<qv::runtime::Instance> Start(const qv::base::Context& ctx, qv::runtime::Spec s) override {
    return e_->Start(ctx, Trust(std::move(s)));
  }
  qv::base::Result<qv::runtime::State> Status(const qv::base::Context& ctx, const std::string& id) override {
    return e_->Status(ctx, id);
  }
  qv::base::Status Stop(const qv::base::Context& ctx, const std::string& id) override { return e_->Stop(ctx, id); }
  qv::base::Result<qv::runtime::Info> Inspect(const qv::base::Context& ctx, const std::string& id) override {
    return e_->Inspect(ctx, id);
  }
  qv::base::Status Pull(const qv::base::Context& ctx, const std::string& ref) override { return e_->Pull(ctx, ref); }
  bool HasLeftovers() const override { return e_->HasLeftovers(); }
  qv::base::Result<std::vector<std::string>> ListManaged(const qv::base::Context& ctx,
                                                         const std::vector<std::string>& p) override {
    return e_->ListManaged(ctx, p);
  }
  qv::base::Result<std::vector<std::string>> RemoveLeftovers(const qv::base::Context& ctx,
                                                             const std::vector<std::string>& p,
                                                             std::vector<std::string>& removed) override {
    return e_->RemoveLeftovers(ctx, p, removed);
  }

 private:
  qv::runtime::Spec Trust(qv::runtime::Spec s) const {
    s.Env.push_back("NODE_EXTRA_CA_CERTS=/qv-egress-ca/ca.pem");
    s.Mounts.push_back({dir_, "/qv-egress-ca", true});
    return s;
  }
  std::shared_ptr<qv::selftest::Engine> e_;
  std::string dir_;
};

// Whether this host keeps the memory reserve in a version 1 memory
// hierarchy, where it is memory.soft_limit_in_bytes. Newer kernels take a
// write to that file and leave it unlimited, and then no app can be given a
// reserve: the self-test must say so rather than pass.
bool V1ReserveIgnored() {
  const std::string v1 = "/sys/fs/cgroup/memory";
  if (::access("/sys/fs/cgroup/cgroup.controllers", F_OK) == 0 || ::access(v1.c_str(), W_OK) != 0) return false;
  const std::string dir = v1 + "/qv-reserve-check-" + std::to_string(::getpid());
  std::error_code ec;
  if (!fs::create_directory(dir, ec)) return false;
  const std::string want = std::to_string(512LL << 20);
  { std::ofstream(dir + "/memory.soft_limit_in_bytes") << want; }
  std::string got;
  std::ifstream(dir + "/memory.soft_limit_in_bytes") >> got;
  ::rmdir(dir.c_str());
  return got != want;
}

TEST(SelftestLive, WithTheEgressCATrustedEveryStepRunsForReal) {
  const std::string ca = "/usr/local/share/ca-certificates/sandboxing-egress-ca.crt";
  if (::access(ca.c_str(), R_OK) != 0) GTEST_SKIP() << "this machine has no egress CA of its own";
  LiveRoot live;
  if (!live.skip.empty()) GTEST_SKIP() << live.skip;
  // Under the builds folder: one of the two the engine may mount from.
  const std::string dir = live.DataRoot() + "/builds/egress-ca";
  fs::create_directories(dir);
  fs::copy_file(ca, dir + "/ca.pem", fs::copy_options::overwrite_existing);
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/ca.pem").c_str(), 0644);
  auto cmd = qv::qvd::SandboxSelftestCommand(
      [dir](std::shared_ptr<qv::selftest::Engine> e) { return std::make_shared<TrustEgressCA>(std::move(e), dir); });
  auto run = [&](std::ostream& out) {
    qv::qvd::SelftestOptions o;
    o.config_path = live.config;
    o.data_root = live.DataRoot();
    o.run_dir = live.root + "/run/quorvane";
    o.root = true;
    o.out = &out;
    o.self = QVD_BINARY;
    return cmd->Run(qv::base::Context::Background(), o);
  };
  std::ostringstream first;
  (void)run(first);  // pulls the image, so its snapshot is in both pictures
  const std::set<std::string> before = Host(live.sock, live.ns, live.root);
  std::ostringstream term;
  qv::base::Status st = run(term);
  const std::set<std::string> after = Host(live.sock, live.ns, live.root);
  std::cout << term.str();
  ExpectSameHost(before, after);

  auto res = nlohmann::json::parse(std::ifstream(live.DataRoot() + "/selftest.json"));
  std::ifstream lf(res["log"].get<std::string>());
  std::string logged((std::istreambuf_iterator<char>(lf)), {});
  // With the registry reachable, the network, build and isolation steps
  // run for real: the probe in gVisor, its limits, the negative builds.
  for (const char* step : {"step network\n", "step build\n", "step isolation\n"})
    EXPECT_NE(logged.find(step), std::string::npos) << step << logged;
  auto ev = nlohmann::json::parse(std::ifstream(res["evidence"].get<std::string>()));
  std::set<std::string> failed;
  for (const auto& c : ev["checks"]) {
    std::cout << (c["ok"] == true ? "ok   " : "FAIL ") << c.dump() << "\n";
    if (c["ok"] != true) failed.insert(c["name"]);
  }
  for (const char* n : {"c_uid_is_sandbox_uid", "c_no_capabilities", "c_egress_public_https", "c_no_host_sockets",
                        "c_limits_enforced", "f_symlinks_not_followed", "f_fetch_runs_as_requester"})
    EXPECT_TRUE(std::any_of(ev["checks"].begin(), ev["checks"].end(), [&](auto& c) { return c["name"] == n; })) << n;
  EXPECT_GE(ev["in_sandbox"]["egress"].size(), 6u);
  // The flag is there by the status line or, where gVisor shows none
  // (Debian 12's runsc), by the sandbox's own prctl answer.
  EXPECT_TRUE(ev["in_sandbox"]["no_new_privs"] == "1" || ev["in_sandbox"]["no_new_privs_prctl"] == "1")
      << ev["in_sandbox"].dump();
  // Every run that asked for no platform is recorded on the one the
  // installed wrapper names.
  const std::string installed = qv::runtime::WrapperPlatform(
      qv::base::ReadFile(live.root + "/opt/quorvane/bin/runsc-quorvane", 1 << 16).value_or(""));
  for (const auto& p : ev["probes"]) EXPECT_EQ(p["platform"], installed) << p.dump();
  if (res["ok"] == true) {
    EXPECT_TRUE(st);
    EXPECT_NE(logged.find("step http\n"), std::string::npos) << logged;
  } else {
    // Nothing may fail but the memory reserve on a kernel that ignores it,
    // and then for that reason alone, which the detail names.
    std::set<std::string> want_failed;
    std::string want_msg;
    if (V1ReserveIgnored()) {
      want_failed.insert("c_limits_enforced");
      for (const auto& c : ev["checks"])
        if (c["name"] == "c_limits_enforced") {
          const std::string detail = c["detail"];
          want_msg = "c_limits_enforced (" + detail + ")";
          EXPECT_EQ(detail.rfind("memory.low \"max\", want 512 MiB; ancestor /sys/fs/cgroup/memory/" + live.ns +
                                     " memory.low \"max\", below the 512 MiB reserve (no effective protection) in ",
                                 0),
                    0u)
              << detail;
          EXPECT_TRUE(detail.ends_with("; this computer's cgroup v1 memory hierarchy ignores the memory reserve, so "
                                       "no app gets one here"))
              << detail;
        }
    }
    EXPECT_EQ(failed, want_failed) << res.dump();
    EXPECT_EQ(res["step"], "isolation");
    EXPECT_EQ(res["msg"], want_msg);
    ASSERT_FALSE(st);
    EXPECT_EQ(cmd->FailedStep(st.error()), "isolation");
  }
  fs::remove_all(dir);
}

}  // namespace
