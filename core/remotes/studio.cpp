/*
 * Lets a browser on this computer use a Studio that is reached through a remote server.
 * ServeStudio binds a loopback port, makes a random host name and key, hands them to the caller
 * for a link, and gives each accepted connection its own thread. That thread checks the Host and
 * key of each request and passes it on over one remote stream, until a websocket upgrade turns the
 * connection into plain bytes; a second thread carries the answers back. One mutex guards the sets
 * of open sockets and streams, which the callback on the context's end uses to shut them down.
 */
#include "core/remotes/studio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/random.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
using base::Result;
namespace json = base::json;

// Where StudioListen starts when the caller names no port. It tries up to 100 ports from here,
// 54323 to 54422 with this value.
int FirstStudioPort = 54323;

namespace {

constexpr const char* kCookie = "quorvane_studio";
// The key follows directly after the last slash, so ServeBrowser takes the rest of the path as the
// key.
constexpr const char* kOpenPath = "/quorvane-open/";
constexpr const char* kWrongText = "Open Studio with the address `quorvane backend … studio` printed; this one isn't it.\n";

// Goes through all bytes and gathers the differences in d, so the time taken doesn't tell how many
// leading characters of a guess were right. Only a wrong length returns early.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}


// Returns a listening socket that the caller must close, or -1 with the errno in *err. On success
// *err is left as it was.
int ListenOn(int family, int port, int* err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Loopback only: other computers can't connect to this address.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    // Keeps this socket to IPv6, so it doesn't claim the IPv4 side of a port that has its own
    // socket.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // listen runs only if bind succeeded, so errno belongs to the call that failed. It is saved
  // before close, which could overwrite it.
  if (rc != 0 || ::listen(fd, 64) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// One attempt at a port: both loopback addresses, or IPv4 alone on a
// computer without IPv6.
std::vector<int> TryStudioPort(int port) {
  int e = 0;
  int v4 = ListenOn(AF_INET, port, &e);
  if (v4 < 0) return {};
  int v6 = ListenOn(AF_INET6, port, &e);
  // IPv4 comes first, and ServeStudio relies on that when it reads the port from fds.front() into
  // a sockaddr_in.
  if (v6 >= 0) return {v4, v6};
  // These two errors mean that the computer has no IPv6 loopback. With any other, such as the port
  // being in use on ::1, the IPv4 socket is given up too, since a browser that tries ::1 first
  // would reach a different program.
  if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT) return {v4};
  ::close(v4);
  return {};
}

// A parsed request head. Headers keep their order and their duplicates, so they can be passed on
// as they came; Get returns the first match whatever its case, and an absent header looks the same
// as an empty one.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return "";
  }
};

// Takes the head without its closing blank line. The request line is split at its first and last
// space, so "GET /a HTTP/1.1" gives three parts and a line with fewer than two spaces fails. A
// header line without a colon fails the whole head.
bool ParseHead(const std::string& raw, Head* h) {
  size_t eol = raw.find("\r\n");
  std::string_view line(raw.data(), eol == std::string::npos ? raw.size() : eol);
  size_t a = line.find(' '), b = line.rfind(' ');
  if (a == std::string_view::npos || a == b) return false;
  h->method = std::string(line.substr(0, a));
  h->target = std::string(line.substr(a + 1, b - a - 1));
  h->version = std::string(line.substr(b + 1));
  size_t pos = eol;
  // pos stands on the line break before the next header, so the header itself starts at pos + 2.
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    size_t next = raw.find("\r\n", pos + 2);
    std::string_view l(raw.data() + pos + 2, (next == std::string::npos ? raw.size() : next) - pos - 2);
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return false;
    std::string v(l.substr(colon + 1));
    v.erase(0, v.find_first_not_of(" \t"));
    // For a value of blanks alone the line above has already erased everything; find_last_not_of
    // then gives npos, and npos + 1 wraps to 0, which is a valid position in the empty string.
    v.erase(v.find_last_not_of(" \t") + 1);
    h->headers.emplace_back(std::string(l.substr(0, colon)), v);
    pos = next;
  }
  return true;
}

