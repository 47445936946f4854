/*
 * Carries QUIC connections over UDP with ngtcp2 and GnuTLS and offers their bidirectional streams
 * with asynchronous reads and writes. One thread per endpoint polls the socket, feeds datagrams to
 * the connections, fires timers and sends what is due; calls from other threads change state under
 * the endpoint's mutex and wake it. The ngtcp2 callbacks run inside those calls, with the mutex
 * already held. Handlers are queued in pending and run after the mutex is released, on whichever
 * thread took the queue. Listen makes an endpoint that serves many peers, Dial one that lives for
 * a single connection.
 */
#include "qvd/frontdoor/relay/tunnel/quic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qv::tunnel::quic {

namespace {

using Clock = std::chrono::steady_clock;
using Handler = frontdoor::Stream::Handler;
using Time = frontdoor::Stream::Time;

// Bytes a writer may have in flight on one stream before its write waits.
constexpr size_t kSendBuffer = 512 * 1024;
// QUIC works with TLS 1.3 only and has no use for its middlebox compatibility mode, so both are
// settled here.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// ngtcp2 counts time in nanoseconds and needs it never to run backwards, hence the steady clock.
ngtcp2_tstamp Now() {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void Random(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string AddrText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    port = ntohs(s->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&a);
  inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
  port = ntohs(s->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The raw bytes are the key, so the insert into conns and the erase in Terminate must use the same
// address and length.
std::string AddrKey(const sockaddr_storage& a, socklen_t len) {
  return std::string(reinterpret_cast<const char*>(&a), len);
}

std::error_code Aborted() { return std::make_error_code(std::errc::connection_aborted); }
std::error_code Reset() { return std::make_error_code(std::errc::connection_reset); }

class ConnImpl;
class StreamImpl;

// One UDP socket and the thread that drives every connection on it. All
// QUIC state is guarded by mu; completion handlers are collected while it
// is held and run once it is released.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(bool server, Settings s) : server(server), settings(std::move(s)) {}
  ~Endpoint() {
    // The last reference may go on the endpoint's own thread, as it ends.
    if (runner.joinable()) {
      // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
      // program, so one of the two must happen here.
      if (runner_id == std::this_thread::get_id()) runner.detach();
      else runner.join();
    }
    if (fd >= 0) close(fd);
    if (wake >= 0) close(wake);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // Takes ownership of sock from the first line on: even when Init fails, the destructor closes
  // it, and callers must not. The local address is read back because every connection's path and
  // LocalAddr need it.
  base::Status Init(int sock) {
    fd = sock;
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    llen = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    if (gnutls_certificate_allocate_credentials(&cred) != 0) return tl::unexpected(base::New("quic: no credentials"));
    // Without a certificate the credentials stay empty and no key pair is offered.
    if (!settings.identity.cert_pem.empty()) {
      gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(settings.identity.cert_pem.data())),
                       unsigned(settings.identity.cert_pem.size())};
      gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(settings.identity.key_pem.data())),
                       unsigned(settings.identity.key_pem.size())};
      if (gnutls_certificate_set_x509_key_mem2(cred, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0)
        return tl::unexpected(base::New("quic: unusable certificate or key"));
    }
    return {};
  }

  // The thread's function holds a reference, so the endpoint outlives Run even if all other owners
  // let go. Everything Run uses must be set up by Init before this.
  void Start() {
    runner = std::thread([self = shared_from_this()] { self->Run(); });
    runner_id = runner.get_id();
  }

  // Waits for the thread once it is told to stop, so that the close that
  // stopped it returns after it. A close on the thread itself, from a
  // handler, leaves the join to the last reference.
  void Join() {
    if (runner_id == std::this_thread::get_id()) return;
    std::lock_guard lk(join_mu);
    if (runner.joinable()) runner.join();
  }

  // The eventfd adds up its writes, so many wakes before the next poll cost one round. It may be
  // called with or without mu held.
  void Wake() {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  // Runs what was collected under mu; call with mu released.
  static void RunAll(std::vector<std::function<void()>>& fs) {
    for (auto& f : fs) f();
    fs.clear();
  }

  void Run();
  void Receive(std::vector<std::function<void()>>& done);

  const bool server;
  const Settings settings;
  std::mutex mu;
  // One condition variable serves all waiters: handshakes, new streams, the end of a connection or
  // context, and the thread's stop. That is why it is signalled with notify_all and each waiter
  // checks its own condition again.
  std::condition_variable cv;
  int fd = -1;
  int wake = -1;
  sockaddr_storage local{};
  socklen_t llen = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  std::map<std::string, std::shared_ptr<ConnImpl>> conns;  // by peer address
  std::deque<std::shared_ptr<ConnImpl>> ready;              // server: handshakes done
  std::vector<std::function<void()>> pending;               // handlers to run unlocked
  // A request to end: Run closes a server's connections and leaves once conns is empty.
  bool stopping = false;
  // Set by Run when conns is empty after a stop, for a listener's Close to wait on.
  bool stopped = false;
  std::mutex join_mu;  // one close joins, the others wait for it
  std::thread runner;
  std::thread::id runner_id;
};

// One bidirectional stream with at most one read and one write waiting at a time. A waiting
// operation keeps the caller's pointer, size and handler in rp, rn and rh, or wp, wn and wh, so
// the caller's buffer must stay valid until the handler is queued by Complete.
class StreamImpl : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<Endpoint> ep, std::weak_ptr<ConnImpl> c, int64_t id, std::string la, std::string ra)
      : ep_(std::move(ep)), conn_(std::move(c)), id(id), local_(std::move(la)), remote_(std::move(ra)) {}

