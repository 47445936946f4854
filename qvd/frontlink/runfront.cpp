/*
 * Keeps a front process linked to the daemon over a Unix socket, connecting again with growing
 * pauses until its context ends or the daemon tells it to exit. Each connection gets one Session,
 * which sends a hello, waits for the setup, builds the local front from it and then reads frames
 * in a loop. Messages that carry descriptors and one-way messages are handled on that reading
 * task, in order, while each call runs in a task of its own and sends an answer under its id.
 * Visits and blocks go the other way through bounded queues that two sender tasks empty. When the
 * loop ends, the session closes the front, joins its tasks and gives the reason back to the
 * connecting loop.
 */
#include "qvd/frontlink/runfront.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/task_group.h"
#include "base/unix_socket.h"
#include "qvd/certs/certs.h"
#include "qvd/frontlink/conn.h"
#include "qvd/frontlink/proxy_records.h"
#include "qvd/frontlink/records.h"
#include "qvd/frontlink/wire.h"

namespace qv::frontlink {

// A sentinel that callers compare with base::Is: it is the one session result after which RunFront
// does not connect again.
const base::Err ErrExit = base::New("frontlink: the core told this front to exit");

// Uses lstat, so a symbolic link to a directory is refused as not being a directory. The mode test
// looks at the group and other write bits: 0755 & 022 is 0 and passes, 0775 & 022 is 020 and
// fails.
base::Status CheckStateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::SysErr("lstat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::New("frontlink: " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return base::New("frontlink: " + dir + " is not this user's");
  if (st.st_mode & 022) return base::New("frontlink: others can write " + dir);
  return base::Ok();
}

// Blocks until the context ends, which gives Ok, or until the core sends "exit", which gives
// ErrExit. A failed directory check returns before any connection is tried.
base::Status RunFront(const base::Context& ctx, FrontConfig cfg) {
  QV_TRY(CheckStateDir(cfg.state_dir));
  // The pause returns true when the context ended during the wait; a replacement has to keep that
  // meaning, since true ends the loop below.
  if (!cfg.pause) cfg.pause = [](const base::Context& c, std::chrono::milliseconds d) { return c.WaitFor(d); };
  using std::chrono::milliseconds;
  // Failed connects wait 50, 100, 200, 400, 800, 1600 and 3200 ms, then 5000 ms each time.
  milliseconds next{50};
  for (;;) {
    if (ctx.Done()) return base::Ok();
    milliseconds pause = next;
    if (auto fd = base::ConnectUnix(cfg.sock)) {
      // Returns only when the connection is over. The session keeps a reference to cfg, which
      // lives here for the whole loop.
      base::Err why = ServeCore(ctx, std::move(*fd), cfg);
      if (base::Is(why, ErrExit)) return ErrExit;
      if (!ctx.Done()) cfg.log.Logf("front: core connection: {}", why.Message());
      // A link that was made starts the backoff afresh, however it ended: the next wait is 50 ms
      // and the one after it 100 ms.
      pause = milliseconds(50);
    }
    if (cfg.pause(ctx, pause)) return base::Ok();
    next = std::min(pause * 2, milliseconds(5000));
  }
}

namespace {

using base::json::Value;

// Gives the record as JSON text, ready for Send to place in an envelope without encoding it again.
template <class T>
std::string P(const T& rec) {
  return base::json::Marshal(base::json::Encode(rec));
}

proxy::Route FromWire(const Route& r) { return proxy::Route{r.project, r.gated, r.password_hash, r.headers}; }
std::map<std::string, proxy::Route> FromWire(const std::map<std::string, Route>& m) {
  std::map<std::string, proxy::Route> out;
  for (const auto& [k, r] : m) out[k] = FromWire(r);
  return out;
}

Event ToWire(const frontdoor::Event& e) {
  Event w{e.provider, e.step, e.url, e.ready, std::nullopt};
  // The error is copied by value into the record, and a null one leaves the optional empty.
  if (e.err) w.error = *e.err;
  return w;
}
Status ToWire(const frontdoor::Status& s) {
  Status w{s.state, s.address, std::nullopt, std::nullopt};
  if (s.err) w.error = *s.err;
  if (s.action) w.action = ToWire(*s.action);
  return w;
}

// A full visit queue of 4096 goes out as 40 messages of 100 lines and one of 96.
constexpr size_t kVisitSlots = 4096, kBlockSlots = 1024, kVisitBatch = 100;

// The front's calls about its nodes, waiting for the daemon's answers.
class NodeCalls final : public FrontNodes {
 public:
  using SendFunc = std::function<base::Status(std::string_view kind, uint64_t id, const std::string& payload)>;
  explicit NodeCalls(SendFunc send) : send_(std::move(send)) {}

