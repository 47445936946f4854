// `notify`: the passes over the alerts, the session lock, and a real
// session bus with a notification service the test provides.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "cmd/qv/computer.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fake_daemon_test.h"
#include "testing/status.h"

namespace qv::client {
namespace {

using testfake::Answer;
namespace json = base::json;
using namespace std::chrono_literals;

// Stands in for the desktop and keeps what it is given as "title|body" strings. The loop under
// test may run on another thread, so the list is reached under mu.
class FakeDesktop : public Desktop {
 public:
  // The cancel side of the context is handed out as gone, so a test can play the desktop going
  // away: calling gone() ends the context that Done() returns.
  explicit FakeDesktop(std::vector<std::string> caps) : caps_(std::move(caps)) {
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    done_ = c;
    gone = cancel;
  }
  base::Result<std::vector<std::string>> Capabilities() override { return caps_; }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  base::Context Done() override { return done_; }
  base::Status Notify(const std::string& title, const std::string& body) override {
    std::lock_guard l(mu);
    // The message is recorded before the failure is decided, so a refused call shows up in Sent()
    // too. With fail_call = 2 the second entry is there although its caller got an error.
    sent.push_back(title + "|" + body);
    if (static_cast<int>(sent.size()) == fail_call) return base::New("notify: the service said no");
    return base::Ok();
  }
  // Returns a copy made under the lock, so a test can compare it while alerts are still coming in.
  std::vector<std::string> Sent() {
    std::lock_guard l(mu);
    return sent;
  }

  std::mutex mu;
  std::vector<std::string> sent;
  int fail_call = 0;  // the call that fails, counting from 1
  std::atomic<bool> closed{false};
  base::CancelFunc gone;

 private:
  std::vector<std::string> caps_;
  base::Context done_;
};

// Gives each test a private runtime folder and a non-root user id. The hooks are one object for
// the whole process, so they are saved here and put back in TearDown; a test may replace them
// freely in between.
class NotifyTest : public testfake::Test {
 protected:
  void SetUp() override {
    testfake::Test::SetUp();
    saved = Hook();
    // The real user id would make the results depend on who runs the tests, since `notify` does
    // nothing for root.
    Hook().geteuid = [] { return 1000u; };
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  void TearDown() override {
    Hook() = saved;
    ::unsetenv("XDG_RUNTIME_DIR");
    testfake::Test::TearDown();
  }
  Hooks saved;
  std::string run = tmp / "run";
};

// The six passes, in order: a1 goes out and a2 is refused; a2 is tried again; a1 is missing and so
// forgotten; the read fails and changes nothing; a1 is back and counts as new; nothing is new.
// That makes four calls, with a2 in the list twice because its refused call was recorded.
TEST_F(NotifyTest, EachAlertOnceWhileItStays) {
  const std::string a1 = R"({"id":"a1","title":"Shop keeps crashing","body":"x < y & z > 0"})";
  const std::string a2 = R"({"id":"a2","title":"Disk full","body":"98%"})";
  for (bool markup : {true, false}) {
    const std::vector<std::string> passes = {"[" + a1 + "," + a2 + "]", "[" + a1 + "," + a2 + "]", "[" + a2 + "]",
                                             "", "[" + a1 + "," + a2 + "]", "[" + a1 + "," + a2 + "]"};
    std::atomic<size_t> n{0};
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The handler keeps its own copy of cancel, and takes the pass list and the counter by
    // reference.
    testfake::Daemon d(sock, [&, cancel = cancel](const std::string& key, const http::Request&)
                                 -> std::optional<http::Response> {
      if (key != "GET /v1/alerts") return std::nullopt;
      size_t i = n++;
      // Cancels while the last pass is being answered: at i = 5, 5 + 1 reaches the six passes. The
      // count checked at the end then proves that no seventh read followed, which would also index
      // past the list.
      if (i + 1 >= passes.size()) cancel();
      if (passes[i].empty()) return Answer(500, "{}");  // a failed read keeps what was shown
      return Answer(200, passes[i]);
    });
    // With "body-markup" the body must arrive escaped, without it as plain text. Both kinds are
    // run through the same passes.
    FakeDesktop fd(markup ? std::vector<std::string>{"actions", "body-markup"} : std::vector<std::string>{});
    fd.fail_call = 2;  // the second alert fails once and goes out in the next pass
    DaemonClient dc;
    // Runs on this thread and comes back once the handler has cancelled ctx; the 1 ms wait keeps
    // the passes close together.
    NotifyLoop(ctx, dc, fd, 1ms);
    const std::string body = markup ? "x &lt; y &amp; z &gt; 0" : "x < y & z > 0";
    EXPECT_EQ(fd.Sent(), (std::vector<std::string>{"Shop keeps crashing|" + body, "Disk full|98%", "Disk full|98%",
                                                   "Shop keeps crashing|" + body}))
        << markup;
    EXPECT_EQ(n, passes.size());
  }
}

// The context here can't be cancelled and the next pass is an hour off, so the desktop's own end
// is what can bring the loop back in time.
TEST_F(NotifyTest, TheDesktopsEndEndsTheWait) {
  testfake::Daemon d(sock, [](const std::string&, const http::Request&) { return Answer(200, "[]"); });
  FakeDesktop desk({});
  DaemonClient dc;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    NotifyLoop(base::Context::Background(), dc, desk, 1h);
    returned = true;
  });
  // Waits up to 5 seconds (500 times 10 ms) for the first read, so that gone() comes after the
  // first pass has begun.
  for (int i = 0; i < 500 && d.Count("GET /v1/alerts") == 0; ++i) std::this_thread::sleep_for(10ms);
  desk.gone();
  t.join();
  EXPECT_TRUE(returned);
  // Still one read: the end of the desktop stops the loop rather than waking it for another pass.
  EXPECT_EQ(d.Count("GET /v1/alerts"), 1u);
}

// Each reason not to run ends with status 0. The opened counter tells how far the command got,
// because opening the desktop comes after the lock.
TEST_F(NotifyTest, QuietExitsAndTheSessionLock) {
  int opened = 0;
  Hook().open_desktop = [&](const std::string&) -> base::Result<std::unique_ptr<Desktop>> {
    ++opened;
    return base::New("no session bus");
  };
  const std::string lock = run + "/quorvane-notify.lock";
  // Root is turned away before the lock file is even created.
  Hook().geteuid = [] { return 0u; };
  EXPECT_EQ(NotifyCmd(), 0);
  EXPECT_FALSE(std::filesystem::exists(lock));
  Hook().geteuid = [] { return 1000u; };

  EXPECT_EQ(NotifyCmd(), 0);  // no bus: the lock is let go again
  EXPECT_EQ(opened, 1);
  struct stat st;
  // The file stays on disk after the lock is released, so its presence alone doesn't mean that a
  // `notify` is running.
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // The lock lasts as long as held does. A second attempt fails even within the same process.
    auto held = NotifyLock(run);
    ASSERT_TRUE(held);
    EXPECT_FALSE(NotifyLock(run));
    EXPECT_EQ(NotifyCmd(), 0);
    EXPECT_EQ(opened, 1);  // a second notify stops before the bus
  }
  // Leaving the block above destroyed held, and the lock can be taken again.
  EXPECT_TRUE(NotifyLock(run));

