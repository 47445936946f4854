/*
 * Holds the daemon's end of the front socket: it accepts a front, replays the stored desired state
 * to it, then carries calls, one-way messages and events over that link. State under mu_ outlives
 * a link, and a setter stores its change before sending it, so a front that connects later gets it
 * from the replay. A call registers a Pending under a fresh id and sleeps; the link's reading task
 * finds it by id, checks the answer and wakes the caller. Callbacks run on the link's own queue,
 * so they may make calls while the reading task goes on reading. A frame that fails its checks
 * ends the link.
 */
#include "qvd/frontlink/core.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/unix_socket.h"
#include "qvd/frontlink/conn.h"
#include "qvd/frontlink/wire.h"

namespace qv::frontlink {

// Operations compare against this with base::Is, and several of them count it as success or as a
// plain "nothing there", so a lost link must be reported with this very error.
const base::Err ErrNoFront = base::New("the part of Quorvane that puts apps online isn't running");
// What a caller gets when the front answers with free text: the text itself goes to the log, and
// this fixed sentence goes up.
const base::Err ErrFrontFailed = base::New("the part of Quorvane that puts apps online reported a problem");

namespace {

using base::json::Value;

template <class T>
std::string P(const T& rec) {
  return base::json::Marshal(base::json::Encode(rec));
}

// Joins the envelope by hand, so kind must need no escaping and payload must already be JSON. Id 0
// means no id and is left out, which is why Call counts from 1. Kind "forget", id 7 and payload {}
// give {"t":"forget","id":7,"a":{}}.
std::string Env(std::string_view kind, uint64_t id, const std::optional<std::string>& payload) {
  std::string s = "{\"t\":\"" + std::string(kind) + "\"";
  if (id != 0) s += ",\"id\":" + std::to_string(id);
  if (payload) s += ",\"a\":" + *payload;
  return s + "}";
}

// Whole seconds print as seconds and the rest as milliseconds: 30000 gives "30s", 1500 gives
// "1500ms".
std::string Dur(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The limit counts bytes, not characters. Going through unsigned char matters: bytes of 128 and up
// pass, so UTF-8 text is accepted, while a signed char would make them negative and refuse them as
// control characters.
bool Printable(std::string_view s, size_t limit) {
  if (s.size() > limit) return false;
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;
  return true;
}

// One lower-case DNS label. A dot fails, and Address relies on that to refuse extra levels in a
// host name.
bool Label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// An absolute https URL cut into its parts; nullopt when it is not one
// (another scheme, an opaque form, user information).
struct URL {
  std::string authority, rest;  // rest: path, query and fragment
};
std::optional<URL> ParseHTTPS(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(s.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return std::nullopt;
  std::string_view after = s.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash and keeps its port, so callers
  // must deal with "host:443" themselves. With none of the three, end is npos, the authority takes
  // the whole remainder and rest is empty.
  size_t end = after.find_first_of("/?#");
  URL u{std::string(after.substr(0, end)), end == std::string_view::npos ? "" : std::string(after.substr(end))};
  if (u.authority.find('@') != std::string::npos || u.authority.empty()) return std::nullopt;
  return u;
}

// Allocated once and not freed, so a thread still running at process exit can't meet a destroyed
// set.
const std::set<std::string, std::less<>>& Steps() {
  static const auto* s = new std::set<std::string, std::less<>>{"", "signing-in", "enabling-https", "enabling-funnel"};
  return *s;
}
bool MethodOK(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  for (char c : m)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// One caller waiting for one answer. The caller and the link share it, because either may be done
// with it first. The kind is kept so that CheckAnswer can tell which payload the answer must
// carry.
struct Pending {
  std::string kind;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::any v;
  base::Err err;
  // The first result wins: an answer and a Drop can race, and the later one is discarded.
  void Give(std::any val, base::Err e) {
    std::lock_guard lk(m);
    if (done) return;
    done = true;
    v = std::move(val);
    err = std::move(e);
    cv.notify_all();
  }
};

Route ToWire(const proxy::Route& r) { return Route{r.project, r.gated, r.password_hash, r.headers}; }

}  // namespace

// One connected front. Where both locks are needed, Core::mu_ is taken before this mu (BuildSetup
// calls Know with mu_ held), so code holding mu must not go for mu_.
struct Core::Link {
  explicit Link(base::Fd fd) : conn(std::move(fd), kMaxFrame, kMaxStateFrame) {}
  Conn conn;
  std::once_flag once;
  std::atomic<bool> dead{false};
  std::mutex mu;  // guards next, pending, known
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  // Apps this front has been told about. Events that name another app are refused.
  std::set<std::string> known;
  // Also under mu. It lists what this link asked to start; who may stop a node is decided by
  // node_owner_, since a newer front can take over the same folder.
  std::set<std::string> nodes;  // the folders of the nodes started for this front
  // The event queue: the daemon's callbacks run here, one at a time, never
  // on the reading task.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::function<void()>> q;
  bool qdone = false;
  std::thread worker;

  // Must run before the message that names the app is sent, as the front may report on it at once.
  // Empty names are skipped, so Knows stays false for an event that names no app.
  void Know(const std::string& app) {
    if (app.empty()) return;
    std::lock_guard lk(mu);
    known.insert(app);
  }
  bool Knows(const std::string& app) {
    std::lock_guard lk(mu);
    return known.count(app) > 0;
  }
  void Drop() {
    std::call_once(once, [&] {
      conn.Shutdown();
      // Set before pending is emptied, in step with Call, which registers first and reads dead
      // afterwards. A call registered before the swap is woken below; one registered after it sees
      // dead and returns. In the other order a call could slip between the two and wait on a dead
      // link.
      dead = true;
      std::map<uint64_t, std::shared_ptr<Pending>> p;
      {
        std::lock_guard lk(mu);
        p.swap(pending);
      }
      for (auto& [id, c] : p) c->Give({}, ErrNoFront);
    });
  }
  void StartQueue() {
    worker = std::thread([this] {
      std::unique_lock lk(qmu);
      for (;;) {
        qcv.wait(lk, [&] { return qdone || !q.empty(); });
        // Reached with an empty queue only when qdone is set, so callbacks already queued still
        // run before the worker ends.
        if (q.empty()) return;
        auto f = std::move(q.front());
        q.pop_front();
        // Unlocked while the callback runs, so the reading task can go on pushing and a callback
        // that waits for an answer doesn't block it.
        lk.unlock();
        f();
        lk.lock();
      }
    });
  }
  void Push(std::function<void()> f) {
    std::lock_guard lk(qmu);
    q.push_back(std::move(f));
    qcv.notify_one();
  }
  void StopQueue() {
    {
      std::lock_guard lk(qmu);
      qdone = true;
      qcv.notify_one();
    }
    // Not joinable when the link ended before StartQueue, for example for want of a hello. The
    // worker uses a bare this, so it has to be joined before the Link goes away.
    if (worker.joinable()) worker.join();
  }
};

namespace {
base::Status Send(const CoreConfig& cfg, Core::Link& l, std::string_view kind, uint64_t id,
                  const std::optional<std::string>& payload) {
  std::string env = Env(kind, id, payload);
  if (cfg.tap) cfg.tap(true, env);
  return l.conn.WriteFrame(env);
}
}  // namespace

Core::Core(CoreConfig cfg) : cfg_(std::move(cfg)) {}

base::Result<std::unique_ptr<Core>> Core::New(CoreConfig cfg) {
  if (!cfg.now) cfg.now = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<Core> c(new Core(std::move(cfg)));
  // In this mode no listener or accept thread exists: the socket file is removed, link_ stays
  // empty and calls return ErrNoFront. A file that is already absent is fine.
  if (c->cfg_.refuse) {
    if (::unlink(c->cfg_.sock.c_str()) != 0 && errno != ENOENT) return base::SysErr("remove " + c->cfg_.sock, errno);
    return c;
  }
  QV_ASSIGN(c->ln_, front::Listen(c->cfg_.sock, c->cfg_.gid, c->cfg_.peer_uid));
  c->accept_ = std::thread([p = c.get()] { p->AcceptLoop(); });
  return c;
}

Core::~Core() {
  std::shared_ptr<Link> l;
  {
    std::lock_guard lk(mu_);
    // The order matters. With closed_ set under mu_, a front still in its handshake can't install
    // itself. Then the accept thread is joined, so it adds no more tasks; the link is dropped,
    // which ends its blocked read; and conns_ is closed last.
    closed_ = true;
    l = std::move(link_);
  }
  if (ln_) ln_->Close();
  if (accept_.joinable()) accept_.join();
  if (l) l->Drop();
  conns_.Close();
}

void Core::AcceptLoop() {
  for (;;) {
    auto fd = ln_->Accept();
    // A failed Accept ends the loop, which the join after ln_->Close() depends on.
    if (!fd) return;
    // Each connection's task is joined once it ends: a front that comes
    // and goes for days leaves no thread behind.
    auto f = std::make_shared<base::Fd>(std::move(*fd));
    // The shared pointer lets a copyable lambda still move the descriptor out when it runs.
    conns_.Go([this, f](const base::Context&) { Serve(std::move(*f)); });
  }
}

// The caller holds mu_. A dead link is cleared here on sight, so a non-null result is one that had
// not been dropped at that moment.
std::shared_ptr<Core::Link> Core::CurrentLocked() {
  if (link_ && link_->dead) link_.reset();
  return link_;
}

std::shared_ptr<Core::Link> Core::Current() {
  std::lock_guard lk(mu_);
  return CurrentLocked();
}

bool Core::Connected() { return Current() != nullptr; }

void Core::Serve(base::Fd fd) {
  auto l = std::make_shared<Link>(std::move(fd));
  bool current = false;
  // Wrapped in a lambda so that its early returns, from a missing hello to a lost connection, fall
  // through to the same teardown below.
  [&] {
    auto first = l->conn.ReadFrame(cfg_.hello_wait);
    if (!first) return;
    if (cfg_.tap) cfg_.tap(false, *first);
    auto m = Decode(*first, false);
    if (!m) return cfg_.log.Logf("front: dropped: {}", m.error().Message());
    if (m->kind != "hello") return cfg_.log.Log("front: dropped: no hello");
    int version = std::any_cast<HelloMsg>(&m->arg)->version;
    // A front of another version is told to exit before link_ is touched, so a front already in
    // service keeps its place.
    if (version != kVersion) {
      cfg_.log.Logf("front: version {}, the core speaks {}: told to exit", version, kVersion);
      (void)Send(cfg_, *l, "exit", 0, std::nullopt);
      return;
    }
    std::shared_ptr<Link> prev;
    bool want = false;
    {
      // Held over the whole replay. Setters store and send under the same lock, so a change lands
      // either in this replay or after link_ is installed. Without that, a change could be missed
      // or overtake the setup. The price is that setters wait for these writes.
      std::lock_guard lk(mu_);
      if (closed_) return;
      base::Status st = Send(cfg_, *l, "setup", 0, P(BuildSetup(*l)));
      // The setup message has room for one dashboard, so the others follow one by one: of three,
      // the first travels in the setup and entries 1 and 2 as set_dashboard.
      for (size_t i = 1; st && i < dash_.size(); i++) {
        l->Know(dash_[i].project);
        st = Send(cfg_, *l, "set_dashboard", 0, P(dash_[i]));
      }
      // cfg_.blocks runs with mu_ held, so it holds up the setters for as long as it takes.
      if (st && cfg_.blocks) st = SendBlocks(*l, cfg_.blocks());
      if (st && lan_) st = SendLAN(*l, *lan_);
      if (!st) return cfg_.log.Logf("front: setup: {}", st.error().Message());
      // The newest front wins. The one before is dropped outside mu_, and its own Serve task then
      // cleans up after it.
      prev = std::exchange(link_, l);
      want = ts_want_;
      current = true;
    }
    if (prev) prev->Drop();
    // Started once link_ is in place, so that a callback making a call finds this front.
    l->StartQueue();
    if (want && cfg_.events.up) l->Push(cfg_.events.up);
    // A call waits for its answer, which this task reads: it goes from the
    // link's queue instead.
    l->Push([this, l] {
      std::optional<std::vector<CertEntry>> certs;
      {
        std::lock_guard lk(mu_);
        // Read when the queue gets here, not during setup, so the newest certificates go out. If
        // another front has taken over by then, its own queue sends them.
        if (CurrentLocked() == l) certs = certs_;
      }
      if (!certs) return;
      if (auto r = CallT("set_certs", P(CertsMsg{std::move(*certs)}), {}); !r)
        cfg_.log.Logf("front: certificates: {}", r.error().Message());
    });
    for (;;) {
      auto frame = l->conn.ReadFrame();
      if (!frame) {
        // A read that fails because this side shut the connection down is expected and not logged.
        if (!l->conn.ShutDown()) cfg_.log.Logf("front: connection: {}", frame.error().Message());
        return;
      }
      if (cfg_.tap) cfg_.tap(false, *frame);
      if (auto st = Handle(l, *frame); !st) return cfg_.log.Logf("front: dropped: {}", st.error().Message());
    }
  }();
  // Drop comes first because a callback on the worker may be waiting for an answer that nobody
  // will read now. Drop wakes it, and only then can StopQueue join the worker without hanging.
  l->Drop();
  l->StopQueue();
  StopNodes(*l);
  if (current) {
    std::lock_guard lk(mu_);
    // Compared first, because a newer front may already have taken the place.
    if (link_ == l) link_.reset();
  }
}

// The caller holds mu_. Copies the stored state into one message and marks the apps it names as
// known, so that the front may report on them once it has the setup.
Setup Core::BuildSetup(Link& l) {
  Setup s;
  s.nodes = cfg_.nodes != nullptr;
  if (!cfg_.probe.Empty()) s.probe = ProbeMsg{cfg_.probe.dns, cfg_.probe.doh, cfg_.probe.roots_pem};
  s.host_id = cfg_.host_id;
  s.gate_key = cfg_.gate_key;
  s.projects = projects_;
  // In this map the key is itself an app name, so both key and project are marked; for routes_
  // below only the project is.
  for (const auto& [k, r] : projects_) l.Know(k), l.Know(r.project);
  s.routes = routes_;
  for (const auto& [k, r] : routes_) l.Know(r.project);
  s.upstreams = ups_;
  for (const auto& [k, u] : ups_) l.Know(k);
  if (!dash_.empty()) s.dashboard = dash_.front();
  for (const auto& d : dash_) l.Know(d.project);
  s.shielded.assign(shielded_.begin(), shielded_.end());
  for (const auto& a : shielded_) l.Know(a);
  s.backend = backend_;
  if (backend_)
    for (const auto& a : backend_->projects) l.Know(a);
  // A hold can exist without a token, since a port may be held before the start, so either one is
  // enough to send this part.
  if (!cf_token_.empty() || !holds_.empty()) {
    CloudflaredSetup c;
    c.token = cf_token_;
    for (const auto& [k, h] : holds_) c.holds.push_back(h), l.Know(k);
    s.cloudflared = std::move(c);
  }
  return s;
}

// Splits the list over frames by marshalled size, counting one byte more per block for the comma.
// Blocks of 200 bytes count 201 each: 305 of them make 61305 and fit, and the 306th would make
// 61506, so it opens the next frame. A block over the limit by itself still goes out, alone in its
// frame. On a failure the frames before it have been sent, and Serve gives the link up.
base::Status Core::SendBlocks(Link& l, const std::vector<Block>& blocks) {
  constexpr size_t kBlocksBytes = 61440;
  BlocksMsg msg;
  size_t total = 0;
  for (const auto& b : blocks) {
    size_t n = P(b).size() + 1;
    if (!msg.blocks.empty() && total + n > kBlocksBytes) {
      QV_TRY(Send(cfg_, l, "blocks", 0, P(msg)));
      msg.blocks.clear();
      total = 0;
    }
    l.Know(b.project);
    msg.blocks.push_back(b);
    total += n;
  }
  if (!msg.blocks.empty()) QV_TRY(Send(cfg_, l, "blocks", 0, P(msg)));
  return base::Ok();
}

base::Status Core::SendLAN(Link& l, const front::LAN& lan) {
  // 250 listeners pass, 251 are refused before anything is sent, and both callers then end the
  // link.
  if (lan.apps.size() > kMaxPassed)
    return base::New("frontlink: " + std::to_string(lan.apps.size()) + " LAN listeners, at most " +
                     std::to_string(kMaxPassed));
  LanMsg msg;
  msg.cert.assign(lan.cert.begin(), lan.cert.end());
  msg.key.assign(lan.key.begin(), lan.key.end());
  for (const auto& a : lan.apps) msg.apps.push_back({a.project, a.hostname}), l.Know(a.project);
  msg.mounts = lan.mounts;
  for (const auto& [k, m] : lan.mounts) l.Know(k);
  std::vector<base::Fd> dups;
  for (const auto& a : lan.apps) {
    if (!a.listener || a.listener->Fd() < 0) return base::New("frontlink: a LAN listener without an fd");
    // Borrows the listener's descriptor just for Dup. It must be released before any return, or
    // own would close the listener itself.
    base::Fd own(a.listener->Fd());
    auto d = own.Dup();
    (void)own.Release();
    if (!d) return d.error();
    dups.push_back(std::move(*d));
  }
  std::string env = Env("set_lan", 0, P(msg));
  if (cfg_.tap) cfg_.tap(true, env);
  std::vector<int> fds;
  // Same order as msg.apps, so descriptor i belongs to app i. These are bare numbers: dups has to
  // live until the write is over.
  for (const auto& d : dups) fds.push_back(d.Get());
  return l.conn.WriteFrameWithFds(env, fds);  // the duplicates close here
}

// The caller holds mu_, from storing the change to sending it, so the front gets changes in the
// order they were stored. Without a link nothing is sent and the next replay covers stored state.
// A failed write is not reported: it drops the link.
void Core::OneWay(const char* kind, const std::string& payload, const std::vector<std::string>& apps) {
  auto l = CurrentLocked();
  if (!l) return;
  for (const auto& a : apps) l->Know(a);
  if (!Send(cfg_, *l, kind, 0, payload)) l->Drop();
}

bool Core::ShieldOn(const std::string& app) {
  std::lock_guard lk(mu_);
  return shielded_.count(app) > 0;
}

// Sends a request and sleeps until its answer, the end of the link or the end of ctx. It takes mu_
// through Current, so it must not run with mu_ held, nor on the reading task, which is the one
// that delivers the answer.
base::Result<std::any> Core::Call(const base::Context& ctx, bool bounded, const char* kind,
                                  const std::optional<std::string>& payload, const std::vector<std::string>& apps) {
  auto l = Current();
  if (!l) return ErrNoFront;
  for (const auto& a : apps) l->Know(a);
  auto p = std::make_shared<Pending>();
  p->kind = kind;
  uint64_t id;
  {
    std::lock_guard lk(l->mu);
    id = ++l->next;
    // Registered before sending, because the answer can arrive before Send returns.
    l->pending[id] = p;
  }
  // The other half of the order in Drop: if the link died before the registration, nobody would
  // wake this call.
  if (l->dead) return ErrNoFront;
  if (!Send(cfg_, *l, kind, id, payload)) {
    l->Drop();
    return ErrNoFront;
  }
  {
    // Takes the mutex before notifying, so the wake-up can't fall between the test of the
    // condition and the sleep and get lost. As reg is declared before the lock, the lock is
    // released first at the end of the block.
    auto reg = ctx.OnDone([p] {
      std::lock_guard lk(p->m);
      p->cv.notify_all();
    });
    std::unique_lock lk(p->m);
    p->cv.wait(lk, [&] { return p->done || ctx.Done(); });
    // Looked at before the context, so an answer that arrives together with the deadline is still
    // used.
    if (p->done) {
      if (p->err) return p->err;
      return std::move(p->v);
    }
  }
  // A front that misses a bounded deadline counts as stuck, and dropping it fails its other
  // waiting calls too. Otherwise the front is asked to cancel and the link stays. The entry is
  // left in pending on purpose: a late answer must still find its id, or Handle would take it as
  // never asked and end the link.
  if (bounded) {
    cfg_.log.Logf("front: no answer to {} in {}: dropped", kind, Dur(cfg_.call_timeout));
    l->Drop();
    return ErrNoFront;
  }
  (void)Send(cfg_, *l, "cancel", id, std::nullopt);
  return ctx.Error();
}

// For calls without a context of their own. The timeout here costs the front its link, not just
// this call.
base::Result<std::any> Core::CallT(const char* kind, const std::optional<std::string>& payload,
                                   const std::vector<std::string>& apps) {
  auto t = base::Context::WithTimeout(base::Context::Background(), cfg_.call_timeout);
  auto r = Call(t.ctx, true, kind, payload, apps);
  t.cancel();
  return r;
}

// ---- checks ----------------------------------------------------------------

bool Core::Address(const std::string& s) const {
  if (!Printable(s, 300)) return false;
  auto u = ParseHTTPS(s);
  if (!u || !(u->rest.empty() || u->rest == "/")) return false;
  std::string host = u->authority;
  // Refuses IPv6 literals. The front() is defined because ParseHTTPS returns no empty authority.
  if (host.front() == '[') return false;
  // A port may be missing, but if present it must be one of these three.
  if (size_t c = host.rfind(':'); c != std::string::npos) {
    std::string port = host.substr(c + 1);
    if (port != "443" && port != "8443" && port != "10000") return false;
    host = host.substr(0, c);
  }
  for (const auto& suf : cfg_.address_suffixes) {
    std::string tail = "." + suf;
    // The size test leaves at least one character in front of the suffix. The first suffix that
    // matches decides the result. With suffix "x.test", "app.net1.x.test" leaves "app.net1", two
    // labels, and passes; "app.x.test" has no dot left and "a.b.c.x.test" has a dot in its second
    // part, so both fail.
    if (host.size() <= tail.size() || host.compare(host.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string before = host.substr(0, host.size() - tail.size());
    size_t dot = before.find('.');
    if (dot == std::string::npos) return false;
    return Label(std::string_view(before).substr(0, dot)) && Label(std::string_view(before).substr(dot + 1));
  }
  return false;
}

bool Core::SignIn(const std::string& s) const {
  if (!Printable(s, 2048)) return false;
  auto u = ParseHTTPS(s);
  // The whole authority must match, so a port that the configured host lacks is refused; path and
  // query are free.
  return u && u->authority == cfg_.sign_in_host;
}

bool Core::ValidLine(const VisitorLine& l) {
  // A line without an address is accepted; one that is there must parse as IPv4 or IPv6. The 16
  // bytes hold the larger of the two.
  if (!l.visitor_ip.empty()) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, l.visitor_ip.c_str(), buf) != 1 && inet_pton(AF_INET6, l.visitor_ip.c_str(), buf) != 1)
      return false;
  }
  // Checks what the front reports before it is passed on: 253 is the longest DNS name, and
  // isfinite keeps an infinite duration out.
  return Printable(l.hostname, 253) && MethodOK(l.method) && l.status >= 100 && l.status <= 999 && l.bytes >= 0 &&
         std::isfinite(l.duration) && l.duration >= 0 && l.time != Time{};
}

// Takes nothing but the id from the front and builds the error anew from the daemon's catalogue;
// the front's own sentence goes to the log, if printable. An empty Err means the error was
// refused, the reverse of VetEvent, where empty means good.
base::Err Core::Catalog(const errors::Error& e) const {
  if (!errors::Lookup(e.id)) return {};
  auto fresh = errors::New(e.id);
  if (!fresh) return {};
  fresh->Fill({{"reason", "the connection to Tailscale failed"}});
  // A bracket left over means the sentence has a placeholder other than the reason, which can't be
  // filled here, so the error is refused.
  if (fresh->sentence.find_first_of("<>") != std::string::npos) return {};
  if (Printable(e.sentence, 1024)) cfg_.log.Logf("front: {}: {}", e.id, e.sentence);
  return base::Err::Make<errors::Error>(std::move(*fresh));
}

// Returns an empty Err when the event is good. out is written only when the event carries an
// error, so it should start out null.
base::Err Core::VetEvent(Event& e, std::shared_ptr<const errors::Error>* out) const {
  if (e.provider != "tailscale" || !Steps().count(e.step)) return base::New("bad event");
  if (!e.url.empty() && !SignIn(e.url)) return base::New("bad event");
  if (e.error) {
    base::Err c = Catalog(*e.error);
    if (!c) return base::New("bad error");
    *out = std::make_shared<const errors::Error>(*base::As<errors::Error>(c));
  }
  return {};
}

namespace {
frontdoor::Event ToEvent(const Event& e, std::shared_ptr<const errors::Error> err) {
  frontdoor::Event out;
  out.provider = e.provider;
  out.step = e.step;
  out.url = e.url;
  out.ready = e.ready;
  out.err = std::move(err);
  return out;
}
}  // namespace

// Empty means the answer is acceptable. It also changes types: a StatusMsg in out becomes a
// frontdoor::Status and an EventMsg a frontdoor::Event, and the callers' any_cast rely on that.
base::Err Core::CheckAnswer(const std::string& kind, const Message& m, std::any& out) {
  if (m.err) {
    // An error answer has no payload and carries exactly one of catalogue entry and text. Both
    // present or both absent make the two sides equal, and the answer is refused.
    if (m.payload || (m.err->catalog.has_value() == !m.err->msg.empty()))
      return base::New("frontlink: bad answer to " + kind);
    return {};  // the error itself is vetted by the caller
  }
  // kind is the one our own Call was made with, so it must be a kind the table knows.
  const Spec* spec = Kind(kind);
  if (!spec->res) {
    if (m.payload) return base::New("frontlink: bad answer to " + kind);
    return {};
  }
  auto wrap = [&](const base::Err& e) { return base::Wrap(e, "frontlink: answer to " + kind); };
  if (!m.payload) return wrap(base::New("no payload"));
  if (auto st = spec->res(*m.payload, out); !st) return wrap(st.error());
  if (auto* s = std::any_cast<StatusMsg>(&out)) {
    // w points into out, so fs has to be complete before out is replaced below.
    const Status& w = s->status;
    if (!frontdoor::ValidState(w.state) || (!w.address.empty() && !Address(w.address))) return wrap(base::New("bad status"));
    frontdoor::Status fs;
    fs.state = w.state;
    fs.address = w.address;
    if (w.error) {
      base::Err c = Catalog(*w.error);
      if (!c) return wrap(base::New("bad error"));
      fs.err = std::make_shared<const errors::Error>(*base::As<errors::Error>(c));
    }
    if (w.action) {
      Event a = *w.action;
      std::shared_ptr<const errors::Error> ae;
      if (base::Err e = VetEvent(a, &ae)) return wrap(e);
      if (a.url.empty()) return wrap(base::New("an action without a page"));
      fs.action = std::make_shared<const frontdoor::Event>(ToEvent(a, ae));
    }
    out = std::move(fs);
  } else if (auto* ev = std::any_cast<EventMsg>(&out)) {
    std::shared_ptr<const errors::Error> ee;
    if (base::Err e = VetEvent(ev->event, &ee)) return wrap(e);
    out = ToEvent(ev->event, ee);
  } else if (auto* a = std::any_cast<AddressMsg>(&out)) {
    if (!a->address.empty() && !Address(a->address)) return wrap(base::New("bad address"));
  } else if (auto* d = std::any_cast<DeviceMsg>(&out)) {
    if ((!d->device.name.empty() && !Label(d->device.name)) || (!d->device.slug.empty() && !Label(d->device.slug)))
      return wrap(base::New("bad device"));
  }
  return {};
}

// Runs on the reading task, so it must not wait: callbacks are queued and node work goes to a
// task. An error returned here makes Serve end the link.
base::Status Core::Handle(const std::shared_ptr<Link>& l, const std::string& frame) {
  QV_ASSIGN(Message m, Decode(frame, false));
  if (m.kind == "answer") {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(l->mu);
      auto it = l->pending.find(m.id);
      if (it == l->pending.end()) return base::New("frontlink: an answer to " + std::to_string(m.id) + ", never asked");
      p = it->second;
      // Removed at once, so a second answer with the same id counts as never asked.
      l->pending.erase(it);
    }
    std::any v;
    if (base::Err refused = CheckAnswer(p->kind, m, v)) {
      // The entry has already left pending, so Drop can't reach this caller: it must be woken
      // here, or it would sleep on after the link is gone.
      p->Give({}, ErrNoFront);
      return refused;
    }
    if (m.err) {
      base::Err e;
      if (m.err->catalog) {
        e = Catalog(*m.err->catalog);
      } else if (Printable(m.err->msg, 1024)) {
        cfg_.log.Logf("front: error: {}", m.err->msg);
        e = ErrFrontFailed;
      }
      // Still empty when the catalogue refused the entry or the text wasn't printable. As above,
      // the caller is woken before the link ends.
      if (!e) {
        p->Give({}, ErrNoFront);
        return base::New("frontlink: bad error in the answer to " + p->kind);
      }
      p->Give({}, e);
      return base::Ok();
    }
    p->Give(std::move(v), {});
    return base::Ok();
  }
  const CoreEvents& ev = cfg_.events;
  if (m.kind == "online") {
    auto a = std::any_cast<AddressMsg>(m.arg);
    if (!l->Knows(a.project) || a.address.empty() || !Address(a.address) || a.yes)
      return base::New("frontlink: bad online");
    if (ev.online) l->Push([f = ev.online, a] { f(a.project, a.address); });
  } else if (m.kind == "heal") {
    auto h = std::any_cast<HealMsg>(m.arg).heal;
    static const std::set<std::string> phases = {"restart", "restart_shared", "back", "wait", "failed"};
    if (!l->Knows(h.project) || (!h.address.empty() && !Address(h.address)) || !phases.count(h.phase) ||
        h.fails < 0 || h.down.count() < 0 || h.retry.count() < 0)
      return base::New("frontlink: bad heal");
    if (ev.heal) l->Push([f = ev.heal, h] { f(h); });
  } else if (m.kind == "visits") {
    auto v = std::any_cast<VisitsMsg>(m.arg);
    if (v.lines.empty()) return base::New("frontlink: empty visits");
    // One bad line refuses the batch, and no line of it is delivered.
    for (const auto& line : v.lines)
      if (!l->Knows(line.project) || !ValidLine(line.line)) return base::New("frontlink: bad visitor line");
    if (ev.visit)
      l->Push([f = ev.visit, v = std::move(v)] { f(v.lines); });
  } else if (m.kind == "block") {
    auto b = std::any_cast<Block>(m.arg);
    Time now = cfg_.now();
    bool ok = cfg_.valid_block ? cfg_.valid_block(b, now)
                               : !b.project.empty() && !b.visitor.empty() && !b.rule.empty() && b.until != Time{};
    if (!l->Knows(b.project) || !ok) return base::New("frontlink: bad block");
    // A valid block that has run out, or whose app has its shield off, is ignored without ending
    // the link: the shield may have been switched off while the message was on its way.
    if (ev.block && now < b.until && ShieldOn(b.project)) l->Push([f = ev.block, b] { f(b); });
  } else if (m.kind == "setup_action") {
    auto e = std::any_cast<EventMsg>(m.arg).event;
    std::shared_ptr<const errors::Error> err;
    if (base::Err bad = VetEvent(e, &err)) return base::New("frontlink: bad setup_action: " + bad.Message());
    if (e.url.empty()) return base::New("frontlink: bad setup_action: no page");
    if (ev.setup_action) l->Push([f = ev.setup_action, x = ToEvent(e, err)] { f(x); });
  } else if (m.kind == "hello") {
    return base::New("frontlink: a second hello");
  } else if (m.kind.starts_with("node_")) {
    return NodeCall(l, m);
  }
  return base::Ok();
}

// No dots or slashes, so the name stays a single path component: ".." and "a/b" both fail.
bool ValidNodeFolder(const std::string& folder) {
  if (folder.empty() || folder.size() > 63) return false;
  for (char c : folder)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

namespace {

// Like Label, but capitals are allowed.
bool ValidHostLabel(const std::string& h) {
  if (h.empty() || h.size() > 63 || h.front() == '-' || h.back() == '-') return false;
  for (char c : h)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

// Checks run on the reading task, and a bad request ends the link. A stop is done right here and
// gets no answer; the other kinds run as a task and answer with node_answer under the request's
// id.
base::Status Core::NodeCall(const std::shared_ptr<Link>& l, const Message& m) {
  const auto& n = std::any_cast<const NodeMsg&>(m.arg);
  if (!ValidNodeFolder(n.folder)) return base::New("frontlink: bad node folder");
  if (m.kind == "node_start" && !ValidHostLabel(n.hostname)) return base::New("frontlink: bad node host name");
  if (m.kind != "node_start" && !n.hostname.empty()) return base::New("frontlink: bad " + m.kind);
  std::shared_ptr<FrontNodes> nodes = cfg_.nodes;
  if (m.kind == "node_stop") {
    {
      std::lock_guard lk(l->mu);
      l->nodes.erase(n.folder);
    }
    // Disown fails when a newer front has taken the folder over, and its node then keeps running.
    if (Disown(*l, n.folder) && nodes) nodes->Stop(n.folder);
    return base::Ok();
  }
  // A start waits for tailscaled to answer: not on the reading task.
  conns_.Go([this, l, nodes, n, kind = m.kind, id = m.id](const base::Context& task) {
    base::Err err;
    std::optional<base::Fd> fd;
    // A first start may fetch the program.
    const auto bound = kind == "node_start" ? std::chrono::milliseconds(std::chrono::minutes(5)) : cfg_.call_timeout;
    auto [ctx, cancel] = base::Context::WithTimeout(task, bound);
    if (!nodes) {
      err = base::New("this computer runs no Tailscale node for the front");
    } else if (kind == "node_start") {
      {
        std::lock_guard lk(l->mu);
        // Noted before the start, so that a link which ends during it leaves the folder where
        // StopNodes can find it.
        l->nodes.insert(n.folder);
      }
      {
        // A newer front's node is its own: the older link's end leaves it.
        std::lock_guard lk(mu_);
        node_owner_[n.folder] = l.get();
      }
      if (base::Status st = nodes->Start(ctx, n.folder, n.hostname); !st) {
        err = st.error();
        // Nothing of it runs: not this front's to listen on or stop.
        {
          std::lock_guard lk(l->mu);
          l->nodes.erase(n.folder);
        }
        (void)Disown(*l, n.folder);
      }
      // A front gone meanwhile left its nodes to StopNodes, which ran
      // before this one was there.
      if (l->dead && Disown(*l, n.folder)) nodes->Stop(n.folder);
    } else {
      bool known;
      {
        std::lock_guard lk(l->mu);
        // Only a node started over this same link can be listened on.
        known = l->nodes.count(n.folder) > 0;
      }
      if (!known) {
        err = base::New("no such node");
      } else if (auto r = nodes->Listen(ctx, n.folder); !r) {
        err = r.error();
      } else {
        fd = std::move(*r);
      }
    }
    cancel();
    if (err) cfg_.log.Logf("front: node {}: {}", n.folder, err.Message());
    // The front is told only that it failed: the cause stays in our log.
    const char* what = kind == "node_start" ? "the daemon could not start the node; its log says why"
                                            : "the daemon could not make the node's listener; its log says why";
    auto env = Encode("node_answer", id, nullptr, err ? base::New(what) : base::Err());
    if (!env) return;
    if (cfg_.tap) cfg_.tap(true, *env);
    // The answer carries the listener's descriptor; the daemon's own copy goes when the task ends.
    base::Status st = fd ? l->conn.WriteFrameWithFds(*env, std::vector<int>{fd->Get()}) : l->conn.WriteFrame(*env);
    if (!st) l->Drop();
  });
  return base::Ok();
}

// Claims the right to stop a node. Lookup and removal share one lock, so when StopNodes and a late
// start both try, just one gets true and calls Stop.
bool Core::Disown(Link& l, const std::string& folder) {
  std::lock_guard lk(mu_);
  auto it = node_owner_.find(folder);
  if (it == node_owner_.end() || it->second != &l) return false;
  node_owner_.erase(it);
  return true;
}

void Core::StopNodes(Link& l) {
  std::set<std::string> folders;
  {
    std::lock_guard lk(l.mu);
    // Emptied under l.mu and walked without it, because Disown takes mu_ and the two must not nest
    // in this order.
    folders.swap(l.nodes);
  }
  for (const std::string& f : folders)
    if (Disown(l, f) && cfg_.nodes) cfg_.nodes->Stop(f);
}

// ---- operations --------------------------------------------------------------

base::Status Core::Close() {
  auto t = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  // Asked while the link is still there, so before the teardown. It may run out of time after 10
  // seconds, and the teardown follows in either case.
  auto r = Call(t.ctx, false, "close", std::nullopt, {});
  t.cancel();
  std::shared_ptr<Link> l;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    l = std::move(link_);
  }
  if (ln_) ln_->Close();
  if (accept_.joinable()) accept_.join();
  if (l) l->Drop();
  conns_.Close();
  // With no front there was nothing to close, which counts as success.
  if (!r && !base::Is(r.error(), ErrNoFront)) return r.error();
  return base::Ok();
}

bool Core::CloudflaredBlocked() {
  auto r = CallT("cf_blocked", std::nullopt, {});
  // No answer reads as not blocked.
  auto* y = r ? std::any_cast<YesMsg>(&*r) : nullptr;
  return y && y->yes;
}

base::Result<int> Core::CloudflaredHold(const std::string& project, int port) {
  QV_ASSIGN(std::any a, CallT("cf_hold", P(HoldMsg{project, port, false}), {project}));
  int held = int(std::any_cast<NMsg>(a).n);
  // Locked only after the call. What is stored is the port the front reports, not the one asked
  // for: asked for 9000 and told 9001, the replay names 9001. An existing hold keeps its serve
  // flag.
  std::lock_guard lk(mu_);
  auto& h = holds_[project];
  h.project = project;
  h.port = held;
  return held;
}

void Core::CloudflaredRelease(const std::string& project) {
  std::lock_guard lk(mu_);
  holds_.erase(project);
  OneWay("cf_release", P(ProjectMsg{project}), {project});
}

void Core::CloudflaredServe(const std::string& project, bool on) {
  std::lock_guard lk(mu_);
  // The flag is kept with the hold for the replay. Without a hold only the message goes out.
  if (auto it = holds_.find(project); it != holds_.end()) it->second.serve = on;
  OneWay("cf_serve", P(ServeMsg{project, on}), {project});
}

namespace {

// Copies from one stream to the other until either fails or ends, then
// closes both.
void Pipe(std::shared_ptr<frontdoor::Stream> from, std::shared_ptr<frontdoor::Stream> to) {
  // Keeps itself alive through the self in its pending handler and is freed once no handler is
  // left. There is one buffer, and the next read starts after the last write is complete, so a
  // slow receiver slows the sender.
  struct P : std::enable_shared_from_this<P> {
    std::shared_ptr<frontdoor::Stream> from, to;
    std::array<char, 16384> buf{};
    void Read() {
      from->AsyncRead(buf.data(), buf.size(), [self = shared_from_this()](std::error_code ec, size_t n) {
        if (ec || n == 0) return self->End();
        self->Write(0, n);
      });
    }
    void Write(size_t off, size_t n) {
      to->AsyncWrite(buf.data() + off, n - off, [self = shared_from_this(), off, n](std::error_code ec, size_t w) {
        if (ec) return self->End();
        // A short write goes on where it stopped: with n 16384 and w 10000, the next write sends
        // the remaining 6384 bytes.
        if (off + w < n) return self->Write(off + w, n);
        self->Read();
      });
    }
    void End() {
      // Closing both makes the pipe of the other direction end too, so Close can run twice on a
      // stream.
      from->Close();
      to->Close();
    }
  };
  auto p = std::make_shared<P>();
  p->from = std::move(from);
  p->to = std::move(to);
  p->Read();
}

}  // namespace

void Core::ServeEdgeStream(const std::string& kind, const std::string& hostname, const std::string& src,
                           std::shared_ptr<frontdoor::Stream> conn) {
  if (!conn) return;
  auto pair = base::UnixSocketPair();
  // Starts as a failure, so a missing pair or front ends in the same close as a failed write.
  base::Status sent = base::New("frontlink: no front");
  if (pair) {
    std::string env = Env("edge_stream", 0, P(EdgeStreamMsg{kind, hostname, src}));
    std::lock_guard lk(mu_);
    if (auto l = CurrentLocked()) {
      if (cfg_.tap) cfg_.tap(true, env);
      const int fd = pair->b.Get();
      sent = l->conn.WriteFrameWithFds(env, std::span<const int>(&fd, 1));
    }
  }
  if (!sent) {
    conn->Close();
    return;
  }
  // While this copy stayed open, the front closing its end would not show up as end of stream on
  // ours.
  pair->b.Reset();  // the front has its own copy
  auto ours = frontdoor::SocketStream(pair->a.Release());
  Pipe(conn, ours);
  Pipe(ours, conn);
}

base::Status Core::SetCertificates(std::vector<CertEntry> certs) {
  {
    std::lock_guard lk(mu_);
    // Stored before the call, so with no front the certificates wait here and the next Serve sends
    // them; that is why ErrNoFront isn't an error below.
    certs_ = certs;
  }
  auto r = CallT("set_certs", P(CertsMsg{std::move(certs)}), {});
  if (!r && !base::Is(r.error(), ErrNoFront)) return r.error();
  return base::Ok();
}

base::Status Core::CloudflaredPrepare(const base::Context& ctx) {
  QV_TRY(Call(ctx, false, "cf_prepare", std::nullopt, {}));
  return base::Ok();
}

base::Status Core::CloudflaredStart(const base::Context& ctx, const std::string& token) {
  QV_TRY(Call(ctx, false, "cf_start", P(TokenMsg{token}), {}));
  std::lock_guard lk(mu_);
  // Kept only after the front accepted the start, so a failed start isn't repeated in the next
  // replay.
  cf_token_ = token;
  return base::Ok();
}

void Core::CloudflaredStop() {
  {
    std::lock_guard lk(mu_);
    // Cleared before the call, so a front connecting in between isn't told to start again.
    cf_token_.clear();
    holds_.clear();
  }
  (void)CallT("cf_stop", std::nullopt, {});
}

void Core::ForgetRequests(const std::string& project) { (void)CallT("forget", P(ProjectMsg{project}), {project}); }

int64_t Core::RequestsHour(const std::string& project) {
  auto r = CallT("requests_hour", P(ProjectMsg{project}), {project});
  return r ? std::any_cast<NMsg>(*r).n : 0;
}

void Core::SetBackend(const std::vector<std::string>& projects, const std::string& gateway) {
  BackendMsg b{projects, gateway};
  // Sorted and without duplicates, so that order alone is no change: b, a, b becomes a, b, and a
  // repeat of the same set sends nothing.
  std::sort(b.projects.begin(), b.projects.end());
  b.projects.erase(std::unique(b.projects.begin(), b.projects.end()), b.projects.end());
  std::lock_guard lk(mu_);
  if (backend_ && *backend_ == b) return;
  backend_ = b;
  OneWay("set_backend", P(b), b.projects);
}

void Core::SetDashboardUpstream(const std::string& project, const std::string& url) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(dash_.begin(), dash_.end(), [&](const DashboardMsg& d) { return d.project == project; });
  if (it != dash_.end())
    it->url = url;
  else
    dash_.push_back({project, url});
  OneWay("set_dashboard", P(DashboardMsg{project, url}), {project});
}

void Core::SetLAN(const front::LAN& lan) {
  std::lock_guard lk(mu_);
  // Kept even if sending fails, for the replay to the next front.
  lan_ = lan;
  auto l = CurrentLocked();
  if (!l) return;
  if (auto st = SendLAN(*l, lan); !st) {
    cfg_.log.Logf("front: set_lan: {}", st.error().Message());
    l->Drop();
  }
}

void Core::SetProjects(const std::map<std::string, proxy::Route>& projects) {
  RoutesMsg m;
  std::vector<std::string> apps;
  // Key and project both count as apps here, as in BuildSetup; SetRoutes takes only the project.
  // The map replaces the former one as a whole.
  for (const auto& [k, r] : projects) m.routes[k] = ToWire(r), apps.push_back(k), apps.push_back(r.project);
  std::lock_guard lk(mu_);
  projects_ = m.routes;
  OneWay("set_projects", P(m), apps);
}

void Core::SetRoutes(const std::map<std::string, proxy::Route>& routes) {
  RoutesMsg m;
  std::vector<std::string> apps;
  for (const auto& [k, r] : routes) m.routes[k] = ToWire(r), apps.push_back(r.project);
  std::lock_guard lk(mu_);
  routes_ = m.routes;
  OneWay("set_routes", P(m), apps);
}

void Core::SetShielded(const std::vector<std::string>& projects) {
  std::set<std::string> set(projects.begin(), projects.end());
  std::lock_guard lk(mu_);
  // Compared as a set, so order and duplicates don't count as a change.
  if (set == shielded_) return;
  shielded_ = std::move(set);
  OneWay("set_shield", P(ShieldMsg{projects}), projects);
}

base::Status Core::SetTailscaleKey(const std::string& key, front::WallTime now) {
  // The key is handed on and not kept here, so it isn't part of a later replay.
  QV_TRY(CallT("ts_set_key", P(SetKeyMsg{key, now}), {}));
  return base::Ok();
}

void Core::SetUpstreams(const std::string& project, const std::vector<std::string>& urls) {
  std::lock_guard lk(mu_);
  // An empty list removes the app from the replay, and the connected front is still sent the empty
  // list.
  if (urls.empty())
    ups_.erase(project);
  else
    ups_[project] = urls;
  OneWay("set_upstreams", P(UpstreamsMsg{project, urls}), {project});
}

int64_t Core::StartCount(const std::string& project) {
  // Taken before the call. If the front changes in between, the count is tied to the old link and
  // StopCount gives 0 instead of using the number with the wrong front. An id is returned even
  // when the call failed; stopping it also gives 0.
  auto l = Current();
  auto r = CallT("count_start", P(ProjectMsg{project}), {project});
  std::lock_guard lk(mu_);
  int64_t id = ++next_count_;
  if (r && l) counts_[id] = Count{l, std::any_cast<CountMsg>(*r).count};
  return id;
}

int64_t Core::StopCount(int64_t id) {
  Count c;
  {
    std::lock_guard lk(mu_);
    auto it = counts_.find(id);
    if (it == counts_.end()) return 0;
    c = it->second;
    counts_.erase(it);
    // Count numbers belong to the front that gave them out. If the old link is gone and there is
    // no new one, both sides are null and the call below fails, which gives 0 as well.
    if (c.link.lock() != CurrentLocked()) return 0;
  }
  auto r = CallT("count_stop", P(CountMsg{c.id}), {});
  return r ? std::any_cast<NMsg>(*r).n : 0;
}

base::Status Core::TailscaleClose() {
  {
    std::lock_guard lk(mu_);
    // Cleared first, so a front that connects meanwhile doesn't set off the up event.
    ts_want_ = false;
  }
  auto r = CallT("ts_close", std::nullopt, {});
  if (!r && !base::Is(r.error(), ErrNoFront)) return r.error();
  return base::Ok();
}

front::AddressFlag Core::TailscaleDNSBlocked(const std::string& project) {
  auto r = CallT("ts_dns_blocked", P(ProjectMsg{project}), {project});
  if (!r) return {};
  auto a = std::any_cast<AddressMsg>(*r);
  return {a.address, a.yes};
}

base::Result<std::string> Core::TailscaleExpose(const base::Context& ctx, const std::string& project,
                                                const std::vector<std::string>& hostnames) {
  QV_ASSIGN(std::any a, Call(ctx, false, "ts_expose", P(ExposeMsg{project, hostnames}), {project}));
  return std::any_cast<AddressMsg>(a).address;
}

int Core::TailscaleFreeAddresses() {
  auto r = CallT("ts_free", std::nullopt, {});
  // -1 means no answer, which differs from 0 free addresses.
  return r ? int(std::any_cast<NMsg>(*r).n) : -1;
}

front::KeyInfo Core::TailscaleKey() {
  auto r = CallT("ts_key", std::nullopt, {});
  return r ? std::any_cast<KeyMsg>(*r).key : front::KeyInfo{};
}

front::KeyExpiry Core::TailscaleKeyExpiry() {
  auto r = CallT("ts_key_expiry", std::nullopt, {});
  return r ? std::any_cast<ExpiryMsg>(*r).expiry : front::KeyExpiry{};
}

front::AddressFlag Core::TailscaleNotInDNS(const std::string& project) {
  auto r = CallT("ts_not_in_dns", P(ProjectMsg{project}), {project});
  if (!r) return {};
  auto a = std::any_cast<AddressMsg>(*r);
  return {a.address, a.yes};
}

base::Result<bool> Core::TailscaleOpen() {
  auto start = std::chrono::steady_clock::now();
  // Gives a front that is just starting up to open_wait to connect, looking every 10 ms.
  while (!Connected() && std::chrono::steady_clock::now() - start < cfg_.open_wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lk(mu_);
    // Set even without a front: Serve then queues the up event when one connects. A missing front
    // therefore gives false, not an error.
    ts_want_ = true;
  }
  auto r = CallT("ts_open", std::nullopt, {});
  if (!r) {
    if (base::Is(r.error(), ErrNoFront)) return false;
    return r.error();
  }
  return std::any_cast<YesMsg>(*r).yes;
}

base::Result<front::Device> Core::TailscaleRemove(const base::Context& ctx, const std::string& project) {
  QV_ASSIGN(std::any a, Call(ctx, false, "ts_remove", P(ProjectMsg{project}), {project}));
  return std::any_cast<DeviceMsg>(a).device;
}

frontdoor::Event Core::TailscaleSetup(const base::Context& ctx) {
  auto r = Call(ctx, false, "ts_setup", std::nullopt, {});
  if (r) return std::any_cast<frontdoor::Event>(*r);
  // The caller gets an event in either case: a failed call becomes one with a catalogue error
  // whose reason is the failure's message.
  frontdoor::Event e;
  e.provider = "tailscale";
  errors::Evidence ev;
  ev.log_lines = {r.error().Message()};
  if (auto err = errors::New("QV-FRONTDOOR-004", ev)) {
    err->Fill({{"reason", r.error().Message()}});
    e.err = std::make_shared<const errors::Error>(std::move(*err));
  }
  return e;
}

frontdoor::Status Core::TailscaleStatus(const std::string& project) {
  auto r = CallT("ts_status", P(ProjectMsg{project}), {project});
  // No answer counts as offline, the same as having no front.
  if (!r) return frontdoor::Status{std::string(frontdoor::kStateOffline)};
  return std::any_cast<frontdoor::Status>(*r);
}

base::Status Core::TailscaleUnexpose(const base::Context& ctx, const std::string& project) {
  auto r = Call(ctx, false, "ts_unexpose", P(ProjectMsg{project}), {project});
  if (!r && !base::Is(r.error(), ErrNoFront)) return r.error();
  return base::Ok();
}

void Core::Unblock(const std::string& project, const std::string& visitor) {
  (void)CallT("unblock", P(UnblockMsg{project, visitor}), {project});
}

int64_t Core::UpgradedInFlight(const std::string& upstream) {
  auto r = CallT("upgraded", P(UpstreamMsg{upstream}), {});
  return r ? std::any_cast<NMsg>(*r).n : 0;
}

bool Core::WaitIdle(const base::Context& ctx, const std::string& upstream, std::chrono::nanoseconds grace) {
  auto r = Call(ctx, false, "wait_idle", P(WaitIdleMsg{upstream, grace}), {});
  // With no front the wait counts as over and gives true; another failure, such as an expired
  // context, gives false.
  if (!r) return base::Is(r.error(), ErrNoFront);
  return std::any_cast<YesMsg>(*r).yes;
}

}  // namespace qv::frontlink