  void AsyncRead(void* data, size_t size, Handler h) override;
  void AsyncWrite(const void* data, size_t size, Handler h) override;
  void Close() override;
  void Reset(uint64_t code) override;
  std::optional<uint64_t> PeerReset() const override {
    std::lock_guard lk(ep_->mu);
    return peer_reset;
  }
  std::optional<uint64_t> PeerStopSending() const override {
    std::lock_guard lk(ep_->mu);
    return peer_stop;
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  // A default Time means no deadline. Run checks deadlines once a round, and a round starts at
  // least every 50 ms, so a waiting read may time out that much late. The wake makes a deadline
  // already past take effect in the next round.
  void SetReadDeadline(Time t) override {
    std::lock_guard lk(ep_->mu);
    rdl = t;
    ep_->Wake();
  }
  void SetWriteDeadline(Time t) override {
    std::lock_guard lk(ep_->mu);
    wdl = t;
    ep_->Wake();
  }

  // Everything below runs under ep_->mu.
  void Deliver(const uint8_t* p, size_t n, bool fin) {
    // Bytes already read are cut off only when they are over 64 KiB and over half the buffer, so
    // an erase moves less than it frees. With rhead at 70000 of 100000 it moves 30000 bytes; at
    // 70000 of 200000 it waits.
    if (rhead > 65536 && rhead * 2 > rbuf.size()) {
      rbuf.erase(0, rhead);
      rhead = 0;
    }
    rbuf.append(reinterpret_cast<const char*>(p), n);
    // The end may come together with data. It is only noted here; TryRead reports it once the
    // buffer is empty.
    if (fin) rfin = true;
    TryRead();
  }
  void TryRead();
  void TryWrite();
  void Acked(uint64_t upto) {
    if (upto > sbase) {
      // upto is the end of the acknowledged range. With sbase at 1000, 2000 bytes held and upto at
      // 1500, 500 bytes go and sbase becomes 1500. The limit by Unacked matters after DropUnsent,
      // when the buffer is empty and nothing may be taken from it.
      size_t n = std::min<uint64_t>(upto - sbase, Unacked());
      shead += n;
      sbase += n;
      // Drop acknowledged bytes in large steps, not on every packet.
      if (shead > 65536 && shead * 2 > sbuf.size()) {
        sbuf.erase(0, shead);
        shead = 0;
      }
    }
    TryWrite();
  }
  // Counts all accepted bytes that are not acknowledged, whether or not they were sent;
  // kSendBuffer is measured against this.
  size_t Unacked() const { return sbuf.size() - shead; }
  // Empties the whole buffer, and sets sent back to sbase so that HasToSend sees no bytes left.
  void DropUnsent() {
    sbuf.clear();
    shead = 0;
    sent = sbase;
  }
  // The first error on each side stays. An empty code leaves that side working, which is how a
  // reset by the peer ends reads but not writes. A waiting read or write whose side has failed is
  // completed here.
  void Fail(std::error_code rec, std::error_code wec) {
    if (!rerr) rerr = rec;
    if (!werr) werr = wec;
    TryRead();
    TryWrite();
  }
  // Only a waiting operation is completed. Received bytes stay in rbuf, so a read with a later
  // deadline still gets them.
  void CheckDeadlines(Time now) {
    if (rh && rdl != Time{} && now >= rdl) Complete(rh, std::make_error_code(std::errc::timed_out), 0);
    if (wh && wdl != Time{} && now >= wdl) Complete(wh, std::make_error_code(std::errc::timed_out), 0);
  }
  // With sbase 1000, 500 bytes held and sent at 1200, 300 bytes are still to go. A wanted end
  // counts even with no bytes, since it has to travel by itself then.
  bool HasToSend() const { return sent < sbase + Unacked() || (fin_wanted && !fin_sent); }

  // Queues the handler instead of calling it, because mu is held and the handler may well start
  // the next operation. Clearing h frees the slot, so that this next operation is not refused as a
  // second one.
  void Complete(Handler& h, std::error_code ec, size_t n) {
    ep_->pending.push_back([h = std::move(h), ec, n] { h(ec, n); });
    h = nullptr;
  }

  // The endpoint is held strongly because its mutex guards this object even after the connection
  // has gone. The connection is held weakly because it owns the stream through streams_, and a
  // strong pointer back would keep both alive.
  std::shared_ptr<Endpoint> ep_;
  std::weak_ptr<ConnImpl> conn_;
  const int64_t id;
  const std::string local_, remote_;

  std::optional<uint64_t> peer_reset, peer_stop;
  std::string rbuf;  // from rhead on: received, not yet read
  size_t rhead = 0;
  bool rfin = false;
  std::error_code rerr;
  void* rp = nullptr;
  size_t rn = 0;
  Handler rh;
  Time rdl{};

  std::string sbuf;   // from shead on, at stream offset sbase: not yet acknowledged
  size_t shead = 0;
  uint64_t sbase = 0;
  uint64_t sent = 0;  // stream offset handed to QUIC so far
  bool fin_wanted = false, fin_sent = false;
  std::error_code werr;
  const void* wp = nullptr;
  size_t wn = 0;
  Handler wh;
  Time wdl{};
};

// One connection with its ngtcp2 state and TLS session. While it is open, conns holds it and it
// holds the endpoint; Terminate breaks that circle. ngtcp2 and ref_ keep its plain address, so it
// must not be moved or copied.
class ConnImpl : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  explicit ConnImpl(std::shared_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~ConnImpl() override {
    if (c_) ngtcp2_conn_del(c_);
    if (tls_) gnutls_deinit(tls_);
  }

  base::Status InitClient(const sockaddr_storage& peer, socklen_t plen, const std::string& sni);
  base::Status InitServer(const sockaddr_storage& peer, socklen_t plen, const ngtcp2_pkt_hd& hd);

  base::Result<std::shared_ptr<Stream>> Open() override;
  base::Result<std::shared_ptr<Stream>> Accept(const base::Context& ctx) override;
  void Close(uint64_t code) override {
    // The handlers are swapped out under the lock and run after it. The mutex is not recursive, so
    // a handler that called back into a stream or the connection would otherwise block for good.
    std::vector<std::function<void()>> done;
    {
      std::lock_guard lk(ep_->mu);
      CloseLocked(code);
      done.swap(ep_->pending);
    }
    ep_->Wake();
    Endpoint::RunAll(done);
    // A client's endpoint serves this connection alone and ends with it.
    if (!ep_->server) ep_->Join();
  }
  bool Closed() const override {
    std::lock_guard lk(ep_->mu);
    return closed_;
  }
  // Each function runs once: on the caller's thread at once if the connection has ended already,
  // otherwise from the queue that Terminate fills.
  void OnClose(std::function<void()> f) override {
    {
      std::lock_guard lk(ep_->mu);
      if (!closed_) {
        on_close_.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  std::string PeerCertificate() const override {
    std::lock_guard lk(ep_->mu);
    return peer_cert_;
  }
  std::string ALPN() const override {
    std::lock_guard lk(ep_->mu);
    return alpn_;
  }
  std::optional<uint64_t> PeerCloseCode() const override {
    std::lock_guard lk(ep_->mu);
    return peer_close_;
  }
  std::string LocalAddr() const override { return AddrText(ep_->local); }
  std::string RemoteAddr() const override { return AddrText(peer_); }

  // Under ep_->mu.
  void CloseLocked(uint64_t code) {
    if (closed_) return;
    // A connection in its closing or draining period has nothing more to say to the peer, so only
    // the local end is left to do.
    if (c_ && !ngtcp2_conn_is_in_closing_period(c_) && !ngtcp2_conn_is_in_draining_period(c_)) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
      SendClose(ccerr);
    }
    Terminate("quic: connection closed");
  }
  void SendClose(const ngtcp2_connection_close_error& ccerr) {
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c_, &ps.path, &pi, buf, sizeof buf, &ccerr, Now());
    if (n > 0) SendPacket(buf, size_t(n));
  }
  // Every way a connection ends comes through here. closed_ is set first, so that a second call
  // returns and the streams' calls to Consumed leave the connection alone. ngtcp2's state is freed
  // only by the destructor, since a caller may still be using it.
  void Terminate(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    if (failure_.empty()) failure_ = why;
    for (auto& [id, s] : streams_) s->Fail(Aborted(), Aborted());
    streams_.clear();
    incoming_.clear();
    for (auto& f : on_close_) ep_->pending.push_back(std::move(f));
    on_close_.clear();
    // This may drop the last reference that the endpoint holds. The loops in Run and Receive
    // therefore keep their own shared pointer while they call into the connection.
    ep_->conns.erase(AddrKey(peer_, plen_));
    // A client's endpoint has no other connection, so its thread can end.
    if (!ep_->server) ep_->stopping = true;
    ep_->cv.notify_all();
  }
  void SendPacket(const uint8_t* p, size_t n) {
    // The result is not looked at: a datagram that the socket cannot take counts as lost, and QUIC
    // recovers from loss.
    sendto(ep_->fd, p, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&peer_), plen_);
  }
  void Read(const uint8_t* p, size_t n) {
    ngtcp2_pkt_info pi{};
    // The callbacks below run inside this call, so streams, data and the handshake's end are
    // recorded by the time it returns.
    int rv = ngtcp2_conn_read_pkt(c_, &path_.path, &pi, p, n, Now());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(c_, &ccerr);
      // A transport error leaves peer_close_ empty; only a code chosen by the peer's application
      // is kept.
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) peer_close_ = ccerr.error_code;
      return Terminate("quic: closed by peer");
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    SendClose(ccerr);
    Terminate(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  void Expire(ngtcp2_tstamp now) {
    // Handling a timer only decides what is due, such as a retransmission. The packets themselves
    // go out in the Flush that Run calls next.
    if (closed_ || ngtcp2_conn_get_expiry(c_) > now) return;
    int rv = ngtcp2_conn_handle_expiry(c_, now);
    if (rv != 0) Terminate(rv == NGTCP2_ERR_IDLE_CLOSE ? "quic: idle timeout" : "quic: connection lost");
  }
  void Flush();
  void CheckDeadlines(Time now) {
    for (auto& [id, s] : streams_) s->CheckDeadlines(now);
  }
  // The largest value stands for no timer, and Run leaves it out of its waiting time.
  ngtcp2_tstamp Expiry() const { return closed_ ? UINT64_MAX : ngtcp2_conn_get_expiry(c_); }

  // For the streams.
  void Consumed(int64_t id, size_t n) {
    // Reopens the stream's and the connection's receive windows by n. It is called when the
    // application takes bytes, not when they arrive, so a slow reader holds its peer back: reading
    // 4096 bytes allows 4096 more. The peer hears of it with the next Flush.
    if (closed_) return;
    ngtcp2_conn_extend_max_stream_offset(c_, id, n);
    ngtcp2_conn_extend_max_offset(c_, n);
  }
  // Data that still arrives for a forgotten id is counted as consumed by RecvStreamData and
  // dropped.
  void Forget(int64_t id) { streams_.erase(id); }

  // Used for streams opened by either side. The map's reference keeps a stream alive until QUIC
  // has finished with it, even if the application has let go.
  std::shared_ptr<StreamImpl> NewStream(int64_t id) {
    auto s = std::make_shared<StreamImpl>(ep_, weak_from_this(), id, AddrText(ep_->local), AddrText(peer_));
    streams_[id] = s;
    return s;
  }

  std::shared_ptr<Endpoint> ep_;
  ngtcp2_conn* c_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  // Leads from the TLS session back to c_ through GetConn. The session keeps a pointer to it, so
  // it must live as long as tls_.
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_path_storage path_{};
  sockaddr_storage peer_{};
  socklen_t plen_ = 0;
  std::map<int64_t, std::shared_ptr<StreamImpl>> streams_;
  // Opened by the peer and not yet accepted. These streams are in streams_ too, so they collect
  // data while they wait.
  std::deque<std::shared_ptr<StreamImpl>> incoming_;
  std::vector<std::function<void()>> on_close_;
  bool handshake_ = false;
  bool closed_ = false;
  std::string failure_;
  std::string peer_cert_, alpn_;
  std::optional<uint64_t> peer_close_;

  friend struct Callbacks;
};

ConnImpl* Self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

struct Callbacks {
  // Copies the peer's first certificate, as DER, and the chosen protocol while the session is at
  // hand. A server's connection becomes visible to the listener's Accept only now; a client's Dial
  // waits for handshake_.
  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    auto* c = Self(ud);
    c->handshake_ = true;
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls_, &n);
    if (certs && n > 0) c->peer_cert_.assign(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls_, &proto) == 0)
      c->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    if (c->ep_->server) c->ep_->ready.push_back(c->shared_from_this());
    c->ep_->cv.notify_all();
    return 0;
  }
  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void*) {
    auto* c = Self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) {
      // Nobody reads it any more: let the peer keep sending.
      c->Consumed(id, len);
      return 0;
    }
    it->second->Deliver(data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }
  static int Acked(ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* ud, void*) {
    auto* c = Self(ud);
    auto it = c->streams_.find(id);
    // The callback gives a start and a length, while the stream wants the end: offset 1200 and
    // length 300 become 1500.
    if (it != c->streams_.end()) it->second->Acked(off + len);
    return 0;
  }
  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    auto* c = Self(ud);
    // Streams in one direction are not supported; Defaults also grants the peer none.
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    c->incoming_.push_back(c->NewStream(id));
    c->ep_->cv.notify_all();
    return 0;
  }
  static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    auto* c = Self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    // This copy keeps the stream alive past the erase, as the map may hold the last other
    // reference.
    auto s = it->second;
    // A code that did not come with a reset, on a stream whose end we have not sent, is taken as
    // the peer's request to stop sending.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s->peer_reset && !s->fin_sent) s->peer_stop = code;
    c->streams_.erase(it);
    // If the peer's end was received, the empty code lets reads drain the buffer and then report
    // end of file. Otherwise they report a reset. Writes fail in both cases.
    s->Fail(s->rfin ? std::error_code{} : Reset(), Aborted());
    return 0;
  }
  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    auto* c = Self(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->peer_reset = code;
    // Only the reading side fails. Bytes received before the reset are still handed out first, and
    // writes go on.
    it->second->Fail(Reset(), {});
    return 0;
  }
  static void Rand(uint8_t* p, size_t n, const ngtcp2_rand_ctx*) { Random(p, n); }
  // Connections are found by peer address, not by id, so a new id needs no entry in any table.
  static int NewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    uint8_t b[NGTCP2_MAX_CIDLEN];
    Random(b, len);
    ngtcp2_cid_init(cid, b, len);
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // The ngtcp2_crypto helpers do the TLS exchange and packet protection; the functions of this
  // struct handle streams, the handshake's end and random bytes. The two roles differ only in how
  // they begin.
  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = HandshakeCompleted;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = Acked;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.rand = Rand;
    cb.get_new_connection_id = NewCID;
    return cb;
  }
};

ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->c_; }

