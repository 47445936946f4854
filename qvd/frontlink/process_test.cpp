// The real quorvane-front, run as a user of its own, against the daemon's
// side of the link: it connects and is set up, serves an app on a LAN
// listener the daemon handed it, comes back after either side restarts,
// and drives the Tailscale nodes the daemon's side runs for it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/unix_socket.h"
#include "qvd/frontdoor/tailscale/tailscaled.h"
#include "qvd/frontlink/core.h"
#include "qvd/frontlink/testkit.h"
#include "testing/cert.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"
#include "qvd/net/netns.h"

namespace qv::frontlink {
namespace {

using ::testing::HasSubstr;

std::string FrontProgram() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path() / "../../bin/quorvane-front").lexically_normal().string();
}

template <class F>
bool Within(std::chrono::milliseconds d, F&& f) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

struct Setting {
  testing::LocalUser user;
  testing::TempDir root{"qv-frontproc"};
  std::string sock, state;
  Setting() {
    ::chmod(root.path().c_str(), 0755);
    sock = root / "run/front/front.sock";
    state = root / "state";
    ::mkdir((root / "run").c_str(), 0755);
    ::mkdir(state.c_str(), 0700);
    if (user.Valid()) (void)!::chown(state.c_str(), user.uid(), user.gid());
  }
  base::Command Front() const {
    base::Command c;
    c.argv = {FrontProgram(), "-socket", sock, "-state", state};
    c.uid = user.uid();
    c.gid = user.gid();
    c.err = base::Output::Capture(1 << 16);
    return c;
  }
  std::unique_ptr<Core> NewCore(const std::string& app_url, const front::LAN& lan) const {
    CoreConfig c;
    c.sock = sock;
    c.gid = int(user.gid());
    c.peer_uid = int(user.uid());
    c.host_id = "host";
    c.gate_key = std::vector<uint8_t>(32, 1);
    auto core = Core::New(std::move(c));
    EXPECT_TRUE(core.has_value());
    (*core)->SetUpstreams("app", {app_url});
    (*core)->SetProjects({{"app", proxy::Route{"app"}}});
    (*core)->SetLAN(lan);
    return std::move(*core);
  }
};

TEST(FrontProgram, BadStateFoldersAndHelp) {
  Setting s;
  if (!s.user.Valid()) GTEST_SKIP() << "this machine cannot make a user for the front (needs root and useradd)";
  ::chmod(s.state.c_str(), 0770);
  auto r = s.Front().Run(base::Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit.code, 1);
  EXPECT_EQ(r->err, "quorvane-front: frontlink: others can write " + s.state + "\n");
  ::chmod(s.state.c_str(), 0700);
  (void)!::chown(s.state.c_str(), 0, 0);
  r = s.Front().Run(base::Context::Background());
  EXPECT_EQ(r->err, "quorvane-front: frontlink: " + s.state + " is not this user's\n");
  base::Command help = s.Front();
  help.argv = {FrontProgram(), "-help"};
  r = help.Run(base::Context::Background());
  EXPECT_EQ(r->exit.code, 1);
  EXPECT_THAT(r->err, HasSubstr("this front's own state directory (default \"/var/lib/quorvane-front\")"));
}

