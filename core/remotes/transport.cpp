// The two ways a Client's requests travel: HTTPS to another server, with the
// server's certificate checked against its host name, and the daemon's Unix
// socket for calls that this computer's daemon carries on. Neither follows a
// redirect: a 3xx is an answer like any other, so a token never travels to
// an address the user did not name.
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/fd.h"
#include "base/http/client.h"
#include "core/remotes/remotes.h"
#include "core/remotes/tls_stream.h"

namespace qv::remotes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Err;
using base::Result;
using boost::system::error_code;

namespace {

struct URL {
  std::string scheme, host, port, target;
  std::string authority;  // as written, for the Host header
};

Result<URL> ParseURL(std::string_view url) {
  URL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return base::New("remotes: bad URL " + std::string(url));
  u.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  u.authority = std::string(rest.substr(0, slash));
  // An address without a path asks for "/", since a request line can't have an empty target.
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view a = u.authority;
  // An IPv6 literal has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return base::New("remotes: bad URL " + std::string(url));
    u.host = std::string(a.substr(1, close - 1));
    if (close + 1 < a.size() && a[close + 1] == ':') u.port = std::string(a.substr(close + 2));
  } else {
    size_t colon = a.rfind(':');
    u.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(a.substr(colon + 1));
  }
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  if (u.host.empty()) return base::New("remotes: bad URL " + std::string(url));
  return u;
}

// Marks errors from the TLS layer, so that a refused certificate reads differently from a network
// failure.
std::string Describe(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return "tls: " + ec.message();
  }
  return ec.message();
}

// Connect hands out long-lived streams carried by pumps_, while both round trips go through
// Exchange, which opens a new connection for each request and never reuses it.
class HTTPS final : public Transport {
 public:
  explicit HTTPS(TLSOptions opts) : opts_(std::move(opts)) {}
  // The streams' pumps flush what their callers wrote, then end.
  ~HTTPS() override { pumps_.Close(); }

  // ctx bounds only the dialling. The stream itself belongs to pumps_ and lives until the caller
  // closes the returned descriptor, the server ends it or this transport is destroyed.
  Result<int> Connect(const base::Context& ctx, std::string_view url) override {
    QV_ASSIGN(URL u, ParseURL(url));
    if (u.scheme != "https") return base::New("remotes: only https addresses are called");
    return OpenTLSStream(ctx, pumps_, u.host, u.port, opts_.ca_pem);
  }

  Result<Answer> RoundTrip(const base::Context& ctx, std::string_view method, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                           int64_t max_body) override {
    QV_ASSIGN(URL u, ParseURL(url));
    if (u.scheme != "https") return base::New("remotes: only https addresses are called");
    // Exactly one of the last two pointers is set, here the text; Exchange relies on that when it
    // works out the length.
    auto r = base::Catch("remotes", [&] { return Exchange(ctx, method, u, headers, &body, nullptr, max_body); });
    if (!r) return r.error();
    return std::move(*r);
  }

  Result<Answer> RoundTripFrom(const base::Context& ctx, std::string_view method, std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const BodySource& body, int64_t max_body) override {
    QV_ASSIGN(URL u, ParseURL(url));
    if (u.scheme != "https") return base::New("remotes: only https addresses are called");
    auto r = base::Catch("remotes", [&] { return Exchange(ctx, method, u, headers, nullptr, &body, max_body); });
    if (!r) return r.error();
    return std::move(*r);
  }

 private:
  // One exchange; the body is text, or source read as it goes out.
  Result<Answer> Exchange(const base::Context& ctx, std::string_view method, const URL& u,
                          const std::vector<std::pair<std::string, std::string>>& headers, const std::string* text,
                          const BodySource* source, int64_t max_body) {
    // The context is private to this call and run on the calling thread. The coroutine can
    // therefore refer to locals of this function, which outlive it because ioc.run() returns only
    // when its work is done.
    asio::io_context ioc{1};
    ssl::context sctx(ssl::context::tls_client);
    sctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    if (!opts_.ca_pem.empty()) {
      sctx.add_certificate_authority(asio::buffer(opts_.ca_pem), ec);
      if (ec) return base::New("remotes: the trusted certificates can't be read: " + ec.message());
    } else {
      sctx.set_default_verify_paths(ec);
      if (ec) return base::New("remotes: the system's certificates can't be read: " + ec.message());
    }
    // This checks the certificate chain only; the match with the host name comes from the callback
    // set on the stream below.
    sctx.set_verify_mode(ssl::verify_peer);

    beast::ssl_stream<beast::tcp_stream> stream(ioc, sctx);
    // Parsing serves only to tell a literal address from a name: the TLS server name extension
    // carries DNS names, so it is left out for an address such as 127.0.0.1.
    error_code addr_ec;
    asio::ip::make_address(u.host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str())) {
      return base::New("remotes: the server name can't be set for TLS");
    }
    stream.set_verify_callback(ssl::host_name_verification(u.host));