void Defaults(const Settings& s, ngtcp2_settings& st, ngtcp2_transport_params& tp) {
  ngtcp2_settings_default(&st);
  // Must come from the same clock as the times given to ngtcp2 later, since it compares them.
  st.initial_ts = Now();
  ngtcp2_transport_params_default(&tp);
  tp.initial_max_stream_data_bidi_local = s.stream_window;
  tp.initial_max_stream_data_bidi_remote = s.stream_window;
  tp.initial_max_stream_data_uni = s.stream_window;
  tp.initial_max_data = s.conn_window;
  tp.initial_max_streams_bidi = s.peer_streams;
  tp.initial_max_streams_uni = 0;
  tp.max_idle_timeout = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(s.idle_timeout).count());
}

base::Status SetupTLS(ConnImpl& c, bool server, const std::string& sni) {
  const auto& s = c.ep_->settings;
  if (gnutls_init(&c.tls_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
    return tl::unexpected(base::New("quic: tls init failed"));
  if (gnutls_priority_set_direct(c.tls_, kPriority, nullptr) != 0)
    return tl::unexpected(base::New("quic: tls priority refused"));
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls_)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls_);
  if (rv != 0) return tl::unexpected(base::New("quic: tls setup failed"));
  c.ref_.get_conn = GetConn;
  // The connection's address goes into the session here, so c must already be where it will stay.
  c.ref_.user_data = &c;
  gnutls_session_set_ptr(c.tls_, &c.ref_);
  gnutls_credentials_set(c.tls_, GNUTLS_CRD_CERTIFICATE, c.ep_->cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(s.alpn.data())), unsigned(s.alpn.size())};
  // A single protocol is offered, and it is mandatory: a peer that does not share it fails the
  // handshake.
  gnutls_alpn_set_protocols(c.tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (server) {
    // Any client certificate will do; without one there is no handshake.
    gnutls_certificate_server_set_request(c.tls_, GNUTLS_CERT_REQUIRE);
  } else if (!sni.empty()) {
    gnutls_server_name_set(c.tls_, GNUTLS_NAME_DNS, sni.data(), sni.size());
  }
  return {};
}

