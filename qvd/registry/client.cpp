// The distribution protocol over libcurl. One easy handle per call (its
// connections end with the call); redirects are followed here rather than
// by libcurl, so that each hop passes the address rules and is pinned to
// the addresses they returned.
#include "qvd/registry/client.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <optional>

#include "base/arch.h"
#include "base/curl/curl.h"
#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/registry/reference.h"

namespace qv::registry {

const base::Err ErrImageNotFound = base::New("build: image not found");
const base::Err ErrImageLogin = base::New("build: image needs a login");
const base::Err ErrDigestMismatch = base::New("build: the image isn't the pinned digest");

namespace {

using json = nlohmann::json;

constexpr std::string_view kOCIIndex = "application/vnd.oci.image.index.v1+json";
constexpr std::string_view kDockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view kOCIManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr std::string_view kDockerManifest = "application/vnd.docker.distribution.manifest.v2+json";
constexpr int kMaxRedirects = 10;
// What an answer that is not the one asked for may carry; the rest is
// dropped unread.
constexpr int64_t kMaxErrorBody = 16 << 10;

// The match is exact, so a header value must lose its parameters ("; charset=utf-8") first, as
// MediaTypeOf and HeadDescriptor see to.
bool IsIndex(std::string_view mt) { return mt == kOCIIndex || mt == kDockerList; }
bool IsManifest(std::string_view mt) { return mt == kOCIManifest || mt == kDockerManifest; }

std::string Sha256Hex(std::string_view data);

// ParseUrl fills in the scheme's default port, so an https URL without a port and one with ":443"
// have the same HostPort. Text leaves a default port out again. An IPv6 host keeps its brackets
// here.
struct Url {
  std::string scheme, host, port, path_query;
  std::string Text() const {
    return scheme + "://" + host + ((scheme == "https" && port == "443") || (scheme == "http" && port == "80") ? "" : ":" + port) +
           path_query;
  }
  std::string HostPort() const { return host + ":" + port; }
};

// Parses an absolute URL, or a reference relative to base.
base::Result<Url> ParseUrl(const std::string& text, const Url* base) {
  CURLU* u = curl_url();
  if (!u) return base::New("registry: out of memory");
  auto done = [&] { curl_url_cleanup(u); };
  // With the base loaded first, curl resolves a relative reference against it: "/b?x=1" keeps the
  // base's scheme, host and port and replaces its path and query.
  if (base) curl_url_set(u, CURLUPART_URL, base->Text().c_str(), 0);
  // Schemes curl can't speak still parse, so that Follow and FetchToken can refuse them by name.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    done();
    return base::New("registry: bad URL " + base::Quote(text) + ": " + curl_url_strerror(rc));
  }
  Url out;
  // A part the URL doesn't have, such as a query, comes back as "". User info and fragment are not
  // read, so they are not carried into requests.
  auto part = [&](CURLUPart p, unsigned flags) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return "";
    std::string s(v);
    curl_free(v);
    return s;
  };
  out.scheme = base::Lower(part(CURLUPART_SCHEME, 0));
  out.host = part(CURLUPART_HOST, 0);
  out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.path_query = part(CURLUPART_PATH, 0);
  std::string q = part(CURLUPART_QUERY, 0);
  if (!q.empty()) out.path_query += "?" + q;
  done();
  if (out.host.empty()) return base::New("registry: URL without a host: " + base::Quote(text));
  return out;
}

struct Answer {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  Url url;  // where the answer finally came from
};

// Where the body of a successful answer goes: a bounded buffer, or a blob
// writer of the store.
struct Sink {
  // The limit on a successful body, with or without a writer. With a writer, the answer's own body
  // stays empty.
  int64_t max = 0;
  Store::Writer* writer = nullptr;
};