    auto deadline = ctx.Deadline();
    // The deadline is a point in time, not a duration, so arming it again before each step never
    // extends the exchange. Without a deadline no timer is set.
    auto arm = [&] {
      if (deadline) beast::get_lowest_layer(stream).expires_at(*deadline);
    };
    std::string where = "https://" + u.authority;

    // Stands as the outcome unless the coroutine replaces it; each of its exits below sets result
    // first.
    Result<Answer> result = base::New("remotes: no answer");
    auto run = [&]() -> asio::awaitable<void> {
      asio::ip::tcp::resolver res(ioc);
      arm();
      auto [rec, eps] = co_await res.async_resolve(u.host, u.port, as_tuple(use_awaitable));
      if (rec) {
        result = base::New("dial " + where + ": " + Describe(rec));
        co_return;
      }
      arm();
      auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(eps, as_tuple(use_awaitable));
      if (cec) {
        result = base::New("dial " + where + ": " + Describe(cec));
        co_return;
      }
      arm();
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
      if (hec) {
        result = base::New("tls handshake with " + where + ": " + Describe(hec));
        co_return;
      }
      // The request type has an empty body because only the header goes through the serializer.
      // The body follows as raw bytes, which lets text and a streamed source share the same header
      // code, but means the length has to be set by hand.
      bhttp::request<bhttp::empty_body> req;
      req.method_string(std::string(method));
      req.target(u.target);
      req.version(11);
      req.set(bhttp::field::host, u.authority);
      for (const auto& [k, v] : headers) req.insert(k, v);
      const uint64_t length = source ? source->size : text->size();
      // A GET with empty text sends no Content-Length, a POST with empty text sends 0, and a
      // source always states its size, even when that is 0.
      if (source || length > 0 || method == "POST" || method == "PUT" || method == "PATCH") req.content_length(length);
      req.keep_alive(false);
      bhttp::request_serializer<bhttp::empty_body> sr(req);
      arm();
      auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, as_tuple(use_awaitable));
      if (!wec && text && !text->empty()) {
        arm();
        std::tie(wec, wn) = co_await asio::async_write(stream, asio::buffer(*text), as_tuple(use_awaitable));
      }
      if (!wec && source) {
        // A piece at a time: an archive of gigabytes is never in memory.
        std::string piece(64 << 10, '\0');
        // A source of 100,000 bytes is asked for 65,536 and then 34,464. A read may return less
        // than asked; the loop goes on until the stated size is sent.
        for (uint64_t left = source->size; left > 0 && !wec;) {
          auto got = source->read(piece.data(), static_cast<size_t>(std::min<uint64_t>(piece.size(), left)));
          // The header has already promised the full size, so a source that ends early must fail
          // the exchange; taking 0 as progress would loop for ever.
          if (got && *got == 0) got = base::New("remotes: the body ended before its size");
          // left is unsigned, so subtracting more than remains would wrap round to a huge count.
          if (got && *got > left) got = base::New("remotes: the body is longer than its size");
          if (!got) {
            result = got.error();
            co_return;
          }
          left -= *got;
          arm();
          std::tie(wec, wn) =
              co_await asio::async_write(stream, asio::buffer(piece.data(), *got), as_tuple(use_awaitable));
        }
      }
      if (wec) {
        result = base::New("send to " + where + ": " + Describe(wec));
        co_return;
      }
      beast::flat_buffer buf;
      bhttp::response_parser<bhttp::string_body> p;
      p.header_limit(64 << 10);
      // Sets the caller's cap in place of the parser's default limit.
      p.body_limit(static_cast<uint64_t>(max_body));
      arm();
      auto [rec2, rn] = co_await bhttp::async_read(stream, buf, p, as_tuple(use_awaitable));
      Answer a;
      // Reaching the cap is not a failure: the caller gets the status with truncated set. The
      // header must be complete, since the status and version are read from it below.
      if (rec2 == bhttp::error::body_limit && p.is_header_done()) {
        a.truncated = true;
      } else if (rec2 && !(rec2 == bhttp::error::end_of_stream && p.is_done())) {
        result = base::New("read from " + where + ": " + Describe(rec2));
        co_return;
      }
      a.status = static_cast<int>(p.get().result_int());
      if (auto it = p.get().find("X-Quorvane-Version"); it != p.get().end()) a.version_header = std::string(it->value());
      a.body = std::move(p.get().body());
      if (a.body.size() > static_cast<size_t>(max_body)) {
        a.body.resize(static_cast<size_t>(max_body));
        a.truncated = true;
      }
      result = std::move(a);
      // The result is already settled and the connection is not kept, so an error while closing
      // changes nothing.
      error_code ignore;
      beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
    };
    asio::co_spawn(ioc, run(), asio::detached);
    ioc.run();
    return result;
  }

  TLSOptions opts_;
  // Rooted in the background context rather than in that of a Connect call, so a stream can
  // outlive the call that opened it. The destructor's Close is what ends the pumps.
  base::TaskGroup pumps_{base::Context::Background()};
};

