#include "cmd/qvd/daemon/daemon.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/quiet_parts_test.h"
#include "cmd/qvd/daemon/keepawake.h"
#include "cmd/qvd/entry.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "testing/own_mounts.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

using fixture::LogLines;

// Gives 0 for a path that can't be read, so a test can compare with 0 to show that a folder was
// not made. The mask keeps the setuid, setgid and sticky bits, so a stray one fails a comparison
// with 0755.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What the parts below saw, in order.
struct Record {
  // Guards steps and fail inside the methods, since parts may report from more than one thread.
  // Tests touch both fields directly, but only while no daemon is starting or stopping.
  std::mutex mu;
  std::vector<std::string> steps;
  std::set<std::string> fail;  // steps that fail
  // The step is noted before the failure is decided, so a failing step still appears in the list.
  // With fail = {"api"}, Step("api") adds "api" and returns "test: api failed".
  base::Status Step(const std::string& s) {
    std::lock_guard lk(mu);
    steps.push_back(s);
    if (fail.count(s)) return base::New("test: " + s + " failed");
    return base::Ok();
  }
  // Returns a copy made under the lock, so the caller can walk it while further steps are added.
  std::vector<std::string> Steps() {
    std::lock_guard lk(mu);
    return steps;
  }
  // Takes no lock of its own: Steps locks mu, and a std::mutex must not be locked twice by one
  // thread.
  bool Saw(const std::string& s) {
    auto v = Steps();
    return std::find(v.begin(), v.end(), s) != v.end();
  }
};