// The state of one client call: a curl handle that serves one request at a time, and the tokens
// won so far, which later blobs of the same pull reuse. Options and context are held by reference
// and must outlive the session.
class Session {
 public:
  Session(const Options& o, const base::Context& ctx) : o_(o), ctx_(ctx) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A GET (or HEAD) of the registry's API with the anonymous token flow.
  base::Result<Answer> Api(const Reference& ref, const std::string& path, const std::string& accept, Sink sink,
                           bool head = false) {
    QV_ASSIGN(Url url, ParseUrl("https://" + ref.ApiHost() + "/v2/" + ref.path + path, nullptr));
    std::string scope = "repository:" + ref.path + ":pull";
    std::vector<std::string> headers;
    if (!accept.empty()) headers.push_back("Accept: " + accept);
    // Looks the token up at each use, so the same headers go out without one at first and with it
    // after FetchToken. The list is taken by value to keep the token out of the original.
    auto with_token = [&](std::vector<std::string> h) {
      if (auto it = tokens_.find(url.HostPort() + " " + scope); it != tokens_.end()) {
        h.push_back("Authorization: Bearer " + it->second);
      }
      return h;
    };
    QV_ASSIGN(Answer a, Follow(url, with_token(headers), sink, head));
    if (a.status != 401) return a;
    std::string challenge = a.headers["www-authenticate"];
    // A 401 when a token for this host and scope was already held means the token was turned down;
    // asking for another could go on forever. So a call fetches at most one token and repeats its
    // request at most once.
    if (!base::Lower(challenge).starts_with("bearer ") || tokens_.count(url.HostPort() + " " + scope)) {
      return Unauthorized(a);
    }
    QV_TRY(FetchToken(url, scope, challenge));
    // The same sink can be used again because OnBody gives it nothing from a 401 answer.
    QV_ASSIGN(a, Follow(url, with_token(headers), sink, head));
    if (a.status == 401) return Unauthorized(a);
    return a;
  }

 private:
  base::Err Unauthorized(const Answer& a) {
    return base::WrapWith(ErrImageLogin, ErrImageLogin.Message() + ": GET " + a.url.Text() + ": 401 Unauthorized");
  }

  // Bearer realm="…",service="…",scope="…": an anonymous token for scope.
  base::Status FetchToken(const Url& api, const std::string& scope, const std::string& challenge) {
    // Api has checked for the "bearer " prefix, which is the 7 characters cut here.
    std::map<std::string, std::string> params = ReadChallenge(std::string_view(challenge).substr(7));
    if (params["realm"].empty()) return base::New("registry: a token challenge without a realm");
    CURL* esc = h_.get();
    auto enc = [&](const std::string& v) {
      char* e = curl_easy_escape(esc, v.c_str(), static_cast<int>(v.size()));
      std::string out = e ? e : "";
      curl_free(e);
      return out;
    };
    // The challenge's own scope wins over ours. For service "hub" and scope "repository:app:pull"
    // the query becomes "service=hub&scope=repository%3Aapp%3Apull".
    std::string q = "scope=" + enc(params.count("scope") ? params["scope"] : scope);
    if (!params["service"].empty()) q = "service=" + enc(params["service"]) + "&" + q;
    std::string realm = params["realm"];
    // A realm that has a query already is continued with "&".
    QV_ASSIGN(Url turl, ParseUrl(realm + (realm.find('?') == std::string::npos ? "?" : "&") + q, nullptr));
    if (turl.scheme != "https" && turl.scheme != "http") return base::New("registry: token realm " + realm + " refused");
    // The registry chooses the realm's host, so this request passes the address rules of Follow
    // like any other. It carries no token.
    QV_ASSIGN(Answer a, Follow(turl, {"Accept: application/json"}, Sink{o_.max_token, nullptr}, false));
    if (a.status == 401 || a.status == 403) return Unauthorized(a);
    if (a.status != 200) return base::New(fmt::format("registry: token from {}: status {}", turl.Text(), a.status));
    std::string token = ReadToken(a.body);
    if (token.empty()) return base::New("registry: token answer from " + turl.Text() + " holds no token");
    // Stored under the scope Api looks up, even when the challenge named a different one;
    // otherwise the repeated request would go out without the token.
    tokens_[api.HostPort() + " " + scope] = token;
    return base::Ok();
  }

