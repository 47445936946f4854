#include "cmd/qvd/daemon/keepawake.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

// True while the other end of the pipe whose read end is fd is open.
bool StillHeld(int fd) {
  // Nothing is ever written to these pipes, so the one event that can come is the hang-up after
  // the last write end closes. With a timeout of 0, poll returns 0 before that and 1 after it.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Hands out one end of a fresh pipe per call and keeps the other, so the
// test can see when a lock was let go.
class FakeLogind : public Logind {
 public:
  base::Result<base::Fd> Inhibit(const std::string& what, const std::string& who, const std::string& why,
                                 const std::string& mode) override {
    // Counted and recorded before the failure switches are looked at, so a refused call leaves its
    // arguments too.
    calls++;
    args = {what, who, why, mode};
    if (fail) return base::New("machine: logind Inhibit: refused");
    if (bad_fd) return base::Fd(-1);
    auto p = base::MakePipe();
    if (!p) return p.error();
    kept = std::move(p->read);
    return std::move(p->write);
  }
  int calls = 0;
  bool fail = false;
  bool bad_fd = false;
  std::vector<std::string> args;
  base::Fd kept;
};

TEST(KeepAwake, TakesOneLockAndReleasesIt) {
  auto logind = std::make_shared<FakeLogind>();
  KeepAwake k(logind);
  ASSERT_TRUE(k.Start());
  // The second start has to succeed without asking again, which the count of 1 below shows.
  ASSERT_TRUE(k.Start());
  EXPECT_EQ(logind->calls, 1);
  EXPECT_EQ(logind->args,
            (std::vector<std::string>{"sleep:idle", "Quorvane", "Keeping published projects online", "block"}));
  EXPECT_TRUE(StillHeld(logind->kept.Get()));
  ASSERT_TRUE(k.Stop());
  EXPECT_FALSE(StillHeld(logind->kept.Get()));
  EXPECT_FALSE(k.Held());
  EXPECT_TRUE(k.Stop());
  // After a release the next start asks again.
  ASSERT_TRUE(k.Start());
  EXPECT_EQ(logind->calls, 2);
  ASSERT_TRUE(k.Stop());
}

TEST(KeepAwake, FailedStartsHoldNothing) {
  auto logind = std::make_shared<FakeLogind>();
  KeepAwake k(logind);
  logind->fail = true;
  auto st = k.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "machine: logind Inhibit: refused");
  EXPECT_TRUE(k.Stop());
  logind->fail = false;
  // Inhibit now succeeds but carries descriptor -1, which Start has to turn into an error of its
  // own.
  logind->bad_fd = true;
  st = k.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "machine: logind returned fd -1");
  EXPECT_FALSE(k.Held());
  EXPECT_TRUE(k.Stop());
}

// A login manager of our own on a private bus: it answers Inhibit with one
// end of a pipe and lists who still holds a lock.
class BusLogind {
 public:
  // Each step runs only if the ones before it succeeded, and ok_ tells the outcome. The address
  // and the connection options have to be set before sd_bus_start. The object is added before the
  // name is requested, so a client that finds the name also finds the method.
  explicit BusLogind(const std::string& address) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                             kVtable, this);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
    ok_ = r >= 0;
    // Started last, so bus_ is used by one thread at a time: this one during setup, Serve's while
    // it runs, and the destructor's after the join.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~BusLogind() {
    // Serve waits at most 50,000 microseconds at a time, so it sees the flag within about 50 ms
    // when idle. The join has to come before the connection is released, because Serve still uses
    // it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  std::vector<std::string> Holders() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Entries stay in held_ after a release; the poll on each read end picks out the locks still
    // open.
    for (auto& [who, fd] : held_)
      if (StillHeld(fd.Get())) out.push_back(who);
    return out;
  }
  std::vector<std::string> LastArgs() {
    std::lock_guard lk(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      // A positive result means something was handled and more may be queued, so the loop waits
      // only on 0.
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      if (r == 0) sd_bus_wait(bus_, 50'000);
    }
  }

  // Runs on the Serve thread, while the test thread reads last_ and held_ through Holders and
  // LastArgs, hence the lock. The four strings belong to the message and are copied into the
  // members.
  static int OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<BusLogind*>(userdata);
    const char *what, *who, *why, *mode;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    auto p = base::MakePipe();
    if (!p) return -EIO;
    {
      std::lock_guard lk(self->mu_);
      self->last_ = {what, who, why, mode};
      self->held_.emplace_back(who, std::move(p->read));
    }
    return sd_bus_reply_method_return(m, "h", p->write.Get());  // the bus sends a copy
  }

  // Static because sd-bus keeps a pointer to the table for as long as the object is registered.
  // Inhibit takes four strings and returns one descriptor, "h".
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Inhibit", "ssss", "h", OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Fd>> held_;
  std::vector<std::string> last_;
};

