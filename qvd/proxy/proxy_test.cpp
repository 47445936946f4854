// The proxy between real clients and real apps on loopback: a front door
// that accepts TCP on 127.0.0.1:0 and hands each connection to
// ServeFrontdoor, apps written here on blocking sockets, clients for
// HTTP/1.1 (plain and TLS) and HTTP/2.
#include "qvd/proxy/proxy.h"
#include "qvd/proxy/gate.h"
#include "qvd/proxy/static.h"
#include "qvd/proxy/visitors_test.h"
#include "testing/cert.h"
#include "testing/temp_dir.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/http/server.h"

namespace qv::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- certificates --------------------------------------------------------------

frontdoor::Certificate MakeCert(const std::string& name) {
  auto c = qv::testing::MakeSelfSigned(name);
  return {c.cert_pem, c.key_pem};
}

// ---- apps ----------------------------------------------------------------------

struct Exchange {
  tcp::socket& s;
  beast::flat_buffer& buf;
  http::request_parser<http::buffer_body>& p;
  const http::request_header<>& head() { return p.get().base(); }
  // Reads the whole body, handing each piece to sink.
  template <class Sink>
  void ReadBody(Sink sink) {
    std::vector<char> b(65536);
    while (!p.is_done()) {
      p.get().body().data = b.data();
      p.get().body().size = b.size();
      beast::error_code ec;
      http::read_some(s, buf, p, ec);
      sink(b.data(), b.size() - p.get().body().size);
      if (ec && ec != http::error::need_buffer) break;
    }
  }
  // Reads and counts the whole body.
  uint64_t Drain() {
    uint64_t n = 0;
    ReadBody([&](const char*, size_t k) { n += k; });
    return n;
  }
  std::string Body() {
    std::string out;
    ReadBody([&](const char* d, size_t k) { out.append(d, k); });
    return out;
  }
  void Reply(unsigned status, const std::string& body, const std::string& extra = "") {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n" + extra + "\r\n" + body;
    asio::write(s, asio::buffer(out));
  }
};

// An app on 127.0.0.1:0 answering each request with the handler, one
// thread per connection, connections kept alive.
class App {
 public:
  using Handler = std::function<void(Exchange&)>;
  explicit App(Handler h) : h_(std::move(h)), acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    th_ = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        auto s = std::make_shared<tcp::socket>(ioc_);
        acc_.accept(*s, ec);
        if (ec || stop_) break;
        ++accepted_;
        std::lock_guard lk(mu_);
        conns_.push_back(s);
        workers_.emplace_back([this, s] { Serve(*s); });
      }
    });
  }
  ~App() {
    stop_ = true;
    beast::error_code ec;
    // A connection to ourselves ends the blocking accept.
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    th_.join();
    std::lock_guard lk(mu_);
    for (auto& s : conns_) s->shutdown(tcp::socket::shutdown_both, ec);
    for (auto& w : workers_) w.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  uint16_t port() const { return port_; }

 private:
  void Serve(tcp::socket& s) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::buffer_body> p;
      p.body_limit(boost::none);
      beast::error_code ec;
      http::read_header(s, buf, p, ec);
      if (ec) return;
      Exchange ex{s, buf, p};
      try {
        h_(ex);
      } catch (...) {
        return;
      }
      if (!s.is_open()) return;
    }
  }
  Handler h_;
  asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> conns_;
  std::vector<std::thread> workers_;
};

// A port where nothing listens.
std::string DeadURL() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

// ---- the front door --------------------------------------------------------------

// Hides a socket's descriptor so the proxy must use the stream's own
// operations, as with a relay stream or a provider's TLS stream.
class Opaque : public frontdoor::Stream {
 public:
  explicit Opaque(std::shared_ptr<frontdoor::Stream> s) : s_(std::move(s)) {}
  void AsyncRead(void* d, size_t n, Handler h) override { s_->AsyncRead(d, n, std::move(h)); }
  void AsyncWrite(const void* d, size_t n, Handler h) override { s_->AsyncWrite(d, n, std::move(h)); }
  void Close() override { s_->Close(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(Time t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(Time t) override { s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<frontdoor::Stream> s_;
};

struct DoorSpec {
  std::string project = "app";
  std::string tls = "provider";
  std::string visitor_ip = "::ffff:203.0.113.9";
  bool with_cert = true;
  bool opaque = false;
  std::string via = "";
  // Null: a P-256 certificate for app.test.
  std::shared_ptr<const frontdoor::Certificate> cert = nullptr;
  // Set: each connection is a relay stream of this kind for app.test
  // instead of a front-door connection.
  std::string stream_kind = "";
};

class Door {
 public:
  Door(Proxy& p, DoorSpec spec) : spec_(std::move(spec)), acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    auto cert = spec_.cert ? spec_.cert : std::make_shared<const frontdoor::Certificate>(MakeCert("app.test"));
    th_ = std::thread([this, &p, cert] {
      for (;;) {
        tcp::socket s(ioc_);
        beast::error_code ec;
        acc_.accept(s, ec);
        if (ec || stop_) break;
        if (!spec_.stream_kind.empty()) {
          p.ServeStream(spec_.stream_kind, "app.test", "203.0.113.9:5555", frontdoor::SocketStream(s.release()));
          continue;
        }
        frontdoor::Conn c;
        c.conn = frontdoor::SocketStream(s.release());
        if (spec_.opaque) c.conn = std::make_shared<Opaque>(c.conn);
        c.project = spec_.project;
        c.hostname = "app.test";
        c.visitor_ip = spec_.visitor_ip;
        c.tls = spec_.tls;
        c.via = spec_.via;
        if (spec_.with_cert && spec_.tls == "host")
          c.get_certificate = [cert](const frontdoor::ClientHello&) -> base::Result<std::shared_ptr<const frontdoor::Certificate>> {
            return cert;
          };
        p.ServeFrontdoor(std::move(c));
      }
    });
  }
  ~Door() {
    stop_ = true;
    beast::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    th_.join();
  }
  uint16_t port() const { return port_; }

 private:
  DoorSpec spec_;
  asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_;
  std::thread th_;
  std::atomic<bool> stop_{false};
};

// ---- clients -----------------------------------------------------------------------

struct Answer {
  unsigned status = 0;
  http::fields head;
  std::string body;
  bool closed_without_answer = false;
};

// One HTTP/1.1 client connection, plain or TLS with the given ALPN list.
class Client {
 public:
  Client(uint16_t port, bool tls = false, std::string alpn = "\x08http/1.1")
      : ctx_(asio::ssl::context::tls_client), tls_(tls) {
    tcp::socket s(ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (!tls) {
      plain_.emplace(std::move(s));
      return;
    }
    ssl_.emplace(std::move(s), ctx_);
    SSL_set_alpn_protos(ssl_->native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    SSL_set_tlsext_host_name(ssl_->native_handle(), "app.test");
    beast::error_code ec;
    ssl_->handshake(asio::ssl::stream_base::client, ec);
    handshake_ok_ = !ec;
  }
  bool handshake_ok() const { return handshake_ok_; }
  std::string alpn() {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_->native_handle(), &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
  }
  void Send(std::string_view raw) {
    if (tls_)
      asio::write(*ssl_, asio::buffer(raw));
    else
      asio::write(*plain_, asio::buffer(raw));
  }
  // Reads one answer; a body up to max bytes is kept, the rest counted.
  Answer Read(uint64_t* counted = nullptr) {
    Answer a;
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    beast::error_code ec;
    if (tls_)
      http::read_header(*ssl_, buf_, p, ec);
    else
      http::read_header(*plain_, buf_, p, ec);
    if (ec) {
      a.closed_without_answer = true;
      return a;
    }
    std::vector<char> b(65536);
    while (!p.is_done()) {
      p.get().body().data = b.data();
      p.get().body().size = b.size();
      if (tls_)
        http::read_some(*ssl_, buf_, p, ec);
      else
        http::read_some(*plain_, buf_, p, ec);
      size_t got = b.size() - p.get().body().size;
      if (counted)
        *counted += got;
      else
        a.body.append(b.data(), got);
      if (ec && ec != http::error::need_buffer) break;
    }
    a.status = p.get().result_int();
    a.head = p.get().base();
    return a;
  }
  Answer Do(std::string_view raw) {
    Send(raw);
    return Read();
  }
  // Raw bytes after an upgrade.
  std::string ReadSome() {
    if (buf_.size() > 0) {
      std::string s(static_cast<const char*>(buf_.data().data()), buf_.size());
      buf_.consume(buf_.size());
      return s;
    }
    char b[4096];
    beast::error_code ec;
    size_t n = tls_ ? ssl_->read_some(asio::buffer(b), ec) : plain_->read_some(asio::buffer(b), ec);
    return std::string(b, n);
  }
  void Close() {
    beast::error_code ec;
    if (plain_) plain_->shutdown(tcp::socket::shutdown_both, ec), plain_->close(ec);
    if (ssl_) ssl_->next_layer().close(ec);
  }

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  bool tls_;
  bool handshake_ok_ = false;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> ssl_;
  beast::flat_buffer buf_;
};

// One HTTP/2 request over TLS with a blocking nghttp2 client.
struct H2Answer {
  int status = 0;
  std::string body;
  bool ok = false;
};

// With a body, the request is a POST of it. took, when given, gets the
// time from the request to the end of its answer (the handshakes left out).
H2Answer H2Get(uint16_t port, const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra = {},
               const std::string* body = nullptr, std::chrono::steady_clock::duration* took = nullptr) {
  H2Answer out;
  Client c(port, true, std::string("\x02h2", 3));
  if (!c.handshake_ok() || c.alpn() != "h2") return out;
  struct State {
    Client* c;
    H2Answer* a;
    bool done = false;
  } st{&c, &out};
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl, uint8_t,
              void* ud) {
        if (std::string_view(reinterpret_cast<const char*>(n), nl) == ":status")
          static_cast<State*>(ud)->a->status = std::stoi(std::string(reinterpret_cast<const char*>(v), vl));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t len, void* ud) {
        static_cast<State*>(ud)->a->body.append(reinterpret_cast<const char*>(d), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t ec, void* ud) {
    static_cast<State*>(ud)->done = true;
    static_cast<State*>(ud)->a->ok = ec == 0;
    return 0;
  });
  nghttp2_session* s;
  nghttp2_session_client_new(&s, cbs, &st);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  std::vector<std::pair<std::string, std::string>> hs = {
      {":method", body ? "POST" : "GET"}, {":scheme", "https"}, {":authority", "app.test"}, {":path", path}};
  if (body) hs.emplace_back("content-length", std::to_string(body->size()));
  for (auto& e : extra) hs.push_back(e);
  std::vector<nghttp2_nv> nv;
  for (auto& [n, v] : hs)
    nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  struct Source {
    const std::string* body;
    size_t off = 0;
  } src{body};
  nghttp2_data_provider prov{};
  prov.source.ptr = &src;
  prov.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* ds,
                          void*) -> ssize_t {
    auto* from = static_cast<Source*>(ds->ptr);
    size_t k = std::min(len, from->body->size() - from->off);
    std::memcpy(buf, from->body->data() + from->off, k);
    from->off += k;
    if (from->off == from->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(k);
  };
  auto start = std::chrono::steady_clock::now();
  nghttp2_submit_request(s, nullptr, nv.data(), nv.size(), body ? &prov : nullptr, nullptr);
  while (!st.done) {
    const uint8_t* data;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(s, &data)) > 0) c.Send(std::string_view(reinterpret_cast<const char*>(data), size_t(n)));
    std::string got = c.ReadSome();
    if (got.empty()) break;
    if (nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(got.data()), got.size()) < 0) break;
  }
  if (took) *took = std::chrono::steady_clock::now() - start;
  nghttp2_session_del(s);
  return out;
}

// ---- fixture ----------------------------------------------------------------------

Config Fast() {
  Config c;
  c.threads = 2;
  c.timing.progress = 1s;
  c.timing.answer_header = 1s;
  return c;
}

struct ProxyTest : ::testing::Test {
  std::unique_ptr<Proxy> p = Proxy::New(Fast());
  void Route(std::map<std::string, proxy::Route> r = {{"app", {}}}) { p->SetProjects(r); }
};

std::string Get(const std::string& path = "/", const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: app.test\r\n" + extra + "\r\n";
}

constexpr char kStarting[] = "The app is starting.\n";
constexpr char kNotAnswering[] = "The app isn't answering right now. Try again in a moment.\n";
constexpr char kTookTooLong[] = "The app took too long to answer. Try again in a moment.\n";
constexpr char kTooLarge[] = "The upload is too large: the limit is 100 MB.\n";
constexpr char kTooSlow[] = "The request didn't arrive in time.\n";
constexpr char kBadRequest[] = "Bad request\n";

void ExpectPlain(const Answer& a, unsigned status, const std::string& body) {
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.body, body);
  EXPECT_EQ(a.head[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(a.head["X-Content-Type-Options"], "nosniff");
}

// ---- visitors who stop reading -----------------------------------------------------

// A TLS connection on a socket with a small receive buffer, for visitors
// who stop reading.
class RawTls {
 public:
  RawTls(uint16_t port, std::string_view alpn) {
    fd_ = visitors::Connect(port);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), unsigned(alpn.size()));
    SSL_set_tlsext_host_name(ssl_, "app.test");
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  bool Send(std::string_view d) {
    while (!d.empty()) {
      int n = SSL_write(ssl_, d.data(), int(d.size()));
      if (n <= 0) return false;
      d.remove_prefix(size_t(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// An HTTP/2 client session that only sends: its requests ask for wide
// windows, so that what isn't read stops the connection, not the streams.
class H2Sender {
 public:
  H2Sender() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_client_new(&s_, cbs, nullptr);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}};
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, (1 << 30));
  }
  ~H2Sender() { nghttp2_session_del(s_); }
  void Get(const std::string& path) {
    std::pair<std::string, std::string> hs[] = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "app.test"}, {":path", path}};
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : hs) nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
  }
  void Ping() { nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr); }
  // The frames submitted since the last call.
  std::string Frames() {
    std::string out;
    const uint8_t* d;
    ssize_t n;
    while ((n = nghttp2_session_mem_send(s_, &d)) > 0) out.append(reinterpret_cast<const char*>(d), size_t(n));
    return out;
  }

 private:
  nghttp2_session* s_ = nullptr;
};