  // The address rules for a host about to be dialled; the address to pin.
  base::Result<std::string> Pin(const Url& u) {
    // The mirror, given as host:port or as a host alone, skips the address rules. The empty string
    // tells Once to pin nothing and leave the lookup to curl.
    if (!o_.mirror.empty() && (u.HostPort() == o_.mirror || u.host == o_.mirror)) return std::string();
    // Without rules the request fails instead of going out unchecked.
    if (!o_.addrs) return base::New("registry: no address rules to check " + u.host + " with");
    QV_ASSIGN(std::vector<std::string> addrs, o_.addrs(ctx_, u.HostPort()));
    if (addrs.empty()) return base::New("registry: no address for " + u.host);
    const std::string& a = addrs.front();
    // A colon marks an IPv6 address, which needs brackets in curl's host:port:address entry.
    return a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }

  // One request and its redirects, each hop checked.
  base::Result<Answer> Follow(Url url, std::vector<std::string> headers, Sink sink, bool head) {
    // Later hops are compared with this first host, not with the hop before them, so a chain that
    // comes back to it carries the token again.
    std::string first_host = url.HostPort();
    for (int hop = 0;; ++hop) {
      auto pin = Pin(url);
      if (!pin) {
        if (hop == 0) return pin.error();
        return base::Wrap(pin.error(), "redirect refused");
      }
      // Credentials stay with the host they were given for.
      std::vector<std::string> h = headers;
      // The port counts too: the same name on another port gets no Authorization line.
      if (url.HostPort() != first_host) {
        std::erase_if(h, [](const std::string& l) { return base::Lower(l).starts_with("authorization:"); });
      }
      QV_ASSIGN(Answer a, Once(url, *pin, h, sink, head));
      // A 304 is no redirect to follow, and a redirect without a Location can't be followed; both
      // go back to the caller as they are.
      if (a.status < 300 || a.status > 399 || a.status == 304) return a;
      std::string loc = a.headers["location"];
      if (loc.empty()) return a;
      // Hops count from 0, so at hop 9, the tenth request, one more redirect ends the call.
      if (hop + 1 >= kMaxRedirects) return base::New("registry: stopped after 10 redirects");
      // A relative Location is resolved against the URL of this hop, not the first one.
      QV_ASSIGN(Url next, ParseUrl(loc, &url));
      if (next.scheme != "https" && next.scheme != "http") return base::New("registry: redirect to " + next.scheme + " refused");
      url = std::move(next);
    }
  }

  // What the curl callbacks get as their user pointer. It lives on the stack of Once, which is
  // enough because they run only inside curl_easy_perform.
  struct Transfer {
    Session* self = nullptr;
    Answer* answer = nullptr;
    Sink sink;
    int64_t body_bytes = 0;
    base::Err failed;  // why the transfer was stopped from our side
  };

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    // A status line begins a new header block. Clearing here drops the headers of an interim
    // answer, such as 100 Continue, and keeps those of the final one.
    if (line.starts_with("HTTP/")) {
      t->answer->headers.clear();
      return size * n;
    }
    size_t colon = line.find(':');
    // The empty line that ends the headers has no colon and is passed over.
    if (colon != std::string_view::npos) {
      std::string key = base::Lower(std::string(line.substr(0, colon)));
      std::string value = base::TrimSpace(line.substr(colon + 1));
      t->answer->headers.emplace(key, value);
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    // Asked of the handle, since the answer's status is set only after the transfer. Bodies
    // outside 2xx reach neither the writer nor the answer.
    const long status = curl::Status(t->self->h_.get());
    bool wanted = status >= 200 && status < 300;
    int64_t max = wanted ? t->sink.max : kMaxErrorBody;
    t->body_bytes += static_cast<int64_t>(len);
    // Counted before anything is stored, so the chunk that crosses the limit is not written even
    // in part.
    if (t->body_bytes > max) {
      if (!wanted) return len;  // dropped: only the status matters then
      t->failed = base::New(fmt::format("registry: the answer of {} is over its {} byte limit", t->answer->url.Text(), max));
      // Taking fewer bytes than offered makes curl stop with a general write error; the real
      // reason waits in failed.
      return 0;
    }
    if (wanted && t->sink.writer) {
      if (base::Status st = t->sink.writer->Write(std::string_view(data, len)); !st) {
        t->failed = st.error();
        return 0;
      }
      return len;
    }
    if (wanted) t->answer->body.append(data, len);
    return len;
  }