TEST(FrontProgram, ServesWhatTheDaemonSaysAndComesBackAfterRestarts) {
  Setting s;
  if (!s.user.Valid()) GTEST_SKIP() << "this machine cannot make a user for the front (needs root and useradd)";
  testkit::App app("the app answers");
  auto cert = testing::MakeSelfSigned("lan.test", "DNS:app.lan.test");
  auto ln = *front::ListenTCP("127.0.0.1", 0);
  front::LAN lan{cert.cert_pem, cert.key_pem, {{"app", "app.lan.test", ln}}, {}};
  auto core = s.NewCore(app.URL(), lan);

  auto front = s.Front().Start(base::Context::Background());
  ASSERT_TRUE(front.has_value());
  if (!Within(std::chrono::seconds(5), [&] { return core->Connected(); })) {
    (void)(*front)->Signal(SIGTERM);
    FAIL() << "the front never connected: " << (*front)->Wait()->err;
  }
  std::string cn;
  EXPECT_EQ(testkit::TLSGet(testkit::Port(*ln), &cn).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_THAT(testkit::TLSGet(testkit::Port(*ln)), HasSubstr("the app answers"));
  EXPECT_EQ(cn, "lan.test");
  // Each of the front proxy's event loops opens its poller with its first
  // connection; once every loop has served one, the count is the front's
  // own.
  for (unsigned i = 0; i < 4 * std::max(1u, std::thread::hardware_concurrency()); i++)
    (void)testkit::TLSGet(testkit::Port(*ln));
  const std::string front_pid = std::to_string((*front)->Pid());
  const size_t daemon_fds = testkit::OpenFds(), front_fds = testkit::OpenFds(front_pid);
  // The listener handed over again and again, each time served: neither
  // side is left with a descriptor more (the daemon's duplicates close
  // once sent, the front's with the listener they replace).
  for (int i = 0; i < 20; i++) core->SetLAN(lan);
  for (int i = 0; i < 5; i++) EXPECT_THAT(testkit::TLSGet(testkit::Port(*ln)), HasSubstr("the app answers"));
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return testkit::OpenFds() <= daemon_fds; }))
      << testkit::OpenFds() << " open in the daemon, " << daemon_fds << " before";
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return testkit::OpenFds(front_pid) <= front_fds; }))
      << testkit::OpenFds(front_pid) << " open in the front, " << front_fds << " before";

  // The front alone restarts: the daemon goes on, the new front is set up
  // from the remembered state and serves without anything published again.
  ASSERT_TRUE((*front)->Signal(SIGTERM).has_value());
  auto ended = (*front)->Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit.code, 0);
  EXPECT_EQ(ended->err, "");
  EXPECT_TRUE(Within(std::chrono::seconds(2), [&] { return !core->Connected(); }));
  front = s.Front().Start(base::Context::Background());
  ASSERT_TRUE(Within(std::chrono::seconds(5), [&] { return core->Connected(); }));
  EXPECT_THAT(testkit::TLSGet(testkit::Port(*ln)), HasSubstr("the app answers"));

  // The daemon alone restarts: the front redials (within its 5 s ladder)
  // and serves again.
  core.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  core = s.NewCore(app.URL(), lan);
  ASSERT_TRUE(Within(std::chrono::seconds(8), [&] { return core->Connected(); }));
  EXPECT_THAT(testkit::TLSGet(testkit::Port(*ln)), HasSubstr("the app answers"));
  ASSERT_TRUE((*front)->Signal(SIGTERM).has_value());
  ended = (*front)->Wait();
  EXPECT_EQ(ended->exit.code, 0);
  EXPECT_THAT(ended->err, HasSubstr("front: core connection: "));  // the daemon's going, once
}

// The daemon's side of the front's nodes, as the daemon runs them.
class Hosted final : public FrontNodes {
 public:
  Hosted(tailscale::TailscaledOptions o, const std::string& dir) : nodes_(std::move(o), dir) {}
  base::Status Start(const base::Context& ctx, const std::string& folder, const std::string& hostname) override {
    return nodes_.Start(ctx, folder, hostname);
  }
  base::Result<base::Fd> Listen(const base::Context& ctx, const std::string& folder) override {
    QV_ASSIGN(int fd, nodes_.Listen(ctx, folder));
    return base::Fd(fd);
  }
  void Stop(const std::string& folder) override { nodes_.Stop(folder); }

 private:
  tailscale::HostedNodes nodes_;
};

// The owner's side of the stand-in's tailnet: one command on its control
// socket, and its answer line.
std::string Tailnet(const std::string& state_dir, const std::string& line) {
  auto fd = base::ConnectUnix(state_dir + "/control.sock");
  if (!fd) return "no control socket";
  const std::string msg = line + "\n";
  if (::write(fd->Get(), msg.data(), msg.size()) != ssize_t(msg.size())) return "not written";
  std::string answer;
  char c;
  while (::read(fd->Get(), &c, 1) == 1 && c != '\n') answer += c;
  return answer;
}

int StandinPid(const std::string& state_dir) {
  std::ifstream f(state_dir + "/standin.json");
  std::stringstream text;
  text << f.rdbuf();
  auto v = nlohmann::json::parse(text.str(), nullptr, false);
  return v.is_object() ? v.value("pid", 0) : 0;
}