  // A runtime folder that is a link to a private folder is refused.
  ::mkdir((tmp / "real").c_str(), 0700);
  ::symlink((tmp / "real").c_str(), (tmp / "link").c_str());
  ::setenv("XDG_RUNTIME_DIR", (tmp / "link").c_str(), 1);
  // The count stays at 1 and nothing is created behind the link, so the refusal comes before both
  // the lock and the bus.
  EXPECT_EQ(NotifyCmd(), 0);
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(std::filesystem::exists(tmp / "real/quorvane-notify.lock"));
  ::unsetenv("XDG_RUNTIME_DIR");
  // With no runtime folder set there is no place for the lock, and the command ends just as
  // quietly.
  EXPECT_EQ(NotifyCmd(), 0);
  EXPECT_EQ(opened, 1);
}

TEST_F(NotifyTest, SigtermEndsTheRunAndFreesTheLock) {
  testfake::Daemon d(sock, [](const std::string&, const http::Request&) {
    return Answer(200, R"([{"id":"a1","title":"Backup failed","body":"place gone"}])");
  });
  // Borrowed: the command owns the desktop, so desk may be used while NotifyCmd is running and not
  // after it has returned.
  FakeDesktop* desk = nullptr;
  Hook().open_desktop = [&](const std::string&) -> base::Result<std::unique_ptr<Desktop>> {
    auto dsk = std::make_unique<FakeDesktop>(std::vector<std::string>{});
    desk = dsk.get();
    return std::unique_ptr<Desktop>(std::move(dsk));
  };
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(NotifyCmd(), 0);
    done = true;
  });
  // SIGTERM would by default end the whole test process, so it is sent after the alert has gone
  // out, when the command is well into its run.
  for (int i = 0; i < 500 && !(desk && !desk->Sent().empty()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(desk && desk->Sent() == std::vector<std::string>{"Backup failed|place gone"});
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);  // well within the 30-second wait
  t.join();
  // The lock can be taken at once, so the command released it on its way out.
  EXPECT_TRUE(NotifyLock(run));
}

// ---- a real session bus ----

struct Service {
  // Guards got, which the serving thread fills and the test reads.
  std::mutex mu;
  // One line for each Notify call, with its arguments joined by spaces.
  std::vector<std::string> got;
};