  static int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(p);
    // Curl calls this while a transfer is stalled too, so a cancelled context ends a request that
    // no longer receives data. A nonzero return aborts it.
    if (t->self->ctx_.Done()) {
      t->failed = t->self->ctx_.Error();
      return 1;
    }
    return 0;
  }

  base::Result<Answer> Once(const Url& url, const std::string& pin, const std::vector<std::string>& headers, Sink sink,
                            bool head) {
    if (ctx_.Done()) return ctx_.Error();
    if (!h_) return base::New("registry: no HTTP client");
    CURL* h = h_.get();
    // Clears what the last request set, such as the HEAD flag and the pointers to its finished
    // Transfer. Connections stay open for reuse by the next blob.
    curl_easy_reset(h);
    Answer a;
    // Set before the transfer because OnBody names the URL in its error.
    a.url = url;
    Transfer t{this, &a, sink, 0, {}};
    std::string text = url.Text();
    // Curl keeps pointers to these lists without copying them, so they must live until the
    // transfer is over.
    curl::List resolve, hdrs;
    if (!pin.empty()) {
      std::string host = url.host;
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      // Makes curl connect to the checked address, while the Host header and the certificate check
      // still use the name in the URL.
      resolve.Add(host + ":" + url.port + ":" + pin);
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    }
    for (const auto& line : headers) hdrs.Add(line);
    hdrs.Add("User-Agent: quorvane");
    curl::Apply(h, text,
                {.protocols = "http,https", .redirects = 0, .tls12 = true, .ca_file = o_.ca_file, .only_ca_file = true,
                 .connect_ms = static_cast<long>(o_.connect_timeout.count()),
                 .total_ms = static_cast<long>(o_.request_timeout.count())});
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
    // No proxy, whatever the environment says.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Session::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Session::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Curl calls the progress function only with this switched off, and cancelling depends on it.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Session::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    CURLcode rc = curl_easy_perform(h);
    // Looked at before curl's own code, which for a transfer stopped by a callback would say only
    // that it was aborted.
    if (t.failed) return t.failed;
    if (rc != CURLE_OK) return base::New(fmt::format("registry: {} {}: {}", head ? "HEAD" : "GET", text, curl_easy_strerror(rc)));
    a.status = curl::Status(h);
    // A declared length over the limit is refused even when the transfer
    // was cut short before the callbacks noticed.
    if (a.status >= 200 && a.status < 300 && !head) {
      // Stays -1 when no length was declared; then the count in OnBody is the limit. HEAD is left
      // out because its length describes a body that isn't sent, and Resolve checks that size
      // itself.
      curl_off_t len = -1;
      curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      if (len > sink.max) {
        return base::New(fmt::format("registry: the answer of {} is over its {} byte limit", text, sink.max));
      }
    }
    return a;
  }

  const Options& o_;
  const base::Context& ctx_;
  curl::Easy h_;
  // Keyed by "host:port scope", for example "host:443 repository:app:pull".
  std::map<std::string, std::string> tokens_;
};

// The failure of an answer that is not a success, sorted into the
// sentinels.
base::Err StatusErr(const Answer& a, std::string_view what) {
  std::string text = fmt::format("GET {}: status {}", a.url.Text(), a.status);
  if (a.status == 404) return base::WrapWith(ErrImageNotFound, ErrImageNotFound.Message() + ": " + std::string(what) + ": " + text);
  if (a.status == 401) return base::WrapWith(ErrImageLogin, ErrImageLogin.Message() + ": " + text + " 401 Unauthorized");
  return base::New("registry: " + std::string(what) + ": " + text);
}

std::string Accept() {
  return fmt::format("{}, {}, {}, {}", kOCIIndex, kDockerList, kOCIManifest, kDockerManifest);
}

std::string Header(const Answer& a, const std::string& name) {
  auto it = a.headers.find(name);
  return it == a.headers.end() ? "" : it->second;
}

