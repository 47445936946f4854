// The static-site handlers behind a real server on a Unix socket, as the
// daemon serves them, and through the proxy's static-site transport.
#include "qvd/proxy/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "qvd/proxy/proxy.h"
#include "testing/temp_dir.h"

namespace qv::proxy {
namespace {

// A published site with the files and links its cases need, and a file
// outside it that links try to reach.
struct SiteFixture {
  qv::testing::TempDir tmp;
  std::string site = tmp / "site";
  std::unique_ptr<qv::http::Server> srv;
  std::string sock = tmp / "static.sock";
  std::vector<Rewrite> rewrites = {
      {"/app/**", "/index.html"},
      {"/about", "/about.html"},
      {"/missing/**", "/nope.html"},
      {"/missing/x", "/about.html"},  // never tried: an earlier rewrite matched
      {"/docs/guide.txt", "/about.html"},
      {"/folder", "/docs/"},
  };

  SiteFixture() {
    tmp.Write("outside/secret.txt", "secret");
    tmp.Write("site/index.html", "<h1>home</h1>");
    tmp.Write("site/about.html", "<p>about</p>");
    tmp.Write("site/docs/index.html", "<p>docs</p>");
    tmp.Write("site/docs/guide.txt", "guide");
    tmp.Write("site/.env", "SECRET=1");
    tmp.Write("site/page", "<!DOCTYPE html><p>sniffed</p>");
    tmp.Write("site/blob", std::string("\x01\x02\x03", 3));
    tmp.Write("site/digits.txt", "0123456789abcdefghij");
    // Larger than what goes out with the head in one write: its bytes take
    // the way straight from the file to the socket.
    std::string large(300 << 10, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + (i * 7 + i / 4096) % 26);
    tmp.Write("site/large.txt", large);
    tmp.Symlink("site/link-out", tmp / "outside/secret.txt");
    tmp.Symlink("site/linkdir", tmp / "outside");
    tmp.Symlink("site/relative-out", "../outside/secret.txt");
    qv::http::ServerOptions o;
    o.stream_handler = StaticSites([this](const std::string& app) -> base::Result<Site> {
      if (app != "site") return base::New("not a static site");
      return Site{site, rewrites};
    });
    auto s = qv::http::Server::Start(std::move(o));
    EXPECT_TRUE(s.has_value());
    srv = std::move(*s);
    EXPECT_TRUE(srv->ListenUnix(sock).has_value());
  }
  ~SiteFixture() { (void)srv->Close(base::Context::Background()); }

