/*
 * Builds one HTTPS request for another machine, sends it and gives back the answer. Pair and the
 * signed calls each fill an Exchange, and RoundTrip carries it out on a connection that serves
 * that one request. The signed calls meet in Send, which checks identity, address and target and
 * makes the signature before a connection is opened. RoundTrip blocks its caller while a coroutine
 * takes the steps in order: connect, TLS handshake, send, read the head, read the body. An answer
 * with an error status such as 404 is still a result, so callers have to look at the status.
 */
#include "qvd/pairing/client.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qv::pairing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using asio::use_awaitable;
using asio::experimental::as_tuple;
using base::Err;
using base::Result;
using boost::system::error_code;

const Err ErrNoRedirect = base::New("pairing: the other machine answered with a redirect, which is never followed");

// Puts the cause inside an Unreachable, so that base::As finds the kind of failure while base::Is
// still finds a cause such as ErrNoRedirect.
Err MakeUnreachable(Err cause) { return Err::Make<Unreachable>(std::move(cause)); }

// Gives only the status; the answer's text stays out of the message and is had from Body().
std::string Refused::Message() const { return fmt::format("pairing: the other machine answered {}", status_); }

namespace {

// A pairing answer longer than this is cut, and Pair then treats it as a refusal even when its
// status is 200.
constexpr int64_t kPairAnswerMax = 65536;
constexpr int64_t kJSONAnswerMax = 16 << 20;
// Holds for calls with a sink when the answer isn't a success; calls without a sink use their own
// max_body for every status they keep.
constexpr int64_t kErrorAnswerMax = 65536;
constexpr auto kPairLimit = std::chrono::seconds(30);
constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Counts from the end of sending until the whole head is read, so it includes the time the other
// machine takes to work on the request. The body isn't under it.
constexpr auto kHeaderLimit = std::chrono::seconds(60);

bool In4(uint32_t a, uint32_t net, int bits) {
  // Shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0 bits gets its mask without
  // a shift.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

bool Public4(const asio::ip::address_v4& v4) {
  const uint32_t a = v4.to_uint();
  struct Net {
    uint32_t net;
    int bits;
  };
  static const Net refused[] = {
      {0x00000000, 8},   // this network, the unspecified address
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, and the broadcast address
  };
  for (const Net& n : refused)
    if (In4(a, n.net, n.bits)) return false;
  return true;
}

bool Public6(const asio::ip::address_v6& v6) {
  if (v6.is_v4_mapped()) return Public4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  auto v4At = [&](int i) {
    return asio::ip::address_v4((uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) |
                                uint32_t(b[i + 3]));
  };
  static const uint8_t nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // The prefix fills 12 bytes and the IPv4 address is the last 4: 64:ff9b::a00:1 ends in 0a 00 00
  // 01, which is 10.0.0.1.
  if (std::equal(nat64, nat64 + 12, b.begin())) return Public4(v4At(12));
  // Here the IPv4 address follows the 2-byte prefix, in bytes 2 to 5.
  if (b[0] == 0x20 && b[1] == 0x02) return Public4(v4At(2));
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;  // unique local
  // Global unicast is 2000::/3; everything else is not dialled.
  return (b[0] & 0xe0) == 0x20;
}

// "host" and "port" of an address in normal form.
std::pair<std::string, std::string> HostPort(const std::string& address) {
  std::string rest = address.substr(std::string_view("https://").size());
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return {rest, "443"};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Marks errors of the TLS layer, so that a bad certificate can be told from a network failure in
// the message.
std::string Describe(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return "tls: " + ec.message();
  }
  return ec.message();
}

}  // namespace

// Text that doesn't parse as an IP address, a host name for instance, counts as not public.
bool PublicAddr(std::string_view ip) {
  error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v4()) return Public4(a.to_v4());
  return Public6(a.to_v6());
}