// The descriptor a reference resolves to: asked with HEAD, and with a GET
// when the registry's HEAD answer names no digest.
base::Result<Descriptor> Resolve(Session& s, const Reference& ref, const Options& o) {
  // A digest wins over a tag: a reference with both is asked for by digest, and one with neither
  // means "latest".
  std::string target = ref.digest.empty() ? (ref.tag.empty() ? "latest" : ref.tag) : ref.digest;
  QV_ASSIGN(Answer a, s.Api(ref, "/manifests/" + target, Accept(), Sink{o.max_manifest, nullptr}, true));
  if (a.status != 200) return StatusErr(a, ref.String());
  std::optional<Descriptor> head =
      HeadDescriptor(Header(a, "content-type"), Header(a, "docker-content-digest"), Header(a, "content-length"));
  Descriptor d;
  if (head) {
    d = *head;
  } else {
    QV_ASSIGN(Answer g, s.Api(ref, "/manifests/" + target, Accept(), Sink{o.max_manifest, nullptr}));
    if (g.status != 200) return StatusErr(g, ref.String());
    // Type and size come from the body in hand here, not from the length header that HEAD relies
    // on.
    d.media_type = MediaTypeOf(Header(g, "content-type"), g.body);
    d.size = static_cast<int64_t>(g.body.size());
    // Asked by digest, the digest is the one asked: what came is checked
    // against it when it is stored.
    d.digest = ref.digest.empty() ? "sha256:" + Sha256Hex(g.body) : ref.digest;
  }
  // Applies to both ways above. After a HEAD the size is just what the registry declared, and this
  // refuses it before the manifest is downloaded.
  if (d.size > o.max_manifest) {
    return base::New(fmt::format("registry: manifest of {} is {} bytes, over the {} allowed", ref.String(), d.size, o.max_manifest));
  }
  return d;
}

// Copies one blob (a manifest by its digest, or a blob) into the store,
// checked on the way; nothing when the store has it already.
base::Status Fetch(Session& s, const Reference& ref, const Store& store, const Descriptor& d, int64_t max) {
  // Also spares a second download of a layer that another image, or this one, has already brought
  // in.
  if (store.Has(d)) return base::Ok();
  if (d.size > max) return base::New(fmt::format("registry: {} is {} bytes, over the {} allowed", d.digest, d.size, max));
  QV_ASSIGN(auto w, store.Begin(d));
  // Registries serve indexes and manifests under one path, configurations and layers under the
  // other.
  bool manifest = IsIndex(d.media_type) || IsManifest(d.media_type);
  std::string path = (manifest ? "/manifests/" : "/blobs/") + d.digest;
  // The limit is the size in the descriptor, not max: a blob declared as 500 bytes is stopped at
  // its 501st.
  QV_ASSIGN(Answer a, s.Api(ref, path, manifest ? Accept() : "", Sink{d.size, w.get()}));
  if (a.status != 200) return StatusErr(a, ref.Name() + "@" + d.digest);
  // Reached only after a 200, so an error answer is not committed as a blob.
  return w->Commit();
}

// Digest and size must both be present and valid, since the digest goes into request paths and
// store lookups. The media type may be missing and is then left empty.
std::optional<Descriptor> DescriptorOf(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Descriptor d;
  if (j.contains("mediaType") && j["mediaType"].is_string()) d.media_type = j["mediaType"];
  if (!j.contains("digest") || !j["digest"].is_string()) return std::nullopt;
  d.digest = j["digest"];
  if (!j.contains("size") || !j["size"].is_number_integer()) return std::nullopt;
  d.size = j["size"];
  if (!DigestOK(d.digest) || d.size < 0) return std::nullopt;
  return d;
}