// Stands in for the file part and also checks that tasks are waited for: tasks goes up when the
// static server starts and comes down only at the very end of its task.
struct RecFiles : fixture::QuietFiles {
  explicit RecFiles(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  std::atomic<int> tasks{0};
  std::function<void(std::function<void(const base::Context&)>)> go;
  // Must run before StartStatic, which calls the function kept here; an empty std::function would
  // throw.
  void Use(const PartServices& s) override { go = s.go; }
  base::Status StartStatic(const std::string&) override {
    // A part that runs a task of its own, as the static-site server would.
    tasks++;
    // The task ends 50 ms after its context does. A stop that cancels without waiting would
    // therefore still find tasks at 1, which is what the tests look for. It uses this object
    // through a bare pointer, so the object has to outlive it.
    go([this](const base::Context& ctx) {
      ctx.Wait();
      std::this_thread::sleep_for(50ms);
      tasks--;
    });
    // The task is already running when the result is given, so even a failure reported here would
    // leave something to be waited for.
    return r->Step("static");
  }
  void CloseStatic() override { (void)r->Step("close static"); }
  base::Status OpenUploads(const std::string& self, const std::string& dir) override {
    EXPECT_EQ(self[0], '/');
    EXPECT_THAT(dir, ::testing::EndsWith("/uploads"));
    return r->Step("uploads");
  }
};
struct RecFront : fixture::QuietFront {
  explicit RecFront(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  std::string gate_key;
  base::Status Make(const std::string& key) override {
    // Kept before the step is reported, so a test can look at the key whatever the result.
    gate_key = key;
    return r->Step("front");
  }
  void Close() override { (void)r->Step("close front"); }
  void CloseVisits() override { (void)r->Step("close visits"); }
};
// A door that records its steps as "<verb> <provider>", opening at its
// step of the start.
struct RecDoor : FrontDoor {
  // Doors differ only in their provider name, which becomes part of each step's text, and in the
  // step of the start at which they ask to be opened.
  RecDoor(std::shared_ptr<Record> r, std::string provider, DoorStep at)
      : r(std::move(r)), provider(std::move(provider)), at(at) {}
  std::shared_ptr<Record> r;
  std::string provider;
  DoorStep at;
  std::function<void()> on_close;
  // The view points into this door's own string, so it holds only as long as the door does.
  std::string_view Provider() const override { return provider; }
  std::optional<api::Json> Entry() override { return std::nullopt; }
  bool Ready() override { return false; }
  DoorView AppView(const Project&) override { return DoorView{"offline", "", std::nullopt, false}; }
  DoorStep OpensAt() const override { return at; }
  base::Status OpenAtStart() override { return r->Step("open " + provider); }
  void AfterStart() override { (void)r->Step("start " + provider); }
  base::Status CloseAtStop() override {
    base::Status st = r->Step("close " + provider);
    // Runs after the step is noted and before Close goes on, which lets a test move the clock or
    // take a measurement in the middle of a stop.
    if (on_close) on_close();
    return st;
  }
};
// The four doors as this build has them, in the front-door list's order.
struct RecDoors : fixture::QuietDoors {
  // The pointer is copied into each door and never moved from, since every initializer after the
  // first still needs it. The relay door goes by the provider name "edge", so that is the word in
  // its steps.
  explicit RecDoors(std::shared_ptr<Record> r)
      : r(r),
        tailscale(r, "tailscale", DoorStep::kAPI),
        relay(r, "edge", DoorStep::kFront),
        cloudflare(r, "cloudflare", DoorStep::kLast),
        lan(r, "lan", DoorStep::kRoutes) {}
  std::shared_ptr<Record> r;
  RecDoor tailscale, relay, cloudflare, lan;
  bool made = false;
  void MakeDoors() override { made = true; }
  // Empty until MakeDoors has been called, so a daemon that asked for the list too early would
  // open no door and the order test would fail. The method is const but hands out doors that can
  // be changed, hence the casts. The pointers are to members, so this object must outlive their
  // users.
  std::vector<FrontDoor*> Doors() const override {
    if (!made) return {};
    return {const_cast<RecDoor*>(&tailscale), const_cast<RecDoor*>(&relay), const_cast<RecDoor*>(&cloudflare),
            const_cast<RecDoor*>(&lan)};
  }
  void WriteShield() override { (void)r->Step("write shield"); }
};
struct RecSandbox : fixture::QuietSandbox {
  explicit RecSandbox(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  // Starts at -1, which no real budget gives, so a CloseJobs that was never called can't pass for
  // one called with 0.
  std::chrono::nanoseconds jobs_timeout{-1};
  std::vector<std::string> still_running;
  void Start() override { (void)r->Step("sandbox"); }
  void Stop() override { (void)r->Step("stop sandbox"); }
  // Keeps the time it was given and answers at once with whatever the test put in still_running,
  // so no test really waits for jobs.
  std::vector<std::string> CloseJobs(std::chrono::nanoseconds t) override {
    jobs_timeout = t;
    (void)r->Step("close jobs");
    return still_running;
  }
};
struct RecGateway : fixture::QuietGateway {
  explicit RecGateway(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  void Close() override { (void)r->Step("close gateway"); }
};
struct RecRegistry : fixture::QuietRegistry {
  explicit RecRegistry(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  void PushRoutes() override { (void)r->Step("push"); }
  void ClosePreviews() override { (void)r->Step("close previews"); }
};
struct RecDashboard : fixture::QuietDashboard {
  explicit RecDashboard(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  base::Status StartLocal() override { return r->Step("dashboard"); }
  base::Status StartRemote() override { return r->Step("remote"); }
  void Close() override { (void)r->Step("close dashboards"); }
};
struct RecAPI : fixture::QuietAPI {
  explicit RecAPI(std::shared_ptr<Record> r) : r(std::move(r)) {}
  std::shared_ptr<Record> r;
  api::Config cfg;
  base::Status Start(const api::Config& c) override {
    // Stored before the step, so the settings the daemon worked out can be read after Start.
    cfg = c;
    return r->Step("api");
  }
  base::Status Close() override { return r->Step("close api"); }
};

// A login manager that hands out one end of a pipe and keeps the other.
struct PipeLogind : Logind {
  // The write end plays the lock: whoever holds it keeps the machine awake, and closing it gives
  // the lock back. Only the read end stays here, so no copy of the write end held by this object
  // can hide a release.
  base::Result<base::Fd> Inhibit(const std::string&, const std::string&, const std::string&,
                                 const std::string&) override {
    auto p = base::MakePipe();
    if (!p) return p.error();
    kept = std::move(p->read);
    return std::move(p->write);
  }
  // With a timeout of 0, poll returns 0 while the write end is open and nothing was written. Once
  // the last write end is closed it reports a hang-up and returns 1, so this turns false. It is
  // also false before Inhibit, when kept holds no descriptor.
  bool Held() const {
    pollfd p{kept.Get(), POLLIN, 0};
    return kept.Valid() && ::poll(&p, 1, 0) == 0;
  }
  base::Fd kept;
};

// Holds everything a start needs. The constructor fills cfg and parts, a test changes what it
// cares about, then calls Start, possibly several times over the same data folder.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() : rec(std::make_shared<Record>()) {
    // A fixed mask makes the folder modes the tests expect, such as 0755, independent of the shell
    // that runs them. The old one is put back afterwards.
    old_umask = ::umask(022);
    // No system bus, whatever the machine has.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
    cfg.data_root = dir / "data/root";
    cfg.run_dir = dir / "run";
    // The process's own group, which a user without privileges may give files to, so the tests
    // don't need root.
    cfg.group_gid = ::getgid();
    // Off unless a test asks for it; only the close test turns it on, with a login manager of its
    // own.
    cfg.keep_awake = false;
    files = std::make_shared<RecFiles>(rec);
    front = std::make_shared<RecFront>(rec);
    doors = std::make_shared<RecDoors>(rec);
    sandbox = std::make_shared<RecSandbox>(rec);
    api = std::make_shared<RecAPI>(rec);
    parts.files = files;
    parts.front = front;
    parts.doors = doors;
    parts.sandbox = sandbox;
    parts.gateway = std::make_shared<RecGateway>(rec);
    parts.registry = std::make_shared<RecRegistry>(rec);
    parts.dashboard = std::make_shared<RecDashboard>(rec);
    parts.api = api;
    // Captures the shared pointer itself and not the fixture, so the record lives as long as the
    // function does.
    parts.nodes_stop = [r = rec] { return r->Step("nodes stop"); };
  }
  ~DaemonTest() override {
    ::umask(old_umask);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // The clock is replaced only if the test has set one before the start. The function reads it on
  // each call, so a test moves the daemon's time by changing clock later.
  Hooks MakeHooks() {
    Hooks h;
    h.log = base::Logger();
    if (clock) h.now = [this] { return *clock; };
    return h;
  }
  base::Result<std::unique_ptr<Daemon>> Start() { return Daemon::Start(cfg, MakeHooks(), parts); }

  // Opens the store again from disk, so it shows what was really saved and not what a daemon holds
  // in memory. Failures come back as text in brackets, which matches no key and shows up in the
  // failed check; a missing name gives an empty string.
  std::string HostSecret(const std::string& name) {
    auto store = keys::Open(cfg.data_root + "/secrets");
    if (!store) return "(no store: " + store.error().Message() + ")";
    auto v = (*store)->Values("host", "private");
    if (!v) return "(unreadable)";
    auto it = v->find(name);
    return it == v->end() ? "" : it->second;
  }

  // Declared first and so destroyed last, after the parts and settings that refer to paths in it.
  testing::TempDir dir{"qv-daemon"};
  LogLines log;
  std::shared_ptr<Record> rec;
  Config cfg;
  Parts parts;
  std::shared_ptr<RecFiles> files;
  std::shared_ptr<RecFront> front;
  std::shared_ptr<RecDoors> doors;
  std::shared_ptr<RecSandbox> sandbox;
  std::shared_ptr<RecAPI> api;
  std::optional<std::chrono::system_clock::time_point> clock;
  mode_t old_umask;
};

// Covers a first start on an empty disk: the folders and their modes, a fresh gate key, the
// settings passed to the API part, and the form of the log lines.
TEST_F(DaemonTest, StartMakesFoldersStoresAndTheGateKey) {
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  EXPECT_EQ(ModeOf(cfg.data_root), 0755u);
  EXPECT_EQ(ModeOf(cfg.data_root + "/projects"), 0755u);
  EXPECT_EQ(ModeOf(cfg.run_dir), 0755u);
  EXPECT_EQ(ModeOf(cfg.data_root + "/keys"), 0700u);
  EXPECT_EQ(ModeOf(cfg.data_root + "/secrets"), 0700u);
  const std::string key = HostSecret("GATE_KEY");
  // 64 hex digits are the 32 bytes that the front is given, so the stored form is twice as long as
  // the one handed over.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  // The front alone gets the key, as raw bytes.
  ASSERT_EQ(front->gate_key.size(), 32u);
  EXPECT_EQ(api->cfg.api_sock, cfg.run_dir + "/daemon.sock");
  EXPECT_EQ(api->cfg.approve_sock, cfg.run_dir + "/approve.sock");
  EXPECT_EQ(api->cfg.approvals_dir, cfg.run_dir + "/approvals");
  EXPECT_EQ(api->cfg.audit_log, cfg.data_root + "/audit.log");
  EXPECT_EQ(api->cfg.upload_parts_dir, cfg.data_root + "/upload-parts");
  EXPECT_EQ(api->cfg.upload_max_body, 2178204672);
  // The AI tools reach this daemon, whose socket is not the client's own.
  EXPECT_EQ(api->cfg.agent_command, "env QV_SOCKET=" + cfg.run_dir + "/daemon.sock /usr/local/bin/quorvane");
  // No bus here and no authority given: approvals through polkit are refused.
  ASSERT_NE(api->cfg.authority, nullptr);
  auto ok = api->cfg.authority->CheckAuthorization(base::Context::Background(), {}, "quorvane.approve", true);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "polkit unavailable");
  ASSERT_TRUE((*d)->Close());
  // Every line is the logger's: a local time stamp, then the daemon's own prefix.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} qvd: [^\n]+\n)");
  // Without this check an empty log would pass, as the loop below would have nothing to compare.
  ASSERT_FALSE(log.Lines().empty());
  for (const auto& l : log.Lines()) EXPECT_TRUE(std::regex_match(l, line)) << l;
  bool polkit_line = false;
  for (const auto& m : log.Messages()) {
    polkit_line = polkit_line ||
                  std::regex_match(m, std::regex(R"(qvd: polkit unavailable \(api: system bus: .+\); desktop approvals )"
                                                 R"(refused, sudo \+ code still works)"));
  }
  EXPECT_TRUE(polkit_line);
}

// Each round plants a key in the store, starts and stops a daemon, and reads the store again. A
// usable key must survive, since replacing it would change the host's secret at each start; an
// unusable one is replaced by a new one.
TEST_F(DaemonTest, GateKeyKeptOnlyWhenItIs32Bytes) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const std::string k64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  // In order: 64 digits in mixed case, kept; 63 digits, too short; 66 digits, which would be 33
  // bytes; 64 characters that begin with "zz" and so are not hex; and no key at all.
  const Case cases[] = {{k64, true}, {k64.substr(1), false}, {k64 + "00", false}, {"zz" + k64.substr(2), false}, {"", false}};
  for (const auto& c : cases) {
    {
      auto store = keys::Open(dir.path() + "/data/root/secrets");
      // In the first round the data folder may not exist yet, so it is made and the store opened
      // again. Later rounds find the one left by the round before.
      if (!store) {
        ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
        store = keys::Open(cfg.data_root + "/secrets");
      }
      ASSERT_TRUE(IsOk(store));
      if (c.stored.empty()) {
        // Deleting matters here, because the round before has left a good key that would otherwise
        // be kept.
        ASSERT_TRUE((*store)->Delete("host", "GATE_KEY"));
      } else {
        ASSERT_TRUE((*store)->Set("host", "GATE_KEY", "private", c.stored));
      }
    }
    auto d = Start();
    ASSERT_TRUE(IsOk(d));
    ASSERT_TRUE((*d)->Close());
    std::string now = HostSecret("GATE_KEY");
    if (c.kept) {
      // Compared letter for letter, so a key with capital digits must not be rewritten in lower
      // case either.
      EXPECT_EQ(now, c.stored);
    } else {
      EXPECT_NE(now, c.stored);
      EXPECT_TRUE(std::regex_match(now, std::regex("[0-9a-f]{64}"))) << now;
    }
  }
}

// Follows host.json through a damaged file, a full write, a second start, a reset to defaults and
// a failed write.
TEST_F(DaemonTest, HostRecordIsWrittenWholeAndReadBack) {
  {
    ASSERT_TRUE(base::MkdirAll(cfg.data_root, 0755));
    // JSON that stops in the middle must not keep the daemon from starting; the record is then
    // empty, and not half filled with "old".
    dir.Write("data/root/host.json", "{\"device_id\": \"old\",", 0600);  // cut short
    auto d = Start();
    ASSERT_TRUE(IsOk(d));
    EXPECT_EQ((*d)->host().Get().device_id, "");
    ASSERT_TRUE((*d)->host().Update([](HostState& h) {
      h.device_id = "dev-1";
      // The extra half second shows that fractions survive: it is written as "12:00:00.5Z",
      // without trailing zeros, and read back to the same instant.
      h.risk_notice = RiskNotice{3, std::chrono::system_clock::from_time_t(1797336000) + 500ms, "cli"};
      // The fourth value is 0 and has no line in the expected file, while the 3 after it appears
      // as copies_max: zero fields are left out.
      h.default_resources = api::Resources{1.5, 512, 2048, 0, 3};
      h.pairing_off = true;
    }));
    ASSERT_TRUE((*d)->Close());
  }
  EXPECT_EQ(dir.Read("data/root/host.json"),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"risk_notice\": {\n"
            "    \"version\": 3,\n"
            "    \"accepted_at\": \"2026-12-15T12:00:00.5Z\",\n"
            "    \"via\": \"cli\"\n"
            "  },\n"
            "  \"default_resources\": {\n"
            "    \"cpus\": 1.5,\n"
            "    \"ram_mb\": 512,\n"
            "    \"disk_mb\": 2048,\n"
            "    \"copies_max\": 3\n"
            "  },\n"
            "  \"pairing_off\": true\n"
            "}");
  EXPECT_EQ(ModeOf(cfg.data_root + "/host.json"), 0600u);
  // The first daemon went out of scope with the block above, so what this one knows can only come
  // from disk.
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  HostState h = (*d)->host().Get();
  EXPECT_EQ(h.device_id, "dev-1");
  ASSERT_TRUE(h.risk_notice && h.default_resources);
  EXPECT_EQ(h.risk_notice->accepted_at, std::chrono::system_clock::from_time_t(1797336000) + 500ms);
  EXPECT_EQ(h.default_resources->copies_max, 3);
  EXPECT_TRUE(h.pairing_off);
  // With all fields at their defaults nothing is left to write, so the file becomes an empty
  // object and isn't removed.
  ASSERT_TRUE((*d)->host().Update([](HostState& h) { h = HostState{}; }));
  EXPECT_EQ(dir.Read("data/root/host.json"), "{}");
  // A write that fails leaves the record as it was.
  ASSERT_EQ(::chmod(cfg.data_root.c_str(), 0500), 0);
  // Root may write whatever the folder's mode says, so the failing write is tried only as an
  // ordinary user.
  if (::access((cfg.data_root + "/x").c_str(), W_OK) != 0 && ::geteuid() != 0) {
    EXPECT_FALSE((*d)->host().Update([](HostState& h) { h.device_id = "lost"; }));
    // The change must not stay in memory when it could not be saved, or the running daemon and the
    // file would disagree until the next start.
    EXPECT_EQ((*d)->host().Get().device_id, "");
  }
  // Writable again before the stop and before the temporary folder is removed, since entries can't
  // be deleted from a folder with mode 0500.
  ASSERT_EQ(::chmod(cfg.data_root.c_str(), 0755), 0);
  ASSERT_TRUE((*d)->Close());
}

// Each door opens at its step of the start, the doors of one step in the
// list's order, and what they run behind them comes after the online
// dashboard.
TEST_F(DaemonTest, DoorsOpenAtTheirStepsOfTheStart) {
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  std::vector<std::string> seen;
  // Keeps only the door steps and the ones that mark a place in the start; others, such as
  // "static" and "sandbox", are dropped so that this test doesn't depend on them.
  for (const std::string& s : rec->Steps())
    if (s.starts_with("open ") || s.starts_with("start ") || s == "front" || s == "push" || s == "api" ||
        s == "dashboard" || s == "remote")
      seen.push_back(s);
  // Edge opens right after the front, lan before the routes are pushed, tailscale once the API and
  // the local dashboard are up, and cloudflare after that. The "start" steps then follow the
  // list's order, tailscale first, and not the order of opening.
  EXPECT_THAT(seen, ElementsAre("front", "open edge", "open lan", "push", "api", "dashboard", "open tailscale",
                                "open cloudflare", "remote", "start tailscale", "start edge", "start cloudflare",
                                "start lan"));
  ASSERT_TRUE((*d)->Close());
}

// Lets three steps fail in one stop and checks that the rest still run, in order, and that a
// background loop, a part's task and the keep-awake lock are all gone when Close returns.
TEST_F(DaemonTest, CloseRunsEveryStepInOrderAndWaitsForTasks) {
  auto logind = std::make_shared<PipeLogind>();
  cfg.keep_awake = std::nullopt;  // on by default
  parts.logind = [logind]() -> base::Result<std::shared_ptr<Logind>> { return std::shared_ptr<Logind>(logind); };
  std::atomic<bool> loop_ended{false};
  // The pause after the context ends makes a difference visible: loop_ended is true after Close
  // only if Close waited for the loop to return.
  parts.loops.health = [&](const base::Context& ctx) {
    ctx.Wait();
    std::this_thread::sleep_for(100ms);
    loop_ended = true;
  };
  // The failures are treated in two ways: those of the API and the nodes come back from Close,
  // joined by a line break, while that of a door is only logged.
  rec->fail = {"close api", "nodes stop", "close tailscale"};
  sandbox->still_running = {"job-1", "job-2"};
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  EXPECT_TRUE(logind->Held());
  // The whole stop has 8 seconds, and the argument is the time to keep back for later steps, so 8
  // - 5 leaves 3.
  EXPECT_EQ((*d)->StopLeft(5s), 3s);
  rec->steps.clear();
  base::Status st = (*d)->Close();
  EXPECT_TRUE(loop_ended);
  EXPECT_EQ(files->tasks.load(), 0);
  EXPECT_FALSE(logind->Held());
  // The doors close before what stands behind them, and in an order of their own: neither the
  // list's nor the exact reverse of opening. Failing steps are in the list too, because they are
  // noted before they fail.
  EXPECT_THAT(rec->Steps(), ElementsAre("close cloudflare", "close tailscale", "close lan", "close edge", "close dashboards",
                                        "close api", "close jobs", "stop sandbox", "close front", "close static",
                                        "close gateway", "close previews", "close visits", "write shield",
                                        "nodes stop"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "test: close api failed\ntest: nodes stop failed");
  EXPECT_TRUE(log.Has("qvd: front door: test: close tailscale failed"));
  EXPECT_TRUE(log.Has("qvd: stopping with jobs still running: job-1, job-2"));
  // A second Close has nothing left to do.
  rec->steps.clear();
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE(rec->Steps().empty());
}

// Checks how the 8 seconds of a stop are divided when early steps have used some up. Time is a
// variable here, so the figures are exact and nothing really waits.
TEST_F(DaemonTest, StopBudgetIsSharedOut) {
  struct Case {
    std::chrono::seconds spent;  // before the jobs are closed
    std::chrono::nanoseconds left_5, jobs;
  };
  // With 1s spent, 8 - 1 - 5 leaves 2s for the jobs. With 4s spent the sum is below zero and is
  // cut to 0, and 9s is past the whole budget. The time given to CloseJobs equals StopLeft(5s) in
  // each case.
  const Case cases[] = {{0s, 3s, 3s}, {1s, 2s, 2s}, {4s, 0s, 0s}, {9s, 0s, 0s}};
  for (const auto& c : cases) {
    // Has to be set before Start, because MakeHooks puts in the test's clock only when there is
    // one.
    clock = std::chrono::system_clock::from_time_t(1797336000);
    std::chrono::nanoseconds left_5{-1}, left_0{-1};
    Daemon* started = nullptr;
    // The edge door closes before the jobs do, so time spent here comes out of their share. The
    // function is set anew each round because it refers to that round's local variables.
    doors->relay.on_close = [&] {
      *clock += c.spent;
      left_5 = started->StopLeft(5s);
      left_0 = started->StopLeft(0s);
    };
    auto d = Start();
    ASSERT_TRUE(IsOk(d));
    // The door's function needs the daemon but is installed before it exists. It runs only in
    // Close, by which time this pointer is set.
    started = d->get();
    // Before a stop has begun no time counts as spent, so the full 8 seconds are there; keeping
    // back 10 gives 0 and not a negative time.
    EXPECT_EQ((*d)->StopLeft(0s), 8s);
    EXPECT_EQ((*d)->StopLeft(10s), 0s);
    ASSERT_TRUE((*d)->Close());
    EXPECT_EQ(left_5, c.left_5) << c.spent.count();
    EXPECT_EQ(left_0, std::max<std::chrono::nanoseconds>(8s - c.spent, 0s));
    EXPECT_EQ(sandbox->jobs_timeout, c.jobs) << c.spent.count();
  }
}

// Makes the start fail at one step after another and checks each time that the error comes back as
// it was, that nothing keeps running and that the parts were closed.
TEST_F(DaemonTest, FailedStartClosesWhatItOpenedAndLeavesNoTask) {
  struct Case {
    std::string failing;
    std::string error;
    bool api_closed;
  };
  // The last column turns true only for steps after the API's own: an API that failed to start is
  // not closed, but one that did start is, when the dashboard or a later door fails.
  const Case cases[] = {
      {"front", "test: front failed", false},
      {"open edge", "test: open edge failed", false},
      {"open lan", "test: open lan failed", false},
      {"uploads", "test: uploads failed", false},
      {"api", "test: api failed", false},
      {"dashboard", "test: dashboard failed", true},
      {"open tailscale", "test: open tailscale failed", true},
      {"open cloudflare", "test: open cloudflare failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    rec->steps.clear();
    rec->fail = {c.failing};
    std::atomic<bool> loop_ended{false};
    // Replaced in each round, since it writes to that round's loop_ended. The pause shows whether
    // the failed start waited for the loop or merely told it to end.
    parts.loops.shield = [&](const base::Context& ctx) {
      ctx.Wait();
      std::this_thread::sleep_for(50ms);
      loop_ended = true;
    };
    auto d = Start();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.error);
    EXPECT_EQ(files->tasks.load(), 0);
    if (rec->Saw("sandbox")) {
      EXPECT_TRUE(loop_ended);  // the loop had been started
    }
    // These are closed whatever step failed, even "front" itself, so the parts must accept a close
    // without a successful start.
    EXPECT_TRUE(rec->Saw("close static"));
    EXPECT_TRUE(rec->Saw("close front"));
    EXPECT_TRUE(rec->Saw("stop sandbox"));
    EXPECT_TRUE(rec->Saw("nodes stop"));
    EXPECT_EQ(rec->Saw("close api"), c.api_closed);
  }
  // The online dashboard only logs.
  parts.loops.shield = nullptr;
  rec->steps.clear();
  rec->fail = {"remote"};
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  EXPECT_TRUE(log.Has("qvd: online dashboard: test: remote failed"));
  ASSERT_TRUE((*d)->Close());
}

// Both settings are refused before anything touches the disk. The front's name is compared with
// its case, so "Socket" is not "socket".
TEST_F(DaemonTest, ConfigurationChecksComeFirst) {
  cfg.front = "Socket";
  auto d = Start();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "config: front is \"Socket\", not \"local\" or \"socket\"");
  // Back to the default, which is accepted, so that the second error can come only from
  // harness_upstreams.
  cfg.front = "";
  cfg.harness_upstreams = {{"a", "b"}};
  d = Start();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "config: harness_upstreams is only accepted by a harness build (tag qvharness)");
  EXPECT_EQ(ModeOf(cfg.data_root), 0u) << "nothing is made before the checks pass";
}

// The program asks for tailscaled nodes; they run only where each can be
// kept in a namespace of its own, and not where the owner turned them off.
TEST_F(DaemonTest, TailscaledNodesRunOnlyWhereTheyCanBeKeptApart) {
  struct Case {
    const char* name;
    bool sandbox_off, door_off, front_apart;
    const char* skipped;  // the log line's reason; nullptr: nodes are made
  } cases[] = {
      {"sandbox on, front inside", false, false, false, nullptr},
      {"separate front", false, false, true, nullptr},
      {"turned off", false, true, false, "turned off (frontdoor.tailscale.disabled)"},
      {"turned off, separate front", false, true, true, "turned off (frontdoor.tailscale.disabled)"},
      {"sandbox off", true, false, false, "the sandbox is off, so nothing would keep them apart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are restored right after Start, before the first check, so that a changed field
    // can't leak into the next case.
    Config base = cfg;
    cfg.sandbox.disabled = c.sandbox_off;
    cfg.frontdoor.tailscale.disabled = c.door_off;
    if (c.front_apart) {
      cfg.front = "socket";
      cfg.front_uid = 4242;
      cfg.front_state = dir / "front-state";
    }
    Hooks h = MakeHooks();
    h.tailscaled = true;
    // The log grows over all the cases, so only messages from this index on belong to the current
    // one.
    const size_t from = log.Messages().size();
    auto d = Daemon::Start(cfg, std::move(h), parts);
    cfg = base;
    ASSERT_TRUE(IsOk(d));
    // The front inside gets a node factory; the front apart asks the
    // daemon to run its nodes.
    EXPECT_EQ((*d)->hooks().nodes != nullptr, c.skipped == nullptr && !c.front_apart);
    EXPECT_EQ((*d)->hooks().front_nodes != nullptr, c.skipped == nullptr && c.front_apart);
    bool said = false;
    const std::vector<std::string> msgs = log.Messages();
    for (size_t i = from; i < msgs.size(); ++i) {
      const std::string& m = msgs[i];
      // Where nodes are expected, a skip message with any reason counts, so a wrong one still
      // fails the case. Otherwise the reason must match as well; for a door turned off with a
      // separate front, it is the turning off that is given.
      said = said || (m.find("Tailscale") != std::string::npos && m.find("skipped") != std::string::npos &&
                      (c.skipped == nullptr || m.find(c.skipped) != std::string::npos));
    }
    EXPECT_EQ(said, c.skipped != nullptr);
    ASSERT_TRUE((*d)->Close());
  }
}

TEST_F(DaemonTest, InternalHidesTheCauseAndCatalogueErrorsPass) {
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  base::Err plain = base::New("disk full at /var/lib/x");
  // The caller's cause goes to the log and into the evidence, while the sentence shown to the user
  // names only the action.
  base::Err e = Internal((*d)->log(), "saving the app", plain);
  const auto* ce = base::As<errors::Error>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->id, "QV-MACHINE-004");
  EXPECT_THAT(ce->sentence, HasSubstr("while doing saving the app."));
  EXPECT_THAT(ce->sentence, ::testing::Not(HasSubstr("disk full")));
  EXPECT_EQ(ce->evidence.log_lines, std::vector<std::string>{"disk full at /var/lib/x"});
  EXPECT_TRUE(log.Has("qvd: saving the app: disk full at /var/lib/x"));

  const size_t lines = log.Lines().size();
  base::Err catalogued = base::Err(std::make_shared<const errors::Error>(CatalogErr("QV-MACHINE-003", {}, "")));
  // An error from the catalogue comes back unchanged, and so does one that is wrapped: the
  // catalogue error is looked for inside the wrapping, and the added text is not lost.
  EXPECT_EQ(Internal((*d)->log(), "x", catalogued), catalogued);
  base::Err wrapped = base::Wrap(catalogued, "qvd: publish");
  EXPECT_EQ(Internal((*d)->log(), "x", wrapped), wrapped);
  EXPECT_EQ(log.Lines().size(), lines) << "a catalogued error is not logged again";

  errors::Error filled = CatalogErr("QV-MACHINE-004", {{"action", "a"}}, "why");
  EXPECT_THAT(filled.sentence, HasSubstr("while doing a."));
  EXPECT_EQ(filled.evidence.log_lines, std::vector<std::string>{"why"});
  // An empty cause gives an empty list, and not a list with one empty line.
  EXPECT_TRUE(CatalogErr("QV-MACHINE-004", {}, "").evidence.log_lines.empty());
  ASSERT_TRUE((*d)->Close());
}

TEST_F(DaemonTest, SetUpstreamPushesTheRoutes) {
  auto d = Start();
  ASSERT_TRUE(IsOk(d));
  // The start pushes routes itself, so the list is emptied to count only the pushes of the two
  // calls.
  rec->steps.clear();
  (*d)->SetUpstream("app-1", "127.0.0.1:9000");
  EXPECT_EQ((*d)->TestUpstreams(), (std::map<std::string, std::string>{{"app-1", "127.0.0.1:9000"}}));
  (*d)->SetUpstream("app-1", "");
  // An empty address removes the app's entry instead of storing an empty one, and the removal is
  // pushed like the change before it.
  EXPECT_TRUE((*d)->TestUpstreams().empty());
  EXPECT_THAT(rec->Steps(), ElementsAre("push", "push"));
  // Before the relay names the device, its certificate is made from the
  // machine identity for "unregistered", the identity's own key inside.
  auto cert = (*d)->DeviceCert();
  ASSERT_TRUE(IsOk(cert));
  // The buffer reads straight from the PEM text without copying it, so cert has to stay alive
  // until the buffer is freed.
  BIO* cb = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(k, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "unregistered");
  // Gives 1 only if the certificate's public key belongs to this private key, so the two PEM texts
  // are shown to be a pair.
  EXPECT_EQ(X509_check_private_key(x, k), 1);
  EXPECT_EQ(EVP_PKEY_id(k), EVP_PKEY_ED25519);
  X509_free(x);
  EVP_PKEY_free(k);
  ASSERT_TRUE((*d)->Close());
}

// ---- The program: quorvane-daemon --config f, stopped by signals ----

constexpr const char* kChildEnv = "QV_DAEMON_TEST_CHILD";

// The running daemon as the command line holds it.
class Running : public qvd::RunningDaemon {
 public:
  // Takes over the daemon, so it is destroyed together with this wrapper, which the command line
  // owns.
  explicit Running(std::unique_ptr<Daemon> d) : d_(std::move(d)) {}
  base::Status Close() override { return d_->Close(); }

