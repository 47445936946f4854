/*
 * Keeps a tunnel connection to each configured edge node and hands the visitor streams that nodes
 * open to the caller. Every node has a thread running Loop, which connects over QUIC or else TLS
 * with yamux, exchanges hello and welcome, then serves the control stream until it breaks and
 * retries after a growing pause. Streams whose header names a current route pass through Enqueue
 * to Accept. The routes and node states are under mu_ and the stream queue is under qmu_; network
 * writes happen outside both. Close cancels the shared context, joins the threads and refuses the
 * streams left over.
 */
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "base/json_value.h"
#include "qvd/frontdoor/relay/tunnel/quic.h"
#include "qvd/frontdoor/relay/tunnel/sync_io.h"
#include "qvd/frontdoor/relay/tunnel/tls_stream.h"
#include "qvd/frontdoor/relay/tunnel/tunnel.h"
#include "qvd/frontdoor/relay/tunnel/visitor.h"
#include "qvd/frontdoor/relay/tunnel/yamux.h"

namespace qv::tunnel {

using std::chrono::steady_clock;

const base::Err ErrClosed = base::New("use of closed network connection");
const base::Err ErrControlTooLarge = base::New("tunnel: control message over 65536 bytes");
const base::Err ErrNoWelcome = base::New("tunnel: no welcome");

namespace {

// The one record every control message but "routes" travels in, its keys
// in this order, each left out when empty.
struct Refusal {
  std::string hostname, reason;
};
// One shape for all types, where zero or empty means absent. Encode leaves such fields out and
// Decode restores them as zero, so a pong for seq 0 travels without seq.
struct Msg {
  std::string type;
  int64_t proto = 0;
  std::string device_id, qvd_version, node_id, code;
  std::vector<std::string> hostnames;
  int64_t seq = 0;
  std::vector<std::string> accepted;
  std::vector<Refusal> refused;
};

std::string Encode(const Msg& m) {
  base::json::Value v = base::json::Value::object();
  v["type"] = m.type;
  if (m.proto) v["proto"] = m.proto;
  if (!m.device_id.empty()) v["device_id"] = m.device_id;
  if (!m.qvd_version.empty()) v["qvd_version"] = m.qvd_version;
  if (!m.node_id.empty()) v["node_id"] = m.node_id;
  if (!m.code.empty()) v["code"] = m.code;
  if (!m.hostnames.empty()) v["hostnames"] = m.hostnames;
  if (m.seq) v["seq"] = m.seq;
  if (!m.accepted.empty()) v["accepted"] = m.accepted;
  if (!m.refused.empty()) {
    auto a = base::json::Value::array();
    for (auto& r : m.refused) a.push_back({{"hostname", r.hostname}, {"reason", r.reason}});
    v["refused"] = a;
  }
  return base::json::Marshal(v);
}

// Separate from Encode because an empty list must be written as [] here: it tells the node that no
// routes are left, while a missing key would say nothing.
std::string EncodeRoutes(const std::vector<std::string>& hosts) {
  base::json::Value v = base::json::Value::object();
  v["type"] = "routes";
  v["hostnames"] = base::json::Value::array();
  for (auto& h : hosts) v["hostnames"].push_back(h);
  return base::json::Marshal(v);
}

const base::Err ErrBadMessage = base::New("tunnel: undecodable control message");

// Keys this side doesn't know are ignored; a known key of the wrong type
// makes the message undecodable.
base::Result<Msg> Decode(std::string_view text) {
  auto parsed = base::json::ParseLenient(text);
  if (!parsed || !parsed->is_object()) return tl::unexpected(ErrBadMessage);
  const auto& v = *parsed;
  Msg m;
  try {
    // A null value counts as an absent key, so the field keeps its default.
    auto str = [&](const char* k, std::string& out) {
      if (v.contains(k) && !v[k].is_null()) out = v[k].get<std::string>();
    };
    auto strs = [&](const char* k, std::vector<std::string>& out) {
      if (v.contains(k) && !v[k].is_null()) out = v[k].get<std::vector<std::string>>();
    };
    auto num = [&](const char* k, int64_t& out) {
      if (!v.contains(k) || v[k].is_null()) return;
      // Checked by hand because the JSON conversion would quietly cut 1.5 down to 1.
      if (!v[k].is_number_integer()) throw std::runtime_error("not an integer");
      out = v[k].get<int64_t>();
    };
    str("type", m.type);
    num("proto", m.proto);
    str("device_id", m.device_id);
    str("qvd_version", m.qvd_version);
    str("node_id", m.node_id);
    str("code", m.code);
    strs("hostnames", m.hostnames);
    num("seq", m.seq);
    strs("accepted", m.accepted);
    if (v.contains("refused") && !v["refused"].is_null()) {
      for (auto& r : v["refused"]) {
        Refusal f;
        if (r.contains("hostname")) f.hostname = r["hostname"].get<std::string>();
        if (r.contains("reason")) f.reason = r["reason"].get<std::string>();
        m.refused.push_back(f);
      }
    }
  } catch (const std::exception&) {
    return tl::unexpected(ErrBadMessage);
  }
  return m;
}

// The catalogue id shown in a node's status for a reject code; an unknown code gives an empty
// string, and Loop then retries as after any failure.
std::string RejectID(const std::string& code) {
  if (code == "proto") return "QV-EDGE-003";
  if (code == "auth") return "QV-ACCOUNT-003";
  if (code == "unavailable") return "QV-EDGE-002";
  if (code == "limit") return "QV-ACCOUNT-002";
  return "";
}

double Uniform() {
  // Each node's thread has its own generator, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0, 1)(rng);
}

// Between 80 % and 120 % of d.
std::chrono::milliseconds Jitter(std::chrono::milliseconds d) {
  // 1000 ms gives 800 ms up to just under 1200 ms, which keeps clients that lost a node together
  // from all returning at once.
  return std::chrono::milliseconds(int64_t(double(d.count()) * (0.8 + 0.4 * Uniform())));
}

// One established connection to a node, whatever carries it: yamux over
// TLS, or QUIC.
struct NodeConn {
  std::string transport;
  std::shared_ptr<yamux::Session> mux;
  std::shared_ptr<quic::Conn> q;
  std::shared_ptr<frontdoor::Stream> control;
  std::mutex wmu;  // control frames go out whole