// On failure nothing is undone here. The destructor frees whichever of c_ and tls_ were made.
base::Status ConnImpl::InitClient(const sockaddr_storage& peer, socklen_t plen, const std::string& sni) {
  peer_ = peer;
  plen_ = plen;
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&ep_->local), ep_->llen,
                           reinterpret_cast<const ngtcp2_sockaddr*>(&peer_), plen_, nullptr);
  // The client invents both ids. The first destination id is a random placeholder that the
  // server's own id replaces.
  uint8_t b[2][18];
  Random(b[0], 18);
  Random(b[1], 18);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, b[0], 18);
  ngtcp2_cid_init(&scid, b[1], 18);
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
  Defaults(ep_->settings, st, tp);
  auto cb = Callbacks::Make(false);
  if (ngtcp2_conn_client_new(&c_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, this) != 0)
    return tl::unexpected(base::New("quic: cannot make a connection"));
  QV_TRY(SetupTLS(*this, false, sni));
  ngtcp2_conn_set_tls_native_handle(c_, tls_);
  return {};
}

base::Status ConnImpl::InitServer(const sockaddr_storage& peer, socklen_t plen, const ngtcp2_pkt_hd& hd) {
  peer_ = peer;
  plen_ = plen;
  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(&ep_->local), ep_->llen,
                           reinterpret_cast<const ngtcp2_sockaddr*>(&peer_), plen_, nullptr);
  uint8_t b[18];
  Random(b, sizeof b);
  ngtcp2_cid scid;
  // The server chooses its own id and answers to the client's, which is hd.scid below.
  ngtcp2_cid_init(&scid, b, sizeof b);
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
  Defaults(ep_->settings, st, tp);
  // The client compares this with the id it first sent, so without it the handshake fails.
  tp.original_dcid = hd.dcid;
  auto cb = Callbacks::Make(true);
  if (ngtcp2_conn_server_new(&c_, &hd.scid, &scid, &path_.path, hd.version, &cb, &st, &tp, nullptr, this) != 0)
    return tl::unexpected(base::New("quic: cannot make a connection"));
  QV_TRY(SetupTLS(*this, true, ""));
  ngtcp2_conn_set_tls_native_handle(c_, tls_);
  return {};
}

