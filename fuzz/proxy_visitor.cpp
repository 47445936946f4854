// A visitor's request as the proxy reads it and passes it on: an HTTP/1.x
// head as the server's parser takes it, an HTTP/2 connection's frames
// through a real nghttp2 session with the proxy's way of taking its header
// fields, and the password gate's cookie. Every head read is rewritten for
// the app and read back: it holds exactly one Host (the visitor's), no gate
// cookie in any spelling the gate reads, no hop-by-hop or forwarded line
// but the proxy's own, and the target asked for. A gate cookie opens only
// the app it was made for, and only under the key that made it. No data
// chunk the session hands over lies outside the bytes given.
//
// Input: a first byte choosing the reader (0: HTTP/1.x, 1: HTTP/2, 2: the
// gate alone), then the visitor's bytes. For HTTP/1.x and the gate, "@N"
// stands for the gate cookie's name of the app "app" and "@G" for a
// cookie the gate made for it; the gate's input is the app id, NUL, and
// Cookie lines one a line.
#include <chrono>
#include <map>
#include <memory>

#include "base/base64.h"
#include "fuzz/fuzz.h"
#include "qvd/proxy/gate.h"
#include "qvd/proxy/request_head.h"

namespace {

using namespace qv::proxy;
namespace bhttp = boost::beast::http;

constexpr std::string_view kApp = "app";
constexpr std::string_view kVisitor = "203.0.113.9";

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); }

Gate& KeyA() {
  static Gate g(std::vector<uint8_t>(32, 0xa5), Now);
  return g;
}
Gate& KeyB() {
  static Gate g(std::vector<uint8_t>(32, 0x5a), Now);
  return g;
}

