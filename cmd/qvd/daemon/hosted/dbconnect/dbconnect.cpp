/*
 * Carries an app's Postgres connection over a WebSocket and keeps count of the open ones.
 * DBConnectTo finds the address, checks the caller's token, connects and hands back a Stream;
 * DBTakeStudio hands back one whose connection is set later. Stream::Serve then answers the
 * handshake and copies bytes both ways, one direction on its own thread, until a side closes or
 * the stream idles, expires or is cancelled. Streams stand in open_streams from Take to Release,
 * and the DBClose functions find them there under open_mu and shut their sockets.
 */
#include "cmd/qvd/daemon/hosted/dbconnect/dbconnect.h"
#include "base/io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/http/server.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/identity.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// Both limits count per app, and Take counts each kind by itself, so Studio streams don't use up
// the places of the others.
constexpr int kMaxStreams = 5;
constexpr int kMaxStudio = 64;
constexpr auto kIdle = 30min;

class Stream;
std::mutex open_mu;
// Holds plain pointers. They stay good because a stream takes itself out under open_mu, at the
// latest in its destructor.
std::map<std::string, std::set<Stream*>> open_streams;

// Builds one whole, unmasked frame. The length takes one byte up to 125; 300 is written as 126,
// 0x01, 0x2C; from 65536 on it is 127 and eight bytes, highest first.
std::string Frame(int op, std::string_view data) {
  std::string f;
  f += static_cast<char>(0x80 | op);
  if (data.size() < 126) {
    f += static_cast<char>(data.size());
  } else if (data.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>((data.size() >> 8) & 0xff);
    f += static_cast<char>(data.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xff);
  }
  f.append(data);
  return f;
}

std::string CloseFrame(int code, std::string_view reason = "") {
  std::string body;
  body += static_cast<char>((code >> 8) & 0xff);
  body += static_cast<char>(code & 0xff);
  body.append(reason);
  return Frame(0x8, body);
}