  // Blocks the caller until the daemon answers, the link ends or ctx is done. It must not run on
  // the session's reading task, which is the one that delivers the answer.
  base::Status Start(const base::Context& ctx, const std::string& folder, const std::string& hostname) override {
    QV_TRY(Call(ctx, "node_start", NodeMsg{folder, hostname}, false));
    return base::Ok();
  }
  base::Result<base::Fd> Listen(const base::Context& ctx, const std::string& folder) override {
    QV_ASSIGN(std::optional<base::Fd> fd, Call(ctx, "node_listen", NodeMsg{folder, ""}, true));
    // An answer without error should have brought a descriptor; an empty one is reported here and
    // not dereferenced.
    if (!fd) return base::New("frontlink: the daemon passed no listener");
    return std::move(*fd);
  }
  // One-way, so it goes out with id 0 and nobody waits. Once the link has ended nothing is sent.
  void Stop(const std::string& folder) override {
    std::lock_guard lk(mu_);
    if (!ended_) (void)send_("node_stop", 0, P(NodeMsg{folder, ""}));
  }

  // The daemon's answer, read on the session's reading task; take gives
  // the descriptor that came with it. An answer to no call ends the link.
  base::Status Answer(const Message& m, const std::function<base::Result<std::vector<base::Fd>>(size_t)>& take) {
    std::shared_ptr<Wait> w;
    {
      std::lock_guard lk(mu_);
      auto it = waits_.find(m.id);
      if (it == waits_.end()) return base::New("frontlink: a node answer to " + std::to_string(m.id) + ", never asked");
      // The copied pointer keeps the wait record alive after its entry is erased, even if the
      // caller has already returned.
      w = it->second;
      waits_.erase(it);
    }
    std::lock_guard lk(mu_);
    // An error answer takes no descriptor from the connection, so the daemon's refusal is read as
    // carrying none.
    if (m.err) {
      w->err = base::New("tailscale: " + (m.err->msg.empty() ? std::string("the daemon refused") : m.err->msg));
    } else if (w->wants_fd) {
      // Taken even when the caller gave up, so no later message gets it.
      auto fds = take(1);
      if (!fds) return fds.error();
      w->fd = std::move((*fds)[0]);
    }
    w->done = true;
    // All callers share one condition variable, so each has to wake and look at its own done flag.
    cv_.notify_all();
    return base::Ok();
  }

  // The link ended: every call waiting fails, later ones too.
  void End() {
    std::lock_guard lk(mu_);
    // Set under the same lock as the sends. After End returns, this object no longer calls send_,
    // which matters because others may still hold it when the session is gone.
    ended_ = true;
    for (auto& [id, w] : waits_) {
      w->err = base::New("frontlink: the link to the daemon ended");
      w->done = true;
    }
    waits_.clear();
    cv_.notify_all();
  }

 private:
  struct Wait {
    bool wants_fd = false;
    bool done = false;
    base::Err err;
    std::optional<base::Fd> fd;
  };