// Calls over the daemon's socket: the URL's host is a placeholder.
class UnixSocket final : public Transport {
 public:
  // path_ is declared before client_ and so is initialised first, copying the path before it is
  // moved into the client's options. Swapping the two members would leave path_ with a moved-from
  // string.
  explicit UnixSocket(std::string path) : path_(path), client_(http::ClientOptions::Unix(std::move(path))) {}

  // Ignores the URL, as there is just one place to connect to. The descriptor is the socket
  // itself, with no pump between, and belongs to the caller.
  Result<int> Connect(const base::Context&, std::string_view) override {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::SysErr("socket", errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating NUL must also fit in sun_path.
    if (path_.size() >= sizeof sa.sun_path) {
      ::close(fd);
      return base::New("remotes: socket path too long");
    }
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::SysErr("dial unix " + path_, e);
    }
    return fd;
  }

  Result<Answer> RoundTrip(const base::Context& ctx, std::string_view method, std::string_view url,
                           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                           int64_t max_body) override {
    return Trip(ctx, method, url, headers, &body, nullptr, max_body);
  }

  Result<Answer> RoundTripFrom(const base::Context& ctx, std::string_view method, std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const BodySource& body, int64_t max_body) override {
    return Trip(ctx, method, url, headers, nullptr, &body, max_body);
  }

 private:
  // Serves both round trips, with either text or source set. The answer is gathered through
  // callbacks as it arrives, so the cap is enforced without holding more than max_body bytes of
  // it.
  Result<Answer> Trip(const base::Context& ctx, std::string_view method, std::string_view url,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string* text,
                      const BodySource* source, int64_t max_body) {
    QV_ASSIGN(URL u, ParseURL(url));
    http::Request req;
    req.method = std::string(method);
    req.target = u.target;
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    req.headers.Set("Host", u.authority);
    if (text) req.body = *text;
    Answer a;
    bool over = false;
    http::Client::Streams st;
    if (source) {
      st.body = source->read;
      st.body_size = source->size;
    }
    st.on_head = [&](const http::Response& head) {
      a.status = head.status;
      a.version_header = head.headers.Get("X-Quorvane-Version");
      return base::Ok();
    };
    // Returned from on_body to make the client stop reading; it never reaches the caller, because
    // over is set along with it.
    static const Err kFull = base::New("remotes: answer cap reached");
    st.on_body = [&](std::string_view chunk) -> base::Status {
      // The body never grows past max_body, so this can't wrap. With a cap of 10 and 8 bytes held,
      // a chunk of 5 adds 2 and sets over; a chunk of 2 fills the cap exactly and is not a
      // truncation.
      size_t room = static_cast<size_t>(max_body) - a.body.size();
      if (chunk.size() > room) {
        a.body.append(chunk.substr(0, room));
        over = true;
        return kFull;
      }
      a.body.append(chunk);
      return base::Ok();
    };
    auto r = client_.Do(ctx, req, st);
    // An error after the cap was hit is the stop asked for above, so the shortened answer is
    // returned; any other error is passed on.
    if (!r && !over) return r.error();
    a.truncated = over;
    return a;
  }

  std::string path_;
  http::Client client_;
};

}  // namespace

// The default for a transport that doesn't override it; both classes above do.
Result<int> Transport::Connect(const base::Context&, std::string_view) {
  return base::New("remotes: this road can't carry a stream yet");
}

// Letting go of the last reference runs the destructor, which can block while open streams flush
// what their callers wrote.
std::shared_ptr<Transport> NewHTTPSTransport(TLSOptions opts) { return std::make_shared<HTTPS>(std::move(opts)); }

std::shared_ptr<Transport> NewUnixTransport(std::string path) { return std::make_shared<UnixSocket>(std::move(path)); }

}  // namespace qv::remotes