std::string AcceptKey(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  // 20 hash bytes make 28 base64 characters. EVP_EncodeBlock also writes a closing zero, which
  // lands on the string's own terminator.
  std::string out(28, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, sizeof d);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Leaves host and port in lower case, so an Origin with a scheme can be compared with a Host
// header. The port stays, so differing ports don't match.
std::string HostOf(std::string v) {
  v = std::string(base::TrimSpace(v));
  if (size_t s = v.find("://"); s != std::string::npos) v = v.substr(s + 3);
  if (size_t s = v.find('/'); s != std::string::npos) v = v.substr(0, s);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// One place in the table together with its two sockets. The order is Take, then Serve, then
// Release; the Postgres socket belongs to the stream and is closed when the stream is destroyed.
class Stream final : public StudioStream {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  Stream(std::string app, int pg, std::string token = "", std::chrono::system_clock::time_point expires = {},
         Clock now = nullptr)
      : app_(std::move(app)), pg_(pg), token_(std::move(token)), expires_(expires), now_(std::move(now)) {}
  // A Studio stream, its connection set later.
  explicit Stream(StudioStreamArgs a)
      : app_(std::move(a.app)),
        pg_(-1),
        token_(std::move(a.token)),
        expires_(a.expires),
        now_(std::move(a.now)),
        studio_(true),
        idle_(a.idle > 0ns ? a.idle : std::chrono::nanoseconds(kIdle)),
        ctx_(std::move(a.ctx)),
        released_(std::move(a.released)) {}
  const std::string& token() const { return token_; }
  bool studio() const { return studio_; }
  ~Stream() override {
    // Release comes first: once the stream is out of the table, no Cancel can reach it or its
    // closed descriptor.
    Release();
    if (pg_ >= 0) ::close(pg_);
  }

  bool Take() {
    std::lock_guard l(open_mu);
    auto& set = open_streams[app_];
    const int kind = static_cast<int>(
        std::count_if(set.begin(), set.end(), [this](const Stream* s) { return s->studio_ == studio_; }));
    if (kind >= (studio_ ? kMaxStudio : kMaxStreams)) {
      if (set.empty()) open_streams.erase(app_);
      return false;
    }
    set.insert(this);
    taken_ = true;
    return true;
  }
  void Release() {
    {
      std::lock_guard l(open_mu);
      // Serve, End and the destructor may all get here; only the first call after Take frees the
      // place and tells released_.
      if (!taken_) return;
      taken_ = false;
      if (auto it = open_streams.find(app_); it != open_streams.end()) {
        it->second.erase(this);
        if (it->second.empty()) open_streams.erase(it);
      }
    }
    // Told outside the table's lock: it may count the streams again.
    if (released_) released_();
  }
  void Connect(int fd) override {
    // Cancel may come before the connection does. Both run under open_mu, so either Cancel sees
    // pg_ or this sees ended_ and shuts fd down at once.
    std::lock_guard l(open_mu);
    pg_ = fd;
    if (ended_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  void End() override { Release(); }
  // Ends the stream from outside; called under open_mu.
  void Cancel() {
    // Shuts the sockets down without closing them, which wakes the threads waiting on them;
    // closing is left to Finish and the destructor. The table isn't changed here, so callers can
    // cancel while going over a set.
    ended_ = true;
    if (pg_ >= 0) ::shutdown(pg_, SHUT_RDWR);
    int ws = ws_.load();
    if (ws >= 0) ::shutdown(ws, SHUT_RDWR);
  }

  void Serve(http::Exchange& w, const http::Request& r, const std::function<void()>& opened) override {
    const std::string origin = r.headers.Get("Origin");
    const std::string key(base::TrimSpace(r.headers.Get("Sec-WebSocket-Key")));
    // A request without an Origin passes; one with it must name the same host and port as Host.
    // The early ways out below all give the place back.
    if ((!origin.empty() && HostOf(origin) != HostOf(r.headers.Get("Host"))) || key.empty()) {
      http::Headers h;
      (void)w.WriteHeader(403, h);
      Release();
      return;
    }
    auto hj = w.Hijack();
    if (!hj) {
      Release();
      return;
    }
    int ws = hj->fd;
    ws_ = ws;
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                       AcceptKey(key) + "\r\n\r\n";
    if (!base::SendAll(ws, head)) {
      Finish(ws);
      return;
    }
    opened();
    last_ = std::chrono::steady_clock::now().time_since_epoch().count();
    std::mutex write_mu;  // frames to the client: both directions write
    // Frames the client sent right behind its request may have been read along with it; they come
    // in as buffered and are handled first, or they would be lost.
    std::thread up([&, buffered = std::move(hj->buffered)] { FromClient(ws, buffered, write_mu); });
    char buf[32768];
    for (;;) {
      pollfd p{pg_, POLLIN, 0};
      // Waits a second at most, so that an end, a cancelled context, the expiry and idling are
      // noticed on a quiet connection.
      int rc = ::poll(&p, 1, 1000);
      if (ended_ || ctx_.Done()) break;
      if (expires_ != std::chrono::system_clock::time_point{} && now_ && now_() >= expires_) break;
      if (rc == 0) {
        // last_ moves with data in either direction, so a stream counts as idle only when both are
        // quiet.
        auto idle = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch().count() - last_.load());
        if (idle >= idle_) {
          std::lock_guard l(write_mu);
          (void)base::SendAll(ws, CloseFrame(1001, "idle"));
          break;
        }
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ssize_t n = ::read(pg_, buf, sizeof buf);
      if (n <= 0) break;
      last_ = std::chrono::steady_clock::now().time_since_epoch().count();
      std::lock_guard l(write_mu);
      if (!base::SendAll(ws, Frame(0x2, std::string_view(buf, static_cast<size_t>(n))))) break;
    }
    ended_ = true;
    {
      std::lock_guard l(write_mu);
      if (!client_closed_) (void)base::SendAll(ws, CloseFrame(1000));
    }
    ::shutdown(pg_, SHUT_RDWR);
    ::shutdown(ws, SHUT_RDWR);
    // The other thread may be waiting in a read or write on these sockets; without the shutdowns
    // above, join could wait forever.
    up.join();
    Finish(ws);
  }

 private:
  void Finish(int ws) {
    ws_ = -1;
    ::close(ws);
    Release();
  }

  // Client frames (masked) to Postgres until the client closes or fails.
  void FromClient(int ws, std::string pending, std::mutex& write_mu) {
    char buf[32768];
    // Reads until pending holds n bytes. It may hold more, the start of the next frame, which
    // stays for the next round.
    auto need = [&](size_t n) -> bool {
      while (pending.size() < n) {
        ssize_t got = ::read(ws, buf, sizeof buf);
        if (got <= 0) return false;
        pending.append(buf, static_cast<size_t>(got));
      }
      return true;
    };
    for (;;) {
      if (!need(2)) break;
      const unsigned char b0 = static_cast<unsigned char>(pending[0]), b1 = static_cast<unsigned char>(pending[1]);
      const int op = b0 & 0x0f;
      const bool masked = b1 & 0x80;
      uint64_t len = b1 & 0x7f;
      size_t at = 2;
      if (len == 126) {
        if (!need(4)) break;
        len = (static_cast<uint64_t>(static_cast<unsigned char>(pending[2])) << 8) | static_cast<unsigned char>(pending[3]);
        at = 4;
      } else if (len == 127) {
        if (!need(10)) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(pending[2 + i]);
        at = 10;
      }
      // Clients must mask their frames. The length is limited to 64 MiB before need is asked, so a
      // huge one neither fills memory nor overflows at + 4 + len.
      if (!masked || len > (64u << 20)) break;
      if (!need(at + 4 + len)) break;
      const std::string mask = pending.substr(at, 4);
      std::string payload = pending.substr(at + 4, len);
      pending.erase(0, at + 4 + len);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      // Postgres takes a plain byte stream, so the pieces of a split message are passed on as they
      // come and needn't be joined.
      if (op == 0x0 || op == 0x2) {
        last_ = std::chrono::steady_clock::now().time_since_epoch().count();
        if (!base::SendAll(pg_, payload)) break;
      } else if (op == 0x1) {
        std::lock_guard l(write_mu);
        (void)base::SendAll(ws, CloseFrame(1003));
        client_closed_ = true;
        break;
      } else if (op == 0x8) {
        std::lock_guard l(write_mu);
        (void)base::SendAll(ws, Frame(0x8, payload.substr(0, 2)));
        client_closed_ = true;
        break;
      } else if (op == 0x9) {
        // A ping doesn't move last_, so pings alone don't keep an idle stream open.
        std::lock_guard l(write_mu);
        (void)base::SendAll(ws, Frame(0xA, payload));
      }
    }
    ended_ = true;
    ::shutdown(pg_, SHUT_RDWR);
  }

  const std::string app_;
  int pg_;  // set before serving; guarded by open_mu while it is set
  const std::string token_;  // the access token's name; empty for other callers
  const std::chrono::system_clock::time_point expires_;  // zero: never
  const Clock now_;
  const bool studio_ = false;
  const std::chrono::nanoseconds idle_{kIdle};
  const base::Context ctx_ = base::Context::Background();
  const std::function<void()> released_;
  // -1 while no client socket is handed over; atomic because Cancel reads it from another thread.
  std::atomic<int> ws_{-1};
  std::atomic<bool> ended_{false};
  std::atomic<bool> client_closed_{false};
  std::atomic<int64_t> last_{0};
  bool taken_ = false;  // guarded by open_mu
};

base::Result<ServiceAddress> Target(const base::Context& ctx, AppRegistry& apps, AppServices& s, const std::string& app) {
  QV_ASSIGN(Project p, apps.Get(app));
  auto fail = [&] { return Catalogued(CatalogErr("QV-DATABASE-015", {{"app", p.name}}, "")); };
  if (!ServiceOn(p.database ? &*p.database : nullptr, "postgres")) return fail();
  auto a = s.Address(ctx, app, "postgres");
  in6_addr any{};
  if (!a || (::inet_pton(AF_INET, a->ip.c_str(), &any) != 1 && ::inet_pton(AF_INET6, a->ip.c_str(), &any) != 1))
    return fail();
  return *a;
}

}  // namespace

base::Result<base::json::Value> DBLoginOf(const base::Context& ctx, AppRegistry& apps, AppServices& s,
                                          const std::string& app) {
  QV_ASSIGN(ServiceAddress a, Target(ctx, apps, s, app));
  return base::json::Value{{"user", a.user}, {"password", a.password}, {"database", a.db}};
}

base::Result<std::shared_ptr<api::DBStream>> DBConnectTo(const base::Context& ctx, AppRegistry& apps, AppServices& s,
                                                         const base::Logger& log, const StreamTokens& tokens,
                                                         const std::string& app) {
  QV_ASSIGN(ServiceAddress a, Target(ctx, apps, s, app));
  QV_ASSIGN(Project p, apps.Get(app));
  std::string token;
  std::chrono::system_clock::time_point expires{};
  if (api::PeerInfo peer = api::PeerFrom(ctx); peer.session.starts_with(api::kSessionToken)) {
    token = peer.session.substr(api::kSessionToken.size());
    if (auto [g, has] = api::GrantFrom(ctx); has) expires = g.expires;
  }
  // Takes a place before connecting, so an app at its limit is refused without a connection being
  // made. This stream has no socket and is replaced below.
  auto stream = std::make_shared<Stream>(app, -1);
  if (!stream->Take()) return Catalogued(CatalogErr("QV-DATABASE-016", {{"app", p.name}}, ""));
  // Without a live function a token can't be confirmed, and the caller is refused.
  if (!token.empty() && !(tokens.live && tokens.live(token))) {
    stream->Release();
    return Catalogued(CatalogErr("QV-TOKENS-001", {}, ""));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(a.port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On Linux the send timeout also bounds connect, here to 10 seconds; it is set back to none
  // afterwards so it doesn't cut off later writes.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (fd < 0 || ::inet_pton(AF_INET, a.ip.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    stream->Release();
    log.Logf("qvd: db connect: {}'s Postgres didn't answer", app);
    return Catalogued(CatalogErr("QV-DATABASE-015", {{"app", p.name}}, ""));
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  auto out = std::make_shared<Stream>(app, fd, token, expires, tokens.now);
  stream->Release();
  // Between the two calls another caller may have taken the place, so this can fail too; out then
  // closes fd as it is destroyed.
  if (!out->Take()) return Catalogued(CatalogErr("QV-DATABASE-016", {{"app", p.name}}, ""));
  return std::shared_ptr<api::DBStream>(out);
}

void DBCloseApp(const std::string& app) {
  std::lock_guard l(open_mu);
  if (auto it = open_streams.find(app); it != open_streams.end())
    for (Stream* s : it->second) s->Cancel();
}

void DBCloseRevoked(const std::optional<std::set<std::string>>& stored) {
  std::lock_guard l(open_mu);
  // Without a stored list, all streams that came with a token are ended; those without one are
  // left alone.
  for (auto& [app, set] : open_streams)
    for (Stream* s : set)
      if (!s->token().empty() && !(stored && stored->contains(s->token()))) s->Cancel();
}

int DBOpen(const std::string& app) {
  std::lock_guard l(open_mu);
  auto it = open_streams.find(app);
  return it == open_streams.end() ? 0 : static_cast<int>(it->second.size());
}

std::shared_ptr<StudioStream> DBTakeStudio(StudioStreamArgs a) {
  auto s = std::make_shared<Stream>(std::move(a));
  // A refused stream was never taken, so its destructor doesn't call released.
  if (!s->Take()) return nullptr;
  return s;
}

int DBOpenStudio(const std::string& app) {
  std::lock_guard l(open_mu);
  auto it = open_streams.find(app);
  if (it == open_streams.end()) return 0;
  return static_cast<int>(std::count_if(it->second.begin(), it->second.end(), [](const Stream* s) { return s->studio(); }));
}

void DBCloseStudio(const std::string& app) {
  std::lock_guard l(open_mu);
  if (auto it = open_streams.find(app); it != open_streams.end())
    for (Stream* s : it->second)
      if (s->studio()) s->Cancel();
}

}  // namespace qv::daemon