enum class Wire { kPlain, kTls, kH2 };
const char* Name(Wire w) { return w == Wire::kPlain ? "http/1.1" : w == Wire::kTls ? "http/1.1 over TLS" : "h2"; }

// A visitor on the given wire that asks and never reads; Poke sends a
// little more (a request on HTTP/1.1, a ping on HTTP/2), false once the
// connection is gone.
class Stalled {
 public:
  Stalled(Wire w, uint16_t port, const std::string& path, int times) : w_(w) {
    if (w == Wire::kPlain) {
      plain_ = std::make_unique<visitors::Staller>(port, path, "app.test", times);
      ok_ = plain_->fd >= 0;
      return;
    }
    tls_ = std::make_unique<RawTls>(port, w == Wire::kH2 ? std::string_view("\x02h2", 3) : "\x08http/1.1");
    ok_ = tls_->ok();
    if (!ok_) return;
    std::string all;
    for (int i = 0; i < times; ++i) {
      if (w == Wire::kH2)
        h2_.Get(path);
      else
        all += visitors::Get(path, "app.test");
    }
    ok_ = tls_->Send(w == Wire::kH2 ? h2_.Frames() : all);
  }
  bool ok() const { return ok_; }
  int fd() const { return plain_ ? plain_->fd : tls_->fd(); }
  bool Poke() {
    if (w_ == Wire::kPlain) return visitors::SendAll(plain_->fd, visitors::Get("/", "app.test"));
    if (w_ == Wire::kTls) return tls_->Send(visitors::Get("/", "app.test"));
    h2_.Ping();
    return tls_->Send(h2_.Frames());
  }

 private:
  Wire w_;
  bool ok_ = false;
  std::unique_ptr<visitors::Staller> plain_;
  std::unique_ptr<RawTls> tls_;
  H2Sender h2_;
};

// A proxy serving a static site over the static-site socket, as the
// daemon's doors do, with a large file and a small one.
struct StaticBehindProxy {
  static constexpr size_t kBig = 2 << 20;
  qv::testing::TempDir tmp;
  std::unique_ptr<qv::http::Server> files;
  std::unique_ptr<Proxy> p;
  StaticBehindProxy() {
    tmp.Write("out/big.bin", std::string(kBig, 'x'));
    tmp.Write("out/small.txt", "a small file");
    qv::http::ServerOptions o;
    o.stream_handler = StaticSites([this](const std::string&) -> base::Result<Site> { return Site{tmp / "out", {}}; });
    auto srv = qv::http::Server::Start(std::move(o));
    EXPECT_TRUE(srv.has_value());
    files = std::move(*srv);
    EXPECT_TRUE(files->ListenUnix(tmp / "static.sock"));
    Config cfg;
    cfg.threads = 2;
    cfg.static_sock = tmp / "static.sock";
    // Long enough that no visitor is dropped while the test runs: what is
    // measured is the door, not the deadline. A request that finds no
    // file server answers within the answer time.
    cfg.timing.progress = 30s;
    cfg.timing.answer_header = 5s;
    p = Proxy::New(cfg);
    p->SetProjects({{"app", {}}});
    p->SetUpstream("app", StaticUpstream("app"));
  }
  ~StaticBehindProxy() {
    p->Close();
    auto ended = base::Context::WithCancel(base::Context::Background());
    ended.cancel();
    (void)files->Close(ended.ctx);
  }
};