void ConnImpl::Flush() {
  if (closed_) return;
  uint8_t buf[1500];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Streams that can send nothing more during this call. Without the set, the search below would
  // pick the same stream again and again.
  std::set<int64_t> blocked;
  // Each turn offers one stream's bytes to ngtcp2, which may gather several streams in one
  // datagram. The limit on turns bounds how long the mutex is held.
  for (int guard = 0; guard < 100000; guard++) {
    std::shared_ptr<StreamImpl> st;
    // The map is in id order, so the lowest id with something to send goes first.
    for (auto& [id, s] : streams_)
      if (!blocked.count(id) && s->HasToSend()) {
        st = s;
        break;
      }
    // An id of -1 carries no stream data: ngtcp2 then writes what it owes by itself, such as
    // acknowledgements, or finishes a packet begun in an earlier turn.
    int64_t sid = -1;
    ngtcp2_vec v{};
    size_t vcnt = 0;
    uint32_t flags = 0;
    if (st) {
      sid = st->id;
      // Turns a stream offset into a place in sbuf. With shead 300, sbase 1000 and sent 1200 it is
      // 500, and a buffer of 900 bytes leaves 400 to offer.
      size_t off = st->shead + size_t(st->sent - st->sbase);
      v.base = reinterpret_cast<uint8_t*>(st->sbuf.data()) + off;
      v.len = st->sbuf.size() - off;
      vcnt = v.len ? 1 : 0;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (st->fin_wanted) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize nd = -1;
    auto n = ngtcp2_conn_writev_stream(c_, &ps.path, &pi, buf, sizeof buf, &nd, flags, sid, vcnt ? &v : nullptr,
                                       vcnt, Now());
    auto account = [&] {
      // nd stays at -1 when no stream frame was written. Zero is a real result: a lone end of
      // stream carries no bytes.
      if (!st || nd < 0) return;
      st->sent += uint64_t(nd);
      // The end has gone out only if all bytes went with it. When a part was taken, fin_sent stays
      // false and the end is offered again with the rest.
      if (st->fin_wanted && st->sent == st->sbase + st->Unacked()) st->fin_sent = true;
    };
    if (n < 0) {
      // The peer's window for this stream is full, but others may still send.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.insert(sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer asked us to stop sending: nothing more will go out.
        st->fin_wanted = st->fin_sent = true;
        st->DropUnsent();
        // Only writes fail; the peer may still be sending to us.
        st->Fail({}, std::make_error_code(std::errc::broken_pipe));
        blocked.insert(sid);
        continue;
      }
      // The bytes were taken into a packet that still has room, so no datagram is ready. They must
      // be counted now, or the next turn would offer them twice.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      Terminate(std::string("quic: ") + ngtcp2_strerror(int(n)));
      return;
    }
    account();
    if (n == 0) {
      if (st) {
        // Nothing fits now: congestion or flow control; later.
        blocked.insert(sid);
        // Another stream may still be tried while some are not in the set; after that the loop
        // ends.
        if (blocked.size() < streams_.size()) continue;
      }
      break;
    }
    SendPacket(buf, size_t(n));
  }
}