namespace internal {

// Carries out one exchange on the calling thread and returns when it is over. The pointers in x
// are borrowed, so body, stream, sink and head must stay alive until then. A null dial means
// resolving the host here and connecting only to public addresses.
Result<Answer> RoundTrip(const base::Context& ctx, const DialFunc& dial, const Exchange& x) {
  const auto [host, port] = HostPort(x.address);
  // One thread runs this context, the one that calls ioc.run() below. A cancellation is posted to
  // it, so the stream is touched on that thread only.
  asio::io_context ioc{1};
  ssl::context sctx(ssl::context::tls_client);
  sctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  Dialled given;
  // A dialler brings its own trust: its certificates are added to an empty store, and the system's
  // are not loaded. Its socket is closed by hand on each failure until the stream has taken it
  // over.
  if (dial) {
    auto got = dial(ctx, host + ":" + port);
    if (!got) return MakeUnreachable(got.error());
    given = std::move(*got);
    sctx.add_certificate_authority(asio::buffer(given.ca_pem), ec);
    if (ec) {
      ::close(given.fd);
      return MakeUnreachable(base::New("pairing: the trusted certificates can't be read: " + ec.message()));
    }
  } else {
    sctx.set_default_verify_paths(ec);
    if (ec) return MakeUnreachable(base::New("pairing: the system's certificates can't be read: " + ec.message()));
  }
  // An Asio context doesn't verify the peer unless told to; without this line a certificate from
  // anyone would do.
  sctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, sctx);
  // Names the host in the handshake, so that a server with several certificates can choose the
  // right one.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    if (given.fd >= 0) ::close(given.fd);
    return MakeUnreachable(base::New("pairing: the server name can't be set for TLS"));
  }
  // Chain verification alone would accept a valid certificate for some other host; this also ties
  // it to the host asked for.
  stream.set_verify_callback(ssl::host_name_verification(host));
  if (given.fd >= 0) {
    auto& sock = beast::get_lowest_layer(stream).socket();
    // Once an assign succeeds, the stream owns the descriptor and closes it when it is destroyed.
    sock.assign(asio::ip::tcp::v6(), given.fd, ec);
    if (ec) sock.assign(asio::ip::tcp::v4(), given.fd, ec);
    if (ec) {
      ::close(given.fd);
      return MakeUnreachable(base::New("pairing: " + ec.message()));
    }
  }
  const std::string where = x.method + " " + x.address + x.target;
  auto deadline = ctx.Deadline();
  // A step's own limit, never past the caller's deadline.
  auto arm = [&](std::chrono::nanoseconds limit) {
    auto at = std::chrono::steady_clock::now() + limit;
    if (deadline && *deadline < at) at = *deadline;
    beast::get_lowest_layer(stream).expires_at(at);
  };
  // Lifts a step's limit but keeps the caller's deadline. A limit left armed would go on to cut
  // off a long upload or an event stream that is still running.
  auto unarm = [&] {
    if (deadline) {
      beast::get_lowest_layer(stream).expires_at(*deadline);
    } else {
      beast::get_lowest_layer(stream).expires_never();
    }
  };
  // The caller's cancellation closes the socket, which ends every step.
  auto reg = ctx.OnDone([&] { asio::post(ioc, [&] { beast::get_lowest_layer(stream).cancel(); }); });

  // Holds a failure from the start, so a run that ends without setting a result still reports an
  // error.
  Result<Answer> result = MakeUnreachable(base::New("pairing: no answer"));
  auto fail = [&](std::string what, Err cause) {
    result = MakeUnreachable(base::WrapWith(cause, fmt::format("{} {}: {}", what, where, cause.Message())));
  };
  auto run = [&]() -> asio::awaitable<void> {
    // Also taken when a dialler gives back no descriptor (-1): the host is then resolved here and
    // the public address check applies.
    if (given.fd < 0) {
      asio::ip::tcp::resolver res(ioc);
      // as_tuple hands the error back as a value. An exception thrown in the coroutine instead
      // ends it and shows up in the co_spawn handler below.
      auto [rec, eps] = co_await res.async_resolve(host, port, as_tuple(use_awaitable));
      if (rec) {
        fail("dial", base::New(Describe(rec)));
        co_return;
      }
      // The address dialled is the address checked.
      bool any = false;
      error_code last;
      bool connected = false;
      for (const auto& e : eps) {
        if (!PublicAddr(e.endpoint().address().to_string())) continue;
        any = true;
        arm(kConnectLimit);
        auto [cec] = co_await beast::get_lowest_layer(stream).socket().async_connect(e.endpoint(),
                                                                                   as_tuple(use_awaitable));
        if (!cec) {
          connected = true;
          break;
        }
        last = cec;
        error_code ignore;
        // The next address may be of the other IP family. Connecting a closed socket opens it anew
        // for the family of the endpoint, which an open one would not do.
        beast::get_lowest_layer(stream).socket().close(ignore);
      }
      // Kept apart from a failed connect, because here no connection was tried at all.
      if (!any) {
        result = MakeUnreachable(base::New(fmt::format("pairing: {} has no public address", host)));
        co_return;
      }
      if (!connected) {
        fail("dial", base::New(Describe(last)));
        co_return;
      }
    }
    arm(kHandshakeLimit);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    if (hec) {
      fail("tls handshake with", base::New(Describe(hec)));
      co_return;
    }
    unarm();
    bhttp::request<bhttp::empty_body> req;
    req.method_string(x.method);
    req.target(x.target);
    req.version(11);
    // The host header keeps a port given in the address, as in "peer.example:8443".
    req.set(bhttp::field::host, x.address.substr(std::string_view("https://").size()));
    for (const auto& [k, v] : x.headers) req.insert(k, v);
    // A request without a body carries no Content-Length. With one, length must equal the bytes
    // sent below, since the other machine counts on it.
    if (x.length > 0) req.content_length(static_cast<uint64_t>(x.length));
    req.keep_alive(false);
    // Only the head goes through the serializer. The request type has an empty body, and the real
    // one is written to the stream by hand after it.
    bhttp::request_serializer<bhttp::empty_body> sr(req);
    auto [wec, wn] = co_await bhttp::async_write_header(stream, sr, as_tuple(use_awaitable));
    if (!wec && x.body && !x.body->empty()) {
      std::tie(wec, wn) = co_await asio::async_write(stream, asio::buffer(*x.body), as_tuple(use_awaitable));
    }
    if (!wec && x.stream) {
      std::string out_buf(64 << 10, '\0');
      // Asks for no more than is left, so nothing goes out past the announced length. For 100000
      // bytes and a reader that fills the buffer, the reads are 65536 and 34464 bytes; the reader
      // is not asked again for its closing 0.
      for (uint64_t left = static_cast<uint64_t>(x.length); left > 0 && !wec;) {
        auto got = (*x.stream)(out_buf.data(), static_cast<size_t>(std::min<uint64_t>(out_buf.size(), left)));
        // A reader that ends early would leave left unchanged and the loop without an end, so it
        // becomes an error.
        if (got && *got == 0) got = base::New("pairing: the body ended before its length");
        if (!got) {
          fail("send to", got.error());
          co_return;
        }
        left -= *got;
        std::tie(wec, wn) = co_await asio::async_write(stream, asio::buffer(out_buf.data(), *got), as_tuple(use_awaitable));
      }
    }
    if (wec) {
      fail("send to", base::New(Describe(wec)));
      co_return;
    }
    // Shared by the head and body reads: reading the head may already take in the start of the
    // body, which waits here for the next read.
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::buffer_body> p;
    p.header_limit(64 << 10);
    // The answer is cut at max_body here, not refused: what was read is
    // kept.
    p.body_limit(boost::none);
    arm(kHeaderLimit);
    auto [hrec, hn] = co_await bhttp::async_read_header(stream, buf, p, as_tuple(use_awaitable));
    if (hrec) {
      fail("read from", base::New(Describe(hrec)));
      co_return;
    }
    unarm();
    const int status = static_cast<int>(p.get().result_int());
    // Refused before the head callback or the sink hears of the answer, for signed calls and
    // pairing alike.
    if (status >= 300 && status < 400) {
      result = MakeUnreachable(ErrNoRedirect);
      co_return;
    }
    Answer a;
    a.status = status;
    if (auto it = p.get().find(bhttp::field::content_type); it != p.get().end()) a.content_type = std::string(it->value());
    // Told once and only for a success. An error from it ends the exchange before any of the body
    // is passed on. The length is missing when the answer is chunked.
    if (x.sink && x.head && status < 300) {
      std::optional<uint64_t> length;
      if (auto n = p.content_length()) length = *n;
      if (base::Status st = (*x.head)(status, a.content_type, length); !st) {
        result = st.error();
        co_return;
      }
    }
    std::string chunk(64 << 10, '\0');
    int64_t sunk = 0;
    while (!p.is_done()) {
      // The parser needs fresh space on each pass. It lowers size by what it writes, so the
      // difference from the full chunk is what came: 65525 left of 65536 means 11 bytes.
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      // Some at a time, not a buffer's worth: a sink gets what came as it
      // comes.
      auto [rec2, rn] = co_await bhttp::async_read_some(stream, buf, p, as_tuple(use_awaitable));
      const size_t got = chunk.size() - p.get().body().size;
      if (x.sink && status < 300) {
        // sunk never passes max_body, so the subtraction can't go below zero and no sum can
        // overflow. The piece that breaks the limit isn't handed on, though earlier ones were.
        if (static_cast<int64_t>(got) > x.max_body - sunk) {
          fail("read from", base::New("pairing: the answer is longer than " + std::to_string(x.max_body) + " bytes"));
          co_return;
        }
        sunk += static_cast<int64_t>(got);
        if (got > 0) {
          // The sink's own error is the result, not wrapped as Unreachable, so the caller can tell
          // its own failure from the other machine's.
          if (base::Status st = (*x.sink)(std::string_view(chunk.data(), got)); !st) {
            result = st.error();
            co_return;
          }
        }
      } else {
        const int64_t limit = x.sink ? kErrorAnswerMax : x.max_body;
        // The kept body never grows past limit, so room can't wrap around. With a limit of 65536,
        // 60000 bytes kept and 10000 arriving, room is 5536: the body ends at 65536 and is marked
        // truncated. A body that just fills the limit is not.
        const size_t room = static_cast<size_t>(limit) - a.body.size();
        a.body.append(chunk.data(), std::min(got, room));
        if (got > room) {
          a.truncated = true;
          break;
        }
      }
      // Means only that chunk is full, and its bytes were dealt with above. It must be tested
      // before the errors, or a large answer would fail at its first full chunk.
      if (rec2 == bhttp::error::need_buffer) continue;
      // The end of the connection is accepted only when the parser holds the message to be
      // complete; an answer cut short is a failure.
      if (rec2 && !(rec2 == bhttp::error::end_of_stream && p.is_done())) {
        fail("read from", base::New(Describe(rec2)));
        co_return;
      }
    }
    result = std::move(a);
    error_code ignore;
    // The answer is already held, so an error in closing changes nothing.
    beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignore);
  };
  // Only queues the coroutine; ioc.run() does the work and returns when nothing is left to do. The
  // coroutine uses the locals of RoundTrip by reference, so they have to live until then.
  asio::co_spawn(ioc, run(), [&](std::exception_ptr e) {
    if (e) result = MakeUnreachable(base::New("pairing: the exchange failed"));
  });
  ioc.run();
  // After a cancellation or timeout the failed step reports just an aborted operation, so the
  // context's own error takes its place. An answer that came through is kept even if the context
  // has ended since.
  if (!result && ctx.Done()) {
    return MakeUnreachable(base::WrapWith(ctx.Error(), fmt::format("{}: {}", where, ctx.Error().Message())));
  }
  return result;
}

}  // namespace internal