// The cookie's value in the request, or nullopt.
std::optional<std::string> CookieValue(const Head& h, std::string_view name) {
  for (const auto& [k, v] : h.headers) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      size_t eq = part.find('=');
      // Only the first equals sign splits, so a value may hold more of them. The name must match
      // exactly, case included.
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The Cookie headers without ours; a header left empty is dropped.
void DropCookie(Head& h, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : h.headers) {
    if (!EqualFold(k, "Cookie")) {
      out.emplace_back(k, v);
      continue;
    }
    std::string kept;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) continue;
      // What is kept is joined again with "; ": "a=1; quorvane_studio=K; b=2" becomes "a=1; b=2".
      kept += (kept.empty() ? "" : "; ") + std::string(part);
    }
    if (!kept.empty()) out.emplace_back(k, kept);
  }
  h.headers = std::move(out);
}

// Whether the request's only transfer coding is chunked, named once.
bool OnlyChunked(const Head& h) {
  int named = 0;
  for (const auto& [k, v] : h.headers)
    if (EqualFold(k, "Transfer-Encoding")) ++named;
  // Two headers are refused even if both say chunked, and a list such as "gzip, chunked" fails the
  // comparison.
  return named == 1 && EqualFold(h.Get("Transfer-Encoding"), "chunked");
}

// Passes a chunked body on as it came, from in (topped up by more) to
// write, through its last chunk and trailer; what follows stays in in.
// False when the framing is wrong or an end goes away: each chunk's size
// line and its data's closing line are checked, so both ends agree on where
// the body ends.
bool PassChunks(std::string& in, const std::function<bool()>& more,
                const std::function<bool(std::string_view)>& write) {
  constexpr size_t kMaxLine = 4096;
  constexpr size_t kMaxTrailer = 64 << 10;
  // Takes one line off the front of in, without its line break, and calls more until the break has
  // arrived.
  auto line = [&](std::string& out) -> bool {
    size_t eol;
    while ((eol = in.find("\r\n")) == std::string::npos) {
      // Checked before reading on, so in can't grow without bound while no line break comes.
      if (in.size() > kMaxLine || !more()) return false;
    }
    // A line that is too long may also arrive complete in one read, which the check in the loop
    // doesn't see.
    if (eol > kMaxLine) return false;
    out = in.substr(0, eol);
    in.erase(0, eol + 2);
    return true;
  };
  for (std::string size_line;;) {
    if (!line(size_line)) return false;
    // An extension after the semicolon plays no part in the size but is passed on with the line:
    // "1a;x=1" has the digits "1a", which make 1 * 16 + 10 = 26.
    const std::string_view digits = std::string_view(size_line).substr(0, size_line.find(';'));
    // Fifteen hex digits are 60 bits, so size can't overflow its 64.
    if (digits.empty() || digits.size() > 15) return false;
    uint64_t size = 0;
    for (char c : digits) {
      const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                : -1;
      if (v < 0) return false;
      size = size * 16 + static_cast<uint64_t>(v);
    }
    if (!write(size_line + "\r\n")) return false;
    // A chunk of size 0 is the last. Trailer fields follow up to an empty line, which is passed on
    // as well because it ends the body.
    if (size == 0) {
      size_t trailer = 0;
      for (std::string field;;) {
        if (!line(field) || !write(field + "\r\n")) return false;
        if (field.empty()) return true;
        trailer += field.size() + 2;
        if (trailer > kMaxTrailer) return false;
      }
    }
    // Sends whatever has arrived without waiting for the whole chunk, so a large chunk is never
    // held in memory at once.
    while (size > 0) {
      if (in.empty() && !more()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, in.size()));
      if (!write(std::string_view(in).substr(0, take))) return false;
      in.erase(0, take);
      size -= take;
    }
    while (in.size() < 2) {
      if (!more()) return false;
    }
    // If the data is longer or shorter than its size line said, these two bytes are not a line
    // break and the body is refused.
    if (in.compare(0, 2, "\r\n") != 0 || !write("\r\n")) return false;
    in.erase(0, 2);
  }
}

