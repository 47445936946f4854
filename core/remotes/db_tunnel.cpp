/*
 * Carries database connections from a port on this computer to a server, inside a WebSocket.
 * ListenLocal opens the port; Carry accepts on it and calls the dial function it was given for
 * each connection. DBDial can do that dialling: OpenWebSocket makes the HTTP upgrade by hand and
 * WSConn takes over the bare socket for framing. Two threads then copy the bytes of each
 * connection. A Context ends it all: SignalContext cancels its own on SIGINT or SIGTERM, and
 * Carry, when its context is done, shuts the sockets so that blocked calls return.
 */
#include "core/remotes/db_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/random.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
using base::Result;
namespace json = base::json;

int FirstDBPort = 5432;

namespace {

std::string Base64(std::string_view raw) {
  // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte, which resize drops
  // again. 16 bytes need 4 * 6 = 24 characters, so the buffer is 25.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Escapes everything but RFC 3986's unreserved characters, so a password like p@ss becomes p%40ss
// and its @ can't end the login part of the URL. Unsigned bytes keep isalnum defined and the hex
// at two digits.
std::string UserInfoEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}


// Reads up to n bytes, waiting at most until ctx ends.
Result<size_t> ReadSome(const base::Context& ctx, int fd, char* buf, size_t n) {
  // Waits in slices of 100 ms so that a cancelled ctx is noticed while the peer is silent. A
  // result of 0 means the peer closed the connection.
  for (;;) {
    if (ctx.Done()) return ctx.Error();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::SysErr("poll", errno);
    if (r == 0) continue;
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::SysErr("read", errno);
    return static_cast<size_t>(got);
  }
}

// The client side of a WebSocket: binary messages out, masked; any data
// message in; pings answered; a close ends the stream.
class WSConn final : public Conn {
 public:
  // Takes over fd and closes it in the destructor. rest is what was read behind the HTTP header
  // and is used up before the socket is read.
  WSConn(int fd, std::string rest) : fd_(fd), in_(std::move(rest)) {}
  ~WSConn() override {
    Close();
    ::close(fd_);
  }

  // Hands out message bytes as one stream, without their boundaries; 0 means the end. left_ is
  // what remains of the current frame, so a large frame passes through in pieces and is not
  // buffered whole.
  Result<size_t> Read(char* buf, size_t n) override {
    while (left_ == 0) {
      if (ended_) return size_t{0};
      QV_TRY(NextFrame());
    }
    // With at least one byte buffered, k can't be 0 for a caller that offers room, so 0 stays
    // reserved for the end.
    QV_TRY(Fill(1));
    size_t k = std::min({n, left_, in_.size()});
    std::memcpy(buf, in_.data(), k);
    in_.erase(0, k);
    left_ -= k;
    return k;
  }

  base::Status Write(std::string_view data) override { return Frame(0x2, data); }