  base::Result<std::optional<base::Fd>> Call(const base::Context& ctx, std::string_view kind, const NodeMsg& msg,
                                             bool wants_fd) {
    // Shared between the caller and waits_, since either side may let go first.
    auto w = std::make_shared<Wait>();
    w->wants_fd = wants_fd;
    std::unique_lock lk(mu_);
    if (ended_) return base::New("frontlink: the link to the daemon ended");
    // Ids start at 1, because 0 marks a message that expects no answer and is left out of the
    // envelope.
    const uint64_t id = ++next_;
    // Registered before the send, with the lock held until the wait below, so that a quick answer
    // finds its entry.
    waits_[id] = w;
    if (base::Status st = send_(kind, id, P(msg)); !st) {
      waits_.erase(id);
      return st.error();
    }
    while (!w->done) {
      // Leaves the entry in waits_ on purpose: erasing it would make the late answer look like one
      // never asked for, which ends the link.
      if (ctx.Done()) return ctx.Error();  // the answer is still taken when it comes
      // The end of ctx does not signal cv_, so the wait is cut into 50 ms steps to notice it.
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (w->err) return w->err;
    return std::move(w->fd);
  }

  SendFunc send_;
  std::mutex mu_;  // guards all below; held across a send, which is bounded
  std::condition_variable cv_;
  std::map<uint64_t, std::shared_ptr<Wait>> waits_;
  uint64_t next_ = 0;
  bool ended_ = false;
};

// One connection's life. Run's caller is the only reader of frames; the senders, the calls and the
// cloudflared start run as tasks in tasks_.
class Session {
 public:
  Session(const base::Context& parent, base::Fd fd, const FrontConfig& cfg)
      : cfg_(cfg), conn_(std::move(fd), kMaxStateFrame, kMaxFrame) {
    auto c = base::Context::WithCancel(parent);
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    // Shuts the connection down when the context ends, which gets the reading loop out of a
    // blocked read.
    closer_ = ctx_.OnDone([this] { conn_.Shutdown(); });
    tasks_ = std::make_unique<base::TaskGroup>(ctx_);
  }

  // Shut runs however Start ended, including a failure before the front was built.
  base::Err Run() {
    base::Err why = Start();
    Shut();
    return why;
  }

 private:
  // Joins the envelope by hand around a payload that is already JSON. Kind "answer" with id 7 and
  // no payload gives {"t":"answer","id":7}. The kind is not escaped, so it has to be a plain word;
  // errors go through Encode instead.
  base::Status Send(std::string_view kind, uint64_t id, const std::optional<std::string>& payload,
                    const base::Err& err = {}) {
    std::string env;
    if (err) {
      QV_ASSIGN(env, Encode(kind, id, nullptr, err));
    } else {
      env = "{\"t\":\"" + std::string(kind) + "\"";
      if (id) env += ",\"id\":" + std::to_string(id);
      if (payload) env += ",\"a\":" + *payload;
      env += "}";
    }
    return conn_.WriteFrame(env);
  }
  void Report(std::string_view kind, const std::string& payload) {
    // A lost report cannot be made good, so the link is shut down; the reading loop then fails and
    // ends the session.
    if (!Send(kind, 0, payload)) conn_.Shutdown();
  }