// extra is either empty or whole header lines, each with its own line break, because it is set
// directly before Content-Type.
std::string Simple(int status, std::string_view reason, std::string_view extra, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n\r\n{}",
                     status, reason, extra, body.size(), body);
}

// What the connection threads share for one run. It lives in ServeStudio's frame, which joins
// those threads before it returns.
struct Site {
  std::string host;  // name:port, the only Host accepted
  std::string key;
  std::function<Result<std::unique_ptr<Conn>>(const base::Context&)> dial;
  std::function<void(const Err&)> fail;
  // Held around fail, so that connections failing at the same time report one after the other.
  std::mutex* print_mu;
};

// One browser connection: requests are checked one by one and, once
// allowed, passed over one stream whose answers flow straight back.
void ServeBrowser(const base::Context& ctx, int fd, const Site& site, std::mutex& mu, std::set<Conn*>& open,
                  std::set<int>& fds) {
  // Bytes received but not yet used. It outlives a single request, since one read can bring the
  // end of one request and the start of the next.
  std::string in;
  char buf[16384];
  std::shared_ptr<Conn> remote;
  std::thread back;
  // Both this thread's own replies and the answers carried by back are written to fd; the lock
  // keeps one from landing in the middle of a piece of the other.
  std::mutex write_mu;
  auto reply = [&](const std::string& s) {
    std::lock_guard l(write_mu);
    return SendAll(fd, s);
  };
  // The order matters. The socket and stream leave the shared sets first, so the callback in
  // ServeStudio no longer touches them. Then both ends are shut before the join, as back may be
  // blocked on either. fd is closed last, because its number could be reused while back still
  // writes to it.
  auto finish = [&] {
    {
      std::lock_guard l(mu);
      if (remote) open.erase(remote.get());
      fds.erase(fd);
    }
    if (remote) remote->Close();
    ::shutdown(fd, SHUT_RDWR);
    if (back.joinable()) back.join();
    ::close(fd);
  };
  for (;;) {
    size_t end;
    // A request head must be complete within 30 s of its wait starting.
    const auto head_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > (64 << 10)) return finish();
      // Worked out anew on each pass, so bytes that trickle in or an interrupted poll don't extend
      // the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(head_by - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0) return finish();
      if (int r = ::poll(&p, 1, static_cast<int>(left)); r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return finish();
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return finish();
      in.append(buf, static_cast<size_t>(n));
    }
    Head h;
    std::string raw = in.substr(0, end);
    // The 4 is the blank line's "\r\n\r\n". What stays in in is the body or the next request.
    in.erase(0, end + 4);
    if (!ParseHead(raw, &h)) {
      (void)reply(Simple(400, "Bad Request", "Connection: close\r\n", ""));
      return finish();
    }
    // The port is part of the comparison, and so is the random label: a request for localhost with
    // the right port is refused, as is one from a page whose own name resolves to loopback.
    if (h.Get("Host") != site.host) {
      (void)reply(Simple(403, "Forbidden", "", kWrongText));
      continue;
    }
    // Without a query find gives npos, and substr then takes the whole target.
    const std::string path = h.target.substr(0, h.target.find('?'));
    if (path.starts_with(kOpenPath)) {
      // The key moves from the address into a cookie and the browser is sent on to "/", so later
      // requests carry it without showing it in the address bar.
      if (SameSecret(std::string_view(path).substr(std::strlen(kOpenPath)), site.key)) {
        (void)reply(Simple(303, "See Other",
                           fmt::format("Location: /\r\nSet-Cookie: {}={}; Path=/; HttpOnly; SameSite=Strict\r\n",
                                       kCookie, site.key),
                           ""));
      } else {
        (void)reply(Simple(401, "Unauthorized", "", kWrongText));
      }
      continue;
    }
    auto cookie = CookieValue(h, kCookie);
    if (!cookie || !SameSecret(*cookie, site.key)) {
      (void)reply(Simple(401, "Unauthorized", "", kWrongText));
      continue;
    }
    // A body sent in chunks passes on chunk by chunk; any other coding, or
    // one beside a length, would let the two ends see different requests.
    const bool chunked = !h.Get("Transfer-Encoding").empty();
    if (chunked && (!OnlyChunked(h) || !h.Get("Content-Length").empty())) {
      (void)reply(Simple(400, "Bad Request", "Connection: close\r\n", ""));
      return finish();
    }
    if (!remote) {
      auto r = site.dial(ctx);
      if (!r) {
        // A dial that failed because the run is ending is not reported through fail.
        if (!ctx.Done() && !base::Is(r.error(), base::ErrCanceled)) {
          std::lock_guard l(*site.print_mu);
          site.fail(r.error());
        }
        (void)reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      std::shared_ptr<Conn> conn = std::move(*r);
      {
        std::lock_guard l(mu);
        if (ctx.Done()) {
          conn->Close();
          return finish();
        }
        open.insert(conn.get());
        remote = conn;
      }
      // conn is captured by value and keeps the stream alive for this thread. The rest are
      // references into ServeBrowser's frame, so finish has to join the thread before the function
      // returns. When the loop ends, shutting fd down wakes the reading side as well.
      back = std::thread([&, conn] {
        char b[32768];
        for (;;) {
          auto n = conn->Read(b, sizeof b);
          if (!n || *n == 0) break;
          std::lock_guard l(write_mu);
          if (!SendAll(fd, std::string_view(b, *n))) break;
        }
        ::shutdown(fd, SHUT_RDWR);
      });
    }
    // The key is meant for this process alone, so its cookie is taken out before the head goes to
    // the remote side.
    DropCookie(h, kCookie);
    std::string out = h.method + " " + h.target + " " + h.version + "\r\n";
    for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // Without a Content-Length the string is empty and strtoull gives 0, meaning no body to count
    // off here.
    uint64_t body = std::strtoull(h.Get("Content-Length").c_str(), nullptr, 10);
    // Sends the part of the body that came with the head. With a length of 10 and 4 bytes in in,
    // now is 4 and 6 remain to be read; bytes beyond the length stay for the next request.
    size_t now = std::min<uint64_t>(body, in.size());
    out += in.substr(0, now);
    in.erase(0, now);
    body -= now;
    if (!remote->Write(out)) return finish();
    while (body > 0) {
      // Asks for no more than the rest of the body, so the start of a following request isn't
      // swept along.
      ssize_t n = ::recv(fd, buf, std::min<uint64_t>(sizeof buf, body), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return finish();
      if (!remote->Write(std::string_view(buf, static_cast<size_t>(n)))) return finish();
      body -= static_cast<uint64_t>(n);
    }
    if (chunked) {
      auto more = [&]() -> bool {
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;
          in.append(buf, static_cast<size_t>(n));
          return true;
        }
      };
      auto write = [&](std::string_view s) { return static_cast<bool>(remote->Write(s)); };
      // By the time this fails, part of the body may already be at the remote side, so the stream
      // can't carry another request and the connection ends.
      if (!PassChunks(in, more, write)) {
        (void)reply(Simple(400, "Bad Request", "Connection: close\r\n", ""));
        return finish();
      }
    }
    if (EqualFold(h.Get("Upgrade"), "websocket")) {
      // From here the connection is the Studio's own: bytes both ways.
      if (!in.empty() && !remote->Write(in)) return finish();
      // back already carries the other direction, so this loop only sends. No more heads are
      // parsed on this connection.
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !remote->Write(std::string_view(buf, static_cast<size_t>(n)))) return finish();
      }
    }
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> ClientStudio::StudioDial(const base::Context& ctx, const std::string& id) {
  // Escaping keeps an id with a slash or a question mark within its one path segment.
  return t_.DialWS(ctx, "projects/" + PathEscape(id) + "/backend/studio");
}