  // The exchange lets the first caller through and makes later calls do nothing. It sends close
  // code 1000 (0x03e8), then shuts the socket, which wakes a thread blocked in recv. The
  // descriptor is closed later, in the destructor, so its number can't be reused while that thread
  // still holds it.
  void Close() override {
    bool was = closed_.exchange(true);
    if (!was) {
      (void)Frame(0x8, std::string_view("\x03\xe8", 2));
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

 private:
  // At least n bytes buffered, unless the stream ended.
  base::Status Fill(size_t n) {
    char buf[16384];
    // recv may bring more than n bytes; the surplus stays in in_ for the next frame.
    while (in_.size() < n) {
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::SysErr("remotes: stream read", errno);
      if (got == 0) return base::New("remotes: the stream ended in the middle of a message");
      in_.append(buf, static_cast<size_t>(got));
    }
    return base::Ok();
  }

  // Reads headers until a data frame with content starts or the stream ends. Control frames are
  // dealt with on the way.
  base::Status NextFrame() {
    for (;;) {
      if (auto st = Fill(2); !st) {
        // Stopping between two frames is a normal end; with one byte of a header already there
        // it's an error.
        if (in_.empty()) {
          ended_ = true;
          return base::Ok();
        }
        return st;
      }
      const auto b0 = static_cast<unsigned char>(in_[0]), b1 = static_cast<unsigned char>(in_[1]);
      const int op = b0 & 0x0f;
      const bool masked = b1 & 0x80;
      uint64_t len = b1 & 0x7f;
      size_t head = 2;
      // 126 means the length is in the next two bytes, 127 in the next eight, high byte first. So
      // 0x01 0x2c gives 300.
      if (len == 126) {
        QV_TRY(Fill(4));
        len = (static_cast<uint64_t>(static_cast<unsigned char>(in_[2])) << 8) | static_cast<unsigned char>(in_[3]);
        head = 4;
      } else if (len == 127) {
        QV_TRY(Fill(10));
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
        head = 10;
      }
      // RFC 6455 has the client mask its frames and the server not, and tells the client to fail
      // on a masked one.
      if (masked) return base::New("remotes: the server sent a masked frame");
      in_.erase(0, head);
      // Continuation, text and binary are treated alike, since the reader wants bytes and not
      // messages. Empty frames are skipped, because Read would take them for nothing left.
      if (op == 0x0 || op == 0x1 || op == 0x2) {
        left_ = len;
        if (len > 0) return base::Ok();
        continue;
      }
      // The limit RFC 6455 sets for control frames. It also keeps Fill from buffering a huge
      // payload, as these are read whole.
      if (len > 125) return base::New("remotes: a control frame is too long");
      QV_TRY(Fill(len));
      std::string payload = in_.substr(0, len);
      in_.erase(0, len);
      if (op == 0x8) {
        ended_ = true;
        return base::Ok();
      }
      // A ping is answered with its own payload. Other control frames, a pong among them, are
      // dropped.
      if (op == 0x9) QV_TRY(Frame(0xA, payload));
    }
  }

  // Sends data as one complete message; 0x80 in the first byte marks the final frame, in the
  // second the mask. 300 bytes get the length bytes 0xfe 0x01 0x2c.
  base::Status Frame(int op, std::string_view data) {
    std::string f;
    f += static_cast<char>(0x80 | op);
    if (data.size() < 126) {
      f += static_cast<char>(0x80 | data.size());
    } else if (data.size() < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(data.size() >> 8);
      f += static_cast<char>(data.size() & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(data.size()) >> (8 * i)) & 0xff);
    }
    const std::string mask = base::RandomBytes(4);
    f += mask;
    for (size_t i = 0; i < data.size(); ++i) f += static_cast<char>(data[i] ^ mask[i % 4]);
    // Pongs leave from the reading thread while another writes data. The lock keeps one frame's
    // bytes from landing inside another's.
    std::lock_guard l(write_mu_);
    if (!SendAll(fd_, f)) return base::New("remotes: the stream is closed");
    return base::Ok();
  }

  int fd_;
  std::string in_;
  uint64_t left_ = 0;
  bool ended_ = false;
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
};

// A local TCP connection.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::SysErr("read", errno);
      return static_cast<size_t>(got);
    }
  }
  base::Status Write(std::string_view d) override {
    if (!SendAll(fd_, d)) return base::New("remotes: the local connection is closed");
    return base::Ok();
  }
  // Shuts the socket but leaves the descriptor open until the destructor, as a thread may still be
  // in recv on it.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