  qv::http::Response Do(const std::string& method, const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    qv::http::Client c(qv::http::ClientOptions::Unix(sock));
    qv::http::Request r;
    r.method = method;
    r.target = target;
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    auto got = c.Do(base::Context::Background(), r);
    EXPECT_TRUE(got.has_value()) << target;
    return got ? *got : qv::http::Response{};
  }
};

constexpr char kNotFound[] = "404 page not found\n";

TEST(Static, PathsAndRewrites) {
  SiteFixture f;
  // The links are there and lead to a readable file: only the confined
  // root keeps them out.
  struct stat st {};
  ASSERT_EQ(lstat((f.site + "/link-out").c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(f.tmp.Read("site/linkdir/secret.txt"), "secret");
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/site/", 200, "<h1>home</h1>"},
      {"/site/index.html", 200, "<h1>home</h1>"},
      {"/site/docs/", 200, "<p>docs</p>"},
      {"/site/docs", 404, kNotFound},  // a folder without its "/": no redirect
      {"/site/folder", 200, "<p>docs</p>"},  // unless a rewrite names it
      {"/site/.env", 404, kNotFound},
      {"/site/docs%2Fguide.txt", 404, kNotFound},
      {"/site/docs%2fguide.txt", 404, kNotFound},
      {"/site//index.html", 404, kNotFound},
      {"/site/docs//guide.txt", 404, kNotFound},
      {"/site/../index.html", 404, kNotFound},
      {"/site/%2e%2e/index.html", 404, kNotFound},
      {"/site/docs/guide.txt", 200, "guide"},  // a file wins over a rewrite
      {"/site/app/deep/route", 200, "<h1>home</h1>"},
      {"/site/about", 200, "<p>about</p>"},
      {"/site/missing/x", 404, kNotFound},  // the first match's file is missing
      {"/site/link-out", 404, kNotFound},
      {"/site/relative-out", 404, kNotFound},
      {"/site/linkdir/secret.txt", 404, kNotFound},
      {"/site/nothing", 404, kNotFound},
      // The server's own path rules.
      {"/site", 404, kNotFound},
      {"/other/", 404, kNotFound},
      {"/.site/", 404, kNotFound},
      {"/si%74e/", 404, kNotFound},
      {"//index.html", 404, kNotFound},
  };
  for (const auto& c : cases) {
    auto r = f.Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto nf = f.Do("GET", "/site/.env");
  EXPECT_EQ(nf.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(nf.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(Static, OnlyGetAndHead) {
  SiteFixture f;
  for (std::string m : {"POST", "PUT", "DELETE"}) {
    auto r = f.Do(m, "/site/");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD") << m;
    EXPECT_EQ(r.body, "Method not allowed\n") << m;
  }
  auto h = f.Do("HEAD", "/site/index.html");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers.Get("Content-Length"), "13");
  EXPECT_EQ(h.body, "");
}

TEST(Static, ContentTypes) {
  SiteFixture f;
  struct Case {
    std::string target, type;
  } cases[] = {
      {"/site/", "text/html; charset=utf-8"},
      {"/site/docs/guide.txt", "text/plain; charset=utf-8"},
      {"/site/page", "text/html; charset=utf-8"},  // sniffed
      {"/site/blob", "application/octet-stream"},
      {"/site/app/x", "text/html; charset=utf-8"},  // the served file's name counts
  };
  for (const auto& c : cases) EXPECT_EQ(f.Do("GET", c.target).headers.Get("Content-Type"), c.type) << c.target;
  EXPECT_EQ(SniffType("\x89PNG\x0D\x0A\x1A\x0A...."), "image/png");
  EXPECT_EQ(SniffType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(TypeByExtension("APP.JS"), "text/javascript; charset=utf-8");
}

TEST(Static, Ranges) {
  SiteFixture f;
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/20"},
      {"bytes=18-", 206, "ij", "bytes 18-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=15-99", 206, "fghij", "bytes 15-19/20"},
      {"bytes=20-", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"bytes=5-2", 416, "invalid range: failed to overlap\n", "bytes */20"},
      {"items=0-3", 200, "0123456789abcdefghij", ""},
  };
  for (const auto& c : cases) {
    auto r = f.Do("GET", "/site/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
  }
  auto multi = f.Do("GET", "/site/digits.txt", {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 10-11/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab"),
            std::string::npos);
  EXPECT_EQ(std::to_string(multi.body.size()), multi.headers.Get("Content-Length"));
  // An If-Range that no longer holds gives the whole file.
  auto stale = f.Do("GET", "/site/digits.txt", {{"Range", "bytes=0-3"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
}

TEST(Static, ConditionalRequests) {
  SiteFixture f;
  // A known modification time, in the past.
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes((f.site + "/about.html").c_str(), times), 0);
  auto first = f.Do("GET", "/site/about.html");
  std::string etag = first.headers.Get("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(first.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {{{"If-None-Match", etag}}, 304},
      {{{"If-None-Match", "W/" + etag}}, 304},
      {{{"If-None-Match", "\"other\", " + etag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"other\""}}, 200},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 304},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},
      // If-None-Match decides when both are there.
      {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200},
      {{{"If-Match", "\"other\""}}, 412},
      {{{"If-Match", etag}}, 200},
  };
  for (const auto& c : cases) {
    auto r = f.Do("GET", "/site/about.html", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
    if (r.status == 304) {
      EXPECT_EQ(r.body, "");
    }
  }
  // A changed file has a new tag.
  f.tmp.Write("site/about.html", "<p>about, longer</p>");
  EXPECT_NE(f.Do("GET", "/site/about.html").headers.Get("ETag"), etag);
}

// The validators are worked out without the C library's calendar: every
// date form, leap days of each kind of century and the tag's exact text,
// which visitors' caches keep between versions.
TEST(Static, ValidatorsOfKnownTimes) {
  SiteFixture f;
  struct Case {
    time_t sec;
    long usec;
    const char* last_modified;
    const char* etag;  // the size of digits.txt is 20, 0x14
  } cases[] = {
      {1, 0, "Thu, 01 Jan 1970 00:00:01 GMT", "\"3b9aca00-14\""},
      {951782400, 0, "Tue, 29 Feb 2000 00:00:00 GMT", "\"d35690ccf780000-14\""},
      {951868799, 999999, "Tue, 29 Feb 2000 23:59:59 GMT", "\"d35b7a160c6fc18-14\""},
      {1700000000, 123456, "Tue, 14 Nov 2023 22:13:20 GMT", "\"17979cfe3d85ca00-14\""},
      {4107542399, 0, "Sun, 28 Feb 2100 23:59:59 GMT", nullptr},
      {4107542400, 0, "Mon, 01 Mar 2100 00:00:00 GMT", nullptr},
      {13574608496, 0, "Tue, 29 Feb 2400 12:34:56 GMT", nullptr},
  };
  for (const auto& c : cases) {
    struct timeval times[2] = {{c.sec, c.usec}, {c.sec, c.usec}};
    ASSERT_EQ(utimes((f.site + "/digits.txt").c_str(), times), 0);
    auto r = f.Do("GET", "/site/digits.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Last-Modified"), c.last_modified) << c.sec;
    if (c.etag) {
      EXPECT_EQ(r.headers.Get("ETag"), c.etag) << c.sec;
    }
    // The date given back is the file's own: not modified.
    EXPECT_EQ(f.Do("GET", "/site/digits.txt", {{"If-Modified-Since", c.last_modified}}).status, 304) << c.sec;
  }
}

// Files stay open between answers; each answer still gives what the path
// names at that moment. Every change is made after enough answers for
// every serving thread to have the old file, and keeps what a careless
// check would compare (size, modification time).
TEST(Static, KeptFilesFollowTheirPath) {
  SiteFixture f;
  const std::string path = f.site + "/about.html";
  const std::string old_body = "<p>about</p>";
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  auto warm = [&] {
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    for (int i = 0; i < 24; ++i) ASSERT_EQ(f.Do("GET", "/site/about.html").body, old_body);
  };
  auto all = [&](int status, const std::string& body, const char* what) {
    for (int i = 0; i < 24; ++i) {
      auto r = f.Do("GET", "/site/about.html");
      EXPECT_EQ(r.status, status) << what;
      EXPECT_EQ(r.body, body) << what;
    }
  };
  auto reset = [&] {
    std::filesystem::remove(path);
    f.tmp.Write("site/about.html", old_body);
  };

  // Replaced by a link to a file outside: refused, not the old file.
  warm();
  std::filesystem::remove(path);
  f.tmp.Symlink("site/about.html", f.tmp / "outside/secret.txt");
  all(404, "404 page not found\n", "a link in its place");

  // Replaced by another file of the same size and time.
  reset();
  warm();
  f.tmp.Write("site/new.html", "<p>ABOUT</p>");
  ASSERT_EQ(utimes((f.site + "/new.html").c_str(), times), 0);
  ASSERT_EQ(::rename((f.site + "/new.html").c_str(), path.c_str()), 0);
  all(200, "<p>ABOUT</p>", "another file in its place");

  // Written over in place, its time set back.
  reset();
  warm();
  {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "<P>", 3, 0), 3);
    ::close(fd);
  }
  ASSERT_EQ(utimes(path.c_str(), times), 0);
  all(200, "<P>about</p>", "written in place");

  // Removed, or made a folder.
  reset();
  warm();
  std::filesystem::remove(path);
  all(404, "404 page not found\n", "removed");
  std::filesystem::create_directory(path);
  all(404, "404 page not found\n", "a folder in its place");
}

TEST(Static, StaticSiteAsksOnEveryRequest) {
  qv::testing::TempDir tmp;
  tmp.Write("a/index.html", "A");
  tmp.Write("b/index.html", "B");
  std::string current = tmp / "a";
  bool fail = false;
  qv::http::ServerOptions o;
  o.stream_handler = StaticSite([&]() -> base::Result<Site> {
    if (fail) return base::New("gone");
    return Site{current, {}};
  });
  auto srv = qv::http::Server::Start(std::move(o));
  ASSERT_TRUE(srv.has_value());
  auto port = (*srv)->ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  qv::http::Client c(qv::http::ClientOptions::Tcp("127.0.0.1", *port));
  auto get = [&] {
    qv::http::Request r;
    r.target = "/";
    auto got = c.Do(base::Context::Background(), r);
    return got ? got->status == 200 ? got->body : std::to_string(got->status) : "error";
  };
  // Enough answers for every serving thread to have kept the old folder's
  // file: after the switch none gives it.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(get(), "A");
  current = tmp / "b";
  for (int i = 0; i < 24; ++i) EXPECT_EQ(get(), "B");
  fail = true;
  EXPECT_EQ(get(), "404");
  (void)(*srv)->Close(base::Context::Background());
}

// A visitor of app "site" at a front door: the proxy is handed the served
// end of a loopback connection and the request is sent on the other.
boost::asio::ip::tcp::socket Visit(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acc, Proxy& p,
                                   const std::string& raw) {
  boost::asio::ip::tcp::socket client(ioc);
  client.connect(acc.local_endpoint());
  boost::asio::ip::tcp::socket served(ioc);
  acc.accept(served);
  frontdoor::Conn c;
  c.conn = frontdoor::SocketStream(served.release());
  c.project = "site";
  c.tls = "provider";
  p.ServeFrontdoor(std::move(c));
  boost::asio::write(client, boost::asio::buffer(raw));
  return client;
}

// The proxy sends a static site's requests over the static-site socket:
// "/" + app + the visitor's path.
TEST(Static, ThroughTheProxy) {
  SiteFixture f;
  Config cfg;
  cfg.threads = 1;
  cfg.static_sock = f.sock;
  auto p = Proxy::New(cfg);
  p->SetProjects({{"site", {}}});
  p->SetUpstream("site", StaticUpstream("site"));
  EXPECT_EQ(StaticUpstream("site"), "http://static.quorvane.invalid/site");

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto visit = [&](const std::string& raw) {
    tcp::socket client = Visit(ioc, acc, *p, raw);
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    beast::error_code ec;
    beast::http::read(client, buf, res, ec);
    return std::pair{res.result_int(), res.body()};
  };
  auto get = [&](const std::string& path) { return visit("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"); };
  EXPECT_EQ(get("/"), (std::pair<unsigned, std::string>{200, "<h1>home</h1>"}));
  EXPECT_EQ(get("/app/x?y=1"), (std::pair<unsigned, std::string>{200, "<h1>home</h1>"}));
  EXPECT_EQ(get("/.env"), (std::pair<unsigned, std::string>{404, kNotFound}));
  EXPECT_EQ(get("/docs%2fguide.txt").first, 404u);
  auto post = visit("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.first, 405u);
  EXPECT_EQ(p->RequestsHour("site"), 5);
  p->Close();

  // Without a static-site socket the placeholder answers like an address
  // where nothing listens.
  cfg.static_sock.clear();
  p = Proxy::New(cfg);
  p->SetProjects({{"site", {}}});
  p->SetUpstream("site", StaticUpstream("site"));
  EXPECT_EQ(get("/"), (std::pair<unsigned, std::string>{502, "The app isn't answering right now. Try again in a moment.\n"}));
  p->Close();
}

}  // namespace
}  // namespace qv::proxy

namespace qv::proxy {
namespace {

// A proxy inside the daemon answers static sites on its own loops: every
// answer, byte for byte, is the one the static-site socket gives through
// the proxy.
TEST(Static, TheProxysOwnAnswersAreTheSocketsAnswers) {
  SiteFixture f;
  auto lookup = [&f](const std::string& app) -> base::Result<Site> {
    if (app != "site") return base::New("not a static site");
    return Site{f.site, f.rewrites};
  };
  Config over_socket;
  over_socket.threads = 1;
  over_socket.static_sock = f.sock;
  Config here = over_socket;
  here.static_sock = "/nonexistent/static.sock";  // never dialled
  here.sites = lookup;
  std::unique_ptr<Proxy> proxies[] = {Proxy::New(over_socket), Proxy::New(here)};
  for (auto& p : proxies) {
    p->SetProjects({{"site", {.headers = {{"/docs/**", {{"Cache-Control", "no-store"}}}}}}});
    p->SetUpstream("site", StaticUpstream("site"));
  }

  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The whole answer to one request as it came over the wire.
  auto raw = [&](Proxy& p, const std::string& head) {
    tcp::socket client = Visit(ioc, acc, p, head);
    std::string got;
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) {
      size_t n = client.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
    }
    return got;
  };
  const std::string etag = [&] {
    std::string a = raw(*proxies[0], "GET /digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    size_t at = a.find("Etag: ");
    if (at == std::string::npos) at = a.find("ETag: ");
    return at == std::string::npos ? std::string() : a.substr(at + 6, a.find("\r\n", at) - at - 6);
  }();
  ASSERT_FALSE(etag.empty());
  struct Case {
    std::string line;  // request line
    std::string more;  // further header lines
  } cases[] = {
      {"GET / HTTP/1.1", ""},
      {"GET /index.html?x=1 HTTP/1.1", ""},
      {"GET /app/deep/route HTTP/1.1", ""},
      {"GET /folder HTTP/1.1", ""},
      {"GET /docs/guide.txt HTTP/1.1", ""},
      {"GET /page HTTP/1.1", ""},
      {"GET /blob HTTP/1.1", ""},
      {"GET /.env HTTP/1.1", ""},
      {"GET /docs%2fguide.txt HTTP/1.1", ""},
      {"GET /link-out HTTP/1.1", ""},
      {"GET /nothing HTTP/1.1", ""},
      {"HEAD /about.html HTTP/1.1", ""},
      {"HEAD /nothing HTTP/1.1", ""},
      {"POST / HTTP/1.1", "Content-Length: 0\r\n"},
      {"GET /digits.txt HTTP/1.1", "Range: bytes=2-5\r\n"},
      {"GET /digits.txt HTTP/1.1", "Range: bytes=-3\r\n"},
      {"GET /digits.txt HTTP/1.1", "Range: bytes=50-\r\n"},
      {"GET /digits.txt HTTP/1.1", "Range: pages=1-2\r\n"},
      {"GET /digits.txt HTTP/1.1", "Range: bytes=1-2\r\nIf-Range: \"other\"\r\n"},
      {"GET /digits.txt HTTP/1.1", "If-None-Match: " + etag + "\r\n"},
      {"GET /digits.txt HTTP/1.1", "If-Match: \"other\"\r\n"},
      {"GET /digits.txt HTTP/1.1", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n"},
      {"GET /digits.txt HTTP/1.0", ""},
      {"GET /large.txt HTTP/1.1", ""},
      {"GET /large.txt HTTP/1.0", ""},
      {"HEAD /large.txt HTTP/1.1", ""},
      {"GET /large.txt HTTP/1.1", "Range: bytes=100-250000\r\n"},
      {"GET /large.txt HTTP/1.1", "Range: bytes=-20000\r\n"},
      {"GET /large.txt HTTP/1.1", "Range: bytes=5-9\r\n"},
  };
  for (const Case& c : cases) {
    std::string head = c.line + "\r\nHost: x\r\n" + c.more + "Connection: close\r\n\r\n";
    std::string a = raw(*proxies[0], head), b = raw(*proxies[1], head);
    EXPECT_EQ(a.substr(0, 9), c.line.find("HTTP/1.0") == std::string::npos ? "HTTP/1.1 " : "HTTP/1.0 ") << c.line;
    EXPECT_EQ(b, a) << c.line << " " << c.more;
  }
  // The header rules apply to the answers made here as to the others.
  std::string docs = raw(*proxies[1], "GET /docs/guide.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(docs.find("Cache-Control: no-store\r\n"), std::string::npos) << docs;
  EXPECT_EQ(proxies[1]->RequestsHour("site"), proxies[0]->RequestsHour("site"));
  for (auto& p : proxies) p->Close();
}

}  // namespace
}  // namespace qv::proxy