  // Does not return without a reason: every way out gives an error or ErrExit.
  base::Err Start() {
    if (auto st = Send("hello", 0, P(HelloMsg{kVersion})); !st) return st.error();
    auto first = conn_.ReadFrame();
    if (!first) return first.error();
    auto m = Decode(*first, true);
    if (!m) return m.error();
    // The daemon may turn the front away before any setup, so this is checked first.
    if (m->kind == "exit") return ErrExit;
    if (m->kind != "setup") return base::New("frontlink: " + m->kind + " before setup");
    // Refers into m, which stays alive for the whole function. The cast relies on Decode having
    // stored the type that belongs to the kind.
    const auto& setup = *std::any_cast<frontlink::Setup>(&m->arg);

    front::LocalConfig lc;
    lc.tailscale_dir = cfg_.state_dir + "/tailscale";
    lc.cloudflared = cfg_.state_dir + "/cloudflare/bin";
    lc.host_id = setup.host_id;
    lc.gate_key = setup.gate_key;
    // Sits beside the core's socket: for /run/a/core.sock this gives /run/a/static.sock.
    lc.static_sock = (std::filesystem::path(cfg_.sock).parent_path() / "static.sock").string();
    lc.tailscale = cfg_.tailscale;
    // A provider given in the configuration wins. The daemon's nodes are used only when the setup
    // asks for them and the configuration can build on them.
    if (!lc.tailscale && setup.nodes && cfg_.daemon_nodes) {
      nodes_ = std::make_shared<NodeCalls>([this](std::string_view kind, uint64_t id, const std::string& payload) {
        return Send(kind, id, payload);
      });
      lc.tailscale = cfg_.daemon_nodes(nodes_);
    }
    lc.probe = cfg_.probe;
    if (setup.probe) lc.tailscale_probe = {setup.probe->dns, setup.probe->doh, setup.probe->roots_pem};
    lc.heal = cfg_.heal;
    lc.runner = cfg_.runner;
    lc.now = cfg_.now;
    lc.log = cfg_.log;
    lc.events.setup_action = [this](const frontdoor::Event& e) { Report("setup_action", P(EventMsg{ToWire(e)})); };
    lc.events.online = [this](const std::string& p, const std::string& a) {
      Report("online", P(AddressMsg{p, a, false}));
    };
    lc.events.heal = [this](const front::Heal& h) { Report("heal", P(HealMsg{h})); };
    // Relay streams of own domains end here with the daemon's certificates.
    lc.own_certs = own_.Source();
    lc.events.visit = [this](const proxy::VisitBatch& b) { Visits(b); };
    lc.events.block = [this](const proxy::Block& b) { AddBlock(ToLink(b)); };
    f_ = front::Local::New(std::move(lc));
    // Tells Shut that there is a front to close.
    made_ = true;

    Go([this] { SendVisits(); });
    Go([this] { SendBlocks(); });
    // Applied before the next frame is read, so later changes always land on top of the setup.
    Apply(setup);
    for (;;) {
      auto frame = conn_.ReadFrame();
      if (!frame) return frame.error();
      auto msg = Decode(*frame, true);
      if (!msg) return msg.error();
      if (msg->kind == "exit") return ErrExit;
      if (msg->kind == "set_lan") {
        // Done on the reading task because descriptors have to be taken in the order of their
        // frames; another task could take those of a later message.
        if (auto st = SetLAN(*std::any_cast<LanMsg>(&msg->arg)); !st) return st.error();
        continue;
      }
      if (msg->kind == "edge_stream") {
        const auto* e = std::any_cast<EdgeStreamMsg>(&msg->arg);
        auto fds = conn_.Take(1);
        if (!fds) return fds.error();
        // Release hands the descriptor over to the stream, so the Fd left in fds no longer owns
        // it.
        f_->ServeEdgeStream(e->kind, e->hostname, e->src, frontdoor::SocketStream((*fds)[0].Release()));
        continue;
      }
      if (msg->kind == "node_answer") {
        if (!nodes_) return base::New("frontlink: a node answer, and no node asked");
        auto st = nodes_->Answer(*msg, [this](size_t n) { return conn_.Take(n); });
        if (!st) return st.error();
        continue;
      }
      if (msg->kind == "cancel") {
        std::lock_guard lk(mu_);
        // An unknown id is normal here: the call may have finished while the cancel was on its
        // way.
        if (auto it = calls_.find(msg->id); it != calls_.end()) it->second();
        continue;
      }
      if (Kind(msg->kind)->call) {
        // A child of the session's context, so a call stops both on its own "cancel" and when the
        // session ends.
        auto c = base::Context::WithCancel(ctx_);
        {
          std::lock_guard lk(mu_);
          // Stored before the task starts. Otherwise a cancel in the next frame could miss it, or
          // the task could erase its entry before it was added.
          calls_[msg->id] = c.cancel;
        }
        Go([this, c, m = std::move(*msg)]() mutable {
          std::optional<std::string> payload;
          base::Err err = Do(c.ctx, m, payload);
          c.cancel();
          {
            std::lock_guard lk(mu_);
            // Removed before the answer goes out, so the id is free again by the time the daemon
            // sees the answer.
            calls_.erase(m.id);
          }
          (void)Send("answer", m.id, payload, err);
        });
        continue;
      }
      OneWay(*msg);
    }
  }

