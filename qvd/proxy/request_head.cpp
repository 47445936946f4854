/*
 * Turns a visitor's request into the head sent to an app. ParseURL splits an app's address into a
 * Target, and RewriteHead joins that Target with the request to write an HTTP/1.1 head, using the
 * hop-by-hop, Connection and cookie helpers to decide which lines are left out. HTTP/2 requests
 * first pass through TakeH2Field, once per field, and then FinishH2Head, which leaves them in the
 * same Request form as HTTP/1.x ones. NewH2ServerSession sets up the nghttp2 session with the same
 * header limit that TakeH2Field enforces.
 */
#include "qvd/proxy/request_head.h"

#include <cctype>
#include <charconv>

namespace qv::proxy {

using namespace std::literals;

std::optional<Target> ParseURL(std::string_view u) {
  if (u.starts_with("unix:/")) {
    Target t;
    // Cuts only "unix:", so the slash stays and the socket path is absolute: "unix:/run/a.sock"
    // gives "/run/a.sock".
    t.sock = u.substr(5);
    return t;
  }
  constexpr std::string_view scheme = "http://";
  if (u.substr(0, scheme.size()) != scheme) return std::nullopt;
  u.remove_prefix(scheme.size());
  auto end = u.find_first_of("/?");
  std::string_view auth = u.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : u.substr(end);
  Target t;
  // An IPv6 host has colons of its own, so the brackets must be taken off before a port is looked
  // for: "[::1]:8080" gives host "::1" and port "8080".
  if (!auth.empty() && auth[0] == '[') {
    auto e = auth.find(']');
    if (e == std::string_view::npos) return std::nullopt;
    t.host = auth.substr(1, e - 1);
    auth.remove_prefix(e + 1);
    if (!auth.empty() && auth[0] == ':') t.port = auth.substr(1);
  } else {
    auto c = auth.rfind(':');
    t.host = auth.substr(0, c);
    if (c != std::string_view::npos) t.port = auth.substr(c + 1);
  }
  if (t.host.empty()) return std::nullopt;
  if (t.port.empty()) t.port = "80";
  for (char ch : t.port)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
  auto q = rest.find('?');
  t.path = rest.substr(0, q);
  if (q != std::string_view::npos) t.query = rest.substr(q + 1);
  return t;
}

std::string JoinPath(const std::string& a, std::string_view b) {
  // The request's path passes unchanged when the target has none; "/" stands in when both are
  // empty, since a request line needs a path.
  if (a.empty()) return b.empty() ? "/" : std::string(b);
  // "/app/" with "/x" drops one slash and "/app" with "x" gains one; both give "/app/x". An empty
  // b counts as having no slash, so "/app" becomes "/app/".
  bool as = a.back() == '/', bs = !b.empty() && b.front() == '/';
  if (as && bs) return a + std::string(b.substr(1));
  if (!as && !bs) return a + "/" + std::string(b);
  return a + std::string(b);
}

bool HopByHop(std::string_view name) {
  static constexpr std::string_view hop[] = {"connection", "keep-alive", "proxy-connection",
                                             "proxy-authenticate", "proxy-authorization", "te",
                                             "trailer", "transfer-encoding", "upgrade"};
  for (auto h : hop)
    if (beast::iequals(name, h)) return true;
  return false;
}

// A line's name is known by its code unless the wire library did not know
// it; all the hop-by-hop names are known ones.
bool HopByHop(const Fields::value_type& f) {
  switch (f.name()) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    case http::field::unknown:
      return HopByHop(f.name_string());
    default:
      return false;
  }
}

// Tokens that name a hop-by-hop line are left out: those go anyway.
Tokens ConnectionTokens(const Fields& f) {
  // The tokens point into f's own storage, so f must stay alive and unchanged while the list is in
  // use.
  Tokens out;
  for (auto& l : f) {
    if (l.name() != http::field::connection) continue;
    for (auto tok : http::token_list(l.value())) {
      std::string_view t(tok.data(), tok.size());
      if (HopByHop(t)) continue;
      out.push_back(t);
    }
  }
  return out;
}