// Sends no Authorization header. Only a 200 whose whole body parses as a hello is a success; a 200
// with other text, or one that was cut, becomes Refused with status 200.
Result<Hello> Client::Pair(const base::Context& ctx, std::string_view typed, const Hello& hello) {
  QV_ASSIGN(std::string addr, CheckAddress(typed));
  auto [pctx, cancel] = base::Context::WithTimeout(ctx, kPairLimit);
  const std::string body = MarshalHello(hello);
  internal::Exchange x;
  x.method = "POST";
  x.address = addr;
  x.target = "/v1/pair";
  x.headers = {{"Content-Type", "application/json"}};
  x.body = &body;
  x.length = static_cast<int64_t>(body.size());
  x.max_body = kPairAnswerMax;
  auto a = internal::RoundTrip(pctx, dial, x);
  cancel();
  if (!a) return a.error();
  if (a->status == 200) {
    if (auto h = UnmarshalHello(a->body); h && !a->truncated) return *h;
  }
  return Err::Make<Refused>(a->status, a->body);
}

// Common path of the signed calls. body_header is what the request says about its body and
// signed_sum what the signature covers; they differ only for Stream. RoundTrip would send body and
// then stream if both were set, so at most one should carry data.
Result<Answer> Client::Send(const base::Context& ctx, const Machine& m, std::string_view method,
                            std::string_view target, const std::string* body, const BodyRead* stream, int64_t length,
                            std::string_view body_header, std::string_view signed_sum,
                            std::string_view content_type, int64_t max_body, const BodySink* sink,
                            const AnswerHead* head) {
  if (signer == nullptr || self.empty()) return base::New("pairing: client without identity");
  QV_ASSIGN(std::string addr, CheckAddress(m.address));
  if (!target.starts_with("/")) return base::New("pairing: uri must start with /");
  // Read once, so that the address signed and the address in the header are the same even if the
  // function's answer changes.
  const std::string own = address ? address() : std::string();
  QV_ASSIGN(std::string auth,
            Authorization(*signer, self, m.host_id, method, target, signed_sum, own, Now()));
  internal::Exchange x;
  x.method = std::string(method);
  x.address = addr;
  x.target = std::string(target);
  x.headers.emplace_back("Authorization", auth);
  x.headers.emplace_back(std::string(BodyHeader), std::string(body_header));
  if (!own.empty()) x.headers.emplace_back(std::string(AddressHeader), own);
  if (!content_type.empty()) x.headers.emplace_back("Content-Type", std::string(content_type));
  x.headers.emplace_back("Accept", "application/json");
  x.body = body;
  x.stream = stream;
  x.length = length;
  x.max_body = max_body;
  x.sink = sink;
  x.head = head;
  return internal::RoundTrip(ctx, dial, x);
}