  // Shield, backend and upstreams go in before the projects and routes, so a route is not set
  // before the upstreams it may need.
  void Apply(const frontlink::Setup& s) {
    f_->SetShielded(s.shielded);
    if (s.backend) f_->SetBackend(s.backend->projects, s.backend->gateway);
    for (const auto& [app, urls] : s.upstreams) f_->SetUpstreams(app, urls);
    f_->SetProjects(FromWire(s.projects));
    f_->SetRoutes(FromWire(s.routes));
    if (s.dashboard) f_->SetDashboardUpstream(s.dashboard->project, s.dashboard->url);
    if (!s.cloudflared) return;
    for (const auto& h : s.cloudflared->holds) {
      // A port that cannot be held is logged and skipped, and the other holds and the start still
      // go ahead.
      if (auto r = f_->CloudflaredHold(h.project, h.port); !r) {
        cfg_.log.Logf("front: cloudflared port for {}: {}", h.project, r.error().Message());
        continue;
      }
      f_->CloudflaredServe(h.project, h.serve);
    }
    if (!s.cloudflared->token.empty())
      Go([this, token = s.cloudflared->token] {
        if (auto st = f_->CloudflaredStart(ctx_, token); !st)
          cfg_.log.Logf("front: cloudflared: {}", st.error().Message());
      });
  }

  // Runs on the reading task, so changes take effect in the order they were sent and a slow step
  // here would delay every later frame.
  void OneWay(const Message& m) {
    const std::any& a = m.arg;
    const std::string& k = m.kind;
    if (k == "set_projects") {
      f_->SetProjects(FromWire(std::any_cast<RoutesMsg>(&a)->routes));
    } else if (k == "set_routes") {
      f_->SetRoutes(FromWire(std::any_cast<RoutesMsg>(&a)->routes));
    } else if (k == "set_upstreams") {
      const auto* u = std::any_cast<UpstreamsMsg>(&a);
      f_->SetUpstreams(u->project, u->urls);
    } else if (k == "set_dashboard") {
      const auto* d = std::any_cast<DashboardMsg>(&a);
      f_->SetDashboardUpstream(d->project, d->url);
    } else if (k == "set_shield") {
      f_->SetShielded(std::any_cast<ShieldMsg>(&a)->projects);
    } else if (k == "set_backend") {
      const auto* b = std::any_cast<BackendMsg>(&a);
      f_->SetBackend(b->projects, b->gateway);
    } else if (k == "cf_serve") {
      const auto* s = std::any_cast<ServeMsg>(&a);
      f_->CloudflaredServe(s->project, s->on);
    } else if (k == "cf_release") {
      f_->CloudflaredRelease(std::any_cast<ProjectMsg>(&a)->project);
    } else if (k == "blocks") {
      // The daemon's stored blocks, after every setup; the shield skips
      // those that are not valid or have ended.
      std::vector<proxy::Block> blocks;
      for (const auto& b : std::any_cast<BlocksMsg>(&a)->blocks) blocks.push_back(ToProxy(b));
      f_->AddBlocks(blocks);
    }
    // "setup" after the first changes nothing here.
  }

  // An error from here ends the link. With no apps, no descriptors are taken and the front gets a
  // LAN without listeners.
  base::Status SetLAN(const LanMsg& m) {
    front::LAN lan;
    lan.cert.assign(m.cert.begin(), m.cert.end());
    lan.key.assign(m.key.begin(), m.key.end());
    lan.mounts = m.mounts;
    if (!m.apps.empty()) {
      QV_ASSIGN(std::vector<base::Fd> fds, conn_.Take(m.apps.size()));
      std::vector<std::shared_ptr<front::Listener>> lns;
      for (auto& fd : fds) {
        // All sockets are checked before one is wrapped, so a bad descriptor leaves the current
        // LAN as it was.
        int on = 0;
        socklen_t len = sizeof on;
        if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on)
          return base::New("frontlink: a passed descriptor is not a listening socket");
      }
      for (auto& fd : fds) lns.push_back(std::make_shared<front::Listener>(std::move(fd), true));
      // Pairs by index: the i-th descriptor belongs to the i-th app.
      for (size_t i = 0; i < m.apps.size(); i++) lan.apps.push_back({m.apps[i].project, m.apps[i].hostname, lns[i]});
    }
    f_->SetLAN(lan);
    return base::Ok();
  }