bool Listed(const Tokens& list, std::string_view name) {
  for (auto t : list)
    if (beast::iequals(t, name)) return true;
  return false;
}

namespace {

// Removes the password gate's cookies; other cookies stay as they were.
void StripGateCookies(Fields& h, std::vector<std::string>& cookies_out, bool& cut) {
  cut = false;
  std::vector<std::string> keep;
  for (auto& l : h) {
    if (l.name() != http::field::cookie) continue;
    std::string_view v = l.value();
    size_t start = 0;
    // A value ending in a semicolon leaves start equal to the size; substr still accepts that and
    // yields an empty piece, which is skipped.
    while (start <= v.size()) {
      auto semi = v.find(';', start);
      std::string_view piece = v.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
      while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
      // Compares the 20 characters of the prefix, so a cookie matches whatever follows them. "a=1;
      // __Host-quorvane-gate=x; b=2" leaves "a=1" and "b=2" with cut set.
      if (piece.substr(0, 20) == "__Host-quorvane-gate")
        cut = true;
      else if (!piece.empty())
        keep.emplace_back(piece);
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  cookies_out = std::move(keep);
}

}  // namespace

bool WantsUpgrade(const Request& req) {
  // HTTP/2 has no Upgrade mechanism. For HTTP/1.x both an Upgrade line and an "upgrade" token in a
  // Connection line are needed; one alone isn't a request to switch.
  if (req.h2) return false;
  if (!FirstLine(req.head, http::field::upgrade)) return false;
  for (auto& l : req.head)
    if (l.name() == http::field::connection)
      for (auto t : http::token_list(l.value()))
        if (beast::iequals(t, "upgrade")) return true;
  return false;
}

std::string RewriteHead(const Request& req, const Target& t, const std::string& visitor, bool chunked) {
  const auto& h = req.head;
  std::string out;
  out.reserve(512);
  out.append(h.method_string().data(), h.method_string().size());
  out += ' ';
  std::string_view target = h.target();
  auto q = target.find('?');
  std::string_view rpath = target.substr(0, q), rquery = q == std::string_view::npos ? "" : target.substr(q + 1);
  // out_path replaces the whole joined path, the target's part included; the queries below are
  // added either way.
  out += req.out_path ? *req.out_path : JoinPath(t.path, rpath);
  // The target's query comes first, and "&" is put in only when both have text: "k=1" and "x=2"
  // give "k=1&x=2".
  std::string query = t.query.empty() || rquery.empty() ? t.query + std::string(rquery)
                                                          : t.query + "&" + std::string(rquery);
  if (!query.empty()) out += "?" + query;
  out += " HTTP/1.1\r\n";

  auto tokens = ConnectionTokens(h);
  std::vector<std::string> cookies;
  bool cut = false;
  StripGateCookies(const_cast<Fields&>(static_cast<const Fields&>(h)), cookies, cut);
  std::string_view host = LineValue(h, http::field::host);
  for (auto& f : h) {
    std::string_view name = f.name_string();
    // Content-Length and Host are skipped here because they are written once after the loop, from
    // req.length and host; copying them too would send them twice.
    switch (f.name()) {
      case http::field::content_length:
      case http::field::host:
      case http::field::forwarded:
        continue;
      case http::field::cookie:
        // Cookie lines pass as they came unless a gate cookie was found; then all are skipped and
        // one line is rebuilt from the kept pieces.
        if (cut) continue;
        break;
      case http::field::unknown:
        // The forwarded headers are set here alone; others' are dropped.
        if (beast::iequals(name, "x-forwarded-for") || beast::iequals(name, "x-forwarded-host") ||
            beast::iequals(name, "x-forwarded-proto") || beast::iequals(name, "x-real-ip"))
          continue;
        if (!req.meta.per_request && (beast::iequals(name, "cf-connecting-ip") || beast::iequals(name, "true-client-ip")))
          continue;
        break;
      default:
        break;
    }
    if (HopByHop(f) || Listed(tokens, name)) continue;
    out.append(name);
    out += ": "sv;
    out.append(f.value().data(), f.value().size());
    out += "\r\n"sv;
  }
  out += "Host: ";
  out += host;
  out += "\r\n";
  // When the gate's cookies were the only ones, no Cookie line is written at all.
  if (cut && !cookies.empty()) {
    out += "Cookie: ";
    for (size_t i = 0; i < cookies.size(); ++i) {
      if (i) out += "; ";
      out += cookies[i];
    }
    out += "\r\n";
  }
  // The loop dropped Connection and Upgrade as hop-by-hop, so a wanted switch has to be asked for
  // again on this connection.
  if (WantsUpgrade(req)) {
    out += "Connection: Upgrade\r\nUpgrade: ";
    out += LineValue(h, http::field::upgrade);
    out += "\r\n";
  }
  if (!visitor.empty()) {
    out += "X-Forwarded-For: ";
    out += visitor;
    out += "\r\n";
  }
  out += "X-Forwarded-Proto: https\r\n";
  out += "X-Forwarded-Host: ";
  out += host;
  out += "\r\n";
  // A known length wins over chunked, so the head never declares both ways of framing the body.
  if (req.length) {
    out += "Content-Length: ";
    out += std::to_string(*req.length);
    out += "\r\n";
  } else if (chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out += "\r\n";
  return out;
}

void TakeH2Field(H2Head& h, Fields& head, std::string_view n, std::string_view v) {
  // HTTP/2 counts 32 bytes of overhead per field in a header list's size: ":path" with "/a" adds 5
  // + 2 + 32 = 39. The sum only grows, so once it is over the limit the later fields are dropped
  // too.
  h.bytes += n.size() + v.size() + 32;
  if (h.bytes > kH2HeaderLimit) {
    h.too_big = true;
    return;
  }
  // Pseudo-fields go to h, not into head; those not named here, such as ":scheme", are ignored.
  if (n == ":method")
    h.method = v;
  else if (n == ":path")
    h.path = v;
  else if (n == ":authority")
    h.authority = v;
  else if (!n.empty() && n[0] == ':')
    return;
  else if (n == "cookie" && head.find(http::field::cookie) != head.end()) {
    // Split cookie fields travel as one header to an HTTP/1.1 app.
    std::string joined(head[http::field::cookie]);
    joined += "; ";
    joined += v;
    head.set(http::field::cookie, joined);
  } else
    head.insert(n, v);
}

void FinishH2Head(const H2Head& st, Request& req, bool ended) {
  auto& h = req.head;
  h.method_string(st.method);
  h.target(st.path);
  h.version(11);
  if (!st.authority.empty() && h.find(http::field::host) == h.end()) h.set(http::field::host, st.authority);
  auto cl = h.find(http::field::content_length);
  if (cl != h.end()) {
    uint64_t v = 0;
    auto s = cl->value();
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The number must fill the whole value: "12x" or one too large for 64 bits leaves the length
    // unset.
    if (ec == std::errc() && ptr == s.data() + s.size()) req.length = v;
  }
  // With no length and the stream still open, a body of unknown size may follow.
  req.unknown_length = !req.length && !ended;
}

nghttp2_session* NewH2ServerSession(const nghttp2_session_callbacks* cbs, void* ud, nghttp2_mem* mem) {
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without automatic updates the peer's window reopens only through nghttp2's consume calls; a
  // caller that skips them stalls the upload once the window is used up.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* sess = nullptr;
  nghttp2_session_server_new3(&sess, cbs, ud, opt, mem);
  nghttp2_option_del(opt);
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, uint32_t(kH2HeaderLimit)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  // Stream 0 is the connection as a whole. The initial window setting covers single streams only,
  // so the shared window needs its own call: 16 MiB, as much as sixteen full stream windows of 1
  // MiB.
  nghttp2_session_set_local_window_size(sess, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  return sess;
}

}  // namespace qv::proxy