// Visitors who ask for a large file many times and read nothing, more of
// them than the file server has handler threads, on each wire: while they
// stall, another visitor on the same door is answered within a second.
TEST(ProxySlowVisitors, StalledVisitorsOfAStaticSiteDontHoldTheDoor) {
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    Wire wire;
    int visitors, requests;
  } cases[] = {{Wire::kPlain, 80, 5}, {Wire::kTls, 80, 5}, {Wire::kH2, 5, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.wire));
    StaticBehindProxy site;
    Door door(*site.p, {.tls = c.wire == Wire::kPlain ? "provider" : "host"});
    std::vector<std::unique_ptr<Stalled>> stalled;
    for (int i = 0; i < c.visitors; ++i) {
      stalled.push_back(std::make_unique<Stalled>(c.wire, door.port(), "/big.bin", c.requests));
      ASSERT_TRUE(stalled.back()->ok());
    }
    std::this_thread::sleep_for(500ms);
    // Timed from the request on: the handshakes are the machine's speed,
    // not the door's.
    for (int i = 0; i < 3; ++i) {
      std::chrono::steady_clock::duration took{};
      std::string body;
      if (c.wire == Wire::kH2) {
        auto a = H2Get(door.port(), "/small.txt", {}, nullptr, &took);
        EXPECT_EQ(a.status, 200);
        body = a.body;
      } else {
        Client cl(door.port(), c.wire == Wire::kTls);
        auto start = std::chrono::steady_clock::now();
        auto a = cl.Do(Get("/small.txt"));
        took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(a.status, 200u);
        body = a.body;
      }
      EXPECT_EQ(body, "a small file");
      EXPECT_LT(took, 1s) << "request " << i;
    }
    stalled.clear();
  }
}

// A visitor that stops reading an answer of `size` bytes at `path` is cut
// off by the progress time, well before the whole answer is sent.
void ExpectStalledVisitorDropped(Proxy& p, Wire w, const std::string& path, size_t size) {
  Door door(p, {.tls = w == Wire::kPlain ? "provider" : "host"});
  Stalled v(w, door.port(), path, 1);
  ASSERT_TRUE(v.ok());
  auto start = std::chrono::steady_clock::now();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - start < 8s) {
    std::this_thread::sleep_for(100ms);
    gone = !v.Poke();
  }
  EXPECT_TRUE(gone) << "still served 8 s after its answer stopped moving";
  auto [bytes, ended] = visitors::DrainUntilEnd(v.fd(), 2s);
  EXPECT_TRUE(ended);
  EXPECT_LT(bytes, uint64_t(size));
}

// A visitor whose answer makes no progress for the progress time is
// dropped, also while it keeps sending.
TEST(ProxySlowVisitors, AVisitorWhoseWritesStallIsDropped) {
  signal(SIGPIPE, SIG_IGN);
  App app([](Exchange& ex) { ex.Reply(200, std::string(16 << 20, 'x')); });
  Config cfg = Fast();
  cfg.timing.progress = 500ms;
  auto p = Proxy::New(cfg);
  p->SetProjects({{"app", {}}});
  p->SetUpstream("app", app.URL());
  for (Wire w : {Wire::kPlain, Wire::kTls, Wire::kH2}) {
    SCOPED_TRACE(Name(w));
    ExpectStalledVisitorDropped(*p, w, "/", 16 << 20);
  }
}

// The same for a site's file answered on the proxy's own loops, whose
// bytes go from the file straight to a plain visitor's socket: the waits
// for room have the progress time too.
TEST(ProxySlowVisitors, AVisitorWhoseFileStallsIsDropped) {
  signal(SIGPIPE, SIG_IGN);
  qv::testing::TempDir tmp;
  constexpr size_t kBig = 16 << 20;
  tmp.Write("out/big.bin", std::string(kBig, 'x'));
  Config cfg = Fast();
  cfg.timing.progress = 500ms;
  cfg.sites = [&tmp](const std::string&) -> base::Result<Site> { return Site{tmp / "out", {}}; };
  auto p = Proxy::New(cfg);
  p->SetProjects({{"app", {}}});
  p->SetUpstream("app", StaticUpstream("app"));
  for (Wire w : {Wire::kPlain, Wire::kTls}) {
    SCOPED_TRACE(Name(w));
    ExpectStalledVisitorDropped(*p, w, "/big.bin", kBig);
  }
}

// ---- tests ------------------------------------------------------------------------

TEST_F(ProxyTest, RotatesOverThreeAddresses) {
  std::vector<std::unique_ptr<App>> apps;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    apps.push_back(std::make_unique<App>([i](Exchange& e) { e.Reply(200, std::to_string(i)); }));
    urls.push_back(apps.back()->URL());
  }
  Route();
  p->SetUpstreams("app", urls);
  Door d(*p, {});
  Client c(d.port());
  std::string seen;
  for (int i = 0; i < 7; ++i) seen += c.Do(Get()).body;
  EXPECT_EQ(seen, "0120120");
  // Kept-alive connections: one per app, reused.
  for (auto& a : apps) EXPECT_EQ(a->accepted(), 1);
}

// The sockets toward the port, by the kernel's code of their state.
std::map<std::string, int> StatesTo(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::map<std::string, int> n;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (remote.ends_with(want)) ++n[state];
  }
  return n;
}

// An app that answers "ok" to requests held at it in bursts of n: each
// waits until the n of its burst are all inside.
class Bursts {
 public:
  explicit Bursts(int n) : n_(n), app_([this](Exchange& e) {
    Hold();
    e.Reply(200, "ok");
  }) {}
  App& app() { return app_; }

 private:
  void Hold() {
    std::unique_lock lk(mu_);
    int burst = inside_ / n_;
    ++inside_;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return inside_ >= (burst + 1) * n_; });
  }
  int n_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  App app_;  // last: its threads go before what they wait on
};

// The states toward port once the pool has let go of what is past the
// caps: established ("01") until the pool lets them go.
std::map<std::string, int> SettledStatesTo(uint16_t port, int kept) {
  auto states = StatesTo(port);
  for (int i = 0; i < 250 && states["01"] > kept; ++i) {
    std::this_thread::sleep_for(20ms);
    states = StatesTo(port);
  }
  return states;
}

TEST_F(ProxyTest, ConnectionsPastTheIdleCapsCloseWithoutTimeWait) {
  // 40 requests held at the app at once need 40 connections; 32 may stay
  // idle afterwards, and the 8 let go must not hold ports toward the app.
  constexpr int kAtOnce = 40;
  Bursts held(kAtOnce);
  App& app = held.app();
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {});
  std::atomic<int> answered{0};
  std::vector<std::thread> visitors;
  for (int i = 0; i < kAtOnce; ++i)
    visitors.emplace_back([&] {
      Client c(d.port());
      if (c.Do(Get()).body == "ok") ++answered;
    });
  for (auto& t : visitors) t.join();
  EXPECT_EQ(answered.load(), kAtOnce);
  EXPECT_EQ(app.accepted(), kAtOnce);
  // A close of ours would leave them in FIN_WAIT1/2 ("04", "05") or
  // TIME_WAIT ("06").
  auto states = SettledStatesTo(app.port(), 32);
  EXPECT_EQ(states["01"], 32);
  EXPECT_EQ(states["04"] + states["05"] + states["06"], 0);
}

// An HTTP/2 visitor on one connection that asks n GETs at once and reads
// every answer; the count of those that came whole as "ok".
class H2Burst {
 public:
  explicit H2Burst(uint16_t port) : c_(port, true, std::string("\x02h2", 3)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* ud) {
          static_cast<H2Burst*>(ud)->bodies_[id].append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t ec, void* ud) {
      auto* self = static_cast<H2Burst*>(ud);
      ++self->closed_;
      if (ec == 0 && self->bodies_[id] == "ok") ++self->ok_;
      return 0;
    });
    nghttp2_session_client_new(&s_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Burst() { nghttp2_session_del(s_); }
  bool ok() { return c_.handshake_ok() && c_.alpn() == "h2"; }
  int Get(int n) {
    std::pair<std::string, std::string> hs[] = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "app.test"}, {":path", "/"}};
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : hs) nv.push_back({(uint8_t*)k.data(), (uint8_t*)v.data(), k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    for (int i = 0; i < n; ++i) nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    int want = closed_ + n, ok_before = ok_;
    while (closed_ < want) {
      const uint8_t* d;
      ssize_t k;
      while ((k = nghttp2_session_mem_send(s_, &d)) > 0) c_.Send(std::string_view(reinterpret_cast<const char*>(d), size_t(k)));
      std::string got = c_.ReadSome();
      if (got.empty()) break;
      if (nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(got.data()), got.size()) < 0) break;
    }
    return ok_ - ok_before;
  }

 private:
  Client c_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::string> bodies_;
  int closed_ = 0, ok_ = 0;
};

TEST_F(ProxyTest, ManyHTTP2StreamsReuseWhatTheCapsKeep) {
  // 40 streams held at the app at once need 40 connections, of which 32
  // stay idle; the next 40 at once take those 32 and dial only 8. Streams
  // that wait for a connection given back find none here (the app holds
  // every request) and dial after their wait.
  constexpr int kAtOnce = 40;
  Bursts held(kAtOnce);
  App& app = held.app();
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {.tls = "host"});
  H2Burst v(d.port());
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.Get(kAtOnce), kAtOnce);
  EXPECT_EQ(app.accepted(), kAtOnce);
  EXPECT_EQ(SettledStatesTo(app.port(), 32)["01"], 32);
  EXPECT_EQ(v.Get(kAtOnce), kAtOnce);
  EXPECT_EQ(app.accepted(), kAtOnce + 8);
}