  // Pongs come from the node's own thread and routes from any thread that calls SetRoutes, so
  // without the lock two frames could mix on the stream.
  base::Status Send(std::string_view frame) {
    std::lock_guard lk(wmu);
    return WriteFrame(*control, frame);
  }
  void Close() {
    if (mux) mux->Close();
    if (q) q->Close(0);
  }
  void OnClose(std::function<void()> f) {
    if (mux) mux->OnClose(std::move(f));
    else q->OnClose(std::move(f));
  }
  // The next stream the node opened, with what refusing it takes.
  base::Result<std::pair<std::shared_ptr<frontdoor::Stream>, std::function<void()>>> Accept(
      const base::Context& ctx) {
    if (mux) {
      QV_ASSIGN(std::shared_ptr<yamux::Stream> s, mux->Accept(ctx));
      // A yamux stream is refused by closing it, a QUIC stream by resetting it with code 1. The
      // callback holds the stream, so it can be refused later.
      return std::make_pair(std::static_pointer_cast<frontdoor::Stream>(s), std::function<void()>([s] { s->Close(); }));
    }
    QV_ASSIGN(std::shared_ptr<quic::Stream> s, q->Accept(ctx));
    return std::make_pair(std::static_pointer_cast<frontdoor::Stream>(s), std::function<void()>([s] { s->Reset(1); }));
  }
};

// The machine certificate and key as PEM, for the QUIC side's TLS.
quic::Identity PEMIdentity(const identity::ClientCertificate& cert) {
  quic::Identity id;
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (write(b)) {
      char* p = nullptr;
      // The data belongs to the BIO, so it is copied out before the BIO is freed.
      long n = BIO_get_mem_data(b, &p);
      out.assign(p, size_t(n));
    }
    BIO_free(b);
    return out;
  };
  if (cert.leaf) id.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.leaf.get()) == 1; });
  if (cert.key)
    id.key_pem = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
  return id;
}

// Built once for each edge in the constructor; status and cur change under mu_.
struct Node {
  Edge edge;
  NodeStatus status;
  std::shared_ptr<NodeConn> cur;
};

