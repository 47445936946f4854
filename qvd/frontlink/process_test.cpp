// The real quorvane-front, run as a user of its own, against the daemon's
// side of the link: it connects and is set up, serves an app on a LAN
// listener the daemon handed it, and comes back after either side restarts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "qvd/frontlink/core.h"
#include "qvd/frontlink/testkit.h"
#include "testing/cert.h"
#include "testing/local_user.h"
#include "testing/temp_dir.h"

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

}  // namespace
}  // namespace qv::frontlink