TEST(ProxyReads, WhatComesWhileARequestIsServedIsNotMissed) {
  // A request that arrives while the one before it is at the app must be
  // read once that one is answered. Short idle times turn a missed read
  // into a closed connection rather than a hang.
  Config cfg = Fast();
  cfg.timing.idle = 2s;
  cfg.timing.request_header = 2s;
  auto p = Proxy::New(cfg);
  p->SetProjects({{"app", {}}});
  std::mutex mu;
  std::condition_variable cv;
  bool first_in = false, second_sent = false;
  std::atomic<int> served{0};
  App app([&](Exchange& e) {
    if (e.head().target() == "/1") {
      std::unique_lock lk(mu);
      first_in = true;
      cv.notify_all();
      cv.wait_for(lk, 5s, [&] { return second_sent; });
      lk.unlock();
      // Time for the proxy's loop to take the news of the second request.
      std::this_thread::sleep_for(50ms);
    }
    if (e.head().target() == "/3") {
      // Past the answer's deadline, on a connection already used once.
      std::this_thread::sleep_for(1500ms);
      return;
    }
    ++served;
    e.Reply(200, std::string(e.head().target()));
  });
  p->SetUpstream("app", app.URL());
  Door d(*p, {});
  Client c(d.port());
  c.Send(Get("/1"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return first_in; }));
  }
  c.Send(Get("/2"));
  {
    std::lock_guard lk(mu);
    second_sent = true;
  }
  cv.notify_all();
  EXPECT_EQ(c.Read().body, "/1");
  EXPECT_EQ(c.Read().body, "/2");
  // The app connection waits in the pool, then carries a request the app
  // never answers: the deadline still ends the wait for the answer.
  ExpectPlain(c.Do(Get("/3")), 504, kTookTooLong);
  EXPECT_EQ(c.Do(Get("/4")).body, "/4");
  EXPECT_EQ(served.load(), 3);
}

TEST_F(ProxyTest, AnAnswerCutShortByTheAppCutsTheVisitorOff) {
  // The app declares 100 bytes, sends 10 and hangs up; a whole answer
  // follows on a fresh connection.
  std::atomic<int> n{0};
  App app([&](Exchange& e) {
    if (n++ == 0) {
      asio::write(e.s, asio::buffer(std::string("HTTP/1.1 200 X\r\nContent-Length: 100\r\n\r\n0123456789")));
      e.s.close();
      return;
    }
    e.Reply(200, "whole");
  });
  Route();
  p->SetUpstream("app", app.URL());
  auto stop = p->StartCount("app");
  Door d(*p, {});
  {
    Client c(d.port());
    auto a = c.Do(Get());
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "0123456789");
    EXPECT_TRUE(c.Do(Get()).closed_without_answer);
  }
  EXPECT_EQ(stop(), 1);
  Client c(d.port());
  EXPECT_EQ(c.Do(Get()).body, "whole");
  EXPECT_EQ(c.Do(Get()).body, "whole");
  EXPECT_EQ(app.accepted(), 2);
}

TEST_F(ProxyTest, AKeptConnectionThatBreaksOffInTheHeadIsRetriedAfresh) {
  // The kept connection's second answer stops inside its head; the retry
  // on a new connection gets a chunked answer, which goes through the
  // wire library's parser: nothing of the broken head may show in it.
  std::atomic<int> n{0};
  App app([&](Exchange& e) {
    switch (n++) {
      case 0:
        e.Reply(200, "first");
        return;
      case 1:
        asio::write(e.s, asio::buffer(std::string("HTTP/1.1 200 X\r\nX-Broken: abc")));
        e.s.close();
        return;
      default:
        asio::write(e.s, asio::buffer(std::string("HTTP/1.1 201 X\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                  "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")));
    }
  });
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {});
  Client c(d.port());
  EXPECT_EQ(c.Do(Get()).body, "first");
  auto a = c.Do(Get());
  EXPECT_EQ(a.status, 201u);
  EXPECT_EQ(a.body, "hello world");
  EXPECT_EQ(a.head.count("X-Broken"), 0u);
  EXPECT_EQ(app.accepted(), 2);
}

TEST_F(ProxyTest, AKeptConnectionTheAppClosedWhileIdleCarriesNoRequest) {
  // The app closes each connection once it has sat idle (here at once,
  // after its answer), as servers do after a few seconds. A request with
  // a body must not be sent on the closed one: its body, once read, can't
  // be sent again on a new connection.
  App app([&](Exchange& e) {
    e.Reply(200, "got " + e.Body());
    e.s.close();
  });
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {});
  Client c(d.port());
  EXPECT_EQ(c.Do(Get()).body, "got ");
  // Past the moment within which a connection given back is taken as open.
  std::this_thread::sleep_for(200ms);
  auto a = c.Do("POST / HTTP/1.1\r\nHost: app.test\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "got body");
  EXPECT_EQ(app.accepted(), 2);
}

TEST_F(ProxyTest, AnswersAfterALargeOneOnAKeptConnection) {
  // After a large answer the next one is read from its head on into the
  // large buffer: whatever it is (large, small, chunked, none), it arrives
  // whole and the connection stays.
  auto body = [](size_t n, int seed) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = char('a' + (i * 7 + size_t(seed)) % 26);
    return b;
  };
  struct Case {
    std::string wire;  // the app's whole answer; empty: a Reply of body
    std::string body;
  };
  std::vector<Case> cases = {
      {"", body(200 << 10, 1)},
      {"", body(100 << 10, 2)},
      {"", "tiny"},
      {"", body(100 << 10, 3)},
      {"HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"", body(40 << 10, 4)},
      {"", body(100 << 10, 5)},
      {"HTTP/1.1 204 X\r\n\r\n", ""},
      {"", body(64 << 10, 6)},
  };
  std::atomic<size_t> n{0};
  App app([&](Exchange& e) {
    size_t i = n++;
    if (i >= cases.size()) return e.Reply(500, "");
    const Case& c = cases[i];
    std::string out = !c.wire.empty() ? c.wire
                                      : "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(c.body.size()) +
                                            "\r\n\r\n" + c.body;
    asio::write(e.s, asio::buffer(out));
  });
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {});
  Client c(d.port());
  for (size_t i = 0; i < cases.size(); ++i) {
    auto a = c.Do(Get());
    EXPECT_EQ(a.status, cases[i].wire.find(" 204 ") != std::string::npos ? 204u : 200u) << i;
    EXPECT_TRUE(a.body == cases[i].body) << i << ": " << a.body.size() << " bytes";
    EXPECT_EQ(app.accepted(), 1) << i;
  }
}

// Sends request from a thread of its own while the answer is read, as a
// visitor does whose upload is answered before it all went. ended: after
// an answer that closes, whether the connection then ended in order (not
// with a reset).
Answer SendWhileReading(uint16_t port, const std::string& request, bool* ended = nullptr) {
  int fd = visitors::Connect(port, 0);
  std::thread sender([&] { visitors::SendAll(fd, request); });
  Answer a;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  beast::flat_buffer buf;
  beast::error_code ec;
  while (!p.is_done()) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf.prepare(65536).data(), 65536, 0);
    if (n <= 0) break;
    buf.commit(size_t(n));
    for (size_t used = 1; used > 0 && buf.size() > 0 && !p.is_done();) {
      used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec) break;
    }
    if (ec) break;
  }
  if (ended && p.is_done() && !p.keep_alive()) {
    pollfd pf{fd, POLLIN, 0};
    char c;
    *ended = poll(&pf, 1, 5000) == 1 && recv(fd, &c, 1, 0) == 0;
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  close(fd);
  if (!p.is_done()) {
    a.closed_without_answer = true;
    return a;
  }
  a.status = p.get().result_int();
  a.head = p.get().base();
  a.body = p.get().body();
  return a;
}

// An app that refuses an upload from its head and hangs up without reading
// the body, so that its side resets the connection under the proxy's
// writes: the visitor gets the app's own answer, whether the body went
// before the answer came or was still going, and no drop is counted.
TEST_F(ProxyTest, AnAppsAnswerBeforeTheWholeBodyReachesTheVisitor) {
  App app([](Exchange& e) {
    if (e.head().target() == "/next") return e.Reply(200, "next");
    e.Reply(413, "not here\n");
    e.s.close();
  });
  Route();
  p->SetUpstream("app", app.URL());
  auto stop = p->StartCount("app");
  Door d(*p, {});
  for (size_t size : {size_t(2000), size_t(8) << 20}) {
    SCOPED_TRACE(size);
    bool ended = false;
    auto a = SendWhileReading(d.port(), "POST /up HTTP/1.1\r\nHost: app.test\r\nContent-Length: " +
                                            std::to_string(size) + "\r\n\r\n" + std::string(size, 'u'), &ended);
    EXPECT_EQ(a.status, 413u);
    EXPECT_EQ(a.body, "not here\n");
    // What is left of the body can't be told from a next request; the
    // connection ends without a reset, which could take the answer with it.
    if (size > (1 << 20)) {
      EXPECT_EQ(a.head[http::field::connection], "close");
      EXPECT_TRUE(ended);
    }
  }
  EXPECT_EQ(stop(), 0);
  // The app's closed connection was not kept for the next request.
  Client c(d.port());
  EXPECT_EQ(c.Do(Get("/next")).body, "next");
}