SSL_CTX* ClientTLS(const identity::ClientCertificate& cert) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  // The node is judged by its pinned key once the handshake is done, not
  // by any authority.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // ALPN wants each name behind a length byte: 0x0b is 11, the length of "qv-tunnel/1". The
  // terminating zero of the literal is left out of the size, which makes 12 bytes.
  static const unsigned char alpn[] = "\x0bqv-tunnel/1";
  SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
  if (cert.leaf) SSL_CTX_use_certificate(c, cert.leaf.get());
  if (cert.key) SSL_CTX_use_PrivateKey(c, cert.key.get());
  return c;
}

class ClientImpl : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  // tls_ is built from cfg_.cert and not from c, which has been moved from by then. This relies on
  // cfg_ being declared before tls_.
  explicit ClientImpl(Config c) : cfg_(std::move(c)), tls_(ClientTLS(cfg_.cert)) {
    quic_.alpn = kALPN;
    quic_.identity = PEMIdentity(cfg_.cert);
    quic_.idle_timeout = std::chrono::seconds(6);
    quic_.peer_streams = 1024;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    for (auto& e : cfg_.edges) nodes_[e.name].edge = e;
  }
  // The tasks hold the client alive, so by now no dial can still be using tls_.
  ~ClientImpl() override { SSL_CTX_free(tls_); }

  void Start() {
    for (auto& e : cfg_.edges) {
      std::string name = e.name;
      // Each task owns a reference to the client. Dropping the pointer from Dial therefore doesn't
      // stop it; Close has to be called.
      tasks_.emplace_back([self = shared_from_this(), name] { self->Loop(name); });
    }
  }

  base::Status Close() override {
    // Cancelling comes first: it ends the dials, waits and connections that the threads sit in,
    // and the joins would otherwise not return.
    cancel_();
    std::vector<std::thread> tasks;
    {
      std::lock_guard lk(tmu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks)
      if (t.joinable()) t.join();
    std::deque<Queued> drop;
    {
      std::lock_guard lk(qmu_);
      // Set only after the joins. A stream that arrives in between is refused by Enqueue through
      // the cancelled context, a later one through this flag.
      closed_ = true;
      drop.swap(waiting_);
      for (auto& q : queue_) drop.push_back(std::move(q));
      queue_.clear();
    }
    qcv_.notify_all();
    // Calls each entry's own refusal callback, outside the lock, since it acts on the connection.
    for (auto& q : drop) q.reset();
    return {};
  }

  void SetRoutes(const std::vector<std::string>& hostnames) override {
    std::vector<std::string> list;
    // Drops repeated names and keeps the order of first appearance.
    for (auto& h : hostnames)
      if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
    {
      std::lock_guard lk(mu_);
      routes_ = std::move(list);
    }
    SendRoutes();
  }

  base::Result<Stream> Accept(const base::Context& ctx) override {
    auto reg = ctx.OnDone([this] {
      { std::lock_guard lk(qmu_); }
      qcv_.notify_all();
    });
    std::unique_lock lk(qmu_);
    for (;;) {
      if (closed_) return tl::unexpected(ErrClosed);
      if (!queue_.empty()) {
        Stream s = std::move(queue_.front().stream);
        queue_.pop_front();
        // Refilling at each removal keeps the rule that waiting_ holds streams only while queue_
        // is full, and so keeps the order of arrival.
        if (!waiting_.empty()) {
          queue_.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
        return s;
      }
      if (ctx.Done()) return tl::unexpected(ctx.Error());
      qcv_.wait(lk);
    }
  }

  std::map<std::string, NodeStatus> Status() const override {
    std::lock_guard lk(mu_);
    std::map<std::string, NodeStatus> out;
    for (auto& [name, n] : nodes_) out[name] = n.status;
    return out;
  }

  // Visitor streams of one node connection come here once their header
  // passed; they wait while the queue is full.
  void Enqueue(Stream s, std::function<void()> reset) {
    std::unique_lock lk(qmu_);
    if (closed_ || ctx_.Done()) {
      lk.unlock();
      reset();
      return;
    }
    if (queue_.size() < kQueue) {
      queue_.push_back({std::move(s), std::move(reset)});
      lk.unlock();
      qcv_.notify_all();
      return;
    }
    // With 64 streams queued the 65th lands here, and the next Accept moves it to the back of
    // queue_. No notification is needed, since queue_ already has streams to take.
    waiting_.push_back({std::move(s), std::move(reset)});
  }

  bool IsRoute(const std::string& host) const {
    std::lock_guard lk(mu_);
    // Before the first SetRoutes there are no routes and every host is refused. The comparison is
    // exact, without wildcards.
    return routes_ && std::find(routes_->begin(), routes_->end(), host) != routes_->end();
  }

 private:
  static constexpr size_t kQueue = 64;
  struct Queued {
    Stream stream;
    std::function<void()> reset;
  };

  // One node's task: connect, serve, wait, again, until the client closes.
  void Loop(const std::string& name) {
    const auto& t = cfg_.timings;
    auto backoff = t.backoff;
    Edge edge;
    {
      std::lock_guard lk(mu_);
      edge = nodes_[name].edge;
    }
    while (!ctx_.Done()) {
      auto conn = Connect(edge);
      std::string code;
      if (conn) {
        auto start = steady_clock::now();
        Serve(name, *conn);
        // Only a connection that lasted for steady resets the pause. One that is accepted and soon
        // dropped keeps doubling it, so a faulty node isn't hammered.
        if (steady_clock::now() - start >= t.steady) backoff = t.backoff;
      } else if (auto* rej = base::As<Rejection>(conn.error())) {
        code = rej->code;
        std::lock_guard lk(mu_);
        nodes_[name].status.error = RejectID(code);
      }
      // Retrying can't cure these two refusals, so the task rests until the client closes and the
      // error stays in the node's status.
      if (code == "auth" || code == "proto") {
        ctx_.Wait();
        return;
      }
      if (code == "limit") {
        // A limit of 100 s gives a pause between 100 s and 120 s. The backoff is left alone,
        // because the node did answer.
        auto pause = t.limit + std::chrono::milliseconds(int64_t(double(t.limit.count()) / 5 * Uniform()));
        if (ctx_.WaitFor(pause)) return;
        continue;
      }
      if (ctx_.WaitFor(Jitter(backoff))) return;
      // Doubled after the wait, so the first retry uses the base pause. From 1 s with a maximum of
      // 5 s the pauses are 1, 2, 4, 5 and 5 s, before jitter.
      backoff = std::min(backoff * 2, t.backoff_max);
    }
  }

  // Any failure to set up QUIC, a wrong pin included, leads to TCP, where the pin is checked
  // again. A rejection in Hello ends the attempt, as the node would be the same over either
  // transport.
  base::Result<std::shared_ptr<NodeConn>> Connect(const Edge& edge) {
    auto dialled = DialQUIC(edge);
    if (!dialled) {
      if (ctx_.Done()) return tl::unexpected(dialled.error());
      dialled = DialTCP(edge);
    }
    QV_ASSIGN(auto conn, std::move(dialled));
    auto ok = Hello(*conn);
    if (!ok) {
      conn->Close();
      return tl::unexpected(ok.error());
    }
    return conn;
  }

  base::Result<std::shared_ptr<NodeConn>> DialQUIC(const Edge& edge) {
    QV_ASSIGN(auto q, quic::Dial(ctx_, edge.addr, edge.name, quic_, cfg_.timings.quic_dial));
    // Checked before the control stream is opened, so nothing of the tunnel protocol reaches a
    // node whose key isn't pinned.
    auto pinned = CheckPin(q->PeerCertificate(), edge);
    if (!pinned) {
      q->Close(0);
      return tl::unexpected(pinned.error());
    }
    auto control = q->Open();
    if (!control) {
      q->Close(0);
      return tl::unexpected(control.error());
    }
    auto conn = std::make_shared<NodeConn>();
    conn->transport = "quic";
    conn->q = q;
    conn->control = *control;
    return conn;
  }

  base::Result<std::shared_ptr<NodeConn>> DialTCP(const Edge& edge) {
    QV_ASSIGN(auto tls, DialTLS(ctx_, tls_, edge.addr, edge.name, cfg_.timings.tcp_dial));
    auto pinned = CheckPin(tls->PeerCertificate(), edge);
    if (!pinned) {
      tls->Close();
      return tl::unexpected(pinned.error());
    }
    yamux::Options o;
    o.accept_backlog = 256;
    // The link is watched through the node's pings in Serve, for both transports alike, so yamux
    // sends none of its own.
    o.keepalive = false;
    o.write_timeout = std::chrono::seconds(10);
    o.max_stream_window = 256 * 1024;
    o.stream_open_timeout = std::chrono::seconds(75);
    o.stream_close_timeout = std::chrono::seconds(5);
    auto conn = std::make_shared<NodeConn>();
    conn->transport = "tcp";
    conn->mux = yamux::Session::Client(tls, o);
    auto control = conn->mux->Open();
    if (!control) {
      conn->mux->Close();
      return tl::unexpected(control.error());
    }
    conn->control = *control;
    return conn;
  }

  static base::Status CheckPin(const std::string& der, const Edge& edge) {
    if (der.empty()) return tl::unexpected(ErrNoNodeCertificate);
    auto digest = SPKIDigest(der);
    if (!digest || std::find(edge.pins.begin(), edge.pins.end(), *digest) == edge.pins.end())
      return tl::unexpected(ErrNodeKeyNotPinned);
    return {};
  }

  base::Status Hello(NodeConn& c) {
    Msg hello;
    hello.type = "hello";
    hello.proto = 1;
    hello.device_id = cfg_.device_id;
    hello.qvd_version = cfg_.version;
    QV_TRY(c.Send(Encode(hello)));
    c.control->SetReadDeadline(steady_clock::now() + cfg_.timings.greeting);
    QV_ASSIGN(auto frame, ReadFrame(*c.control));
    // The deadline is only for the greeting. Left in place it would cut off the control stream
    // while Serve reads it.
    c.control->SetReadDeadline({});
    QV_ASSIGN(auto m, Decode(frame));
    // A welcome with another protocol number counts as no welcome.
    if (m.type == "welcome" && m.proto == 1) return {};
    if (m.type == "reject") return tl::unexpected(base::Err::Make<Rejection>(m.code));
    return tl::unexpected(ErrNoWelcome);
  }

  void Serve(const std::string& name, const std::shared_ptr<NodeConn>& c) {
    std::optional<std::vector<std::string>> routes;
    {
      std::lock_guard lk(mu_);
      auto& n = nodes_[name];
      n.cur = c;
      n.status.up = true;
      n.status.transport = c->transport;
      n.status.error.clear();
      n.status.refused.clear();
      // Still unset when SetRoutes was never called; no routes frame is sent then, whereas an
      // empty list is sent as such.
      routes = routes_;
    }
    auto [sctx, stop] = base::Context::WithCancel(ctx_);
    bool sent = !routes || c->Send(EncodeRoutes(*routes)).has_value();
    if (sent) {
      // Starts at the present moment, so a node that never pings is dropped after silence as well.
      std::atomic<int64_t> last_ping{steady_clock::now().time_since_epoch().count()};
      std::thread watch([&, sctx = sctx] {
        for (;;) {
          if (sctx.WaitFor(cfg_.timings.watch)) break;
          auto since = steady_clock::now() - steady_clock::time_point(steady_clock::duration(last_ping.load()));
          if (since > cfg_.timings.silence) break;
        }
        // The read loop below has no deadline, so closing the connection is what ends it, both on
        // silence and when the client closes.
        c->Close();
      });
      std::thread accept([&, sctx = sctx] { AcceptStreams(sctx, name, c); });
      for (;;) {
        auto frame = ReadFrame(*c->control);
        if (!frame) break;
        auto m = Decode(*frame);
        // An undecodable message ends the connection, while a message of an unknown type is
        // skipped.
        if (!m) break;
        if (m->type == "ping") {
          last_ping = steady_clock::now().time_since_epoch().count();
          Msg pong;
          pong.type = "pong";
          pong.seq = m->seq;
          if (!c->Send(Encode(pong))) break;
        } else if (m->type == "routes_ack") {
          RoutesAck(name, *m);
        }
      }
      // Both threads use this call's locals by reference, so they are stopped and joined before it
      // returns.
      stop();
      c->Close();
      watch.join();
      accept.join();
    }
    // Needed for the path on which the first routes frame failed and no threads were started.
    stop();
    c->Close();
    std::lock_guard lk(mu_);
    auto& n = nodes_[name];
    n.cur = nullptr;
    n.status.up = false;
  }

  void AcceptStreams(const base::Context& sctx, const std::string& name, const std::shared_ptr<NodeConn>& c) {
    auto [actx, end] = base::Context::WithCancel(sctx);
    // Ties the context to the connection too, so a wait in Accept ends when either the task stops
    // or the connection closes.
    c->OnClose(end);
    for (;;) {
      auto st = c->Accept(actx);
      if (!st) break;
      auto [s, reset] = std::move(*st);
      ReadVisitorHeader(s, reset, cfg_.timings.header, name,
                        [w = weak_from_this()](const std::string& host) {
                          auto self = w.lock();
                          return self && self->IsRoute(host);
                        },
                        [w = weak_from_this()](Stream out, std::function<void()> reset) {
                          auto self = w.lock();
                          if (!self) return reset();
                          self->Enqueue(std::move(out), std::move(reset));
                        });
    }
    end();
  }

  // Sorts what the node refused. Names that are not public, or belong to someone else, go into the
  // status under an error id, while a test name that is no longer owned is dropped from the
  // routes.
  void RoutesAck(const std::string& name, const Msg& m) {
    std::map<std::string, std::string> refused;
    std::vector<std::string> stale;
    for (auto& r : m.refused) {
      if (r.reason == "not_public") {
        refused[r.hostname] = "QV-EDGE-001";
      } else if (r.reason == "not_owned") {
        const auto& d = cfg_.test_domain;
        // True for names below the test domain, not for the domain itself. With "t.example" of 9
        // characters, "a.t.example" has 11, more than 10, and is compared from position 1 with
        // ".t.example".
        bool test = !d.empty() && r.hostname.size() > d.size() + 1 &&
                    r.hostname.compare(r.hostname.size() - d.size() - 1, std::string::npos, "." + d) == 0;
        if (test) stale.push_back(r.hostname);
        else refused[r.hostname] = "QV-DOMAIN-005";
      }
    }
    bool changed = false;
    {
      std::lock_guard lk(mu_);
      // Each answer replaces the whole map, so names that the node accepts by now disappear from
      // it.
      nodes_[name].status.refused = std::move(refused);
      if (routes_ && !stale.empty()) {
        auto before = routes_->size();
        std::erase_if(*routes_, [&](const std::string& h) {
          return std::find(stale.begin(), stale.end(), h) != stale.end();
        });
        // Several nodes may report the same stale name. The first report removes it and the later
        // ones find nothing to change, so on_stale isn't repeated.
        changed = routes_->size() != before;
      }
    }
    if (!changed) return;
    SendRoutes();
    if (cfg_.on_stale)
      for (auto& h : stale) cfg_.on_stale(h);
  }

  void SendRoutes() {
    std::vector<std::string> routes;
    std::vector<std::shared_ptr<NodeConn>> conns;
    {
      std::lock_guard lk(mu_);
      if (!routes_) return;
      routes = *routes_;
      for (auto& [name, n] : nodes_)
        if (n.cur) conns.push_back(n.cur);
    }
    // Encoded and sent from copies outside mu_, since a slow node would otherwise hold up Status
    // and the route checks. A failed send is ignored here; the next connection sends the routes
    // again.
    auto frame = EncodeRoutes(routes);
    for (auto& c : conns) (void)c->Send(frame);
  }

  const Config cfg_;
  SSL_CTX* tls_;
  quic::Settings quic_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex tmu_;
  std::vector<std::thread> tasks_;

  mutable std::mutex mu_;  // routes_, the nodes' status and cur
  std::optional<std::vector<std::string>> routes_;
  std::map<std::string, Node> nodes_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Queued> queue_;    // up to kQueue, for Accept
  std::deque<Queued> waiting_;  // header checked, waiting for room
  bool closed_ = false;
};

}  // namespace

const std::vector<std::string> Kinds = {kKindTLSPassthrough, kKindTestlinkHTTP, kKindACMEHTTP01};

std::shared_ptr<Client> Dial(Config config) {
  auto c = std::make_shared<ClientImpl>(std::move(config));
  // Start needs shared_from_this, which works only once a shared_ptr owns the object, so it can't
  // be part of the constructor.
  c->Start();
  return c;
}

}  // namespace qv::tunnel
