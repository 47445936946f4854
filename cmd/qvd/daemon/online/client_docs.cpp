/*
 * Decides which client ids may be fetched as documents and which redirect URIs a client may use,
 * and does the fetch. DocFetcher::Fetch runs ClientDocURL first, then resolves the host, checks
 * its addresses, pins one for libcurl and reads the answer under size limits. The JSON is read
 * only once status, type and size have passed; its redirect_uris then go through RedirectsOK.
 * RedirectMatch puts a request's URI through the same RedirectOK before comparing it.
 */
#include "cmd/qvd/daemon/online/client_docs.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/curl/curl.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/git.h"
#include "qvd/build/gitnet.h"

namespace qv::daemon {
namespace {

namespace urls = boost::urls;

constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxHeaders = 16384;
constexpr size_t kMaxDoc = 5120;
constexpr size_t kMaxName = 60;
constexpr auto kDefaultTimeout = std::chrono::seconds(5);

// Every byte printable ASCII other than the space, and no fragment.
bool PlainText(std::string_view s) {
  if (s.size() > kMaxURL) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e || c == '#') return false;
  return true;
}

// The view points into s and copies nothing, so s must outlive the result.
std::optional<urls::url_view> Parse(std::string_view s) {
  auto u = urls::parse_uri(s);
  if (!u) return std::nullopt;
  return *u;
}

bool Loopback(std::string_view host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

// The host name without the port and without brackets.
std::string HostName(const urls::url_view& u) {
  std::string h(u.encoded_host_address());
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// What a plain encoding of the decoded path would give: a path that carries
// other escapes could name one document in two spellings.
bool NormalPath(std::string_view raw) {
  auto dec = base::PercentUnescape(raw);
  if (!dec) return false;
  const std::string& decoded = *dec;
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/";
  std::string out;
  for (unsigned char c : decoded) {
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  // A path /a%20b passes, as the space encodes back to %20. /%41 decodes to /A and /a%2Fb to /a/b,
  // so neither comes back as written; lower-case hex such as %c3 fails too, since the encoder
  // writes %C3.
  return out == raw;
}

std::string MediaType(std::string_view ct) {
  return base::Lower(base::TrimSpace(ct.substr(0, ct.find(';'))));
}

struct Headers {
  size_t bytes = 0;
  bool over = false;
};

// A return other than the size handed in makes libcurl abort the transfer. The flag tells Fetch
// that the abort came from this limit; exactly 16384 bytes in total still pass.
size_t OnHeader(char*, size_t size, size_t n, void* p) {
  auto* h = static_cast<Headers*>(p);
  h->bytes += size * n;
  if (h->bytes > kMaxHeaders) {
    h->over = true;
    return 0;
  }
  return size * n;
}

}  // namespace

bool ClientDocURL(std::string_view id) {
  if (!PlainText(id) || id.find('\\') != std::string_view::npos) return false;
  auto u = Parse(id);
  if (!u || u->scheme() != "https" || u->has_userinfo() || !u->has_authority()) return false;
  std::string_view path = u->encoded_path();
  if (path.size() < 2 || !NormalPath(path)) return false;
  // Comparing the raw segments is enough, because NormalPath has already refused dots written as
  // %2e.
  for (auto seg : u->encoded_segments())
    if (seg == "." || seg == "..") return false;
  std::string_view host = u->encoded_authority();
  if (host.ends_with(":")) return false;
  return api::NormalizeGitHost(host).has_value();
}

bool RedirectOK(std::string_view uri) {
  if (!PlainText(uri)) return false;
  auto u = Parse(uri);
  if (!u || u->has_userinfo() || !u->has_authority() || u->encoded_host().empty()) return false;
  std::string host = HostName(*u);
  if (u->scheme() == "https") return !host.empty();
  if (u->scheme() == "http") return Loopback(host);
  return false;
}

bool RedirectsOK(const std::vector<std::string>& uris) {
  if (uris.empty() || uris.size() > 10) return false;
  return std::all_of(uris.begin(), uris.end(), [](const std::string& u) { return RedirectOK(u); });
}

bool RedirectMatch(const std::vector<std::string>& registered, std::string_view uri) {
  if (!RedirectOK(uri)) return false;
  for (const auto& r : registered)
    if (r == uri) return true;
  auto u = Parse(uri);
  if (!u || u->scheme() != "http") return false;
  for (const auto& r : registered) {
    auto g = Parse(r);
    if (!g || g->scheme() != "http" || !Loopback(HostName(*g))) continue;
    // has_query tells /cb from /cb?, whose query texts are both empty.
    if (HostName(*g) == HostName(*u) && g->encoded_path() == u->encoded_path() &&
        g->encoded_query() == u->encoded_query() && g->has_query() == u->has_query())
      return true;
  }
  return false;
}

std::string CleanClientName(std::string_view raw) {
  std::string out;
  size_t kept = 0;
  int32_t i = 0, n = static_cast<int32_t>(raw.size());
  const auto* s = reinterpret_cast<const uint8_t*>(raw.data());
  // The limit counts kept code points, not bytes, and dropped ones don't use it up. Trimming comes
  // last, so 60 spaces followed by a name give an empty result.
  while (i < n && kept < kMaxName) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) c = 0xFFFD;
    int8_t type = u_charType(c);
    // Tabs, line breaks and other kinds of space fail u_isgraph, and format characters such as
    // direction overrides are dropped by type, so "a", a tab and "b" give "ab".
    bool printable = c == ' ' || (u_isgraph(c) && type != U_FORMAT_CHAR);
    if (!printable) continue;
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), len);
    ++kept;
  }
  return base::TrimSpace(out);
}