Result<json::Value> ClientStudio::StudioStatus(const std::string& id) {
  // Starts as an object because an empty success leaves the target alone; the caller then gets {}
  // and not null.
  json::Value v = json::Value::object();
  QV_TRY(c_.Do("GET", "projects/" + PathEscape(id) + "/backend/studio", nullptr, &v));
  return v;
}

// A port above 0 is the only one tried, and its failure is the caller's error; otherwise the first
// free port of the range is taken. The sockets returned are the caller's to close.
Result<std::vector<int>> StudioListen(int port) {
  if (port > 0) {
    auto fds = TryStudioPort(port);
    if (fds.empty()) return SentenceErr(fmt::format("Port {} on this computer is taken; choose another with --port.", port));
    return fds;
  }
  for (int p = FirstStudioPort; p < FirstStudioPort + 100 && p <= 65535; ++p)
    if (auto fds = TryStudioPort(p); !fds.empty()) return fds;
  return SentenceErr(fmt::format("Ports {} to {} on this computer are all taken; choose one with --port.", 54323,
                                 54323 + 99));
}

// A host with a colon is an IPv6 address and needs brackets before the port: ::1 becomes [::1].
std::string StudioOpen::Link() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + h + ":" + std::to_string(port) + kOpenPath + key;
}