// The entry of an index for this computer's platform; the first of several.
base::Result<Descriptor> PlatformChild(const json& index, std::string_view name) {
  if (!index.contains("manifests") || !index["manifests"].is_array()) {
    return base::New("registry: index of " + std::string(name) + " lists no manifests");
  }
  for (const auto& m : index["manifests"]) {
    if (!m.is_object() || !m.contains("platform") || !m["platform"].is_object()) continue;
    const auto& p = m["platform"];
    // A missing or non-string key reads as "", so an entry without a variant can still be judged.
    auto text = [&p](const char* key) { return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : ""; };
    if (!base::BuildPlatform(text("os"), text("architecture"), text("variant"))) continue;
    auto d = DescriptorOf(m);
    // An unusable entry is passed over, so it doesn't hide a good one after it.
    if (!d) continue;
    if (d->media_type.empty()) d->media_type = std::string(kOCIManifest);
    // An index inside an index is skipped; Pull can therefore count on a manifest here and goes
    // down just one level.
    if (!IsManifest(d->media_type)) continue;
    return *d;
  }
  if (base::BuildArch().empty()) return base::New("registry: images are pulled only for amd64 and arm64 computers");
  return base::New("registry: " + std::string(name) + " has no linux/" + std::string(base::BuildArch()) +
                   " image, the platform of this computer");
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits per byte keep leading zeros: byte 10 gives "0a", and 32 bytes give 64 characters.
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

// Needs no store and downloads no layers. For an image with several platforms this is the digest
// of the index, not of this computer's manifest.
base::Result<std::string> Client::Digest(const base::Context& ctx, const std::string& ref_text) {
  QV_ASSIGN(Reference ref, ParseReference(ref_text));
  Session s(o_, ctx);
  QV_ASSIGN(Descriptor d, Resolve(s, ref, o_));
  return d.digest;
}

base::Result<Pulled> Client::Pull(const base::Context& ctx, const std::string& ref_text, const Store& store) {
  QV_ASSIGN(Reference ref, ParseReference(ref_text));
  Session s(o_, ctx);
  QV_ASSIGN(Descriptor top, Resolve(s, ref, o_));
  // Catches a registry whose HEAD names another digest than the pinned one. Without a pinned
  // digest there is nothing to compare.
  if (!ref.digest.empty() && top.digest != ref.digest) {
    return base::WrapWith(ErrDigestMismatch, fmt::format("{}: asked {}, got {}", ErrDigestMismatch.Message(), ref.digest, top.digest));
  }
  Pulled out;
  out.top = top;
  // The top must be in the store before it is read back below: its body went to the writer, so no
  // copy is in memory.
  QV_TRY(Fetch(s, ref, store, top, o_.max_manifest));
  // For an image without an index, the top is itself the manifest.
  Descriptor man = top;
  if (IsIndex(top.media_type)) {
    QV_ASSIGN(std::string text, store.Read(top.digest, o_.max_manifest));
    QV_ASSIGN(man, ReadIndex(text, ref.String()));
    QV_TRY(Fetch(s, ref, store, man, o_.max_manifest));
  }
  out.manifest = man;
  QV_ASSIGN(std::string mtext, store.Read(man.digest, o_.max_manifest));
  QV_ASSIGN(ManifestRefs refs, ReadManifest(mtext, ref.String()));
  QV_TRY(Fetch(s, ref, store, refs.config, o_.max_config));
  for (const auto& d : refs.layers) QV_TRY(Fetch(s, ref, store, d, o_.max_layer));
  // Tagged after every blob is in, so a pull that fails halfway leaves no name on an incomplete
  // image. The tag is on the top, which may be the index.
  QV_TRY(store.Tag(top, ref.String()));
  QV_ASSIGN(out.config, ReadConfig(store, top, o_));
  return out;
}

// Splits key=value pairs, with or without quotes. A quoted value keeps its commas:
// scope="repository:app:pull,push" stays one value. A repeated key takes its last value, and text
// without "=" ends the reading.
std::map<std::string, std::string> ReadChallenge(std::string_view s) {
  std::map<std::string, std::string> params;
  while (!s.empty()) {
    while (!s.empty() && (s.front() == ' ' || s.front() == ',')) s.remove_prefix(1);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = base::Lower(std::string(base::TrimSpace(s.substr(0, eq))));
    s.remove_prefix(eq + 1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      size_t close = s.find('"');
      value = std::string(s.substr(0, close));
      // A quote that is never closed takes in all the rest.
      s.remove_prefix(close == std::string_view::npos ? s.size() : close + 1);
    } else {
      size_t comma = s.find(',');
      value = std::string(s.substr(0, comma));
      s.remove_prefix(comma == std::string_view::npos ? s.size() : comma);
    }
    params[key] = value;
  }
  return params;
}

std::string ReadToken(std::string_view body) {
  // With exceptions off, bad JSON gives a value that is not an object, and so no token.
  json doc = json::parse(body, nullptr, false);
  std::string token;
  if (doc.is_object()) {
    if (doc.contains("token") && doc["token"].is_string()) token = doc["token"];
    // Servers use either name; the second counts when the first is missing or empty.
    if (token.empty() && doc.contains("access_token") && doc["access_token"].is_string()) token = doc["access_token"];
  }
  // The token becomes part of a header line, where a line break would start another header. Such a
  // token counts as none.
  if (token.find_first_of("\r\n") != std::string::npos) return "";
  return token;
}

// The header decides if it names a known type. For "application/json; charset=utf-8" the body
// does: first its mediaType, then the presence of "manifests", and failing both it is taken for an
// OCI manifest.
std::string MediaTypeOf(std::string_view content_type, std::string_view body) {
  std::string ct(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (IsIndex(ct) || IsManifest(ct)) return ct;
  json doc = json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("mediaType") && doc["mediaType"].is_string()) return doc["mediaType"];
  if (doc.is_object() && doc.contains("manifests")) return std::string(kOCIIndex);
  return std::string(kOCIManifest);
}

// There is no body to fall back on here, so an unknown type, a bad digest or a missing length
// gives nothing, and Resolve turns to a GET.
std::optional<Descriptor> HeadDescriptor(std::string_view content_type, std::string_view digest,
                                         std::string_view length) {
  Descriptor d;
  d.media_type = std::string(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  d.digest = std::string(digest);
  const std::string len(length);
  d.size = len.empty() ? -1 : std::strtoll(len.c_str(), nullptr, 10);
  if (!DigestOK(d.digest) || d.size < 0 || !(IsIndex(d.media_type) || IsManifest(d.media_type))) return std::nullopt;
  return d;
}

base::Result<Descriptor> ReadIndex(std::string_view text, std::string_view name) {
  json index = json::parse(text, nullptr, false);
  if (!index.is_object()) return base::New("registry: index of " + std::string(name) + " is not JSON");
  return PlatformChild(index, name);
}

base::Result<ManifestRefs> ReadManifest(std::string_view text, std::string_view name) {
  json m = json::parse(text, nullptr, false);
  auto config = m.is_object() && m.contains("config") ? DescriptorOf(m["config"]) : std::nullopt;
  if (!config || !m.contains("layers") || !m["layers"].is_array()) {
    return base::New("registry: manifest of " + std::string(name) + " names no configuration and layers");
  }
  ManifestRefs out{*config, {}};
  for (const auto& l : m["layers"]) {
    auto d = DescriptorOf(l);
    // One bad layer fails the whole manifest, unlike a bad index entry: an image can't do without
    // any of its layers. The others keep their listed order.
    if (!d) return base::New("registry: manifest of " + std::string(name) + " has a bad layer");
    out.layers.push_back(*d);
  }
  return out;
}

// Works from the store alone, so the index, the manifest and the configuration must be there
// already. It picks the platform with PlatformChild as Pull does, and so arrives at the same
// manifest.
base::Result<std::string> ReadConfig(const Store& store, const Descriptor& desc, const Options& o) {
  Descriptor man = desc;
  if (IsIndex(desc.media_type)) {
    QV_ASSIGN(std::string text, store.Read(desc.digest, o.max_manifest));
    json index = json::parse(text, nullptr, false);
    if (!index.is_object()) return base::New("registry: index " + desc.digest + " is not JSON");
    QV_ASSIGN(man, PlatformChild(index, desc.digest));
  }
  QV_ASSIGN(std::string mtext, store.Read(man.digest, o.max_manifest));
  json m = json::parse(mtext, nullptr, false);
  auto config = m.is_object() && m.contains("config") ? DescriptorOf(m["config"]) : std::nullopt;
  if (!config) return base::New("registry: manifest " + man.digest + " names no configuration");
  QV_ASSIGN(std::string ctext, store.Read(config->digest, o.max_config));
  // Parsed only to make sure it is a JSON object; the caller gets the text exactly as stored.
  json c = json::parse(ctext, nullptr, false);
  if (!c.is_object()) return base::New("registry: configuration " + config->digest + " is not JSON");
  return ctext;
}

}  // namespace qv::registry