// The digest of an empty body is still sent and signed. Without a head callback, the caller learns
// the status only when the exchange is over.
Result<Answer> Client::Fetch(const base::Context& ctx, const Machine& m, std::string_view method,
                             std::string_view target, const BodySink& sink, int64_t max_body) {
  static const std::string kNone;
  const std::string sum = BodySum(kNone);
  return Send(ctx, m, method, target, &kNone, nullptr, 0, sum, sum, "", max_body, &sink);
}

Result<Answer> Client::Do(const base::Context& ctx, const Machine& m, std::string_view method,
                          std::string_view target, const std::string& body, std::string_view body_sum,
                          std::string_view content_type, int64_t max_body) {
  return Send(ctx, m, method, target, &body, nullptr, static_cast<int64_t>(body.size()), body_sum, body_sum,
              content_type, max_body);
}

Result<Answer> Client::Stream(const base::Context& ctx, const Machine& m, std::string_view method,
                              std::string_view target, const BodyRead& body, int64_t length,
                              std::string_view content_type, int64_t max_body) {
  // The send loop counts in unsigned numbers, where -1 would turn into 18446744073709551615 bytes
  // to send.
  if (length < 0) return base::New("pairing: a streamed body needs its length");
  // The digest isn't known before the body has been read, so the header says the payload is
  // unsigned and the signature covers the length instead.
  return Send(ctx, m, method, target, nullptr, &body, length, kUnsignedPayload, LengthSum(length), content_type,
              max_body);
}