// Answers with a string list, which has to be appended to a reply built by hand. The list must end
// in a null pointer.
int OnCaps(sd_bus_message* m, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  const char* caps[] = {"body", "body-markup", nullptr};
  sd_bus_message_append_strv(reply, const_cast<char**>(caps));
  // A null bus means the one the message is attached to. Our own reference to the reply is dropped
  // afterwards, whether or not the send worked.
  int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Reads the arguments strictly in the order of the signature, as the message has a single read
// position; leaving out or reordering a read would break those after it.
int OnNotify(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* s = static_cast<Service*>(data);
  const char *app, *icon, *summary, *body;
  // Starts at a value the test doesn't expect, so the 0 in the recorded line must have come from
  // the message.
  uint32_t replaces = 9;
  int32_t expire = 0;
  // The strings point into the message and last as long as it does, which is why they are copied
  // into got below.
  sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  unsigned actions = 0, hints = 0;
  // Counts the actions. The container has to be left before the next argument can be read.
  if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
    const char* a;
    while (sd_bus_message_read(m, "s", &a) > 0) ++actions;
    sd_bus_message_exit_container(m);
  }
  // Hints are counted by skipping whole entries, so the types of their values don't matter.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
    while (sd_bus_message_skip(m, "{sv}") > 0) ++hints;
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_read(m, "i", &expire);
  {
    std::lock_guard l(s->mu);
    s->got.push_back(std::string(app) + " " + std::to_string(replaces) + " " + icon + " " + summary + " " + body + " " +
                     std::to_string(actions) + " " + std::to_string(hints) + " " + std::to_string(expire));
  }
  // The "u" takes its value from a variable argument list, so the type is spelled out as 32 bits.
  return sd_bus_reply_method_return(m, "u", uint32_t{7});
}

// The signatures are what callers are checked against, and the one for Notify must agree with the
// reads in OnNotify. The pointer given when the table is registered arrives there as data.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetCapabilities", "", "as", OnCaps, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", OnNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Runs a private dbus-daemon with its socket in a temporary folder. A second connection plays the
// notification service, so the user's own session isn't touched.
TEST(SessionDesktop, TalksToTheNotificationService) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  qv::testing::TempDir tmp{"qv-bus"};
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Neither the variable nor a socket in the folder exists yet.
  EXPECT_EQ(SessionDesktop(tmp.path()).error().Message(), "no session bus");

  // The variable stays unset, so SessionDesktop has to find this socket through the folder it is
  // given.
  const std::string addr = "unix:path=" + tmp / "bus";
  base::Command cmd;
  // Without --nofork the daemon would move to the background, and stopping and waiting for the
  // process started here would miss it.
  cmd.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + addr};
  cmd.inherit_env = true;
  auto [bus_ctx, stop_bus] = base::Context::WithCancel(base::Context::Background());
  auto daemon = cmd.Start(bus_ctx);
  ASSERT_TRUE(daemon);
  for (int i = 0; i < 500 && !std::filesystem::exists(tmp / "bus"); ++i) std::this_thread::sleep_for(10ms);

  Service svc;
  sd_bus* server = nullptr;
  ASSERT_GE(sd_bus_new(&server), 0);
  sd_bus_set_address(server, addr.c_str());
  // Makes the connection introduce itself to the bus; without that it gets no name of its own and
  // can't request one.
  sd_bus_set_bus_client(server, 1);
  ASSERT_GE(sd_bus_start(server), 0);
  ASSERT_GE(sd_bus_add_object_vtable(server, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                     kVtable, &svc),
            0);
  // The object is registered before the name is taken, so whoever finds the name also finds the
  // methods.
  ASSERT_GE(sd_bus_request_name(server, "org.freedesktop.Notifications", 0), 0);
  std::atomic<bool> serving{true};
  // From here until the join this thread alone uses server, because an sd_bus connection must not
  // be shared between threads. A positive result means there may be more to handle, so it waits
  // only when idle, for 50 ms at most (the unit is microseconds), and then looks at serving again.
  std::thread serve([&] {
    while (serving) {
      if (sd_bus_process(server, nullptr) > 0) continue;
      sd_bus_wait(server, 50'000);
    }
  });

  auto desk = SessionDesktop(tmp.path());
  ASSERT_TRUE(IsOk(desk));
  auto caps = (*desk)->Capabilities();
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (std::vector<std::string>{"body", "body-markup"}));
  ASSERT_TRUE((*desk)->Notify("Disk full", "98% &amp; rising"));
  {
    std::lock_guard l(svc.mu);
    // The body arrives exactly as passed in, so escaping is the job of the caller, here
    // NotifyLoop. The tail reads: no actions, no hints, expiry -1.
    EXPECT_EQ(svc.got, (std::vector<std::string>{"Quorvane 0 quorvane Disk full 98% &amp; rising 0 0 -1"}));
  }
  EXPECT_FALSE((*desk)->Done().Done());

  // The bus going away ends the desktop.
  serving = false;
  // The thread must be finished before the connection it uses is freed.
  serve.join();
  sd_bus_flush_close_unref(server);
  stop_bus();
  (void)(*daemon)->Wait();
  // The desktop is told nothing directly; it has to notice the lost connection by itself.
  EXPECT_TRUE((*desk)->Done().WaitFor(5s));
  EXPECT_TRUE((*desk)->Close());
}

}  // namespace
}  // namespace qv::client