  // Runs in the call's own task, possibly beside others. An empty error means success, and out
  // stays unset for calls that have nothing to give back, so their answer has no "a" key.
  base::Err Do(const base::Context& ctx, const Message& m, std::optional<std::string>& out) {
    const std::any& a = m.arg;
    const std::string& k = m.kind;
    // Only for kinds whose payload is a ProjectMsg; for another type the cast gives a null
    // pointer.
    auto project = [&] { return std::any_cast<ProjectMsg>(&a)->project; };
    if (k == "close") {
      base::Err e;
      // Shares its once flag with Shut, so the front is closed once. A second "close" waits for
      // the first and then reports success.
      std::call_once(close_, [&] {
        if (auto st = f_->Close(); !st) e = st.error();
      });
      return e;
    }
    if (k == "ts_open") {
      auto r = f_->TailscaleOpen();
      if (!r) return r.error();
      out = P(YesMsg{*r});
    } else if (k == "ts_close") {
      if (auto st = f_->TailscaleClose(); !st) return st.error();
    } else if (k == "ts_setup") {
      out = P(EventMsg{ToWire(f_->TailscaleSetup(ctx))});
    } else if (k == "ts_expose") {
      const auto* e = std::any_cast<ExposeMsg>(&a);
      auto r = f_->TailscaleExpose(ctx, e->project, e->hostnames);
      if (!r) return r.error();
      out = P(AddressMsg{"", *r, false});
    } else if (k == "ts_unexpose") {
      if (auto st = f_->TailscaleUnexpose(ctx, project()); !st) return st.error();
    } else if (k == "ts_remove") {
      auto r = f_->TailscaleRemove(ctx, project());
      if (!r) return r.error();
      out = P(DeviceMsg{*r});
    } else if (k == "ts_status") {
      out = P(StatusMsg{ToWire(f_->TailscaleStatus(project()))});
    } else if (k == "ts_dns_blocked" || k == "ts_not_in_dns") {
      auto r = k == "ts_dns_blocked" ? f_->TailscaleDNSBlocked(project()) : f_->TailscaleNotInDNS(project());
      out = P(AddressMsg{"", r.address, r.flag});
    } else if (k == "ts_key") {
      out = P(KeyMsg{f_->TailscaleKey()});
    } else if (k == "ts_key_expiry") {
      out = P(ExpiryMsg{f_->TailscaleKeyExpiry()});
    } else if (k == "ts_set_key") {
      const auto* s = std::any_cast<SetKeyMsg>(&a);
      if (auto st = f_->SetTailscaleKey(s->key, s->now); !st) return st.error();
    } else if (k == "ts_free") {
      out = P(NMsg{f_->TailscaleFreeAddresses()});
    } else if (k == "set_certs") {
      std::vector<certs::Entry> all;
      for (const CertEntry& e : std::any_cast<CertsMsg>(&a)->certs) all.push_back({e.name, e.challenge, e.chain, e.key});
      own_.Set(all);
    } else if (k == "cf_prepare") {
      if (auto st = f_->CloudflaredPrepare(ctx); !st) return st.error();
    } else if (k == "cf_start") {
      if (auto st = f_->CloudflaredStart(ctx, std::any_cast<TokenMsg>(&a)->token); !st) return st.error();
    } else if (k == "cf_stop") {
      f_->CloudflaredStop();
    } else if (k == "cf_blocked") {
      out = P(YesMsg{f_->CloudflaredBlocked()});
    } else if (k == "cf_hold") {
      const auto* h = std::any_cast<HoldMsg>(&a);
      auto r = f_->CloudflaredHold(h->project, h->port);
      if (!r) return r.error();
      out = P(NMsg{*r});
    } else if (k == "wait_idle") {
      const auto* w = std::any_cast<WaitIdleMsg>(&a);
      out = P(YesMsg{f_->WaitIdle(ctx, w->upstream, w->grace)});
    } else if (k == "upgraded") {
      out = P(NMsg{f_->UpgradedInFlight(std::any_cast<UpstreamMsg>(&a)->upstream)});
    } else if (k == "count_start") {
      out = P(CountMsg{uint64_t(f_->StartCount(project()))});
    } else if (k == "count_stop") {
      out = P(NMsg{f_->StopCount(int64_t(std::any_cast<CountMsg>(&a)->count))});
    } else if (k == "requests_hour") {
      out = P(NMsg{f_->RequestsHour(project())});
    } else if (k == "forget") {
      f_->ForgetRequests(project());
    } else if (k == "unblock") {
      const auto* u = std::any_cast<UnblockMsg>(&a);
      f_->Unblock(u->project, u->visitor);
    } else {
      // Comes back to the daemon as an error answer; the link itself stays up.
      return base::New("frontlink: no call " + k);
    }
    return {};
  }

