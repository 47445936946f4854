// What the daemon's tests share: the logger's lines, a local user made for
// one test, and calls to the API socket as that user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/process.h"
#include "base/files.h"
#include "base/random.h"
#include "cmd/qvd/daemon/api_server_part.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/testing/quiet_parts_test.h"
#include "core/api/identity.h"
#include "core/api/mem_exchange_test.h"
#include "core/api/server.h"
#include "qvd/front/local.h"
#include "testing/local_user.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon::fixture {

// Every line the logger writes during a test.
class LogLines {
 public:
  LogLines() {
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { base::SetLogSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // The messages, without their time stamps.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.size() > 20 ? l.substr(20, l.size() - 21) : l);
    return out;
  }
  bool Has(const std::string& msg) {
    for (const auto& m : Messages())
      if (m == msg) return true;
    return false;
  }
  bool Contains(const std::string& part) {
    for (const auto& m : Messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using LocalUser = qv::testing::LocalUser;

// An answer of the API.
struct Answer {
  int status = 0;
  nlohmann::ordered_json body;
};

// One call to the API socket with curl, as uid and gid (as ourselves when
// they are not given), given up after limit.
inline Answer Call(const std::string& sock, const std::string& method, const std::string& path,
                   const std::string& body = "", std::optional<uid_t> uid = std::nullopt,
                   std::optional<gid_t> gid = std::nullopt, const std::vector<std::string>& headers = {},
                   std::chrono::seconds limit = std::chrono::seconds(90)) {
  base::Command c;
  c.argv = {"curl", "-sS", "--unix-socket", sock, "-X", method, "-o", "-", "-w", "\n%{http_code}"};
  for (const std::string& h : headers) c.argv.insert(c.argv.end(), {"-H", h});
  if (!body.empty()) {
    c.argv.insert(c.argv.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
    c.in = base::Input::Data(body);
  }
  c.argv.push_back("http://daemon" + path);
  c.uid = uid;
  c.gid = gid;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  // By default a bound for a hung call, not a speed check: an upload unpacks
  // through two helper processes, which are slow in the sanitizer build on a
  // loaded machine.
  c.timeout = limit;
  Answer a;
  auto r = c.Run(base::Context::Background());
  if (!r) {
    ADD_FAILURE() << "curl: " << r.error().Message();
    return a;
  }
  size_t nl = r->out.rfind('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << "curl gave no status: " << r->err;
    return a;
  }
  a.status = std::atoi(r->out.c_str() + nl + 1);
  std::string text = r->out.substr(0, nl);
  if (!text.empty()) a.body = nlohmann::ordered_json::parse(text, nullptr, false);
  return a;
}

// The job's record once it has ended, read through the API socket.
inline Answer WaitJob(const std::string& sock, const std::string& id) {
  Answer a;
  for (int i = 0; i < 1200; i++) {
    a = Call(sock, "GET", "/v1/jobs/" + id);
    const std::string st = a.body.is_object() ? a.body.value("state", "") : "";
    if (st != "queued" && st != "running") return a;
    ::usleep(100000);
  }
  ADD_FAILURE() << "the job did not end: " << a.body.dump();
  return a;
}

inline base::Context As(int64_t uid, int64_t gid = 0, std::string session = "") {
  return api::WithPeer(base::Context::Background(), api::Cred{uid, gid, 1, 1}, std::move(session));
}

inline errors::Error CatErr(std::string_view id) {
  auto e = errors::New(id);
  EXPECT_TRUE(e);
  return *e;
}

// The Tailscale door as the test sets it, per app, and the LAN door's
// addresses of apps.
struct FakeDoors : QuietDoors {
  std::map<std::string, DoorView> doors;
  std::map<std::string, std::string> domain_address;
  std::map<std::string, std::string> lan;
  // The Cloudflare door: ready or not, each domain's error, and what it
  // was asked to do.
  bool cf_ready = false;
  std::map<std::string, errors::Error> domain_error;
  std::atomic<int> cf_kicks{0};
  std::mutex mu;  // guards cf_states
  std::vector<std::string> cf_states;
  bool Ready(std::string_view door) override { return door == kCloudflareDoor && cf_ready; }
  DoorView AppView(std::string_view door, const Project& p) override {
    if (door == kLANDoor) {
      auto it = lan.find(p.id);
      return it == lan.end() ? DoorView{"offline", "", std::nullopt, false}
                             : DoorView{"online", it->second, std::nullopt, false};
    }
    if (door != kTailscaleDoor) return DoorView{"offline", "", std::nullopt, false};
    auto it = doors.find(p.id);
    return it == doors.end() ? DoorView{"offline", "", std::nullopt, false} : it->second;
  }
  // What the door of the apps' own domains answers; a test changes one.
  virtual void CloudflareKick(const std::string&) { ++cf_kicks; }
  virtual void CloudflareState(const std::string&, const std::string& domain, const std::string& state) {
    std::lock_guard lk(mu);
    cf_states.push_back(domain + " " + state);
  }
  virtual api::Domain DomainView(const Project&, const DomainConf& dom) {
    api::Domain v;
    v.name = dom.name;
    v.route_state = dom.route_state;
    v.address = domain_address[dom.name];
    if (auto it = domain_error.find(dom.name); it != domain_error.end()) v.error = it->second;
    return v;
  }
  virtual std::vector<std::string> CloudflareZones() { return {}; }
  virtual base::Status CloudflareApprove(const std::string&, const std::string& name) {
    errors::Error e = CatErr("QV-DOMAIN-018");
    e.Fill({{"domain", name}});
    return base::Err::Make<errors::Error>(std::move(e));
  }
  std::vector<FrontDoor*> Doors() const override { return {const_cast<OwnDomains*>(&own_)}; }

 private:
  // The door of the apps' own domains, handing each call to the fake.
  struct OwnDomains final : FrontDoor, OwnDomainDoor {
    explicit OwnDomains(FakeDoors& f) : f(f) {}
    FakeDoors& f;
    std::string_view Provider() const override { return kCloudflareDoor; }
    std::optional<api::Json> Entry() override { return std::nullopt; }
    bool Ready() override { return f.cf_ready; }
    DoorView AppView(const Project&) override { return DoorView{"offline", "", std::nullopt, false}; }
    DoorStep OpensAt() const override { return DoorStep::kLast; }
    api::Domain DomainView(const Project& p, const DomainConf& d) override { return f.DomainView(p, d); }
    bool OwnDomainFirst(const Project&) override { return false; }
    void KickApp(const std::string& app) override { f.CloudflareKick(app); }
    void StopApp(const base::Context&, const std::string&) override {}
    void RemoveApp(const base::Context&, const std::string&) override {}
    void SetDomainState(const std::string& app, const std::string& domain, const std::string& state) override {
      f.CloudflareState(app, domain, state);
    }
    std::vector<std::string> Zones() override { return f.CloudflareZones(); }
    base::Status GiveDomain(const base::Context&, const std::string&, const std::string&) override {
      return base::New("test: no Cloudflare door");
    }
    base::Status ApproveClash(const std::string& app, const std::string& name) override {
      return f.CloudflareApprove(app, name);
    }
  };
  OwnDomains own_{*this};
};

class DaemonFixture : public ::testing::Test {
 protected:
  DaemonFixture() {
    ::chmod(dir.path().c_str(), 0755);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
    cfg.data_root = dir / "data";
    cfg.run_dir = dir / "run";
    // A separate front's folder of this test's, never the machine's.
    cfg.front_state = dir / "front-state";
    cfg.group_gid = ::getgid();
    cfg.keep_awake = false;
    // Never the machine's own containerd: a socket nothing listens on.
    cfg.sandbox.containerd_socket = dir / "no-containerd.sock";
    doors = std::make_shared<FakeDoors>();
    parts.doors = doors;
  }
  ~DaemonFixture() override {
    if (d) (void)d->Close();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void Start() {
    Hooks h;
    h.log = base::Logger();
    h.self = self;
    // A disk far from full, so the host's own disk use never decides a test.
    h.upload_statfs = [](const std::string&) -> base::Result<uploads::DiskStat> {
      return uploads::DiskStat{uint64_t{1} << 40, uint64_t{1} << 39};
    };
    if (more_hooks) more_hooks(h);
    auto r = Daemon::Start(cfg, std::move(h), parts);
    ASSERT_TRUE(IsOk(r));
    d = std::move(*r);
  }
  std::string RecordPath(const std::string& id) { return cfg.data_root + "/projects/" + id + "/project.json"; }
  void WriteRecord(const std::string& folder, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(cfg.data_root + "/projects/" + folder, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(RecordPath(folder), text, 0644));
  }
  void WriteRecord(const Project& p) { WriteRecord(p.id, EncodeProject(p)); }
  // One request to the started daemon's API in this process, from the
  // caller that ctx carries (identity, session, grant): what a route
  // answers to whom, without a socket between.
  api::testing::MemExchange ServeAPI(const std::string& method, const std::string& target, const base::Context& ctx,
                                     const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.target = r.path = target;
    r.content_length = body.size();
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    api::testing::MemExchange w(body);
    auto* part = d ? dynamic_cast<ApiServerPart*>(d->parts().api.get()) : nullptr;
    if (part == nullptr || part->server() == nullptr) {
      ADD_FAILURE() << "no API server to call " << method << " " << target;
      return w;
    }
    part->server()->ServeHTTP(r, ctx, w);
    return w;
  }
  // Gives the app a live release (the release store's link).
  void MakeRelease(const std::string& id) {
    std::string app = cfg.data_root + "/projects/" + id;
    ASSERT_TRUE(base::MkdirAll(app + "/releases/1-ab", 0755));
    ASSERT_EQ(::symlink("releases/1-ab", (app + "/current").c_str()), 0);
  }
  static Project App(const std::string& id, const std::string& name, int64_t owner = 0) {
    Project p;
    p.id = id;
    p.name = name;
    p.slug = name;
    p.source.kind = "folder";
    p.source.path = "/srv/" + name;
    p.source.owner = owner;
    p.source.owner_recorded = true;
    p.kind = "static";
    p.visibility = "public";
    p.was_public = false;
    return p;
  }

  ::qv::testing::TempDir dir{"qv-registry"};
  // The daemon's own program for its hidden sub-commands; empty: the
  // running test's, which has none.
  std::string self;
  // Seams a test adds to the daemon's hooks before it starts.
  std::function<void(Hooks&)> more_hooks;
  LogLines log;
  Config cfg;
  Parts parts;
  std::shared_ptr<FakeDoors> doors;
  std::unique_ptr<Daemon> d;
};


inline bool HaveCurl() { return ::access("/usr/bin/curl", X_OK) == 0; }

// The loopback port the front inside the daemon serves the app on, as the
// cloudflared connector reaches it; 0 after a failure of the test.
inline int FrontPort(Daemon& d, const std::string& id) {
  front::Local* local = nullptr;
  d.serving().front.With([&](front::Front& f) { local = dynamic_cast<front::Local*>(&f); });
  if (local == nullptr) {
    ADD_FAILURE() << "no front inside the daemon";
    return 0;
  }
  auto port = local->CloudflaredHold(id, 0);
  if (!port) {
    ADD_FAILURE() << port.error().Message();
    return 0;
  }
  local->CloudflaredServe(id, true);
  return *port;
}

#ifdef QV_CLIENT_BIN
// Who the client runs as; root when none is given.
struct ClientUser {
  uid_t uid;
  gid_t gid;
};
// The command-line client against the daemon at sock, in on its standard
// input: what it did. A client that can't be run fails the test and gives
// an empty result.
inline base::RunResult RunClient(const std::string& sock, const std::vector<std::string>& args, const std::string& in = "",
                                 std::optional<ClientUser> as = std::nullopt,
                                 std::chrono::seconds limit = std::chrono::seconds(300)) {
  base::Command c;
  c.argv = {QV_CLIENT_BIN};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QV_SOCKET=" + sock};
  if (as) {
    c.uid = as->uid;
    c.gid = as->gid;
  }
  c.in = base::Input::Data(in);
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = limit;
  auto r = c.Run(base::Context::Background());
  if (!r) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  return *r;
}
#endif


}  // namespace qv::daemon::fixture