 private:
  std::unique_ptr<Daemon> d_;
};

// The child: the program's own command line with this build's daemon, and
// a slow loop so that a stop takes long enough to be interrupted.
int ChildMain(const std::string& config) {
  const bool fail_close = ::getenv("QV_DAEMON_TEST_FAIL_CLOSE") != nullptr;
  qvd::Commands c = qvd::DefaultCommands();
  c.start = [fail_close](Config cfg, Hooks hooks) -> base::Result<std::unique_ptr<qvd::RunningDaemon>> {
    Parts p;
    // The logger is copied into the loop here because hooks is moved into Daemon::Start below. The
    // messages are signals to the parent process, which waits for the first two by their exact
    // text.
    p.loops.health = [log = *hooks.log](const base::Context& ctx) {
      log.Log("test: loop running");
      ctx.Wait();
      log.Log("test: loop stopping");
      // Long enough for the parent to send its second signal while the stop is waiting here, and
      // well inside the 8 seconds of a stop.
      std::this_thread::sleep_for(1500ms);
      log.Log("test: loop ended");
    };
    if (fail_close) p.nodes_stop = [] { return base::Status(base::New("test: the nodes would not stop")); };
    QV_ASSIGN(auto d, Daemon::Start(std::move(cfg), std::move(hooks), std::move(p)));
    return std::unique_ptr<qvd::RunningDaemon>(new Running(std::move(d)));
  };
  int code = qvd::Run({"--config", config}, {std::cin, std::cout, std::cerr}, c);
  // Whatever thread is left now outlived the stop, but for the one that
  // ends deadlines, which the first deadline of the process starts for good.
  int threads = 0;
  // Linux lists each thread of the process here as a folder named by its id, with the thread's
  // name in comm.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == base::kDeadlineThreadName) continue;
    ++threads;
    // The main thread's id equals the process id. It is counted but not named, so a stop that
    // leaves nothing behind reports 1.
    if (task.path().filename() != std::to_string(::getpid())) std::cerr << "left running: " << name << "\n";
  }
  std::cerr << "threads after stop: " << threads << "\n";
  return code;
}

// Reads fd into out until out holds needle or timeout passes.
bool ReadUntil(int fd, std::string& out, const std::string& needle, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (out.find(needle) == std::string::npos) {
    // Worked out anew in each round, so the timeout covers the whole wait and not each read. Text
    // from earlier calls stays in out, so a needle that has already arrived is found without
    // reading.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted goes round again, and the check above then decides
    // whether time is up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // At the end of the output nothing more can come, so the wait ends here and doesn't use up its
    // timeout.
    if (n <= 0) return out.find(needle) != std::string::npos;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// If the child can't be started or waited for, the fields keep their first values and the failure
// is left to the checks.
struct ChildRun {
  std::string out;
  base::ExitInfo exit;
  std::chrono::milliseconds stop_took{0};
};

ChildRun RunChild(const testing::TempDir& dir, bool fail_close) {
  ChildRun r;
  const std::string config = dir / "q.json";
  // The sandbox on, as a real daemon has it, but never on the machine's own
  // containerd, where an installed system's apps run: its engine would find
  // their containers and images left over and remove them.
  dir.Write("q.json", "{\"data_root\": \"" + (dir / "data") + "\", \"run_dir\": \"" + (dir / "run") +
                          "\", \"group_gid\": " + std::to_string(::getgid()) + ", \"sandbox\": {\"containerd_socket\": \"" +
                          (dir / "no-containerd.sock") + "\"}}");
  base::Command cmd;
  // On Linux this names the running binary itself, so the child is this test program; the
  // environment variable set below makes its main run ChildMain.
  cmd.argv = {"/proc/self/exe"};
  cmd.inherit_env = true;
  cmd.env = {std::string(kChildEnv) + "=" + config};
  if (fail_close) cmd.env.push_back("QV_DAEMON_TEST_FAIL_CLOSE=1");
  // Only stderr is read here, where the log lines go. The child's stdout is passed through, since
  // a pipe that nobody reads could fill up and block it.
  cmd.err = base::Output::Pipe();
  cmd.out = base::Output::Inherit();
  auto proc = cmd.Start(base::Context::Background());
  if (!proc) {
    ADD_FAILURE() << proc.error().Message();
    return r;
  }
  int fd = (*proc)->Stderr().Get();
  // The signal is sent only once the loop runs, as one that came earlier would test a
  // half-finished start instead.
  EXPECT_TRUE(ReadUntil(fd, r.out, "test: loop running", 20s)) << r.out;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*proc)->Signal(SIGTERM));
  // Seeing this line proves that the first signal has begun the stop, so the next one really
  // arrives during it.
  EXPECT_TRUE(ReadUntil(fd, r.out, "test: loop stopping", 10s)) << r.out;
  // A second signal while the stop runs must not cut it short.
  EXPECT_TRUE((*proc)->Signal(SIGTERM));
  // The byte doesn't occur in the log, so this reads until the child closes its end or the time is
  // up. It comes before Wait because a child blocked on a full pipe would never exit.
  ReadUntil(fd, r.out, "\x01", 15s);  // to the end of the output
  auto w = (*proc)->Wait();
  r.stop_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (w) r.exit = w->exit;
  return r;
}

// The last loop message shows that the second signal did not cut the stop short, and the count of
// 1 that only the main thread was left, apart from the one for deadlines.
TEST(DaemonProgram, StopsOnSigtermInOrderAndExitsZero) {
  testing::TempDir dir("qv-daemon-prog");
  ChildRun r = RunChild(dir, false);
  EXPECT_TRUE(r.exit.Success()) << r.exit.String() << "\n" << r.out;
  EXPECT_LT(r.stop_took, 8s);
  EXPECT_THAT(r.out, HasSubstr("test: loop ended\n"));
  EXPECT_THAT(r.out, HasSubstr("threads after stop: 1\n")) << r.out;
  EXPECT_EQ(ModeOf(dir / "data"), 0755u);
  EXPECT_EQ(ModeOf(dir / "run"), 0755u);
  EXPECT_EQ(ModeOf(dir / "data/secrets"), 0700u);
  // Every line but the thread count is the logger's, and the daemon's own
  // lines carry its prefix.
  std::istringstream lines(r.out);
  std::string line;
  // Allows three prefixes: the daemon's, the test loop's and the program's own. A line printed
  // past the logger has no time stamp and fails.
  const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (qvd|test|quorvane-daemon): .+)");
  int qvd_lines = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("threads after stop:", 0) == 0 || line.rfind("left running:", 0) == 0) continue;
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    // Adds 1 for each line of the daemon's own, so that the check below fails if the log held only
    // the test's lines.
    qvd_lines += line.find(" qvd: ") != std::string::npos;
  }
  EXPECT_GT(qvd_lines, 0);
  // No system bus on a test machine: the daemon runs on without the lock.
  EXPECT_THAT(r.out, HasSubstr("qvd: keep-awake: machine: system bus: "));
  // Its engine is looked for where the test put it, and nothing of an
  // installed system's is reached for.
  EXPECT_THAT(r.out, HasSubstr("qvd: sandbox engine: runtime: " + (dir / "no-containerd.sock") + " doesn't answer"));
  EXPECT_THAT(r.out, Not(HasSubstr("/run/quorvane/")));
}