// Points the system bus of this process at address for one test.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) {
    if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAt() {
    if (old_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }

 private:
  // Empty when the variable was not set before, so the destructor removes it instead of leaving it
  // set to an empty string.
  std::optional<std::string> old_;
};

TEST(KeepAwake, OverARealBus) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed (package dbus)";
  testing::TempDir dir("qv-bus");
  const std::string sock = dir / "bus";
  // The policy lets any user own any name, which the test needs to claim org.freedesktop.login1
  // without being root.
  dir.Write("bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <listen>unix:path=" + sock + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
  base::Command cmd;
  cmd.argv = {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (dir / "bus.conf")};
  cmd.err = base::Output::Inherit();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto proc = cmd.Start(ctx);
  ASSERT_TRUE(IsOk(proc));
  // Ends the bus daemon on each way out of the test, a failed ASSERT included. It is declared
  // before the bus clients, so it is destroyed after them.
  struct Stop {
    base::Process* p;
    base::CancelFunc cancel;
    ~Stop() {
      cancel();
      (void)p->Wait();
    }
  } stop{proc->get(), cancel};
  struct stat st{};
  // Waits up to 200 times 10 ms, about two seconds, for the daemon to create its socket.
  for (int i = 0; i < 200 && ::stat(sock.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(::stat(sock.c_str(), &st), 0) << "the private bus did not come up";
  const std::string address = "unix:path=" + sock;
  SystemBusAt at(address);

  {
    // Nobody owns the login manager's name yet: the call itself fails.
    auto bus = SystemBus();
    ASSERT_TRUE(IsOk(bus));
    auto fd = (*bus)->Inhibit("sleep:idle", "Quorvane", "why", "block");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().Message().rfind("machine: logind Inhibit: ", 0), 0u) << fd.error().Message();
  }

  BusLogind logind(address);
  ASSERT_TRUE(logind.ok());
  auto bus = SystemBus();
  ASSERT_TRUE(IsOk(bus));
  // KeepAwake becomes the sole owner of the connection, which therefore closes when k goes.
  KeepAwake k(std::shared_ptr<Logind>(std::move(*bus)));
  ASSERT_TRUE(k.Start());
  EXPECT_EQ(logind.LastArgs(),
            (std::vector<std::string>{"sleep:idle", "Quorvane", "Keeping published projects online", "block"}));
  EXPECT_EQ(logind.Holders(), std::vector<std::string>{"Quorvane"});
  ASSERT_TRUE(k.Stop());
  // The bus daemon drops its own copy of the passed descriptor in its own
  // time, which can be just after the reply reached us.
  bool released = false;
  for (int i = 0; i < 200 && !(released = logind.Holders().empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(released);
}

TEST(KeepAwake, NoSystemBus) {
  testing::TempDir dir("qv-nobus");
  // No socket exists at that path, so opening the bus fails before there is any connection to call
  // on.
  SystemBusAt at("unix:path=" + (dir / "missing"));
  auto bus = SystemBus();
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().Message().rfind("machine: system bus: ", 0), 0u) << bus.error().Message();
}

}  // namespace
}  // namespace qv::daemon