TEST_F(ProxyTest, RetriesPastADeadAddressWithoutADrop) {
  App live([](Exchange& e) { e.Reply(200, "live"); });
  Route();
  p->SetUpstreams("app", {DeadURL(), live.URL()});
  auto stop = p->StartCount("app");
  Door d(*p, {});
  Client c(d.port());
  EXPECT_EQ(c.Do(Get()).body, "live");  // starts at the dead one
  EXPECT_EQ(c.Do(Get()).body, "live");
  EXPECT_EQ(stop(), 0);

  // With only a dead address left: 502 and one drop.
  p->SetUpstreams("app", {DeadURL()});
  auto stop2 = p->StartCount("app");
  ExpectPlain(c.Do(Get()), 502, kNotAnswering);
  EXPECT_EQ(stop2(), 1);
}

TEST_F(ProxyTest, ErrorAnswers) {
  App slow([](Exchange& e) {
    std::this_thread::sleep_for(1500ms);
    e.Reply(200, "late");
  });
  std::atomic<int> contacted{0};
  App sink([&](Exchange& e) {
    ++contacted;
    auto n = e.Drain();
    e.Reply(200, std::to_string(n));
  });
  Route({{"app", {}}, {"slow", {}}, {"sink", {}}, {"idle", {}}});
  p->SetUpstream("slow", slow.URL());
  p->SetUpstream("sink", sink.URL());
  auto drops = p->StartCount("slow");
  {
    Door d(*p, {.project = "idle"});
    Client c(d.port());
    ExpectPlain(c.Do(Get()), 503, kStarting);
  }
  {
    Door d(*p, {.project = "slow"});
    Client c(d.port());
    ExpectPlain(c.Do(Get()), 504, kTookTooLong);
    EXPECT_EQ(drops(), 1);
  }
  Door d(*p, {.project = "sink"});
  {
    // Declared one byte over the cap: refused before the app is contacted.
    Client c(d.port());
    auto a = c.Do("POST / HTTP/1.1\r\nHost: app.test\r\nContent-Length: 104857601\r\n\r\n");
    ExpectPlain(a, 413, kTooLarge);
    EXPECT_EQ(a.head[http::field::connection], "close");
    EXPECT_EQ(contacted.load(), 0);
  }
  {
    // A chunked upload that passes the cap.
    Client c(d.port());
    c.Send("POST / HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(1 << 20, 'x');
    std::string framed = "100000\r\n" + chunk + "\r\n";
    try {
      for (int i = 0; i < 101; ++i) c.Send(framed);
      c.Send("0\r\n\r\n");
    } catch (...) {
      // The proxy may stop reading once it has answered.
    }
    auto a = c.Read();
    ExpectPlain(a, 413, kTooLarge);
    EXPECT_EQ(a.head[http::field::connection], "close");
  }
  {
    // Two Host lines: refused before the app is contacted.
    Client c(d.port());
    int before = contacted.load();
    auto a = c.Do("GET / HTTP/1.1\r\nHost: app.test\r\nHost: other.test\r\n\r\n");
    ExpectPlain(a, 400, kBadRequest);
    EXPECT_EQ(a.head[http::field::connection], "close");
    EXPECT_EQ(contacted.load(), before);
  }
  {
    // An upload that stalls.
    Client c(d.port());
    c.Send("POST / HTTP/1.1\r\nHost: app.test\r\nContent-Length: 10\r\n\r\nabc");
    auto a = c.Read();
    ExpectPlain(a, 408, kTooSlow);
    EXPECT_EQ(a.head[http::field::connection], "close");
  }
  {
    // An app removed after the connection came in.
    Client c(d.port());
    EXPECT_EQ(c.Do(Get()).status, 200u);  // handed over
    Route({{"app", {}}});
    ExpectPlain(c.Do(Get()), 404, "404 page not found\n");
  }
}

TEST_F(ProxyTest, RefusedConnectionsCloseWithoutAWord) {
  Route();
  p->SetUpstream("app", DeadURL());
  {
    Door d(*p, {.project = "nobody"});
    Client c(d.port());
    EXPECT_TRUE(c.Do(Get()).closed_without_answer);
  }
  {
    Door d(*p, {.tls = "host", .with_cert = false});
    Client c(d.port(), true);
    EXPECT_FALSE(c.handshake_ok());
  }
}

TEST_F(ProxyTest, RewritesTheForwardedRequest) {
  App echo([](Exchange& e) {
    std::string out;
    for (auto& f : e.head()) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    out += "target: " + std::string(e.head().target()) + "\n";
    e.Drain();
    e.Reply(200, out);
  });
  Route();
  p->SetUpstream("app", echo.URL() + "/base");
  auto header = [](const std::string& body, const std::string& name) -> std::optional<std::string> {
    auto at = body.find("\n" + name + ": ");
    if (body.rfind(name + ": ", 0) == 0) at = std::string::npos - 1;
    if (at == std::string::npos) return std::nullopt;
    size_t start = at == std::string::npos - 1 ? name.size() + 2 : at + name.size() + 3;
    return body.substr(start, body.find('\n', start) - start);
  };
  struct Case {
    std::string name, visitor_ip, extra, tls;
    std::map<std::string, std::optional<std::string>> want;
  } cases[] = {
      {"visitor replaces forwarded-for",
       "::ffff:203.0.113.9",
       "X-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 1.2.3.4\r\nX-Quorvane-Backend-App: other\r\n"
       "Cf-Connecting-Ip: 5.6.7.8\r\n",
       "host",
       {{"X-Forwarded-For", "203.0.113.9"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "app.test"},
        {"Host", "app.test"},
        {"X-Real-IP", std::nullopt},
        {"Cf-Connecting-Ip", std::nullopt},
        {"X-Quorvane-Backend-App", std::nullopt},
        {"target", "/base/p?q=1"}}},
      {"no visitor, no forwarded-for", "", "X-Forwarded-For: 1.2.3.4\r\n", "host", {{"X-Forwarded-For", std::nullopt}}},
      {"gate cookie cut", "", "Cookie: a=1; __Host-quorvane-gate-app=zz;\tb=2\r\n", "host", {{"Cookie", "a=1; b=2"}}},
      {"only gate cookies", "", "Cookie: __Host-quorvane-gate=zz\r\n", "host", {{"Cookie", std::nullopt}}},
      {"cookies kept as sent", "", "Cookie: a=1;b=2;  c=3\r\n", "host", {{"Cookie", "a=1;b=2;  c=3"}}},
      {"provider: visitor from the edge header", "", "Cf-Connecting-Ip: ::ffff:198.51.100.4\r\n", "provider",
       {{"X-Forwarded-For", "198.51.100.4"}, {"Cf-Connecting-Ip", "::ffff:198.51.100.4"}}},
  };
  for (auto& c : cases) {
    Door d(*p, {.tls = c.tls, .visitor_ip = c.visitor_ip});
    Client cl(d.port(), c.tls == "host");
    auto a = cl.Do(Get("/p?q=1", c.extra));
    ASSERT_EQ(a.status, 200u) << c.name;
    for (auto& [name, want] : c.want) EXPECT_EQ(header(a.body, name), want) << c.name << ": " << name << "\n" << a.body;
  }
  // A declared empty body reaches the app with its length.
  Door d(*p, {});
  Client cl(d.port());
  auto a = cl.Do("POST / HTTP/1.1\r\nHost: app.test\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(header(a.body, "Content-Length"), "0");
}

TEST_F(ProxyTest, TLSHostServesBothProtocols) {
  App app([](Exchange& e) {
    if (e.head().method() == http::verb::post) {
      e.Reply(200, e.Body());
    } else if (e.head().target() == "/chunked") {
      // An answer of unknown length: passed on in chunks of our own.
      std::string out = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n";
      out += "6\r\n world\r\n0\r\n\r\n";
      asio::write(e.s, asio::buffer(out));
    } else {
      e.Reply(200, "hello " + std::string(e.head().target()));
    }
  });
  Route();
  p->SetUpstream("app", app.URL());
  for (bool opaque : {false, true}) {
    Door d(*p, {.tls = "host", .opaque = opaque});
    Client c(d.port(), true, std::string("\x02h2\x08http/1.1", 12).substr(3));  // http/1.1 only
    ASSERT_TRUE(c.handshake_ok());
    EXPECT_EQ(c.alpn(), "http/1.1");
    EXPECT_EQ(c.Do(Get("/one")).body, "hello /one");
    auto chunked = c.Do(Get("/chunked"));
    EXPECT_EQ(chunked.body, "hello world");
    EXPECT_EQ(chunked.head[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(c.Do(Get("/two")).body, "hello /two");

    auto h2 = H2Get(d.port(), "/three");
    EXPECT_TRUE(h2.ok) << "opaque=" << opaque;
    EXPECT_EQ(h2.status, 200);
    EXPECT_EQ(h2.body, "hello /three");

    // Past the HTTP/2 header limit of 65216 bytes.
    auto big = H2Get(d.port(), "/four", {{"x-big", std::string(65300, 'a')}});
    EXPECT_EQ(big.status, 431);

    // A body both ways, larger than a stream's answer queue and the
    // session's window: every byte arrives, in order.
    std::string sent(3 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char('a' + (i * 7919 % 26));
    auto echoed = H2Get(d.port(), "/echo", {}, &sent);
    EXPECT_TRUE(echoed.ok);
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body.size(), sent.size());
    EXPECT_TRUE(echoed.body == sent);
  }
  // The same unknown-length answer on a plain connection, which stays
  // usable after it.
  Door d(*p, {});
  Client c(d.port());
  auto chunked = c.Do(Get("/chunked"));
  EXPECT_EQ(chunked.body, "hello world");
  EXPECT_EQ(chunked.head[http::field::transfer_encoding], "chunked");
  EXPECT_EQ(c.Do(Get("/after")).body, "hello /after");
}

// What a visitor's client can agree on with each place that ends TLS here
// (the visitors' door, and a relay stream of an own domain whose TLS the
// relay passed through), for either kind of key: on TLS 1.2 only ECDHE with
// an AEAD cipher, never CBC or a key exchange without forward secrecy; on
// TLS 1.3 OpenSSL's own suites.
TEST(ProxyTls, OnlyForwardSecretAeadSuites) {
  struct Suite {
    const char* name;
    bool tls13;
    bool taken;
  };
  const Suite ecdsa[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", false, true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
      {"ECDHE-ECDSA-AES128-SHA", false, false},
      {"ECDHE-ECDSA-AES256-SHA", false, false},
      {"ECDHE-ECDSA-AES128-SHA256", false, false},
      {"ECDHE-ECDSA-AES256-SHA384", false, false},
      {"TLS_AES_128_GCM_SHA256", true, true},
      {"TLS_AES_256_GCM_SHA384", true, true},
      {"TLS_CHACHA20_POLY1305_SHA256", true, true},
  };
  const Suite rsa[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-RSA-AES256-GCM-SHA384", false, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", false, true},
      {"ECDHE-RSA-AES128-SHA", false, false},
      {"ECDHE-RSA-AES256-SHA384", false, false},
      {"AES128-GCM-SHA256", false, false},  // RSA key exchange: no forward secrecy
      {"AES256-SHA", false, false},
      {"TLS_AES_256_GCM_SHA384", true, true},
  };
  struct Key {
    const char* name;
    qv::testing::KeyKind kind;
    std::span<const Suite> suites;
  } keys[] = {{"P-256", qv::testing::KeyKind::kP256, ecdsa}, {"RSA", qv::testing::KeyKind::kRsa2048, rsa}};

  // The suite the handshake settled on; empty when it failed.
  auto shake = [](uint16_t port, const Suite& s) {
    int fd = visitors::Connect(port, 0);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (s.tls13) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set_ciphersuites(ctx, s.name);
    } else {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      // The client's own floor must not be what refuses an old suite.
      SSL_CTX_set_security_level(ctx, 0);
      EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, s.name), 1) << s.name;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "app.test");
    std::string got;
    if (fd >= 0 && SSL_connect(ssl) == 1) got = SSL_get_cipher_name(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
    return got;
  };

  for (const Key& k : keys) {
    auto pem = qv::testing::MakeSelfSigned("app.test", "", k.kind);
    auto cert = std::make_shared<const frontdoor::Certificate>(frontdoor::Certificate{pem.cert_pem, pem.key_pem});
    Config cfg = Fast();
    cfg.own_certs = [cert](const frontdoor::ClientHello&) -> base::Result<std::shared_ptr<const frontdoor::Certificate>> {
      return cert;
    };
    auto p = Proxy::New(std::move(cfg));
    p->SetProjects({{"app", {}}});
    p->SetRoutes({{"app.test", {"app"}}});
    struct Server {
      const char* name;
      DoorSpec spec;
    } servers[] = {{"visitors' door", {.tls = "host", .cert = cert}},
                   {"relay stream of an own domain", {.stream_kind = "tls-passthrough"}}};
    for (const Server& sv : servers) {
      Door d(*p, sv.spec);
      for (const Suite& s : k.suites) {
        SCOPED_TRACE(std::string(sv.name) + ", " + k.name + " key, " + s.name);
        std::string got = shake(d.port(), s);
        EXPECT_EQ(!got.empty(), s.taken) << got;
        if (s.taken) {
          EXPECT_EQ(got, s.name);
        }
      }
    }
  }
}

// HTTP/2 answers reach the visitor from the pieces they were read in,
// which the session never copies itself: a frame may take its bytes from
// one piece or from several. Bodies of every size around a frame's and a
// TLS record's bounds, sent by the app at once or a few KiB at a time,
// must arrive whole and in order.
TEST_F(ProxyTest, HTTP2AnswersArriveWholeWhateverTheirSizeAndPieces) {
  auto body_of = [](size_t n) {
    std::string b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = char('a' + (i * 7919 + i / 16375) % 26);
    return b;
  };
  App app([&](Exchange& e) {
    std::string_view t = e.head().target();
    bool trickle = t.substr(0, 3) == "/t/";
    size_t n = std::stoul(std::string(t.substr(3)));
    std::string body = body_of(n);
    std::string head = "HTTP/1.1 200 X\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
    if (!trickle) {
      asio::write(e.s, asio::buffer(head + body));
      return;
    }
    asio::write(e.s, asio::buffer(head));
    for (size_t off = 0; off < n; off += 5000) {
      std::this_thread::sleep_for(2ms);
      asio::write(e.s, asio::buffer(body.data() + off, std::min<size_t>(5000, n - off)));
    }
  });
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {.tls = "host"});
  for (size_t n : {size_t(1), size_t(4095), size_t(4096), size_t(16375), size_t(16376), size_t(16384),
                   size_t(32750), size_t(32768 + 5), size_t(100 << 10), size_t((300 << 10) + 7)}) {
    for (std::string mode : {"/w/", "/t/"}) {
      auto a = H2Get(d.port(), mode + std::to_string(n));
      SCOPED_TRACE(mode + std::to_string(n));
      EXPECT_TRUE(a.ok);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body.size(), n);
      EXPECT_TRUE(a.body == body_of(n));
    }
  }
}