// Does not wait: when the peer's limit on streams is used up, this fails. The peer learns of the
// stream only when the first bytes or the end are sent on it.
base::Result<std::shared_ptr<Stream>> ConnImpl::Open() {
  std::shared_ptr<StreamImpl> s;
  {
    std::lock_guard lk(ep_->mu);
    if (closed_) return tl::unexpected(base::New(failure_));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c_, &id, nullptr);
    if (rv != 0) return tl::unexpected(base::New(std::string("quic: ") + ngtcp2_strerror(rv)));
    s = NewStream(id);
  }
  return std::static_pointer_cast<Stream>(s);
}

base::Result<std::shared_ptr<Stream>> ConnImpl::Accept(const base::Context& ctx) {
  // Taking mu before the signal puts it either before a waiter's check of the context or after it
  // has begun to wait. Without that, the signal could fall between the two and be lost. The
  // listener's Accept and Dial do the same.
  auto reg = ctx.OnDone([ep = ep_] {
    { std::lock_guard lk(ep->mu); }
    ep->cv.notify_all();
  });
  std::unique_lock lk(ep_->mu);
  for (;;) {
    // Streams still queued when the connection ended are dead already.
    if (closed_) return tl::unexpected(base::New(failure_));
    if (!incoming_.empty()) {
      auto s = incoming_.front();
      incoming_.pop_front();
      return std::static_pointer_cast<Stream>(s);
    }
    if (ctx.Done()) return tl::unexpected(ctx.Error());
    ep_->cv.wait(lk);
  }
}

// Bytes come first, then an error, then end of file, so data that arrived before a failure is not
// lost. With none of the three the read keeps waiting.
void StreamImpl::TryRead() {
  if (!rh) return;
  if (rhead < rbuf.size()) {
    // A read may be short: asking for 4096 bytes with 100 in the buffer gives 100.
    size_t n = std::min(rn, rbuf.size() - rhead);
    std::memcpy(rp, rbuf.data() + rhead, n);
    rhead += n;
    if (rhead == rbuf.size()) {
      rbuf.clear();
      rhead = 0;
    }
    // The connection may be gone already; the buffered bytes can still be read then, and there is
    // no window to reopen.
    if (auto c = conn_.lock()) c->Consumed(id, n);
    Complete(rh, {}, n);
    return;
  }
  if (rerr) return Complete(rh, rerr, 0);
  if (rfin) return Complete(rh, frontdoor::ErrEOF(), 0);
}

void StreamImpl::TryWrite() {
  if (!wh) return;
  if (werr) return Complete(wh, werr, 0);
  // The limit is checked before the copy and the write is then taken whole, so the buffer can
  // exceed it by one write. Acked calls again when there is room.
  if (Unacked() >= kSendBuffer) return;
  sbuf.append(static_cast<const char*>(wp), wn);
  // Success means that the bytes were copied into sbuf, not that the peer has them.
  Complete(wh, {}, wn);
}

void StreamImpl::AsyncRead(void* data, size_t size, Handler h) {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lk(ep_->mu);
    // The second read is refused through its own handler and the first one is left undisturbed.
    if (rh) {
      ep_->pending.push_back([h = std::move(h)] { h(std::make_error_code(std::errc::operation_in_progress), 0); });
    } else if (rdl != Time{} && Clock::now() >= rdl) {
      ep_->pending.push_back([h = std::move(h)] { h(std::make_error_code(std::errc::timed_out), 0); });
    } else {
      rp = data;
      rn = size;
      rh = std::move(h);
      TryRead();
    }
    done.swap(ep_->pending);
  }
  // A read that took bytes has reopened the window, and the endpoint's thread has to tell the
  // peer.
  ep_->Wake();
  Endpoint::RunAll(done);
}

