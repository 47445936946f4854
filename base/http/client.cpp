#include "base/http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "base/http/wire.h"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Err;
using base::Result;
using boost::system::error_code;

namespace {

// One connection with the event loop that drives it. The loop runs on the
// calling thread for the length of one exchange, so a connection needs no
// thread of its own and a call blocks exactly as long as its exchange.
// One socket type for every family, so the exchange is compiled once.
using Socket = asio::generic::stream_protocol::socket;

struct Conn {
  asio::io_context ioc{1};
  std::optional<Socket> sock;
  beast::flat_buffer buf;

  bool Open() const { return sock && sock->is_open(); }
  void Close() {
    error_code ec;
    if (sock) sock->close(ec);
  }
};

// What one attempt gave: an answer, or an error and whether the peer sent
// nothing at all (so that a stale kept-alive connection can be retried).
struct Outcome {
  Result<Response> resp = Err();
  bool silent = false;
  bool reusable = false;
};

bool Idempotent(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

bool WantsLength(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> idle;

  std::string Where() const {
    if (!opts.unix_path.empty()) return "unix " + opts.unix_path;
    return "tcp " + HostPort(opts.host, opts.host.find(':') != std::string::npos, opts.port);
  }

  asio::awaitable<Result<void>> Dial(Conn& c) {
    using generic = asio::generic::stream_protocol;
    if (!opts.unix_path.empty()) {
      c.sock.emplace(c.ioc);
      generic::endpoint ep(asio::local::stream_protocol::endpoint(opts.unix_path));
      auto [ec] = co_await c.sock->async_connect(ep, as_tuple(use_awaitable));
      if (ec) co_return Err::Make<DialError>("http: dial " + Where() + ": " + ec.message());
      co_return base::Ok();
    }
    asio::ip::tcp::resolver res(c.ioc);
    auto [rec, eps] = co_await res.async_resolve(opts.host, std::to_string(opts.port), as_tuple(use_awaitable));
    if (rec) co_return Err::Make<DialError>("http: dial " + Where() + ": " + rec.message());
    error_code last = asio::error::host_not_found;
    for (const auto& e : eps) {
      c.sock.emplace(c.ioc);
      auto [ec] = co_await c.sock->async_connect(generic::endpoint(e.endpoint()), as_tuple(use_awaitable));
      last = ec;
      if (!ec) break;
      c.Close();
    }
    if (last) co_return Err::Make<DialError>("http: dial " + Where() + ": " + last.message());
    int one = 1;
    ::setsockopt(c.sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    co_return base::Ok();
  }

  asio::awaitable<Outcome> Exchange(Conn& c, Socket& sock, const Request& req, const Streams& st,
                                    const std::string& what) {
    Outcome out;
    auto head = std::make_shared<bhttp::request<bhttp::empty_body>>();
    head->method_string(req.method);
    head->target(req.target);
    head->version(11);
    for (const auto& f : req.headers.All()) {
      if (beast::iequals(f.name, "Content-Length") || beast::iequals(f.name, "Transfer-Encoding")) continue;
      head->insert(f.name, f.value);
    }
    if (!req.headers.Has("Host"))
      head->set(bhttp::field::host, opts.unix_path.empty() ? HostPort(opts.host, opts.host.find(':') != std::string::npos,
                                                                      opts.port)
                                                           : "localhost");
    const bool source = static_cast<bool>(st.body);
    if (!source) {
      if (!req.body.empty() || WantsLength(req.method)) head->content_length(req.body.size());
    } else if (st.body_size) {
      head->content_length(*st.body_size);
    } else {
      head->chunked(true);
    }
    head->keep_alive(opts.keep_alive);

    // The request goes out while the answer is read: a server may answer
    // (413, say) before it has taken the whole body.
    struct WriteState {
      error_code ec;
      Err source_err;
      bool done = false;
    };
    auto ws = std::make_shared<WriteState>();
    auto writer = [&c, &sock, &req, &st, head, ws, source]() -> asio::awaitable<void> {
      bhttp::request_serializer<bhttp::empty_body> sr(*head);
      auto [ec, n] = co_await bhttp::async_write_header(sock, sr, as_tuple(use_awaitable));
      if (ec) {
        ws->ec = ec;
        co_return;
      }
      if (!source) {
        if (!req.body.empty())
          std::tie(ws->ec, std::ignore) =
              co_await asio::async_write(sock, asio::buffer(req.body), as_tuple(use_awaitable));
        co_return;
      }
      std::string chunk(64 << 10, '\0');
      uint64_t sent = 0;
      for (;;) {
        auto got = st.body(chunk.data(), chunk.size());
        if (got && st.body_size && sent + *got > *st.body_size)
          got = base::New("http: request body longer than its declared size");
        if (got && *got == 0 && st.body_size && sent != *st.body_size)
          got = base::New("http: request body shorter than its declared size");
        if (!got) {
          ws->source_err = got.error();
          c.Close();
          co_return;
        }
        if (*got == 0) break;
        sent += *got;
        auto data = asio::buffer(chunk.data(), *got);
        if (st.body_size)
          std::tie(ws->ec, std::ignore) = co_await asio::async_write(sock, data, as_tuple(use_awaitable));
        else
          std::tie(ws->ec, std::ignore) =
              co_await asio::async_write(sock, bhttp::make_chunk(data), as_tuple(use_awaitable));
        if (ws->ec) co_return;
      }
      if (!st.body_size)
        std::tie(ws->ec, std::ignore) =
            co_await asio::async_write(sock, bhttp::make_chunk_last(), as_tuple(use_awaitable));
    };
    asio::co_spawn(c.ioc, std::move(writer), [ws](std::exception_ptr) { ws->done = true; });

    auto fail = [&](Err e, bool silent) -> Outcome {
      c.Close();
      Outcome o;
      o.resp = ws->source_err ? ws->source_err : std::move(e);
      o.silent = silent && !ws->source_err;
      return o;
    };

    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(static_cast<uint32_t>(std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
    p.body_limit(boost::none);
    if (req.method == "HEAD") p.skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(sock, c.buf, p, as_tuple(use_awaitable));
    if (ec) {
      if (ws->ec && !p.got_some()) co_return fail(base::New("http: " + what + ": write: " + ws->ec.message()), true);
      co_return fail(base::New("http: " + what + ": read answer: " + ec.message()), !p.got_some());
    }
    Response r;
    r.status = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) r.headers.Add(std::string(f.name_string()), std::string(f.value()));
    if (st.on_head) {
      if (auto h = st.on_head(r); !h) co_return fail(h.error(), false);
    }
    std::string chunk(64 << 10, '\0');
    while (!p.is_done()) {
      auto& b = p.get().body();
      b.data = chunk.data();
      b.size = chunk.size();
      auto [rec, rn] = co_await bhttp::async_read(sock, c.buf, p, as_tuple(use_awaitable));
      size_t got = chunk.size() - b.size;
      if (rec && rec != bhttp::error::need_buffer)
        co_return fail(base::New("http: " + what + ": read answer: " + rec.message()), false);
      if (got == 0) continue;
      if (st.on_body) {
        if (auto h = st.on_body(std::string_view(chunk.data(), got)); !h) co_return fail(h.error(), false);
      } else {
        if (opts.max_body >= 0 && r.body.size() + got > static_cast<uint64_t>(opts.max_body))
          co_return fail(base::WrapWith(ErrBodyTooLarge, "http: " + what + ": answer body over " +
                                                             std::to_string(opts.max_body) + " bytes"),
                         false);
        r.body.append(chunk.data(), got);
      }
    }
    out.reusable = opts.keep_alive && p.get().keep_alive() && ws->done && !ws->ec;
    if (!ws->done) c.Close();  // answered before the request was all sent
    out.resp = std::move(r);
    co_return out;
  }

  asio::awaitable<Outcome> Attempt(Conn& c, const Request& req, const Streams& st, const std::string& what) {
    if (!c.Open()) {
      auto d = co_await Dial(c);
      if (!d) {
        Outcome o;
        o.resp = d.error();
        co_return o;
      }
    }
    co_return co_await Exchange(c, *c.sock, req, st, what);
  }

  std::shared_ptr<Conn> TakeIdle() {
    std::lock_guard lk(mu);
    if (idle.empty()) return nullptr;
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }

  void PutIdle(std::shared_ptr<Conn> c) {
    std::lock_guard lk(mu);
    if (idle.size() < 8) idle.push_back(std::move(c));
  }

  Outcome Run(const std::shared_ptr<Conn>& c, const base::Context& ctx, const Request& req, const Streams& st,
              const std::string& what) {
    Outcome out;
    // Cancelling the context closes the socket under the exchange; the
    // token keeps a late cancellation from closing the connection after it
    // has gone back to the pool.
    auto live = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<Conn> weak = c;
    auto reg = ctx.OnDone([weak, live] {
      if (auto s = weak.lock())
        asio::post(s->ioc, [weak, live] {
          auto conn = weak.lock();
          if (conn && *live) conn->Close();
        });
    });
    c->ioc.restart();
    bool done = false;
    asio::co_spawn(c->ioc, Attempt(*c, req, st, what), [&](std::exception_ptr e, Outcome o) {
      done = true;
      if (e) {
        c->Close();
        out.resp = base::New("http: " + what + ": internal failure");
        return;
      }
      out = std::move(o);
    });
    for (;;) {
      try {
        c->ioc.run();
        break;
      } catch (const std::exception& e) {
        c->Close();
        if (done) break;
      }
    }
    *live = false;
    if (!done) {
      c->Close();
      out.resp = base::New("http: " + what + ": exchange did not finish");
    }
    if (!out.resp && ctx.Done()) out.resp = base::Wrap(ctx.Error(), "http: " + what);
    return out;
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Result<Response> Client::Do(const base::Context& ctx, const Request& req) { return Do(ctx, req, Streams{}); }

Result<Response> Client::Do(const base::Context& ctx, const Request& req, const Streams& streams) {
  std::string what = req.method + " " + req.target;
  if (ctx.Done()) return base::Wrap(ctx.Error(), "http: " + what);
  if (impl_->opts.unix_path.empty() && impl_->opts.host.empty())
    return base::New("http: " + what + ": no address to connect to");
  try {
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> c = impl_->opts.keep_alive ? impl_->TakeIdle() : nullptr;
      bool reused = c != nullptr;
      if (!c) c = std::make_shared<Conn>();
      Outcome o = impl_->Run(c, ctx, req, streams, what);
      if (o.resp) {
        if (o.reusable && c->Open()) impl_->PutIdle(std::move(c));
        return std::move(o.resp);
      }
      // A kept-alive connection the server has dropped meanwhile: nothing
      // came back, so a request that may be repeated is sent again.
      if (reused && o.silent && attempt == 0 && Idempotent(req.method) && !streams.body && !ctx.Done()) continue;
      return std::move(o.resp);
    }
  } catch (const std::exception& e) {
    return base::New("http: " + what + ": " + e.what());
  }
}

}  // namespace qv::http