// send, never write: a peer that went away must not end us with SIGPIPE.
bool SendAll(int fd, std::string_view d) {
  // send may take just a part, so the rest goes round again. On false errno is still that of send,
  // and OpenWebSocket reports it.
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string DBLoginInfo::URL(int port) const {
  return "postgresql://" + UserInfoEscape(user) + ":" + UserInfoEscape(password) + "@127.0.0.1:" +
         std::to_string(port) + "/" + database;
}

Result<Client::Opened> Client::OpenWebSocket(const base::Context& ctx, std::string_view path) {
  // path is relative and follows /v1/, without a slash of its own. The slash there is also why the
  // search below finds one.
  const std::string url = base_ + "/v1/" + std::string(path);
  auto fd_r = transport_->Connect(ctx, url);
  if (!fd_r) return Unreachable(fd_r.error());
  base::Fd fd(*fd_r);
  // The request line and Host come from the URL: after the scheme, the
  // authority, then the target.
  std::string_view rest = url;
  rest.remove_prefix(rest.find("://") + 3);
  const size_t slash = rest.find('/');
  const std::string host(rest.substr(0, slash)), target(rest.substr(slash));
  const std::string key = Base64(base::RandomBytes(16));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                    key + "\r\n";
  for (const auto& [k, v] : hdr_) req += k + ": " + v + "\r\n";
  if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
  req += "\r\n";
  if (!SendAll(fd.Get(), req)) return Unreachable(base::SysErr("write", errno));

  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read of up to 4096 bytes, so an answer without a blank line can fill
    // 69632 bytes at most.
    if (in.size() > 65536) return Unreachable(base::New("the answer's header is too long"));
    auto n = ReadSome(ctx, fd.Get(), buf, sizeof buf);
    if (!n) return Unreachable(n.error());
    if (*n == 0) return Unreachable(base::New("the connection closed before an answer"));
    in.append(buf, *n);
  }
  // Keeps the line break of the last header line, which ends the header search below.
  const std::string head = in.substr(0, end + 2);
  // The server may have sent its first frames right behind the header. They go out as part of
  // Opened and become WSConn's first input.
  std::string after = in.substr(end + 4);
  int status = 0;
  if (std::sscanf(head.c_str(), "HTTP/1.%*d %d", &status) != 1) return Unreachable(base::New("malformed answer"));
  // Skips the status line and compares names without regard to case. The first match wins, without
  // the blanks around its value; a missing header gives "".
  auto header = [&](std::string_view name) -> std::string {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t next = head.find("\r\n", pos + 2);
      std::string_view line(head.data() + pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
      size_t colon = line.find(':');
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        std::string v(line.substr(colon + 1));
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        return v;
      }
      pos = next;
    }
    return "";
  };
  if (status != 101) {
    // At most 1024 bytes of the refusal are read.
    size_t want = 1024;
    if (std::string cl = header("Content-Length"); !cl.empty()) want = std::min<size_t>(want, std::strtoul(cl.c_str(), nullptr, 10));
    while (after.size() < want) {
      auto n = ReadSome(ctx, fd.Get(), buf, std::min(sizeof buf, want - after.size()));
      if (!n || *n == 0) break;
      after.append(buf, *n);
    }
    // The first reads may have brought more than want: with a Content-Length of 5 and 9 bytes
    // there, 5 remain.
    if (after.size() > want) after.resize(want);
    return RefusalOf(status, after);
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  // RFC 6455 fixes this string. The server must return the Base64 of the SHA-1 of our key followed
  // by it, which shows that it understood this very request.
  const std::string accept_src = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  SHA1(reinterpret_cast<const unsigned char*>(accept_src.data()), accept_src.size(), digest);
  if (header("Sec-WebSocket-Accept") != Base64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest))) {
    return Unreachable(base::New("the server's WebSocket answer doesn't match the request"));
  }
  // The caller owns the descriptor from here on.
  return Opened{fd.Release(), std::move(after)};
}

Result<std::unique_ptr<Conn>> ClientTunnel::DialWS(const base::Context& ctx, const std::string& path) {
  QV_ASSIGN(Client::Opened o, c_.OpenWebSocket(ctx, path));
  return std::unique_ptr<Conn>(std::make_unique<WSConn>(o.fd, std::move(o.rest)));
}

Result<std::unique_ptr<Conn>> ClientTunnel::DBDial(const base::Context& ctx, const std::string& id) {
  return DialWS(ctx, "projects/" + PathEscape(id) + "/db/connect");
}

// A plain GET on the path that DBDial upgrades: the first gives the login, the second the stream.
Result<DBLoginInfo> ClientTunnel::DBLogin(const std::string& id) {
  json::Value v;
  QV_TRY(c_.Do("GET", "projects/" + PathEscape(id) + "/db/connect", nullptr, &v));
  return DBLoginInfo{Str(v, "user"), Str(v, "password"), Str(v, "database")};
}

Result<int> ListenLocal(int port, int first, int def) {
  auto try_port = [](int p) -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  if (port > 0) {
    int fd = try_port(port);
    if (fd < 0) return SentenceErr(fmt::format("Port {} on this computer is taken; choose another with --port.", port));
    return fd;
  }
  for (int p = first; p < first + 100 && p <= 65535; ++p)
    if (int fd = try_port(p); fd >= 0) return fd;
  return SentenceErr(
      fmt::format("Ports {} to {} on this computer are all taken; choose one with --port.", def, def + 99));
}

namespace {
std::atomic<bool> g_signalled{false};
// Just sets the flag, which is about all a signal handler may do.
void OnStopSignal(int) { g_signalled = true; }
}  // namespace