 public:
  // Visits for the daemon's visitor log; those past a full queue are
  // dropped.
  void Visits(const proxy::VisitBatch& b) {
    // Keeps the oldest lines: with 4090 queued, a batch of 10 adds 6 and loses its last 4. It does
    // not wait for the daemon, so a slow link does not hold up the proxy here.
    std::lock_guard lk(qmu_);
    for (const proxy::AppVisit& v : b) {
      if (visits_.size() >= kVisitSlots) break;
      visits_.push_back(ToLink(v));
    }
    qcv_.notify_all();
  }
  void AddBlock(frontlink::Block b) {
    std::lock_guard lk(qmu_);
    if (blocks_.size() >= kBlockSlots) return;
    blocks_.push_back(std::move(b));
    qcv_.notify_all();
  }

 private:
  void SendVisits() {
    for (;;) {
      VisitsMsg batch;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return stop_ || !visits_.empty(); });
        // Checked before the queue, so visits still waiting when the session ends are not sent.
        if (stop_) return;
        while (!visits_.empty() && batch.lines.size() < kVisitBatch) {
          batch.lines.push_back(std::move(visits_.front()));
          visits_.pop_front();
        }
      }
      // Outside the lock, so new visits can be queued while this write is blocked.
      Report("visits", P(batch));
    }
  }
  void SendBlocks() {
    for (;;) {
      frontlink::Block b;
      {
        std::unique_lock lk(qmu_);
        qcv_.wait(lk, [&] { return stop_ || !blocks_.empty(); });
        if (stop_) return;
        // Blocks go one to a message, in the order they were added.
        b = std::move(blocks_.front());
        blocks_.pop_front();
      }
      Report("block", P(b));
    }
  }

  // A session lives as long as the daemon runs, and the daemon calls for
  // every poll of the dashboard: each task is joined once it ends, not when
  // the session does.
  void Go(std::function<void()> f) {
    tasks_->Go([f = std::move(f)](const base::Context&) { f(); });
  }

  // The order matters: waiting calls are released first, then the front is closed, then the tasks
  // are joined, and only after that are leftover descriptors closed, when no task can use the
  // connection any more.
  void Shut() {
    cancel_();
    // Calls waiting for the daemon end now; the provider's close below
    // stops its nodes, which the daemon does anyway once the link is gone.
    if (nodes_) nodes_->End();
    {
      std::lock_guard lk(qmu_);
      stop_ = true;
      qcv_.notify_all();
    }
    if (made_)
      std::call_once(close_, [&] {
        if (auto st = f_->Close(); !st) cfg_.log.Logf("front: close: {}", st.error().Message());
      });
    conn_.Shutdown();
    tasks_->Close();
    conn_.CloseFDs();
  }

  // A reference, so the caller's configuration has to outlive the session.
  const FrontConfig& cfg_;
  Conn conn_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Context::Registration closer_;
  certs::Copy own_;  // before f_, whose proxy picks from it
  std::shared_ptr<NodeCalls> nodes_;  // when the daemon runs the nodes
  std::unique_ptr<front::Local> f_;
  bool made_ = false;
  std::once_flag close_;
  std::mutex mu_;  // guards calls_
  // The cancel function of each running call, by the daemon's id for it.
  std::map<uint64_t, base::CancelFunc> calls_;
  std::unique_ptr<base::TaskGroup> tasks_;  // the senders and every running call
  std::mutex qmu_;  // guards visits_, blocks_, stop_
  std::condition_variable qcv_;
  std::deque<frontlink::Visit> visits_;
  std::deque<frontlink::Block> blocks_;
  bool stop_ = false;
};

}  // namespace

// Takes over the descriptor and blocks until the link is over; the result is the reason, never an
// empty error.
base::Err ServeCore(const base::Context& ctx, base::Fd conn, const FrontConfig& cfg) {
  Session s(ctx, std::move(conn), cfg);
  return s.Run();
}

}  // namespace qv::frontlink
