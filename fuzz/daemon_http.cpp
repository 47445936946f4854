// The daemon's own HTTP server around the wire library, as a peer meets it:
// the bytes of one connection (requests one after another, their heads,
// lengths, chunks and bodies) read by the real server, whose handler is
// the static-site one over a folder of two files; and the date and length
// forms of HTTP on their own.
//
// Every byte the server sends back reads as whole answers. A handler sees
// the target split into its path and query, and a declared length. An
// answer of a file is the file's bytes; a range answer's ranges lie inside
// the file and carry its bytes there; a refused range names the file's
// size. A date read writes out and reads back the same.
//
// Input: a first byte choosing the reader (0: a connection's bytes; 1: a
// date, NUL, a length).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <boost/beast/http.hpp>

#include "base/http/http.h"
#include "base/http/server.h"
#include "fuzz/fuzz.h"
#include "qvd/proxy/static.h"

namespace {

namespace bhttp = boost::beast::http;

struct Seen {
  std::string method, target, path, query;
  std::optional<uint64_t> length;
};

struct Site {
  std::string dir;
  std::string small, large;  // the two files' bytes
  std::unique_ptr<qv::http::Server> server;
  std::mutex mu;
  std::vector<Seen> seen;

  Site() {
    static qv::fuzz::ScratchDir scratch;  // lives as long as the program
    dir = scratch.path();
    for (int i = 0; i < 300; ++i) small += char('a' + i % 26);
    // Past what is kept in memory: sent from the file.
    for (int i = 0; i < 70000; ++i) large += char(i * 7 % 251);
    std::ofstream(dir + "/index.html", std::ios::binary) << small;
    std::ofstream(dir + "/data.bin", std::ios::binary) << large;
    qv::http::ServerOptions o;
    auto files = qv::proxy::Static([d = dir]() -> qv::base::Result<std::string> { return d; }, {});
    o.stream_handler = [this, files](const qv::http::Request& r, qv::http::Exchange& ex) {
      {
        std::lock_guard lk(mu);
        seen.push_back({r.method, r.target, r.path, r.query, r.content_length});
      }
      files(r, ex);
    };
    o.max_body = 1 << 16;
    o.header_timeout = std::chrono::seconds(5);
    o.io_threads = 1;
    o.max_workers = 2;
    auto s = qv::http::Server::Start(std::move(o));
    if (!s) std::abort();
    server = std::move(*s);
  }

  // The bytes of a file of the site of that size, or nothing.
  const std::string* FileOfSize(uint64_t n) const {
    if (n == small.size()) return &small;
    if (n == large.size()) return &large;
    return nullptr;
  }
};

Site& TheSite() {
  static Site* s = new Site();
  return *s;
}

// Sends in and reads all that comes back until the server closes.
std::string Exchange(std::string_view in) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (auto st = TheSite().server->ServeConn(sv[1]); !st) {
    std::fprintf(stderr, "daemon_http: the server took no connection: %s\n", st.error().Message().c_str());
    std::abort();
  }
  int fd = sv[0];
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  size_t sent = 0;
  bool shut = false;
  // libFuzzer's own alarm, which watches for slow inputs, interrupts the
  // wait now and then: only 20 s without a byte either way is a hang.
  auto quiet_since = std::chrono::steady_clock::now();
  for (;;) {
    if (sent == in.size() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
    int ready = poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR) std::abort();
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() - quiet_since > std::chrono::seconds(20)) std::abort();  // the server never let go
      continue;
    }
    quiet_since = std::chrono::steady_clock::now();
    if (p.revents & POLLOUT) {
      ssize_t n = write(fd, in.data() + sent, in.size() - sent);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno == EPIPE) sent = in.size();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  close(fd);
  return out;
}

// "bytes a-b/size" of a Content-Range.
struct Span {
  uint64_t a = 0, b = 0, size = 0;
};
std::optional<Span> ReadSpan(std::string_view v) {
  Span s;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto num = [&](uint64_t& out, char end) {
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (r.ec != std::errc() || r.ptr == v.data() + v.size() || *r.ptr != end) return false;
    v.remove_prefix(size_t(r.ptr - v.data()) + 1);
    return true;
  };
  if (!num(s.a, '-') || !num(s.b, '/')) return std::nullopt;
  auto r = std::from_chars(v.data(), v.data() + v.size(), s.size);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return s;
}

// A range's bytes are the file's bytes there.
void CheckSpan(std::string_view range, std::string_view body) {
  auto s = ReadSpan(range);
  if (!s) std::abort();
  const std::string* file = TheSite().FileOfSize(s->size);
  if (!file || s->a > s->b || s->b >= s->size) std::abort();
  if (body != std::string_view(*file).substr(s->a, s->b - s->a + 1)) std::abort();
}

