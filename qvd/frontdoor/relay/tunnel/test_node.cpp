/*
 * Runs a node on loopback for tests, over TLS with yamux and, when asked, over QUIC on the same
 * port number. An accept thread per transport starts one thread per connection, which takes the
 * client's first stream as the control stream and hands over to Greet. Greet records the hello,
 * answers as the options say, then reads frames while a second thread sends pings. Tests look at
 * and steer the node through the shared State, whose mutex guards the records and whose condition
 * variable announces changes. The destructor sets stopping first, then closes connections and
 * joins the threads.
 */
#include "qvd/frontdoor/relay/tunnel/test_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/json_value.h"
#include "qvd/frontdoor/relay/tunnel/loop.h"
#include "qvd/frontdoor/relay/tunnel/quic.h"
#include "qvd/frontdoor/relay/tunnel/sync_io.h"
#include "qvd/frontdoor/relay/tunnel/tunnel.h"
#include "testing/cert.h"

namespace qv::tunnel::testnode {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// One client connection, over either transport.
struct Conn {
  // Serve sets mux and ServeQUIC sets q, so a connection has one of the two; Closed and Open fall
  // back to q when mux is null.
  std::shared_ptr<yamux::Session> mux;
  std::shared_ptr<quic::Conn> q;
  std::shared_ptr<frontdoor::Stream> control;
  // Held for a whole frame on control. The greeting, the pinger, Send and SendRaw write from
  // different threads, and WriteAll may need several writes, so frames could otherwise interleave.
  // It is taken without mu held, so a slow write does not block the rest of the node.
  std::mutex wmu;

  void Close() {
    if (mux) mux->Close();
    if (q) q->Close(0);
  }
  bool Closed() const { return mux ? mux->Closed() : q->Closed(); }
  base::Result<std::shared_ptr<frontdoor::Stream>> Open() {
    if (mux) {
      QV_ASSIGN(auto s, mux->Open());
      return std::static_pointer_cast<frontdoor::Stream>(s);
    }
    QV_ASSIGN(auto s, q->Open());
    return std::static_pointer_cast<frontdoor::Stream>(s);
  }
};

std::string CommonName(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::string cn;
  if (X509* x = d2i_X509(nullptr, &p, long(der.size()))) {
    // Zeroed, so a certificate without a common name yields an empty string; a name longer than
    // 255 bytes is cut.
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    cn = buf;
    X509_free(x);
  }
  return cn;
}

struct TestNode::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Options o;
  int lfd = -1;
  int stop_pipe[2] = {-1, -1};
  uint16_t port = 0;
  Pin pin{};
  SSL_CTX* tls = nullptr;
  std::unique_ptr<quic::Listener> udp;
  bool stopping = false;
  std::vector<std::string> frames;
  std::vector<steady_clock::time_point> hellos;
  std::string client_name;
  size_t quic_conns = 0;
  std::shared_ptr<Conn> cur;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Conn>> all;

  // Taking and dropping mu before the notify closes a gap: a waiter that has tested its condition
  // under mu but is not yet asleep would otherwise miss the wake. This matters for conditions such
  // as Closed, which change without mu.
  void Changed() {
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }

  void AcceptLoop() {
    for (;;) {
      // The pipe's read end is polled too, so the byte the destructor writes ends a poll that has
      // no timeout.
      pollfd p[2] = {{lfd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu);
      // Tested under the same lock that guards the append, so no connection thread is added once
      // the destructor has set stopping.
      if (stopping) {
        close(fd);
        return;
      }
      threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    boost::asio::ip::tcp::socket sock(Loop());
    boost::system::error_code ec;
    sock.assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) return;
    auto tls_r = AcceptTLS(tls, std::move(sock), 5s);
    if (!tls_r) return;
    auto t = *tls_r;
    if (t->ALPN() != kALPN) return t->Close();
    auto c = std::make_shared<Conn>();
    yamux::Options yo;
    yo.keepalive = false;
    c->mux = yamux::Session::Server(t, yo);
    if (!Register(c)) return;
    auto ctl = c->mux->Accept(base::Context::WithTimeout(base::Context::Background(), 5s).ctx);
    if (!ctl) return c->Close();
    c->control = *ctl;
    Greet(c, CommonName(t->PeerCertificate()));
  }

  void QUICLoop() {
    for (;;) {
      auto q = udp->Accept(base::Context::Background());
      if (!q) return;
      std::lock_guard lk(mu);
      if (stopping) return (*q)->Close(0);
      quic_conns++;
      threads.emplace_back([this, q = *q] { ServeQUIC(q); });
    }
  }

  void ServeQUIC(std::shared_ptr<quic::Conn> q) {
    if (q->ALPN() != kALPN) return q->Close(0);
    auto c = std::make_shared<Conn>();
    c->q = q;
    if (!Register(c)) return;
    auto ctl = q->Accept(base::Context::WithTimeout(base::Context::Background(), 5s).ctx);
    if (!ctl) return c->Close();
    c->control = *ctl;
    Greet(c, CommonName(q->PeerCertificate()));
  }

  // Closes the gap between accepting and stopping: a connection listed before stopping is set gets
  // closed by the destructor, and one that comes later is closed here and refused. Entries stay in
  // the list after they end, which lets LastQUICClose read them.
  bool Register(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(mu);
    all.push_back(c);
    if (stopping) c->Close();
    return !stopping;
  }

  void Greet(const std::shared_ptr<Conn>& c, const std::string& cn) {
    auto hello = ReadFrame(*c->control);
    if (!hello) return c->Close();
    Options o;
    {
      std::lock_guard lk(mu);
      frames.push_back(*hello);
      hellos.push_back(steady_clock::now());
      client_name = cn;
      // One snapshot shapes the whole answer; a later SetOptions affects the next greeting, while
      // the ping interval is read live below.
      o = this->o;
    }
    Changed();
    std::string answer = o.raw;
    if (answer.empty()) {
      base::json::Value v = base::json::Value::object();
      v["type"] = o.answer;
      if (o.answer == "welcome") {
        v["proto"] = o.proto;
        v["node_id"] = "test-node";
      }
      if (!o.code.empty()) v["code"] = o.code;
      answer = base::json::Marshal(v);
    }
    {
      std::lock_guard wl(c->wmu);
      if (!WriteFrame(*c->control, answer)) return c->Close();
    }
    // A raw answer ends here even if the answer option is "welcome", so such a connection never
    // becomes cur.
    if (o.answer != "welcome" || !o.raw.empty()) {
      // A refused greeting: the client closes; so does the node soon after.
      std::this_thread::sleep_for(200ms);
      return c->Close();
    }
    {
      std::lock_guard lk(mu);
      cur = c;
    }
    Changed();
    std::thread pinger([this, c] {
      int64_t seq = 0;
      for (;;) {
        std::chrono::milliseconds every;
        {
          std::unique_lock lk(mu);
          every = this->o.ping_every;
          // With an interval of 0 this wakes every 50 ms and sends nothing, so pings can be
          // switched on later. A notify from SetOptions does not cut the wait short, as the
          // predicate stays false: going from 1000 ms to 100 ms takes effect after the current
          // second has run out.
          cv.wait_for(lk, every.count() ? every : 50ms, [&] { return stopping || c->Closed(); });
          if (stopping || c->Closed()) return;
          if (this->o.ping_every.count() == 0) continue;
        }
        base::json::Value v = base::json::Value::object();
        v["type"] = "ping";
        v["seq"] = ++seq;
        std::lock_guard wl(c->wmu);
        if (!WriteFrame(*c->control, base::json::Marshal(v))) return;
      }
    });
    for (;;) {
      auto f = ReadFrame(*c->control);
      if (!f) break;
      {
        std::lock_guard lk(mu);
        frames.push_back(*f);
      }
      Changed();
    }
    // Close must come before the join, because the pinger leaves on Closed; the notify then spares
    // it the rest of its interval.
    c->Close();
    Changed();
    pinger.join();
    std::lock_guard lk(mu);
    // A newer connection may have taken over cur in the meantime, and it must stay.
    if (cur == c) cur = nullptr;
  }
};

namespace {

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN wire format: a length byte, 0x0b = 11, then the 11 characters of the name. The size
  // passed below leaves out the literal's terminating zero.
  static const unsigned char ours[] = "\x0bqv-tunnel/1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TestNode::TestNode(Options o) : loop_(TheLoop().Take()), s_(std::make_shared<State>()) {
  s_->o = o;
  auto cert = testing::MakeSelfSigned("relay-node.test");
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  BIO* b = BIO_new_mem_buf(cert.cert_pem.data(), int(cert.cert_pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  b = BIO_new_mem_buf(cert.key_pem.data(), int(cert.key_pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  SSL_CTX_use_certificate(c, x);
  SSL_CTX_use_PrivateKey(c, k);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  auto pin = SPKIDigest(std::string(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  if (pin) s_->pin = *pin;
  X509_free(x);
  EVP_PKEY_free(k);
  // Any client certificate is taken: the node learns the device from it;
  // without one the handshake fails.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  SSL_CTX_set_alpn_select_cb(c, AlpnSelect, nullptr);
  s_->tls = c;

  s_->lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is still 0, so the kernel picks a free one and getsockname reads it back.
  bind(s_->lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s_->lfd, 16);
  socklen_t len = sizeof a;
  getsockname(s_->lfd, reinterpret_cast<sockaddr*>(&a), &len);
  s_->port = ntohs(a.sin_port);
  (void)!pipe2(s_->stop_pipe, O_CLOEXEC);
  // Must stay the first entry: the destructor joins threads[0] as the accept loop. The threads
  // hold a bare pointer to State, which is valid because the destructor joins them before State
  // goes.
  s_->threads.emplace_back([s = s_.get()] { s->AcceptLoop(); });
  if (o.quic) {
    // The same port number over UDP, as a node serves both.
    quic::Settings qs;
    qs.alpn = kALPN;
    qs.identity = {cert.cert_pem, cert.key_pem};
    qs.peer_streams = 16;
    auto l = quic::Listen(s_->port, qs);
    // If the UDP port cannot be bound, the node carries on with TCP alone and udp stays null.
    if (l) {
      s_->udp = std::move(*l);
      s_->threads.emplace_back([s = s_.get()] { s->QUICLoop(); });
    }
  }
}

TestNode::~TestNode() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
    for (auto& c : s_->all) c->Close();
  }
  s_->cv.notify_all();
  // QUICLoop waits in Accept with no deadline, so closing the listener is what lets it end.
  if (s_->udp) s_->udp->Close();
  (void)!write(s_->stop_pipe[1], "x", 1);
  // Connection threads may still be adding themselves; take the list once
  // the accept loop is gone.
  std::thread first;
  {
    std::lock_guard lk(s_->mu);
    first = std::move(s_->threads[0]);
  }
  first.join();
  // Threads are moved out under mu but joined without it, since connection threads need mu to
  // finish. Moved-from entries are no longer joinable, so a later pass finds nothing and ends the
  // loop.
  for (;;) {
    {
      std::lock_guard lk(s_->mu);
      for (auto& c : s_->all) c->Close();
      threads.clear();
      for (size_t i = 1; i < s_->threads.size(); i++)
        if (s_->threads[i].joinable()) threads.push_back(std::move(s_->threads[i]));
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  close(s_->lfd);
  close(s_->stop_pipe[0]);
  close(s_->stop_pipe[1]);
  SSL_CTX_free(s_->tls);
}

std::string TestNode::Addr() const { return "127.0.0.1:" + std::to_string(s_->port); }
Pin TestNode::KeyPin() const { return s_->pin; }

void TestNode::SetOptions(Options o) {
  {
    std::lock_guard lk(s_->mu);
    s_->o = o;
  }
  s_->cv.notify_all();
}

std::vector<std::string> TestNode::Frames() const {
  std::lock_guard lk(s_->mu);
  return s_->frames;
}

std::vector<steady_clock::time_point> TestNode::Hellos() const {
  std::lock_guard lk(s_->mu);
  return s_->hellos;
}

size_t TestNode::QUICConnections() const {
  std::lock_guard lk(s_->mu);
  return s_->quic_conns;
}

std::optional<uint64_t> TestNode::LastQUICClose() const {
  std::lock_guard lk(s_->mu);
  // Searches from the newest connection back, skipping TCP ones. The result is empty both when
  // there was no QUIC connection and when the newest has no peer close code.
  for (auto it = s_->all.rbegin(); it != s_->all.rend(); ++it)
    if ((*it)->q) return (*it)->q->PeerCloseCode();
  return std::nullopt;
}

std::string TestNode::ClientName() const {
  std::lock_guard lk(s_->mu);
  return s_->client_name;
}

bool TestNode::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto until = steady_clock::now() + limit;
  std::unique_lock lk(s_->mu);
  for (;;) {
    // The predicate runs without mu because it may call accessors such as Frames, which lock it.
    // It is tested at least once, even with a limit of 0, and again at least about every 20 ms,
    // which covers conditions nobody notifies about.
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (steady_clock::now() >= until) return false;
    s_->cv.wait_for(lk, 20ms);
  }
}

base::Status TestNode::Send(const std::string& json) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(s_->mu);
    c = s_->cur;
  }
  if (!c) return tl::unexpected(base::New("test node: no connection"));
  std::lock_guard wl(c->wmu);
  return WriteFrame(*c->control, json);
}

// Adds no length prefix, so a test can send a broken or partial frame; Send goes through
// WriteFrame instead.
base::Status TestNode::SendRaw(const std::string& bytes) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(s_->mu);
    c = s_->cur;
  }
  if (!c) return tl::unexpected(base::New("test node: no connection"));
  std::lock_guard wl(c->wmu);
  return WriteAll(*c->control, bytes);
}

base::Result<std::shared_ptr<frontdoor::Stream>> TestNode::OpenStream() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(s_->mu);
    c = s_->cur;
  }
  if (!c) return tl::unexpected(base::New("test node: no connection"));
  return c->Open();
}

bool TestNode::Up() const {
  std::lock_guard lk(s_->mu);
  return s_->cur && !s_->cur->mux->Closed();
}

// Does not clear cur itself; Greet does that once its read loop has ended, so cur may still be set
// when this returns.
void TestNode::Drop() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lk(s_->mu);
    c = s_->cur;
  }
  if (c) c->Close();
}

}  // namespace qv::tunnel::testnode
