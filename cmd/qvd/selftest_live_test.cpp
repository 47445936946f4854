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
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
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

// Everything the self-test could leave on this host.
std::set<std::string> Host(const std::string& sock, const std::string& root) {
  std::set<std::string> s;
  auto add = [&](const std::set<std::string>& more) { s.insert(more.begin(), more.end()); };
  add(Lines(Tool({"ctr", "-a", sock, "-n", "quorvane", "containers", "ls", "-q"}), "container"));
  add(Lines(Tool({"ctr", "-a", sock, "-n", "quorvane", "tasks", "ls", "-q"}), "task"));
  add(Lines(Tool({"ctr", "-a", sock, "-n", "quorvane", "snapshots", "ls"}), "snapshot"));
  add(Lines(Tool({"ctr", "-a", sock, "-n", "quorvane", "leases", "ls", "-q"}), "lease"));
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

TEST(SelftestLive, RunsEveryStepItCanAndLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "the self-test runs as root";
  for (const char* p : {"/usr/bin/containerd", "/usr/bin/runsc", "/usr/bin/ctr"})
    if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
  const std::string images = "/var/cache/quorvane-images";
  if (::access((images + "/pins.json").c_str(), R_OK) != 0 ||
      Tool({"curl", "-sk", "--max-time", "5", "https://127.0.0.1:5043/v2/"}).empty())
    GTEST_SKIP() << "the Node stand-in image is not served on 127.0.0.1:5043 (scripts/images node)";

  qv::testing::TempDir tmp("qvst");
  ::chmod(tmp.path().c_str(), 0755);
  const std::string root = tmp / "root";
  const std::string bin = fs::path(QVD_BINARY).parent_path();
  fs::create_directories(root);
  ASSERT_EQ(std::system(("bash " + std::string(QV_SOURCE_DIR) + "/scripts/install --prefix " + root + " --build " +
                         bin + " >/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("sed -i 's|/opt/quorvane/bin/runsc|" + root + "/opt/quorvane/bin/runsc|g' " + root +
                         "/opt/quorvane/bin/runsc-quorvane " + root + "/etc/quorvane/containerd/config.toml")
                            .c_str()),
            0);
  fs::create_directories(root + "/var/lib/quorvane");
  fs::create_directories(root + "/run/quorvane/containerd");
  nlohmann::json cfg = {{"data_root", root + "/var/lib/quorvane"},
                        {"run_dir", root + "/run/quorvane"},
                        {"sandbox",
                         {{"containerd_socket", root + "/run/quorvane/containerd/containerd.sock"},
                          {"image_pins", images + "/pins.json"},
                          {"image_ca", images + "/tls/ca.pem"},
                          {"host_root", root}}}};
  std::ofstream(tmp / "config.json") << cfg.dump();
  // No front process runs here; its connected state is what the check reads.
  std::ofstream(root + "/run/quorvane/front.up") << "uid 65534\n";

  const std::string sock = root + "/run/quorvane/containerd/containerd.sock";
  pid_t ctd = ::fork();
  if (ctd == 0) {
    int fd = ::open((tmp / "containerd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl("/usr/bin/containerd", "containerd", "--config", (root + "/etc/quorvane/containerd/config.toml").c_str(),
            nullptr);
    ::_exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{ctd};
  for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(fs::exists(sock)) << "containerd did not start; see " << tmp / "containerd.log";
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
  const std::set<std::string> before = Host(sock, root);
  qv::base::RunResult r = run();
  const std::set<std::string> after = Host(sock, root);

  std::vector<std::string> left, gone;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  EXPECT_TRUE(left.empty()) << "left behind:\n" << [&] {
    std::string s;
    for (auto& l : left) s += "  " + l + "\n";
    return s;
  }();
  EXPECT_TRUE(gone.empty()) << "taken away: " << gone.size() << " entries, the first " << gone.front();
  EXPECT_FALSE(fs::exists(root + "/var/lib/quorvane/selftest")) << "the work folder stayed";

  // The verdict, whatever it is here, is the one the exit status gives.
  auto text = std::ifstream(root + "/var/lib/quorvane/selftest.json");
  nlohmann::json res = nlohmann::json::parse(text);
  const std::map<std::string, int> codes = {{"setup", 1},  {"pull", 10},  {"network", 11},   {"build", 12},
                                            {"start", 13}, {"http", 14},  {"isolation", 15}, {"front", 16}};
  const int status = r.exit.Status();
  if (res["ok"] == true) {
    EXPECT_EQ(status, 0);
    EXPECT_NE(r.out.find("\nPASS sandbox "), std::string::npos);
  } else {
    ASSERT_TRUE(res.contains("step")) << res.dump();
    EXPECT_EQ(status, codes.at(res["step"])) << r.out;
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

}  // namespace