TEST_F(ProxyTest, OpaqueStreamsServePlainHTTP) {
  App app([](Exchange& e) { e.Reply(200, "ok"); });
  Route();
  p->SetUpstream("app", app.URL());
  Door d(*p, {.opaque = true});
  Client c(d.port());
  EXPECT_EQ(c.Do(Get()).body, "ok");
  EXPECT_EQ(c.Do(Get()).body, "ok");
}

TEST_F(ProxyTest, WebSocketUpgradePassesAndIsCounted) {
  App ws([](Exchange& e) {
    ASSERT_EQ(e.head()[http::field::upgrade], "websocket");
    std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    asio::write(e.s, asio::buffer(out));
    // Echo until the visitor leaves.
    for (;;) {
      char b[1024];
      beast::error_code ec;
      size_t n;
      if (e.buf.size() > 0) {
        n = asio::buffer_copy(asio::buffer(b), e.buf.data());
        e.buf.consume(n);
      } else {
        n = e.s.read_some(asio::buffer(b), ec);
      }
      if (ec || n == 0) break;
      asio::write(e.s, asio::buffer(b, n), ec);
    }
    e.s.close();
  });
  Route();
  p->SetUpstream("app", ws.URL());
  Door d(*p, {.tls = "host"});
  Client c(d.port(), true);
  ASSERT_TRUE(c.handshake_ok());
  auto a = c.Do(Get("/ws", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"));
  ASSERT_EQ(a.status, 101u);
  EXPECT_EQ(a.head[http::field::upgrade], "websocket");
  c.Send("ping");
  EXPECT_EQ(c.ReadSome(), "ping");
  EXPECT_EQ(p->UpgradedInFlight(ws.URL()), 1);
  EXPECT_EQ(p->InFlight(ws.URL()), 1);
  EXPECT_EQ(p->RequestsHour("app"), 1);
  c.Close();
  for (int i = 0; i < 100 && p->InFlight(ws.URL()) > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p->InFlight(ws.URL()), 0);
  EXPECT_EQ(p->UpgradedInFlight(ws.URL()), 0);
}

TEST_F(ProxyTest, WaitIdleOnTime) {
  App slow([](Exchange& e) {
    std::this_thread::sleep_for(900ms);
    e.Reply(200, "done");
  });
  Route();
  p->SetUpstream("app", slow.URL());
  EXPECT_TRUE(p->WaitIdle(base::Context::Background(), slow.URL(), 0s));
  Door d(*p, {});
  std::thread visitor([&] {
    Client c(d.port());
    EXPECT_EQ(c.Do(Get()).body, "done");
  });
  for (int i = 0; i < 100 && p->InFlight(slow.URL()) == 0; ++i) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->WaitIdle(base::Context::Background(), slow.URL(), 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_TRUE(p->WaitIdle(base::Context::Background(), slow.URL(), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  visitor.join();
}

TEST(ProxyCounting, RequestsFallIntoHourBuckets) {
  std::atomic<int64_t> secs{1700000000 - 1700000000 % 3600 + 30};
  Config cfg = Fast();
  cfg.now = [&] { return Time{} + std::chrono::seconds(secs.load()); };
  auto p = Proxy::New(cfg);
  App app([](Exchange& e) { e.Reply(200, "ok"); });
  p->SetProjects({{"app", {}}, {"dash", {}}});
  p->SetUpstream("app", app.URL());
  p->SetDashboardUpstream("dash", app.URL());
  {
    Door d(*p, {});
    Client c(d.port());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Do(Get()).body, "ok");
  }
  {
    Door d(*p, {.project = "dash"});
    Client c(d.port());
    EXPECT_EQ(c.Do(Get()).body, "ok");
  }
  EXPECT_EQ(p->RequestsHour("app"), 3);
  EXPECT_EQ(p->RequestsHour("dash"), 0);  // the dashboard keeps its own count
  secs += 3600 - 31;                         // 10:59:59 for a count at 10:00:30
  EXPECT_EQ(p->RequestsHour("app"), 3);
  secs += 11;  // 11:00:10
  EXPECT_EQ(p->RequestsHour("app"), 0);
  p->CountRequest("app");
  EXPECT_EQ(p->RequestsHour("app"), 1);
  p->ForgetRequests("app");
  EXPECT_EQ(p->RequestsHour("app"), 0);
}

// The memory the process holds: live heap under the address sanitizer
// (whose quarantine keeps freed blocks resident), else the resident set.
long MemKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return long(__sanitizer_get_current_allocated_bytes() / 1024);
#endif
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(ProxyStreaming, HundredMegabytesEachWayWithFlatMemory) {
  constexpr uint64_t kSize = 100ull << 20;
  Config cfg;
  cfg.threads = 2;
  auto p = Proxy::New(cfg);
  App app([&](Exchange& e) {
    if (e.head().method() == http::verb::post) {
      e.Reply(200, std::to_string(e.Drain()));
      return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
    asio::write(e.s, asio::buffer(head));
    std::string chunk(1 << 20, 'd');
    for (uint64_t sent = 0; sent < kSize; sent += chunk.size()) asio::write(e.s, asio::buffer(chunk));
  });
  p->SetProjects({{"app", {}}});
  p->SetDashboardUpstream("app", app.URL());  // the uploads are exactly at the cap; no cap here anyway
  Door d(*p, {.tls = "host"});
  Client c(d.port(), true);
  // Warm up the paths first so their one-time allocations are not counted.
  c.Send("POST / HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Read().body, "5");
  long before = MemKiB();
  // The peak while the bodies move, sampled.
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      long m = MemKiB();
      if (m > peak) peak = m;
      std::this_thread::sleep_for(5ms);
    }
  });

  c.Send("POST / HTTP/1.1\r\nHost: app.test\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
  std::string chunk(1 << 20, 'u');
  for (uint64_t sent = 0; sent < kSize; sent += chunk.size()) c.Send(chunk);
  EXPECT_EQ(c.Read().body, std::to_string(kSize));

  c.Send(Get("/big"));
  uint64_t got = 0;
  auto a = c.Read(&got);
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(got, kSize);
  done = true;
  sampler.join();
  long grew = peak - before;
  // Neither body was held: growth stays far below the 100 MB that moved.
  EXPECT_LT(grew, 24 * 1024) << "memory grew by " << grew << " KiB";
}

// ---- header rules, mounts and backend paths ----------------------------------------

// An app that answers GET /s/<status> with that status and its own
// Cache-Control, and anything else with the request line it saw.
App::Handler EchoApp(const std::string& name) {
  return [name](Exchange& e) {
    std::string target(e.head().target());
    if (target.rfind("/s/", 0) == 0) {
      e.Reply(unsigned(std::stoi(target.substr(3))), "", "Cache-Control: app\r\n");
      return;
    }
    e.Drain();
    std::string backend(e.head()["X-Quorvane-Backend-App"]);
    e.Reply(200, name + " " + target + (backend.empty() ? "" : " backend=" + backend));
  };
}

TEST_F(ProxyTest, HeaderRulesApplyToAnswersButNotToFailures) {
  App app(EchoApp("app"));
  proxy::Route r;
  r.headers = {{"/s/**", {{"cache-control", "one"}, {"X-Frame-Options", "DENY"}}},
               {"/s/*", {{"Cache-Control", "two"}}}};
  Route({{"app", r}, {"dead", r}});
  p->SetUpstream("app", app.URL());
  p->SetUpstream("dead", DeadURL());
  Door d(*p, {});
  Client c(d.port());
  struct Case {
    std::string path;
    unsigned status;
    std::string cache, frame;
  } cases[] = {
      {"/s/200", 200, "two", "DENY"},
      {"/s/404", 404, "two", "DENY"},  // the later rule's value wins
      {"/s/500", 500, "app", ""},
      {"/s/502", 502, "app", ""},
      {"/s/408", 408, "app", ""},
      {"/s/413", 413, "app", ""},
      {"/x", 200, "", ""},  // no rule matches: no wrapper
  };
  for (const auto& k : cases) {
    auto a = c.Do(Get(k.path));
    EXPECT_EQ(a.status, k.status) << k.path;
    EXPECT_EQ(a.head[http::field::cache_control], k.cache) << k.path;
    EXPECT_EQ(a.head["X-Frame-Options"], k.frame) << k.path;
  }
  // The proxy's own failure answers get none either.
  Door dead(*p, {.project = "dead"});
  Client dc(dead.port());
  auto a = dc.Do(Get("/s/200"));
  ExpectPlain(a, 502, kNotAnswering);
  EXPECT_EQ(a.head[http::field::cache_control], "");
}

TEST_F(ProxyTest, MountsOnTheHomeNetworkDoor) {
  App app(EchoApp("app"));
  App tools(EchoApp("tools"));
  Route();
  p->SetUpstream("app", app.URL());
  std::string target = tools.URL().substr(std::string("http://").size());
  std::string dead = DeadURL().substr(std::string("http://").size());
  std::map<std::string, std::vector<Mount>> mounts = {
      {"app", {{"/tools", target, false}, {"/api", target, true}, {"/gone", dead, false}}}};
  p->SetMounts(mounts);
  mounts.clear();  // the proxy keeps its own copy
  Door lan(*p, {.via = "lan"});
  Client c(lan.port());
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  } cases[] = {
      {"/tools", 200, "tools /tools"},
      {"/tools/x?q=1", 200, "tools /tools/x?q=1"},
      {"/toolsx", 200, "app /toolsx"},  // shares only the first letters
      {"/api", 200, "tools /"},         // Strip: the prefix itself is "/"
      {"/api/v1/x?y=2", 200, "tools /v1/x?y=2"},
      {"/tools/a%2Fb", 400, "Bad request\n"},
      {"/tools/a%2fb", 400, "Bad request\n"},
      {"/tools/a%5Cb", 400, "Bad request\n"},
      {"/tools/../x", 400, "Bad request\n"},
      {"/gone/x", 502, ""},  // an unreachable target: 502 with an empty body
  };
  for (const auto& k : cases) {
    auto a = c.Do(Get(k.path));
    EXPECT_EQ(a.status, k.status) << k.path;
    EXPECT_EQ(a.body, k.body) << k.path;
  }
  EXPECT_EQ(p->RequestsHour("app"), int64_t(std::size(cases)));
  // Other doors never use mounts.
  Door other(*p, {});
  Client oc(other.port());
  EXPECT_EQ(oc.Do(Get("/tools")).body, "app /tools");
}

TEST_F(ProxyTest, BackendPathsGoToTheGateway) {
  App app(EchoApp("app"));
  App gw([](Exchange& e) {
    std::string target(e.head().target());
    auto n = e.Drain();
    e.Reply(200, "gateway " + target + " app=" + std::string(e.head()["X-Quorvane-Backend-App"]) + " n=" +
                     std::to_string(n));
  });
  Route({{"app", {}}, {"plain", {}}});
  p->SetUpstream("app", app.URL());
  p->SetUpstream("plain", app.URL());
  p->SetBackend({"app"}, gw.URL());
  Door d(*p, {});
  Client c(d.port());
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/graphql/v1", "gateway /graphql/v1 app=app n=0"},
      {"/graphql/v1/q", "gateway /graphql/v1/q app=app n=0"},
      {"/graphql/v1x", "app /graphql/v1x"},
      {"/rest/v1/items?id=1", "gateway /rest/v1/items?id=1 app=app n=0"},
      {"/rest/v1", "app /rest/v1"},
      {"/storage/v1/object/a", "gateway /storage/v1/object/a app=app n=0"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.Do(Get(k.path, "X-Quorvane-Backend-App: someone-else\r\n")).body, k.body) << k.path;

  // An app without a backend keeps its paths, and the visitor's header
  // never reaches it from a front door.
  Door pd(*p, {.project = "plain"});
  Client pc(pd.port());
  EXPECT_EQ(pc.Do(Get("/rest/v1/items", "X-Quorvane-Backend-App: app\r\n")).body, "app /rest/v1/items");

  // Storage uploads have no cap; other backend requests do.
  auto big = [&](const std::string& path) {
    Client u(d.port());
    u.Send("PUT " + path + " HTTP/1.1\r\nHost: app.test\r\nContent-Length: 104857601\r\n\r\n");
    std::string chunk(1 << 20, 'x');
    try {
      for (int i = 0; i < 100; ++i) u.Send(chunk);
      u.Send("x");
    } catch (...) {
    }
    return u.Read();
  };
  ExpectPlain(big("/rest/v1/items"), 413, kTooLarge);
  EXPECT_EQ(big("/storage/v1/object/b").body, "gateway /storage/v1/object/b app=app n=104857601");

  // Without a gateway address the backend paths go to the app.
  p->SetBackend({"app"}, "");
  EXPECT_EQ(c.Do(Get("/rest/v1/items")).body, "app /rest/v1/items");
}

// A gateway named by a Unix socket's path is reached over that socket,
// its connections kept like any app's.
TEST_F(ProxyTest, BackendPathsReachAGatewayOnAUnixSocket) {
  App app(EchoApp("app"));
  qv::testing::TempDir tmp;
  std::atomic<int> calls{0};
  qv::http::ServerOptions o;
  o.handler = [&](const qv::http::Request& r) {
    ++calls;
    qv::http::Response a;
    a.status = r.path == "/rest/v1/missing" ? 404 : 200;
    a.body = "gateway " + r.target + " app=" + r.headers.Get("X-Quorvane-Backend-App");
    return a;
  };
  auto gw = qv::http::Server::Start(std::move(o));
  ASSERT_TRUE(gw.has_value());
  ASSERT_TRUE((*gw)->ListenUnix(tmp / "gateway.sock"));
  Route({{"app", {}}});
  p->SetUpstream("app", app.URL());
  p->SetBackend({"app"}, "unix:" + (tmp / "gateway.sock"));
  Door d(*p, {});
  Client c(d.port());
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/rest/v1/items?id=1", 200, "gateway /rest/v1/items?id=1 app=app"},
      {"/rest/v1/missing", 404, "gateway /rest/v1/missing app=app"},
      {"/storage/v1/object/a", 200, "gateway /storage/v1/object/a app=app"},
      {"/plain", 200, "app /plain"},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& k : cases) {
      auto a = c.Do(Get(k.path));
      EXPECT_EQ(a.status, k.status) << k.path;
      EXPECT_EQ(a.body, k.body) << k.path;
    }
  EXPECT_EQ(calls.load(), 6);
  (void)(*gw)->Close(base::Context::Background());
}

// ---- the password gate, the bot shield and the visit lines -------------------------

std::string FormToken(const std::string& page) {
  auto at = page.find("name=\"csrf\" value=\"");
  if (at == std::string::npos) return "";
  at += 19;
  return page.substr(at, page.find('"', at) - at);
}

std::string Post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: app.test\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

struct GatedProxy {
  std::mutex mu;
  std::vector<std::pair<std::string, VisitorLine>> visits;
  std::vector<Block> blocks;
  std::unique_ptr<Proxy> p;
  explicit GatedProxy(const std::string& hash) {
    Config c = Fast();
    c.gate_key.assign(32, 3);
    c.visit = [this](const VisitBatch& b) {
      std::lock_guard lk(mu);
      for (const AppVisit& v : b) visits.emplace_back(v.app, v.line);
    };
    c.block = [this](const Block& b) {
      std::lock_guard lk(mu);
      blocks.push_back(b);
    };
    p = Proxy::New(c);
    proxy::Route r;
    r.gated = true;
    r.password_hash = hash;
    p->SetProjects({{"app", r}});
  }
};

TEST(ProxyGate, PasswordPageCookieAndLockout) {
  auto hash = HashPassword("able-acid-aged-also");
  ASSERT_TRUE(hash);
  GatedProxy g(*hash);
  App app(EchoApp("app"));
  g.p->SetUpstream("app", app.URL());
  Door d(*g.p, {.tls = "", .visitor_ip = "2001:db8:5:6::1"});
  Client c(d.port());

  auto page = c.Do(Get("/inside?x=1"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.head[http::field::cache_control], "no-store");
  EXPECT_NE(page.body.find("This app needs a password"), std::string::npos);
  const std::string token = FormToken(page.body);
  ASSERT_EQ(token.size(), 43u);

  // Without the form token nothing is counted; an oversized body neither.
  ExpectPlain(c.Do(Post("/inside", "password=able-acid-aged-also")), 403, "Forbidden\n");
  {
    Client big(d.port());
    Answer a;
    try {
      a = big.Do(Post("/inside", "csrf=" + token + "&password=" + std::string(4097, 'x')));
    } catch (...) {
      a = big.Read();
    }
    ExpectPlain(a, 403, "Forbidden\n");
  }

  auto right = c.Do(Post("/inside?x=1", "csrf=" + token + "&password=able-acid-aged-also"));
  EXPECT_EQ(right.status, 303u);
  EXPECT_EQ(right.head[http::field::location], "/inside?x=1");
  std::string cookie(right.head[http::field::set_cookie]);
  EXPECT_EQ(cookie.rfind(CookieName("app") + "=", 0), 0u);
  for (std::string attr : {"; Path=/", "; Max-Age=604800", "; Secure", "; HttpOnly", "; SameSite=Lax"})
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  std::string pair = cookie.substr(0, cookie.find(';'));
  // With the cookie the app answers, and never sees the cookie itself.
  auto in = c.Do(Get("/inside?x=1", "Cookie: theme=dark; " + pair + "\r\n"));
  EXPECT_EQ(in.status, 200u);
  EXPECT_EQ(in.body, "app /inside?x=1");

  // Ten wrong passwords from one /64, from addresses that change each time.
  for (int i = 0; i < 10; ++i) {
    Door di(*g.p, {.tls = "", .visitor_ip = "2001:db8:5:6::" + std::to_string(100 + i)});
    Client ci(di.port());
    auto wrong = ci.Do(Post("/", "csrf=" + token + "&password=nope"));
    EXPECT_EQ(wrong.status, 401u) << i;
    EXPECT_NE(wrong.body.find("That password is wrong."), std::string::npos);
  }
  auto locked = c.Do(Post("/", "csrf=" + token + "&password=able-acid-aged-also"));
  EXPECT_EQ(locked.status, 429u);
  EXPECT_EQ(locked.head[http::field::retry_after], "900");
  EXPECT_NE(locked.body.find("Too many tries. Try again in 15 minutes."), std::string::npos);
  EXPECT_EQ(c.Do(Get("/")).status, 200u) << "the page still shows during a lockout";
  // Another network is not locked out.
  Door other(*g.p, {.tls = "", .visitor_ip = "2001:db8:5:7::1"});
  Client oc(other.port());
  EXPECT_EQ(oc.Do(Post("/", "csrf=" + token + "&password=able-acid-aged-also")).status, 303u);
}

TEST(ProxyGate, ShieldBlocksScannersAndEveryVisitIsALine) {
  GatedProxy g("");
  App app(EchoApp("app"));
  g.p->SetProjects({{"app", {}}});
  g.p->SetUpstream("app", app.URL());
  g.p->SetShielded({"app"});
  Door d(*g.p, {.tls = "", .visitor_ip = "203.0.113.50"});
  Client c(d.port());
  for (const char* path : {"/s/404?p=/.env", "/.env", "/.git/config"}) {
    auto a = c.Do(Get(path));
    EXPECT_EQ(a.status, std::string(path) == "/s/404?p=/.env" ? 404u : 200u) << path;
  }
  // The echo app answers 200 to scanner paths: nothing counts yet. Its 404s do.
  EXPECT_TRUE(g.blocks.empty());
  App missing([](Exchange& e) { e.Reply(404, "no"); });
  g.p->SetUpstream("app", missing.URL());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Do(Get("/.env")).status, 404u);
  auto blocked = c.Do(Get("/"));
  EXPECT_EQ(blocked.status, 403u);
  EXPECT_EQ(blocked.head[http::field::cache_control], "no-store");
  EXPECT_NE(blocked.body.find("This address is blocked for a while. Try again later."), std::string::npos);
  {
    std::lock_guard lk(g.mu);
    ASSERT_EQ(g.blocks.size(), 1u);
    EXPECT_EQ(g.blocks[0].visitor, "203.0.113.50");
    EXPECT_EQ(g.blocks[0].rule, "scanner");
  }
  g.p->Unblock("app", "203.0.113.50");
  EXPECT_EQ(c.Do(Get("/")).status, 404u);
  g.p->AddBlocks({{"app", "203.0.113.50", "scanner", std::chrono::system_clock::now() + 10min}});
  EXPECT_EQ(c.Do(Get("/")).status, 403u);

  g.p->Close();  // the last lines go out before Close returns
  std::lock_guard lk(g.mu);
  ASSERT_EQ(g.visits.size(), 9u);
  const auto& [id, line] = g.visits[3];
  EXPECT_EQ(id, "app");
  EXPECT_EQ(line.method, "GET");
  EXPECT_EQ(line.status, 404);
  EXPECT_EQ(line.bytes, 2);
  EXPECT_EQ(line.visitor_ip, "203.0.113.50");
  EXPECT_EQ(line.hostname, "app.test");
  EXPECT_EQ(g.visits[6].second.status, 403);
}

}  // namespace
}  // namespace qv::proxy