// Blocks while the listeners run and returns once they and the connection threads have ended.
base::Status ServeStudio(const base::Context& ctx, StudioTunnel& tunnel, const std::string& id, int port,
                         const std::function<void(const StudioOpen&)>& opened,
                         const std::function<void(const Err&)>& fail) {
  // Asked before a port is bound, so a project whose status can't be had fails without a link
  // being handed out.
  QV_TRY(tunnel.StudioStatus(id));
  QV_ASSIGN(std::vector<int> fds, StudioListen(port));
  // Cookies are kept apart by host name but not by port, so a random label gives each run a cookie
  // of its own.
  const std::string key = base::Base64URL(base::RandomBytes(32)), label = base::RandomHex(8);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fds.front(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The port actually bound, which differs from the argument when StudioListen chose one.
  const int bound = ntohs(sa.sin_port);
  const std::string host = label + ".localhost";
  std::mutex print_mu;
  Site site{host + ":" + std::to_string(bound), key, [&](const base::Context& c) { return tunnel.StudioDial(c, id); },
            fail, &print_mu};
  // The sockets are already listening, so a browser that follows the link at once waits in the
  // queue until accept4 takes it.
  opened(StudioOpen{host, bound, key});

  // Guards open, conn_fds and ending.
  std::mutex mu;
  std::set<Conn*> open;
  std::set<int> conn_fds;
  bool ending = false;
  std::vector<std::thread> tasks;
  std::mutex tasks_mu;
  // Shuts sockets down without closing them: that wakes the threads blocked on them, while the
  // descriptors stay valid until their owners close them.
  auto watch = ctx.OnDone([&] {
    std::lock_guard l(mu);
    ending = true;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    for (Conn* c : open) c->Close();
    for (int fd : conn_fds) ::shutdown(fd, SHUT_RDWR);
  });
  auto serve = [&](int listener) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left early says nothing about the listener. After
        // the callback's shutdown accept4 fails with a different errno, which ends the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      {
        // Checking ending and inserting fd under one lock leaves no gap: either the callback finds
        // fd in the set, or this thread sees ending and closes it.
        std::lock_guard l(mu);
        if (ending) {
          ::close(fd);
          return;
        }
        conn_fds.insert(fd);
      }
      // With two listeners, two threads may add to tasks at the same time.
      std::lock_guard l(tasks_mu);
      tasks.emplace_back([&, fd] { ServeBrowser(ctx, fd, site, mu, open, conn_fds); });
    }
  };
  std::vector<std::thread> others;
  for (size_t i = 1; i < fds.size(); ++i) others.emplace_back(serve, fds[i]);
  serve(fds.front());
  // The listener threads are joined first, since they add to tasks; after that the vector no
  // longer changes and the next loop can go through it without the lock.
  for (auto& t : others) t.join();
  for (auto& t : tasks) t.join();
  for (int fd : fds) ::close(fd);
  return base::Ok();
}

}  // namespace qv::remotes