Result<Answer> Client::DoFrom(const base::Context& ctx, const Machine& m, std::string_view method,
                              std::string_view target, const BodyRead& body, int64_t length,
                              std::string_view body_sum, std::string_view content_type, int64_t max_body) {
  // body_sum is taken as given and goes into both the header and the signature, so it must be the
  // digest of what the reader will give.
  return Send(ctx, m, method, target, nullptr, &body, length, body_sum, body_sum, content_type, max_body);
}

Result<Answer> Client::Relay(const base::Context& ctx, const Machine& m, std::string_view method,
                             std::string_view target, const std::string* body, const BodyRead* stream,
                             int64_t length, std::string_view body_sum, std::string_view content_type,
                             const AnswerHead& head, const BodySink& sink, int64_t max_body) {
  return Send(ctx, m, method, target, body, stream, length, body_sum, body_sum, content_type, max_body, &sink,
              &head);
}

// A null body sends nothing and leaves out Content-Type, while an empty string still announces
// JSON. Error statuses come back as results, and an answer over the limit is cut, not refused.
Result<std::pair<int, std::string>> Client::DoJSON(const base::Context& ctx, const Machine& m,
                                                   std::string_view method, std::string_view target,
                                                   const std::string* body) {
  static const std::string kNone;
  const std::string& b = body ? *body : kNone;
  QV_ASSIGN(Answer a, Send(ctx, m, method, target, &b, nullptr, static_cast<int64_t>(b.size()), BodySum(b),
                           BodySum(b), body ? "application/json" : "", kJSONAnswerMax));
  return std::pair{a.status, std::move(a.body)};
}

}  // namespace qv::pairing