struct SignalContext::State {
  sigset_t old;
  struct sigaction old_int {}, old_term {};
  std::atomic<bool> stop{false};
  std::thread watcher;
  base::CancelFunc cancel;
};

// Blocks both signals in this thread and, by inheritance, in threads started later, the watcher
// included. The watcher can then collect them with sigtimedwait.
SignalContext::SignalContext() : s_(std::make_unique<State>()) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  s_->cancel = cancel;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started earlier may still take the signal: the handler
  // marks it for the watcher instead of ending the program.
  g_signalled = false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &s_->old_int);
  ::sigaction(SIGTERM, &sa, &s_->old_term);
  ::pthread_sigmask(SIG_BLOCK, &set, &s_->old);
  s_->watcher = std::thread([st = s_.get(), set] {
    while (!st->stop) {
      // The wait of 100 ms is how the watcher gets to see stop and g_signalled, neither of which
      // wakes it.
      timespec ts{0, 100 * 1000 * 1000};
      if (::sigtimedwait(&set, nullptr, &ts) > 0 || g_signalled) {
        st->cancel();
        return;
      }
    }
  });
}

// Must run on the thread that made the object, since the signal mask belongs to a thread. The mask
// goes back before the handlers, so a signal still pending meets OnStopSignal and not the earlier
// action.
SignalContext::~SignalContext() {
  s_->stop = true;
  s_->watcher.join();
  s_->cancel();
  ::pthread_sigmask(SIG_SETMASK, &s_->old, nullptr);
  ::sigaction(SIGINT, &s_->old_int, nullptr);
  ::sigaction(SIGTERM, &s_->old_term, nullptr);
}

// Returns when accepting has stopped and each connection has ended. The tasks refer to locals
// here, so they're all joined first. The listener is shut but not closed.
void Carry(const base::Context& ctx, int listener,
           const std::function<Result<std::unique_ptr<Conn>>(const base::Context&)>& dial,
           const std::function<void(const Err&)>& fail) {
  // mu guards open and ending; print_mu lets one fail run at a time.
  std::mutex mu, print_mu;
  std::set<Conn*> open;
  bool ending = false;
  std::vector<std::thread> tasks;
  auto watch = ctx.OnDone([&] {
    std::lock_guard l(mu);
    ending = true;
    ::shutdown(listener, SHUT_RDWR);
    // Closing makes the blocked reads return, and the copy threads then finish by themselves.
    for (Conn* c : open) c->Close();
  });
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EINTR and a peer that gave up early concern one call. Any other error, like the one after
      // the listener was shut, ends the accepting.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    auto local = std::make_shared<FdConn>(fd);
    {
      std::lock_guard l(mu);
      // Checked under the lock that sets ending, so a connection is either in open when the others
      // are closed or isn't started.
      if (ending) break;
      open.insert(local.get());
    }
    tasks.emplace_back([&, local] {
      auto remote_r = dial(ctx);
      if (!remote_r) {
        {
          std::lock_guard l(mu);
          open.erase(local.get());
        }
        local->Close();
        // When the context is done the failed dial is just part of stopping and isn't reported.
        if (!ctx.Done()) {
          std::lock_guard l(print_mu);
          fail(remote_r.error());
        }
        return;
      }
      std::shared_ptr<Conn> remote = std::move(*remote_r);
      {
        std::lock_guard l(mu);
        // The context may have ended during the dial, after open was gone through. The remote side
        // is closed here instead, and both copies end at once.
        if (ending) {
          remote->Close();
        } else {
          open.insert(remote.get());
        }
      }
      // Called by both directions; the second call changes nothing. The pointers leave open while
      // the shared_ptrs still hold the connections, so open has no dangling entries.
      auto end_both = [&, local, remote] {
        std::lock_guard l(mu);
        open.erase(local.get());
        open.erase(remote.get());
        local->Close();
        remote->Close();
      };
      auto copy = [](Conn& from, Conn& to) {
        char buf[32768];
        for (;;) {
          auto n = from.Read(buf, sizeof buf);
          if (!n || *n == 0) return;
          if (!to.Write(std::string_view(buf, *n))) return;
        }
      };
      std::thread up([&, end_both] {
        copy(*local, *remote);
        end_both();
      });
      copy(*remote, *local);
      end_both();
      up.join();
    });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace qv::remotes