void StreamImpl::AsyncWrite(const void* data, size_t size, Handler h) {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lk(ep_->mu);
    if (wh) {
      ep_->pending.push_back([h = std::move(h)] { h(std::make_error_code(std::errc::operation_in_progress), 0); });
    } else if (wdl != Time{} && Clock::now() >= wdl) {
      ep_->pending.push_back([h = std::move(h)] { h(std::make_error_code(std::errc::timed_out), 0); });
    } else if (fin_wanted && !werr) {
      // Nothing may follow the end of the stream. When an error is already set, the branch below
      // reports that one instead.
      ep_->pending.push_back([h = std::move(h)] { h(Aborted(), 0); });
    } else {
      wp = data;
      wn = size;
      wh = std::move(h);
      TryWrite();
    }
    done.swap(ep_->pending);
  }
  // Nothing is sent here; the endpoint's thread does it in Flush.
  ep_->Wake();
  Endpoint::RunAll(done);
}

void StreamImpl::Close() {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lk(ep_->mu);
    if (!fin_wanted) {
      // Bytes already accepted still go out, followed by the end of the stream, and the stream
      // stays in streams_ until QUIC closes it. Further calls do nothing.
      fin_wanted = true;
      // Asks the peer to stop sending, as nobody will read any more.
      if (auto c = conn_.lock(); c && !c->closed_) ngtcp2_conn_shutdown_stream_read(c->c_, id, 0);
      Fail(Aborted(), Aborted());
    }
    done.swap(ep_->pending);
  }
  ep_->Wake();
  Endpoint::RunAll(done);
}

void StreamImpl::Reset(uint64_t code) {
  std::vector<std::function<void()>> done;
  {
    std::lock_guard lk(ep_->mu);
    // Marking the end as sent keeps Flush from picking this stream. Unlike Close, accepted bytes
    // are thrown away and the code goes to the peer for both directions.
    fin_wanted = fin_sent = true;
    DropUnsent();
    if (auto c = conn_.lock(); c && !c->closed_) {
      ngtcp2_conn_shutdown_stream(c->c_, id, code);
      c->Forget(id);
    }
    Fail(Aborted(), Aborted());
    done.swap(ep_->pending);
  }
  ep_->Wake();
  Endpoint::RunAll(done);
}

void Endpoint::Receive(std::vector<std::function<void()>>& done) {
  uint8_t buf[65536];
  for (;;) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == ECONNREFUSED && !server) {
        // Nothing listens on the peer's port: no use waiting for the dial.
        for (auto& [k, c] : std::map(conns)) {
          c->failure_ = "quic: connection refused";
          c->Terminate("quic: connection refused");
        }
        continue;
      }
      // Usually the socket is just empty, which ends the round.
      return;
    }
    auto key = AddrKey(from, flen);
    auto it = conns.find(key);
    // A client's socket is connected to one peer, so whatever arrives belongs to its only
    // connection, even if the address bytes differ from the key.
    if (!server && it == conns.end() && !conns.empty()) it = conns.begin();
    if (it != conns.end()) {
      // A copy, because Read may end the connection and erase the map's entry.
      auto c = it->second;
      c->Read(buf, size_t(n));
      continue;
    }
    if (!server || stopping) continue;
    ngtcp2_pkt_hd hd;
    // Only a packet that can begin a connection gets past this; stray datagrams leave no state
    // behind.
    if (ngtcp2_accept(&hd, buf, size_t(n)) != 0) continue;
    auto c = std::make_shared<ConnImpl>(shared_from_this());
    if (!c->InitServer(from, flen, hd)) continue;
    // Must come before Read: if the first packet already ends the connection, Terminate erases
    // this entry. The other way round, a dead connection would stay in the map and hold up a stop.
    conns[key] = c;
    c->Read(buf, size_t(n));
  }
  (void)done;
}

// Each round works out the next timer, sleeps without the lock, then handles input, timers, output
// and deadlines under it, and last runs the queued handlers. It ends when a stop was asked for and
// no connection is left.
void Endpoint::Run() {
  std::vector<std::function<void()>> done;
  for (;;) {
    // Nanoseconds until the next timer of any connection, at most 50 ms:
    // pacing asks for gaps well under a millisecond.
    uint64_t timeout = 50'000'000;
    {
      std::lock_guard lk(mu);
      if (stopping && conns.empty()) break;
      if (stopping && server) {
        // Runs over a copy because closing erases from conns. The map is empty afterwards, so the
        // loop ends soon.
        for (auto& [k, c] : std::map(conns)) c->CloseLocked(0);
        done.swap(pending);
      }
      auto now = Now();
      for (auto& [k, c] : conns) {
        auto e = c->Expiry();
        // A timer already due means no sleep. One due in 200 microseconds gives 200000, and one in
        // a second is cut to 50 ms.
        if (e <= now) timeout = 0;
        else if (e != UINT64_MAX) timeout = std::min<uint64_t>(timeout, e - now);
      }
    }
    Endpoint::RunAll(done);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    timespec ts{time_t(timeout / 1'000'000'000), long(timeout % 1'000'000'000)};
    // poll counts in milliseconds, too coarse for the short gaps of pacing.
    ppoll(p, 2, &ts, nullptr);
    // Sets the counter back to zero; otherwise the next poll would return at once. The descriptor
    // does not block when there was no wake.
    uint64_t v;
    (void)!read(wake, &v, sizeof v);
    {
      std::lock_guard lk(mu);
      // Input goes first, so that an acknowledgement already waiting is seen before a loss timer
      // is judged. Expire comes before Flush because it decides what Flush will send.
      Receive(done);
      auto now = Now();
      auto tnow = Clock::now();
      // A copy again, since Expire and Flush can both end a connection.
      for (auto& [k, c] : std::map(conns)) {
        c->Expire(now);
        c->Flush();
        c->CheckDeadlines(tnow);
      }
      done.swap(pending);
      if (stopping && conns.empty()) {
        stopped = true;
        cv.notify_all();
      }
    }
    Endpoint::RunAll(done);
  }
  std::lock_guard lk(mu);
  // Needed for the exit at the top of the loop, which a stop without connections takes, so that a
  // listener's Close does not wait forever.
  stopped = true;
  cv.notify_all();
}