void CheckAnswer(const bhttp::response<bhttp::string_body>& a, const Seen* req) {
  const std::string& body = a.body();
  const unsigned st = a.result_int();
  const bool head = req && req->method == "HEAD";
  if (st == 200 && !head) {
    const std::string* file = TheSite().FileOfSize(body.size());
    if (!file || *file != body) std::abort();
  }
  if (st == 416) {
    std::string_view v = a[bhttp::field::content_range];
    uint64_t n = 0;
    if (!v.starts_with("bytes */")) std::abort();
    auto r = std::from_chars(v.data() + 8, v.data() + v.size(), n);
    if (r.ec != std::errc() || !TheSite().FileOfSize(n)) std::abort();
  }
  if (st != 206 || head) return;
  std::string_view type = a[bhttp::field::content_type];
  if (!type.starts_with("multipart/byteranges; boundary=")) return CheckSpan(a[bhttp::field::content_range], body);
  // Each part: its boundary, its head, its bytes.
  std::string delim = "\r\n--" + std::string(type.substr(type.find('=') + 1));
  std::string_view rest = body;
  size_t parts = 0;
  for (;;) {
    if (!rest.starts_with(delim)) std::abort();
    rest.remove_prefix(delim.size());
    if (rest == "--\r\n") break;
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) std::abort();
    std::string_view head_lines = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    size_t at = head_lines.find("Content-Range: ");
    if (at == std::string_view::npos) std::abort();
    std::string_view range = head_lines.substr(at + 15);
    range = range.substr(0, range.find("\r\n"));
    auto s = ReadSpan(range);
    if (!s || s->b < s->a || s->b - s->a + 1 > rest.size()) std::abort();
    CheckSpan(range, rest.substr(0, s->b - s->a + 1));
    rest.remove_prefix(s->b - s->a + 1);
    ++parts;
  }
  if (parts < 2) std::abort();
}

void Connection(std::string_view in) {
  Site& site = TheSite();
  {
    std::lock_guard lk(site.mu);
    site.seen.clear();
  }
  const std::string out = Exchange(in);
  std::vector<Seen> seen;
  {
    std::lock_guard lk(site.mu);
    seen.swap(site.seen);
  }
  for (const Seen& s : seen) {
    if (s.path + (s.target.size() > s.path.size() ? "?" + s.query : "") != s.target) std::abort();
    if (s.path.find('?') != std::string::npos) std::abort();
  }
  // Whole answers, one for each request a handler saw (and perhaps one
  // refusal after them).
  std::string_view rest = out;
  size_t i = 0;
  while (!rest.empty()) {
    bhttp::response_parser<bhttp::string_body> p;
    p.body_limit(1 << 24);
    p.eager(true);
    const Seen* req = i < seen.size() ? &seen[i] : nullptr;
    if (req && req->method == "HEAD") p.skip(true);
    boost::system::error_code ec;
    size_t used = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !p.is_done()) {
      // An answer whose end is the connection's end.
      p.put_eof(ec);
    }
    if (!req && (ec || !p.is_done())) {
      // A refusal of a request no handler saw: of a HEAD it is a head
      // alone, and the last bytes the server sent.
      bhttp::response_parser<bhttp::string_body> head_only;
      head_only.skip(true);
      ec = {};
      used = head_only.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (ec || !head_only.is_done() || used != rest.size()) std::abort();
      CheckAnswer(head_only.get(), nullptr);
      break;
    }
    if (ec || !p.is_done() || used == 0) std::abort();
    CheckAnswer(p.get(), req);
    rest.remove_prefix(used);
    if (p.get().result_int() >= 200) ++i;
  }
  if (i < seen.size()) std::abort();
}

void Forms(qv::fuzz::Fields& f) {
  std::string_view date = f.Next();
  if (auto t = qv::http::ParseHTTPDate(date)) {
    std::string again = qv::http::HTTPDate(*t);
    auto back = qv::http::ParseHTTPDate(again);
    if (!back || *back != *t || again.size() != 29) std::abort();
  }
  std::string_view len = f.Rest();
  if (auto n = qv::http::ParseLength(len)) {
    uint64_t v = 0;
    auto r = std::from_chars(len.data(), len.data() + len.size(), v);
    if (r.ec != std::errc() || r.ptr != len.data() + len.size() || v != *n || len[0] == '+') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qv::fuzz::LeakCheckAtEndOnly(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    Connection(qv::fuzz::Bytes(data + 1, size - 1));
  } else {
    qv::fuzz::Fields f(data + 1, size - 1);
    Forms(f);
  }
  return 0;
}