std::string Replace(std::string_view in, std::string_view app) {
  const std::string cookie = KeyA().Cookie(app), name = CookieName(app);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size() && (in[i + 1] == 'G' || in[i + 1] == 'N')) {
      out += in[i + 1] == 'G' ? cookie : name;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
void EachPiece(std::string_view v, F f) {
  for (size_t at = 0; at <= v.size();) {
    size_t semi = v.find(';', at);
    if (semi == std::string_view::npos) semi = v.size();
    f(Trim(v.substr(at, semi - at)));
    at = semi + 1;
  }
}

// A gate cookie opens its own app under its own key, and nothing else.
void CheckGate(const Fields& head, std::string_view app) {
  if (app.size() > 255) return;
  const bool a = KeyA().ValidCookie(head, app);
  if (a) {
    auto got = Gate::CookieValue(head, CookieName(app));
    auto raw = got ? FromBase64URL(*got) : std::nullopt;
    if (!raw || raw != FromBase64URL(KeyA().Cookie(app))) std::abort();  // not one the key made
  }
  if (KeyB().ValidCookie(head, app)) std::abort();  // another key's cookie
  std::string other = std::string(app) + "x";
  if (KeyA().ValidCookie(head, other)) std::abort();  // another app's cookie
}

size_t Count(const bhttp::request_header<>& h, std::string_view name) {
  size_t n = 0;
  for (auto& f : h) n += boost::beast::iequals(f.name_string(), name);
  return n;
}

// The head as the app gets it.
void CheckRewrite(const Request& req, bool chunked) {
  static const Target t = *ParseURL("http://127.0.0.1:3000");
  const std::string out = RewriteHead(req, t, std::string(kVisitor), chunked);

  bhttp::request_parser<bhttp::empty_body> p;
  p.header_limit(1 << 20);
  p.eager(false);
  boost::system::error_code ec;
  size_t used = p.put(boost::asio::buffer(out), ec);
  if (ec == bhttp::error::need_more) ec = {};
  // One whole head, nothing before or after it that an app would read as
  // a request of its own.
  if (ec || !p.is_header_done() || used != out.size()) std::abort();
  const auto& h = p.get().base();

  // One Host, the visitor's.
  if (Count(h, "host") != 1) std::abort();
  std::string_view host = LineValue(req.head, bhttp::field::host);
  if (h[bhttp::field::host] != host) std::abort();

  // The target asked for.
  std::string_view target = req.head.target();
  std::string_view rpath = target.substr(0, target.find('?'));
  std::string want = rpath.empty() ? "/" : std::string(rpath);
  if (rpath.size() < target.size() && target.size() > rpath.size() + 1) want += target.substr(rpath.size());
  if (h.target() != want) std::abort();

  // No gate cookie, however it is spaced or split; every cookie passed on
  // is one the visitor sent.
  std::vector<std::string> sent;
  for (auto& f : req.head)
    if (f.name() == bhttp::field::cookie) EachPiece(f.value(), [&](std::string_view c) { sent.emplace_back(c); });
  for (auto& f : h) {
    if (!boost::beast::iequals(f.name_string(), "cookie")) continue;
    EachPiece(f.value(), [&](std::string_view c) {
      if (c.substr(0, kCookiePrefix.size()) == kCookiePrefix) std::abort();
      if (!c.empty() && std::find(sent.begin(), sent.end(), c) == sent.end()) std::abort();
    });
  }

  // The proxy's own forwarded lines, once each; hop-by-hop lines only for
  // a protocol switch.
  if (Count(h, "x-forwarded-for") != 1 || h["X-Forwarded-For"] != kVisitor) std::abort();
  if (Count(h, "x-forwarded-host") != 1 || h["X-Forwarded-Host"] != host) std::abort();
  if (Count(h, "x-forwarded-proto") != 1 || Count(h, "x-real-ip") != 0 || Count(h, "forwarded") != 0) std::abort();
  const bool up = WantsUpgrade(req);
  for (auto& f : h) {
    std::string_view n = f.name_string();
    if (!HopByHop(n)) continue;
    if (up && (boost::beast::iequals(n, "connection") || boost::beast::iequals(n, "upgrade"))) continue;
    if (chunked && !req.length && boost::beast::iequals(n, "transfer-encoding")) continue;
    std::abort();
  }
  if (up && (Count(h, "connection") != 1 || Count(h, "upgrade") != 1)) std::abort();
  if (Count(h, "content-length") > 1) std::abort();
  if (Count(h, "content-length") + Count(h, "transfer-encoding") > 1) std::abort();
  if (req.length && h[bhttp::field::content_length] != std::to_string(*req.length)) std::abort();
}

void OneHTTP1(std::string_view bytes) {
  std::string in = Replace(bytes, kApp);
  bhttp::request_parser<bhttp::buffer_body, LineAlloc<char>> parser;
  parser.header_limit(kH1HeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(in), ec);
  if (!parser.is_header_done()) return;
  Request req;
  if (auto len = parser.content_length()) req.length = *len;
  req.unknown_length = parser.chunked();
  req.head = std::move(parser.get().base());
  CheckGate(req.head, kApp);
  CheckRewrite(req, req.unknown_length);
}

// The HTTP/2 side: a server session set up as the proxy's, whose header
// callbacks take fields as the proxy's do.
struct H2 {
  const uint8_t* begin;
  const uint8_t* end;
  std::map<int32_t, std::pair<std::unique_ptr<Request>, H2Head>> streams;
  size_t data = 0;

  static int OnBegin(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<H2*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& st = self->streams[f->hd.stream_id];
    st.first = std::make_unique<Request>();
    st.first->h2 = true;
    st.second = H2Head{};
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    auto* self = static_cast<H2*>(ud);
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end() || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    TakeH2Field(it->second.second, it->second.first->head,
                std::string_view(reinterpret_cast<const char*>(name), namelen),
                std::string_view(reinterpret_cast<const char*>(value), valuelen));
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<H2*>(ud);
    auto it = self->streams.find(f->hd.stream_id);
    if (it == self->streams.end()) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Request& req = *it->second.first;
      FinishH2Head(it->second.second, req, f->hd.flags & NGHTTP2_FLAG_END_STREAM);
      if (it->second.second.too_big) return 0;  // answered 431, never forwarded
      CheckGate(req.head, kApp);
      CheckRewrite(req, req.unknown_length);
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* ud) {
    auto* self = static_cast<H2*>(ud);
    // A chunk is a piece of the bytes read, never beyond them.
    if (len > 0 && (data < self->begin || data + len > self->end)) std::abort();
    self->data += len;
    if (self->data > size_t(self->end - self->begin)) std::abort();
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    static_cast<H2*>(ud)->streams.erase(id);
    return 0;
  }
};

void OneHTTP2(std::string_view bytes) {
  std::vector<uint8_t> buf(bytes.begin(), bytes.end());
  H2 h2{buf.data(), buf.data() + buf.size(), {}, 0};
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2::OnBegin);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2::OnFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2::OnClose);
  nghttp2_session* sess = NewH2ServerSession(cbs, &h2, nullptr);
  nghttp2_session_callbacks_del(cbs);
  // As the proxy reads a connection: in pieces of what one read gives.
  for (size_t at = 0; at < buf.size();) {
    size_t n = std::min<size_t>(buf.size() - at, 16384);
    if (nghttp2_session_mem_recv(sess, buf.data() + at, n) < 0) break;
    at += n;
    const uint8_t* out;
    while (nghttp2_session_mem_send(sess, &out) > 0) {
    }
  }
  nghttp2_session_del(sess);
}

void OneGate(std::string_view bytes) {
  qv::fuzz::Fields f(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string app(f.Next());
  // Lines as a parser would let them through: no control bytes but tabs.
  std::string lines;
  for (char c : Replace(f.Rest(), app))
    if (c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)) lines += c;
  Request req;
  for (size_t at = 0; at <= lines.size();) {
    size_t nl = lines.find('\n', at);
    if (nl == std::string::npos) nl = lines.size();
    req.head.insert(bhttp::field::cookie, std::string_view(lines).substr(at, nl - at));
    at = nl + 1;
  }
  req.head.method(bhttp::verb::get);
  req.head.target("/");
  req.head.set(bhttp::field::host, "example.com");
  CheckGate(req.head, app);
  CheckRewrite(req, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = qv::fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      OneHTTP1(rest);
      break;
    case 1:
      OneHTTP2(rest);
      break;
    default:
      OneGate(rest);
      break;
  }
  return 0;
}