base::Result<ClientDoc> DocFetcher::Fetch(const base::Context& parent, const std::string& url) const {
  if (!ClientDocURL(url)) return base::New("not a client document address");
  auto limit = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout);
  // The clock starts before the name lookup, so a slow resolver uses up the same limit as the
  // transfer.
  auto [ctx, cancel] = base::Context::WithTimeout(parent, limit);
  struct Cancel {
    std::function<void()> f;
    ~Cancel() { f(); }
  } done{cancel};

  urls::url_view u = *Parse(url);
  std::string host = HostName(u);
  // CURLOPT_RESOLVE entries are matched by host and port, so the default port has to be spelled
  // out.
  std::string port = u.has_port() ? std::string(u.port()) : "443";

  auto addrs = resolve ? resolve(ctx, host) : build::SystemResolve(ctx, host);
  if (!addrs) return base::Wrap(addrs.error(), "resolve");
  if (addrs->empty()) return base::New("the name has no address");
  auto ok = is_public ? is_public : [](std::string_view a) { return build::PublicAddr(a); };
  // One address that fails the check refuses the whole name, even when the first, which is the one
  // used, would pass.
  for (const auto& a : *addrs)
    if (!ok(a)) return base::New("the name points to an address that is not public");
  std::string pin = (*addrs)[0];
  if (pin.starts_with("::ffff:") && pin.find('.') != std::string::npos) pin = pin.substr(7);
  if (pin.find(':') != std::string::npos) pin = "[" + pin + "]";

  curl::Easy easy;
  if (!easy) return base::New("no HTTP client");
  CURL* h = easy.get();
  // The only place this fetch may connect to is the address checked above.
  curl::List resolved, headers;
  // With this entry libcurl doesn't look the name up again, so a DNS answer that changes after the
  // check has no effect. The URL itself keeps the host name.
  resolved.Add(host + ":" + port + ":" + pin);
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());
  long ms = static_cast<long>(limit.count());
  curl::Apply(h, url,
              {.protocols = "https", .redirects = 0, .tls12 = true, .ca_file = roots, .only_ca_file = !roots.empty(),
               .connect_ms = ms, .total_ms = ms});
  // An empty string also turns off proxies set in the environment; a proxy would make the
  // connection itself and bypass the pinned address.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  headers.Add("Accept: application/json");
  headers.Add("User-Agent: quorvane");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  Headers seen;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &seen);
  curl::Body body(kMaxDoc);
  body.Attach(h);
  curl::StopWith(h, ctx);
  CURLcode rc = curl_easy_perform(h);
  // Asked before rc, because going over the header limit also ends in a curl error. An over-long
  // body is let past the rc check instead, so that a wrong status or type is reported before the
  // size.
  if (seen.over) return base::New("the answer's headers are over 16 KB");
  if (rc != CURLE_OK && !body.over) return base::New(fmt::format("GET {}: {}", url, curl_easy_strerror(rc)));
  long status = curl::Status(h);
  if (status != 200) return base::New(fmt::format("answered {}", status));
  char* ct = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
  if (ct == nullptr || MediaType(ct) != "application/json") return base::New("not application/json");
  if (body.over) return base::New("over 5 KB");

  auto v = base::json::ParseStrict(body.text);
  if (!v || !v->is_object()) return base::New("not a JSON object");
  ClientDoc doc;
  std::string client_id, method;
  bool shaped = true;
  // A missing or null member leaves the target empty; one of another type marks the whole document
  // as misshapen.
  auto text = [&](const char* key, std::string& into) {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return;
    if (!it->is_string()) shaped = false;
    else into = it->get<std::string>();
  };
  text("client_id", client_id);
  text("client_name", doc.name);
  text("token_endpoint_auth_method", method);
  // Kept apart from the text so that an empty string counts as a given method and is refused,
  // while a missing or null one passes.
  bool has_method = v->contains("token_endpoint_auth_method") && !(*v)["token_endpoint_auth_method"].is_null();
  if (auto it = v->find("redirect_uris"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) shaped = false;
    else
      for (const auto& e : *it) {
        if (!e.is_string()) shaped = false;
        else doc.redirect_uris.push_back(e.get<std::string>());
      }
  }
  if (!shaped) return base::New("not a JSON object");
  // The comparison is byte for byte, so a copy of the document served at another address isn't
  // accepted.
  if (client_id != url) return base::New("its client_id isn't its own address");
  if (has_method && method != "none") return base::New("not a public client");
  if (!RedirectsOK(doc.redirect_uris)) return base::New("its redirect_uris can't be used");
  doc.id = url;
  doc.name = CleanClientName(doc.name);
  return doc;
}

}  // namespace qv::daemon