// An error while stopping is logged under the program's name but doesn't change the exit code.
TEST(DaemonProgram, FailingStopStillExitsZero) {
  testing::TempDir dir("qv-daemon-prog");
  ChildRun r = RunChild(dir, true);
  EXPECT_TRUE(r.exit.Success()) << r.exit.String() << "\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr(" quorvane-daemon: stop: test: the nodes would not stop\n"));
}

}  // namespace
}  // namespace qv::daemon

namespace qv::daemon {
int TestTailnetFront(const std::vector<std::string>& args);
}

// Decides which program this binary is in this run. The special cases return before the mounts are
// taken and the test library starts, so a helper or a daemon child never runs the suite.
int main(int argc, char** argv) {
  // The daemon starts its own program for its hidden helpers (the unpack
  // and copy helpers under internal-as); in these tests that program is
  // this one. Every hidden sub-command is the daemon's, so that a helper
  // started here never runs the whole suite in its place.
  if (argc > 1 && std::string_view(argv[1]).starts_with("internal-")) {
    // The program name is dropped, so the hidden sub-command is the first argument that Run sees.
    std::vector<std::string> args(argv + 1, argv + argc);
    return qv::qvd::Run(args, {std::cin, std::cout, std::cerr}, qv::qvd::DefaultCommands());
  }
  // A front apart over test nodes, for the Tailscale door's tests.
  if (argc > 1 && std::string_view(argv[1]) == "test-tailnet-front")
    return qv::daemon::TestTailnetFront(std::vector<std::string>(argv + 2, argv + argc));
  // The variable is cleared so that processes the daemon starts from this same binary don't
  // inherit it and become daemons themselves.
  if (const char* config = ::getenv(qv::daemon::kChildEnv)) {
    ::unsetenv(qv::daemon::kChildEnv);
    return qv::daemon::ChildMain(config);
  }
  // An empty text means success; otherwise it is the reason, and the run ends with 1 before a
  // single test has run.
  if (std::string why = qv::testing::TakeOwnMounts(); !why.empty()) {
    std::fprintf(stderr, "test main: %s\n", why.c_str());
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