base::Result<std::pair<sockaddr_storage, socklen_t>> Resolve(const std::string& addr) {
  // The last colon splits off the port, so [::1]:443 gives [::1] and 443, and the brackets are
  // removed below. Only the first address found is used.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return tl::unexpected(base::New("quic: address without a port: " + addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res)
    return tl::unexpected(base::New("quic: cannot resolve " + host));
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  socklen_t len = res->ai_addrlen;
  freeaddrinfo(res);
  return std::make_pair(ss, len);
}

class ListenerImpl : public Listener {
 public:
  explicit ListenerImpl(std::shared_ptr<Endpoint> ep, uint16_t port) : ep_(std::move(ep)), port_(port) {}
  ~ListenerImpl() override { Close(); }
  base::Result<std::shared_ptr<Conn>> Accept(const base::Context& ctx) override {
    auto reg = ctx.OnDone([ep = ep_] {
      { std::lock_guard lk(ep->mu); }
      ep->cv.notify_all();
    });
    std::unique_lock lk(ep_->mu);
    for (;;) {
      if (ep_->stopping) return tl::unexpected(base::New("quic: listener closed"));
      if (!ep_->ready.empty()) {
        auto c = ep_->ready.front();
        ep_->ready.pop_front();
        return std::static_pointer_cast<Conn>(c);
      }
      if (ctx.Done()) return tl::unexpected(ctx.Error());
      ep_->cv.wait(lk);
    }
  }
  // Clears ready first, so unaccepted connections are closed by Run along with the others. A
  // second call finds stopped set and returns without waiting.
  void Close() override {
    std::unique_lock lk(ep_->mu);
    ep_->stopping = true;
    ep_->ready.clear();
    ep_->Wake();
    ep_->cv.wait(lk, [&] { return ep_->stopped; });
    // The thread takes mu once more before it ends, so joining it with the lock held would never
    // return.
    lk.unlock();
    ep_->Join();
  }
  uint16_t Port() const override { return port_; }

 private:
  std::shared_ptr<Endpoint> ep_;
  uint16_t port_;
};

}  // namespace

// Makes the socket, endpoint and connection, starts the thread and waits for the handshake, the
// connection's end, the context or the timeout. The caller gets a connection whose handshake is
// complete, or the reason why there is none.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context& ctx, const std::string& addr, const std::string& sni,
                                         const Settings& s, std::chrono::milliseconds timeout) {
  QV_ASSIGN(auto peer, Resolve(addr));
  int fd = socket(peer.first.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(base::New("quic: no socket"));
  // Connected, so an unreachable port comes back as an error at once.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer.first), peer.second) != 0) {
    close(fd);
    return tl::unexpected(base::New("quic: cannot reach " + addr));
  }
  auto ep = std::make_shared<Endpoint>(false, s);
  QV_TRY(ep->Init(fd));
  auto c = std::make_shared<ConnImpl>(ep);
  QV_TRY(c->InitClient(peer.first, peer.second, sni));
  {
    std::lock_guard lk(ep->mu);
    // Added only after InitClient has succeeded, so an earlier failure leaves no circle of
    // references and everything is freed on return.
    ep->conns[AddrKey(peer.first, peer.second)] = c;
  }
  ep->Start();
  // Makes the first round send the opening packet without waiting out its poll.
  ep->Wake();
  auto reg = ctx.OnDone([ep] {
    { std::lock_guard lk(ep->mu); }
    ep->cv.notify_all();
  });
  auto until = Clock::now() + timeout;
  std::string why;
  {
    std::unique_lock lk(ep->mu);
    for (;;) {
      if (c->handshake_) return std::static_pointer_cast<Conn>(c);
      if (c->closed_) {
        why = c->failure_;
        break;
      }
      if (ctx.Done()) {
        why = ctx.Error().Message();
        break;
      }
      if (Clock::now() >= until) {
        why = "quic: handshake timed out";
        break;
      }
      ep->cv.wait_until(lk, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
    }
  }
  // Runs after the lock is released, since Close takes it. Even if the connection has ended
  // already, this waits for the thread.
  c->Close(0);
  return tl::unexpected(base::New(why));
}

// Binds to the loopback address only. Port 0 lets the system choose, and getsockname then finds
// the number that Port returns.
base::Result<std::unique_ptr<Listener>> Listen(uint16_t port, const Settings& s) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(base::New("quic: no socket"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return tl::unexpected(base::New("quic: cannot bind udp port " + std::to_string(port)));
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto ep = std::make_shared<Endpoint>(true, s);
  QV_TRY(ep->Init(fd));
  ep->Start();
  return std::unique_ptr<Listener>(new ListenerImpl(ep, ntohs(a.sin_port)));
}

}  // namespace qv::tunnel::quic