// The front's user can make no namespace: the daemon's side runs each of
// its nodes' tailscaled (here the stand-in) in a namespace of its own, as
// the front's user, and the front drives it over the LocalAPI socket in
// its own folder. The owner signs in at the URL the front reports; a front
// that restarts gets the door back, signed in, with the old node ended.
TEST(FrontProgram, ItsTailscaleNodesRunAsItsUserInANamespaceOfTheirOwn) {
  Setting s;
  if (!s.user.Valid()) GTEST_SKIP() << "this machine cannot make a user for the front (needs root and useradd)";
  testing::TempDir own{"qv-frontnodes"};
  std::mutex mu;
  std::vector<std::string> made;
  tailscale::TailscaledOptions o;
  o.program = [](const base::Context&) -> base::Result<std::string> { return std::string(QV_TAILSCALED_STANDIN); };
  o.netns = [&](const std::string&) -> base::Result<tailscale::NodeNetns> {
    QV_ASSIGN(std::string ns, net::NewNetNS(own.path()));
    if (auto st = tailscale::LoopbackUp(ns); !st) {
      (void)net::RemoveNetNS(ns);
      return st.error();
    }
    std::lock_guard lk(mu);
    made.push_back(ns);
    return tailscale::NodeNetns{.path = ns, .remove = [ns] { (void)net::RemoveNetNS(ns); }};
  };
  o.uid = int(s.user.uid());
  o.gid = int(s.user.gid());
  o.output = [&](const tailscale::NodeConfig&) { return own / "tailscaled.out"; };

  std::promise<std::string> url;
  std::atomic<int> ups{0};
  CoreConfig c;
  c.sock = s.sock;
  c.gid = int(s.user.gid());
  c.peer_uid = int(s.user.uid());
  c.host_id = "a1b2c3";
  c.gate_key = std::vector<uint8_t>(32, 1);
  c.nodes = std::make_shared<Hosted>(o, s.state + "/tailscale");
  // The stand-in's sign-in page.
  c.sign_in_host = "login.standin.test";
  std::once_flag told;
  c.events.setup_action = [&](const frontdoor::Event& e) {
    if (!e.url.empty()) std::call_once(told, [&] { url.set_value(e.url); });
  };
  c.events.up = [&] { ups++; };
  auto core = Core::New(std::move(c));
  ASSERT_TRUE(core.has_value());

  auto front = s.Front().Start(base::Context::Background());
  ASSERT_TRUE(front.has_value());
  ASSERT_TRUE(Within(std::chrono::seconds(5), [&] { return (*core)->Connected(); }));
  auto opened = (*core)->TailscaleOpen();
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_FALSE(*opened) << "no host node was set up before";

  auto setup = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    return (*core)->TailscaleSetup(ctx);
  });
  auto shown = url.get_future();
  if (shown.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    (void)(*front)->Signal(SIGTERM);
    std::ifstream out(own / "tailscaled.out");
    std::stringstream said;
    said << out.rdbuf();
    FAIL() << "no sign-in URL came; the front said:\n" << (*front)->Wait()->err << "the node said:\n" << said.str();
  }
  EXPECT_EQ(shown.get().rfind("https://login.standin.test/a/", 0), 0u);
  const std::string node = s.state + "/tailscale/_host";
  EXPECT_EQ(Tailnet(node + "/state", "approve"), "ok");
  frontdoor::Event done = setup.get();
  EXPECT_TRUE(done.ready) << (done.err ? done.err->id : "");

  // The node's program runs as the front's user, in a namespace that is
  // not the daemon's; its LocalAPI socket sits in the front's own folder.
  const int pid = StandinPid(node + "/state");
  ASSERT_GT(pid, 0);
  struct stat st{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, s.user.uid());
  EXPECT_NE(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net"),
            std::filesystem::read_symlink("/proc/self/ns/net"));
  ASSERT_EQ(::stat(node.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, s.user.uid());
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(std::filesystem::exists(node + "/tailscaled.sock"));

  // A front restart: the old node ends with its link, the new front is
  // told the door is wanted, and its node comes back signed in.
  ASSERT_TRUE((*front)->Signal(SIGTERM).has_value());
  (void)(*front)->Wait();
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return ::kill(pid, 0) != 0; })) << "the old node still runs";
  front = s.Front().Start(base::Context::Background());
  ASSERT_TRUE(front.has_value());
  ASSERT_TRUE(Within(std::chrono::seconds(5), [&] { return (*core)->Connected() && ups.load() > 0; }));
  opened = (*core)->TailscaleOpen();
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_TRUE(*opened) << "the host node was set up before";
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  EXPECT_TRUE((*core)->TailscaleSetup(ctx).ready);
  cancel();
  const int again = StandinPid(node + "/state");
  EXPECT_NE(again, pid);
  EXPECT_EQ(::kill(again, 0), 0);

  ASSERT_TRUE((*front)->Signal(SIGTERM).has_value());
  (void)(*front)->Wait();
  core->reset();
  EXPECT_NE(::kill(again, 0), 0) << "a node outlived the daemon's side";
  std::lock_guard lk(mu);
  for (const std::string& ns : made) EXPECT_FALSE(std::filesystem::exists(ns)) << ns;
}

}  // namespace
}  // namespace qv::frontlink
