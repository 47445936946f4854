/*
 * Stores, lists, reads and deletes backups as objects of an S3-style storage service, over
 * libcurl. NewBucket checks the configuration; an operation then builds a Call with its path and
 * query already escaped, Perform signs and runs it, and MapErr words its failure for the caller.
 * Put sends a small backup in one request and a larger one as a multipart upload, whose id stays
 * in the process-wide OpenUploads until the write ends, so that SweepUploads leaves the uploads of
 * running writes alone. Get returns a reader fed by a transfer on its own thread.
 */
#include "qvd/backup/bucket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <strings.h>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/curl/curl.h"
#include "base/hex.h"
#include "base/text.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/names.h"

namespace qv::backup {
namespace {

// An error answer of the storage service, with its code.
struct ServiceError : base::ErrorBase {
  ServiceError(long s, std::string c) : status(s), code(std::move(c)) {}
  long status;
  // Empty when the answer named no code. MapErr chooses its wording by this and not by the status.
  std::string code;
  std::string Message() const override {
    return "data: the storage service answered " + std::to_string(status) + (code.empty() ? "" : " " + code);
  }
};

std::string Sha256Hex(std::string_view s) {
  uint8_t out[32];
  unsigned n = 32;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(out), 32));
}

// Returns the raw 32 bytes, not hex: SignV4 feeds each result in as the key of the next step.
std::string Hmac(std::string_view key, std::string_view data) {
  auto m = HMAC256(key, data);
  return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

// Paths keep their slashes, as these separate the folders of a key; query values have theirs
// escaped.
std::string Encode(std::string_view s, bool keep_slash) {
  return base::PercentEscape(s, base::Plus::kKept, keep_slash ? "/" : "");
}

// Goes over the text once, from left to right, and never looks again at what it wrote: "&amp;lt;"
// becomes "&lt;" and not "<". An ampersand that starts none of the five entities is copied as it
// stands.
std::string Unescape(std::string s) {
  static const std::pair<const char*, char> ents[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string o;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '&')
      for (auto [e, c] : ents)
        if (s.compare(i, std::strlen(e), e) == 0) {
          o += c;
          i += std::strlen(e);
          hit = true;
          break;
        }
    if (!hit) o += s[i++];
  }
  return o;
}

// The text of the first <tag> in xml from pos on; pos moves past it.
std::optional<std::string> Tag(std::string_view xml, const std::string& tag, size_t* pos = nullptr) {
  // With tag "A" and xml "<A>x</A>", the text starts at 0 + 1 + 2 = 3, the closing tag is found at
  // 4, and pos moves to 4 + 1 + 3 = 8, just behind it. When nothing is found pos keeps its value.
  // An opening tag with attributes doesn't match.
  size_t from = pos ? *pos : 0;
  size_t a = xml.find("<" + tag + ">", from);
  if (a == std::string::npos) return std::nullopt;
  a += tag.size() + 2;
  size_t b = xml.find("</" + tag + ">", a);
  if (b == std::string::npos) return std::nullopt;
  if (pos) *pos = b + tag.size() + 3;
  return Unescape(std::string(xml.substr(a, b - a)));
}

// Signature Version 4 wants the time without separators: 2026-03-20T12:00:00Z becomes
// 20260320T120000Z, whose first eight characters SignV4 takes as the day.
std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::string s = base::FormatRFC3339Seconds(t);  // 2026-03-20T12:00:00Z
  std::string o;
  for (char c : s)
    if (c != '-' && c != ':') o += c;
  return o;
}

// Takes the host with or without a port: "localhost:8080" is cut at the colon, and "[::1]:8080"
// gives the text between the brackets, "::1". The comparison is exact, so other addresses of the
// loopback range don't count.
bool LoopbackHost(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h[0] == '[') {
    h = h.substr(1, h.find(']') == std::string::npos ? std::string::npos : h.find(']') - 1);
  } else if (auto c = h.rfind(':'); c != std::string::npos) {
    h = h.substr(0, c);
  }
  return h == "::1" || h == "127.0.0.1" || h == "localhost";
}

}  // namespace

// Path and query go into the signature byte for byte, so they must be the very strings the URL
// carries, escaped, and with the query's parameters sorted by name. Otherwise the service works
// out another signature and refuses the request.
Signed SignV4(const std::string& method, const std::string& host, const std::string& path, const std::string& query,
              const std::string& region, const std::string& key_id, const std::string& secret,
              std::chrono::system_clock::time_point now) {
  Signed s;
  s.amz_date = AmzDate(now);
  std::string day = s.amz_date.substr(0, 8);
  std::string reg = region.empty() ? "us-east-1" : region;
  // The three headers stand here in alphabetical order, in lower case, and are named again in the
  // signed list. Perform must send each with the same value; a header added here has to be added
  // in both lists and in Perform.
  std::string canon = method + "\n" + path + "\n" + query + "\nhost:" + host +
                      "\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:" + s.amz_date +
                      "\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD";
  std::string scope = day + "/" + reg + "/s3/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + s.amz_date + "\n" + scope + "\n" + Sha256Hex(canon);
  // The signing key is derived in a fixed chain: secret, day, region, service, closing word. The
  // same parts make up the scope, so the two must agree.
  std::string k = Hmac("AWS4" + secret, day);
  k = Hmac(k, reg);
  k = Hmac(k, "s3");
  k = Hmac(k, "aws4_request");
  std::string sig = Hmac(k, to_sign);
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + key_id + "/" + scope +
                    ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                    base::Hex(sig);
  return s;
}

base::Result<Endpoint> ParseEndpoint(const std::string& in) {
  // An address without a scheme is taken as https: "storage.example.com:9000/" gives the host
  // "storage.example.com:9000" with secure set.
  std::string s = in.find("://") == std::string::npos ? "https://" + in : in;
  base::Err refuse = base::New("use an https:// address of the storage service");
  size_t p = s.find("://");
  std::string scheme = s.substr(0, p), rest = s.substr(p + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string host = rest.substr(0, slash), tail = slash == std::string::npos ? "" : rest.substr(slash);
  // Only a bare host passes, with at most one slash behind it. A path, query or user part has no
  // place in an Endpoint and would be lost without a word.
  if (host.empty() || host.find('@') != std::string::npos || (!tail.empty() && tail != "/")) return refuse;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
      return refuse;
  if (scheme == "https") return Endpoint{host, true};
  // Plain http is for this machine alone; for other hosts the backup and the signed headers would
  // cross the network unencrypted.
  if (scheme == "http" && LoopbackHost(host)) return Endpoint{host, false};
  return refuse;
}

// Slashes at both ends are dropped, so "/nightly/" becomes "nightly". An empty text or one of
// slashes only gives "", which means the top of the bucket and is not an error.
std::optional<std::string> NormalizePrefix(const std::string& p) {
  size_t a = p.find_first_not_of('/');
  if (a == std::string::npos) return std::string();
  size_t b = p.find_last_not_of('/');
  std::string t = p.substr(a, b - a + 1);
  if (t.size() > 200 || !NameOK(t)) return std::nullopt;
  return t;
}

base::Result<std::unique_ptr<Bucket>> NewBucket(const BucketConfig& cfg, const BucketLimits& limits) {
  auto ep = ParseEndpoint(cfg.endpoint);
  if (!ep) return PlaceErr(cfg.id, ep.error().Message(), ep.error());
  auto prefix = NormalizePrefix(cfg.prefix);
  if (!prefix) return base::New("data: bad bucket folder " + base::Quote(cfg.prefix));
  const std::string& b = cfg.bucket;
  // Length 3 to 63, lower-case letters and digits, with dots and hyphens allowed anywhere but at
  // the ends. The name becomes part of the host or the path without being escaped, so it has to
  // hold before a URL is built.
  bool name_ok = b.size() >= 3 && b.size() <= 63;
  for (size_t i = 0; name_ok && i < b.size(); i++) {
    char c = b[i];
    bool edge = i == 0 || i + 1 == b.size();
    name_ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!edge && (c == '.' || c == '-'));
  }
  if (!name_ok) return base::New("data: bad bucket name " + base::Quote(b));
  // An empty region passes; SignV4 then signs for us-east-1.
  bool region_ok = cfg.region.size() <= 40;
  for (char c : cfg.region) region_ok &= (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  if (!region_ok) return base::New("data: bad region " + base::Quote(cfg.region));
  if (cfg.access_key_id.empty() || cfg.secret_access_key.empty()) return ErrSignIn();
  std::unique_ptr<Bucket> out(new Bucket());
  out->cfg_ = cfg;
  out->limits_ = limits.Resolved();
  // The slash is added here once, so that a key is simply prefix_ + name, and a listing under
  // "nightly/" doesn't take in "nightly2/".
  out->prefix_ = prefix->empty() ? "" : *prefix + "/";
  out->ep_ = *ep;
  // Drops the port for the comparison with known services. A bracketed IPv6 address is left whole,
  // since its last colon may belong to the address.
  std::string h = ep->host.substr(0, ep->host.rfind(':') == std::string::npos || ep->host[0] == '['
                                         ? std::string::npos
                                         : ep->host.rfind(':'));
  bool known = h.ends_with("amazonaws.com") || h == "storage.googleapis.com" || h.ends_with("aliyuncs.com");
  // A bucket name with a dot keeps to path style over https: a wildcard certificate covers one
  // label only, so "a.b" in front of the service's host would fail the certificate check.
  out->virtual_host_ = known && !(ep->secure && b.find('.') != std::string::npos);
  return out;
}

struct Bucket::Answer {
  long status = 0;
  int64_t length = -1;  // the answer's Content-Length, -1 when none came
  std::string body, etag;
  base::Err err;  // network failure, or the service's error answer
};

namespace {

struct Call {
  base::Context ctx;
  std::string method, url, host, path, query;
  // Only a view: the bytes must stay alive and unchanged until Perform returns, since OnRead
  // copies from them during the transfer.
  std::string_view body;
  bool head = false;
  std::function<bool(std::string_view)> sink;  // streams a 200 answer's body
  // A second way to end the call besides ctx. OnProgress polls it, and null means there is none.
  std::atomic<bool>* stop = nullptr;
  // The bytes of answer a call fetches beyond its body (an object's size),
  // for its whole-call limit; below 0 when the service didn't tell.
  int64_t fetched = 0;
  // The completion of a multipart upload, which a service may take minutes
  // to answer for a large object: it gets five low-speed windows.
  bool settles = false;
};

// The time-out a call that ended by libcurl's own limits gives: nothing
// passed for a while, or the whole call took too long, once connected.
struct StallError : base::ErrorBase {
  explicit StallError(std::string d) : detail(std::move(d)) {}
  std::string detail;
  std::string Message() const override { return "data: the storage service stopped answering: " + detail; }
};

// Whether the call's connection came to stand: a time-out before it is the
// service not answering at all.
bool Connected(CURL* h) {
  curl_off_t t = 0;
  return curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &t) == CURLE_OK && t > 0;
}

size_t OnWrite(char* p, size_t sz, size_t n, void* ud);
size_t OnRead(char* p, size_t sz, size_t n, void* ud);
int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

struct State {
  Call* call;
  long status = 0;
  std::string body, etag;
  // How much of the call's body OnRead has handed out; it never passes the body's size.
  size_t sent = 0;
  bool sink_failed = false;
};

size_t OnWrite(char* p, size_t sz, size_t n, void* ud) {
  auto* st = static_cast<State*>(ud);
  std::string_view d(p, sz * n);
  // Only a 200 answer reaches the sink. The body of an error is collected instead, so that Perform
  // can read its code and no error text ends up in a restored backup.
  if (st->call->sink && st->status == 200) {
    if (!st->call->sink(d)) {
      st->sink_failed = true;
      // Returning less than was offered makes libcurl end the transfer with a write error;
      // sink_failed tells Perform that the reader was the cause.
      return 0;
    }
    return d.size();
  }
  // Stops growing once 1 MiB is held, give or take the last chunk. The rest is dropped but still
  // reported as taken, or libcurl would fail the call.
  if (st->body.size() < (1 << 20)) st->body.append(d);
  return d.size();
}

size_t OnRead(char* p, size_t sz, size_t n, void* ud) {
  auto* st = static_cast<State*>(ud);
  // Once everything is sent this is 0, which tells libcurl that the body has ended.
  size_t k = std::min(sz * n, st->call->body.size() - st->sent);
  std::memcpy(p, st->call->body.data() + st->sent, k);
  st->sent += k;
  return k;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<State*>(ud);
  // Anything but 0 makes libcurl abort, which is how a cancelled context ends a transfer already
  // under way.
  return (st->call->ctx.Done() || (st->call->stop && st->call->stop->load())) ? 1 : 0;
}

}  // namespace

static Bucket::Answer Perform(Call& c, const BucketConfig& cfg, const BucketLimits& lim) {
  Bucket::Answer a;
  // A call whose context has already ended never touches the network.
  if (c.ctx.Done()) {
    a.err = c.ctx.Error();
    return a;
  }
  curl::List hdrs;  // before the handle: it outlives the handle's use of it
  curl::Easy easy;
  CURL* h = easy.get();
  State st{&c, 0, {}, {}, 0, false};
  auto sig = SignV4(c.method, c.host, c.path, c.query, cfg.region, cfg.access_key_id, cfg.secret_access_key,
                    std::chrono::system_clock::now());
  hdrs.Add("Host: " + c.host);
  hdrs.Add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  hdrs.Add("x-amz-date: " + sig.amz_date);
  hdrs.Add("Authorization: " + sig.authorization);
  // An empty Expect header keeps libcurl from asking for "100 Continue" and waiting for it before
  // it sends a body.
  hdrs.Add("Expect:");
  if (c.method == "PUT") hdrs.Add("Content-Type: application/octet-stream");
  // Every call ends: a stalled service or one that trickles is left once
  // too little passes for slow_window, or once the whole call, given the
  // time its bytes need at the floor rate, has run out. A download whose
  // size the service didn't tell has no whole-call limit that fits it: the
  // low-speed limit alone ends it, or a large backup coming in steadily
  // over a slow line would be cut at the limit of a call without a body.
  const int64_t carried = int64_t(c.body.size()) + std::max<int64_t>(c.fetched, 0);
  // A full 16 MiB part gets sixteen times per_mib on top of lim.call; a call without a body and
  // with fetched at 0 gets lim.call alone.
  const auto whole = lim.call + std::chrono::milliseconds(
                                    int64_t(double(lim.per_mib.count()) * double(carried) / double(1 << 20)));
  // For libcurl a total time of 0 means no limit, which is what this case needs.
  const bool size_unknown = c.fetched < 0;
  // http only to a loopback test service: ParseEndpoint decided that.
  curl::Apply(h, c.url, {.protocols = "http,https", .connect_ms = long(lim.connect.count()),
                         .total_ms = size_unknown ? 0 : long(std::min<int64_t>(whole.count(), LONG_MAX))});
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, long(lim.slow_bytes));
  // At least 1, because 0 would switch the low-speed check off, and it is the only time limit of a
  // transfer of unknown size once connected.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   long(std::max<int64_t>(lim.slow_window.count(), 1) * (c.settles ? 5 : 1)));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (c.head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (c.method == "PUT" || c.method == "POST") {
    if (c.method == "PUT") curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    else curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    if (c.method == "PUT") curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(c.body.size()));
    else curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(c.body.size()));
  } else if (c.method != "GET") {
    // For DELETE only the method's name changes; the request is otherwise sent like a GET, without
    // a body.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, c.method.c_str());
  }
  // The status is known once the headers are in; the write callback asks
  // for it through this handle.
  struct Hook {
    static size_t Head(char* d, size_t sz, size_t n, void* ud) {
      auto* p = static_cast<std::pair<CURL*, State*>*>(ud);
      // Read again at every header line, so an interim answer's status is replaced by the final
      // one before the body arrives and OnWrite looks at it.
      curl_easy_getinfo(p->first, CURLINFO_RESPONSE_CODE, &p->second->status);
      std::string line(d, sz * n);
      // Header names come in either case, in lower case over HTTP/2. The value loses its line end
      // but keeps its quotes, and Put returns it that way in the completion.
      if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) p->second->etag = base::TrimSpace(line.substr(5));
      return sz * n;
    }
  };
  std::pair<CURL*, State*> hp{h, &st};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Hook::Head);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hp);
  CURLcode rc = curl_easy_perform(h);
  a.status = curl::Status(h);
  curl_off_t length = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) a.length = int64_t(length);
  a.body = std::move(st.body);
  a.etag = std::move(st.etag);
  if (rc != CURLE_OK) {
    // The cause we know of goes first: when a callback ends the transfer, libcurl reports only an
    // abort or a write error, which would hide a cancelled context or a reader that stopped.
    if (c.ctx.Done()) a.err = c.ctx.Error();
    else if (st.sink_failed) a.err = base::New("data: the reader stopped");
    else if (rc == CURLE_OPERATION_TIMEDOUT && Connected(h)) a.err = base::Err::Make<StallError>(curl_easy_strerror(rc));
    else a.err = base::New(std::string("data: ") + curl_easy_strerror(rc));
    return a;
  }
  if (a.status < 200 || a.status >= 300) {
    std::string code = Tag(a.body, "Code").value_or("");
    // An answer to HEAD has no body and so no code; the status has to stand in for it, or MapErr
    // couldn't tell a missing backup from a refused sign-in.
    if (code.empty() && c.head) code = a.status == 404 ? "NoSuchKey" : a.status == 403 ? "AccessDenied" : "";
    a.err = base::Err::Make<ServiceError>(a.status, code);
  }
  return a;
}

// For key "x" in bucket "logs" this gives "/x" when the bucket is part of the host and "/logs/x"
// otherwise. URL and the signature both take the path from here, which keeps them the same.
std::string Bucket::Path(const std::string& key) const {
  if (virtual_host_) return "/" + Encode(key, true);
  return "/" + cfg_.bucket + (key.empty() ? "" : "/" + Encode(key, true));
}

std::string Bucket::URL(const std::string& key, const std::string& query) const {
  std::string host = virtual_host_ ? cfg_.bucket + "." + ep_.host : ep_.host;
  return std::string(ep_.secure ? "https://" : "http://") + host + Path(key) + (query.empty() ? "" : "?" + query);
}

base::Err Bucket::MapErr(const base::Err& e) const {
  if (!e) return e;
  // Passed on unchanged, so that callers can still tell their own cancelling or deadline from a
  // failure of the service.
  if (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded)) return e;
  const auto* se = base::As<ServiceError>(e);
  std::string code = se ? se->code : "";
  if (base::As<StallError>(e)) return PlaceErr(cfg_.id, "the storage service stopped answering", e);
  if (!se) return PlaceErr(cfg_.id, "the storage service didn't answer", e);
  if (code == "NoSuchKey") return ErrNoBackup();
  if (code == "NoSuchBucket") return PlaceErr(cfg_.id, "the bucket doesn't exist", e);
  if (code == "AccessDenied" || code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" ||
      code == "InvalidToken" || code == "ExpiredToken")
    return ErrSignIn();
  // The code comes from the remote side, so it is shown only if it is a single word of at most 40
  // letters; anything else reads "an error".
  bool word = !code.empty() && code.size() <= 40;
  for (char c : code) word &= std::isalpha(static_cast<unsigned char>(c)) != 0;
  return PlaceErr(cfg_.id, "the storage service answered " + (word ? code : std::string("an error")), e);
}

#define QV_CALL(var, m, key, q)                                                        \
  Call var{ctx, m, URL(key, q), virtual_host_ ? cfg_.bucket + "." + ep_.host : ep_.host, \
           Path(key), q, {}, false, nullptr, nullptr}

base::Status Bucket::Check(const base::Context& ctx) {
  QV_CALL(c, "HEAD", "", "");
  c.head = true;
  auto a = Perform(c, cfg_, limits_);
  // Must come before MapErr: Perform gives a 404 to HEAD the code NoSuchKey, which would be
  // reported as a missing backup instead of a missing bucket.
  if (a.status == 404) return PlaceErr(cfg_.id, "the bucket doesn't exist");
  if (a.err) return MapErr(a.err);
  return base::Ok();
}

namespace {

// The multipart uploads this process has begun and not yet ended, and how
// many it is beginning: an upload the service lists that is in neither is
// one no write of this process will ever finish, a write of an earlier run
// cut short with it.
struct OpenUploads {
  std::mutex mu;
  std::set<std::string> ids;  // bucket and upload id
  // Creations sent but not yet answered: the service may already list such an upload while its id
  // is still unknown here.
  int beginning = 0;
  // Only ever grows. An upload begun and answered during a sweep leaves beginning at 0 both before
  // and after, but this count has moved on.
  uint64_t begun = 0;
  // One for the whole process, shared by all Bucket objects, since two of them may point at the
  // same bucket.
  static OpenUploads& Get() {
    static OpenUploads u;
    return u;
  }
};

}  // namespace

void Bucket::Abort(const base::Context& ctx, const std::string& key, const std::string& upload) {
  std::string q = "uploadId=" + Encode(upload, false);
  Call c{ctx, "DELETE", URL(key, q), virtual_host_ ? cfg_.bucket + "." + ep_.host : ep_.host,
         Path(key), q, {}, false, nullptr, nullptr};
  (void)Perform(c, cfg_, limits_);
}

// Clears leftovers as best it can: when another write is beginning or a listing fails, it returns
// without an error and the write goes ahead.
void Bucket::SweepUploads(const base::Context& ctx, const std::string& name) {
  const std::string scope = LeftoverScope(name);
  OpenUploads& open = OpenUploads::Get();
  uint64_t seen = 0;
  {
    std::lock_guard l(open.mu);
    if (open.beginning > 0) return;
    seen = open.begun;
  }
  std::vector<std::pair<std::string, std::string>> found;  // key, upload id
  std::string key_marker, id_marker;
  for (int page = 0; page < 100; page++) {
    // The parameters stand in the order the signature needs: key-marker, prefix, upload-id-marker,
    // uploads. The hyphen sorts before the "s", so the marker comes before "uploads".
    std::string q = (key_marker.empty() ? "" : "key-marker=" + Encode(key_marker, false) + "&") +
                    "prefix=" + Encode(prefix_ + (scope.empty() ? "" : scope + "/"), false) +
                    (id_marker.empty() ? "" : "&upload-id-marker=" + Encode(id_marker, false)) + "&uploads=";
    QV_CALL(c, "GET", "", q);
    auto a = Perform(c, cfg_, limits_);
    if (a.err) return;
    size_t pos = 0;
    while (auto item = Tag(a.body, "Upload", &pos)) {
      std::string key = Tag(*item, "Key").value_or(""), id = Tag(*item, "UploadId").value_or("");
      if (id.empty() || !key.starts_with(prefix_)) continue;
      std::string n = key.substr(prefix_.size());
      // The listing goes by prefix alone; this check keeps uploads of other scopes, or with keys
      // that aren't backup names, from being aborted.
      if (NameOK(n) && LeftoverScope(n) == scope) found.emplace_back(key, id);
    }
    if (Tag(a.body, "IsTruncated").value_or("false") != "true") break;
    std::string next_key = Tag(a.body, "NextKeyMarker").value_or(""), next_id = Tag(a.body, "NextUploadIdMarker").value_or("");
    // Markers that are missing or don't move would fetch the same page again, so the listing stops
    // there and what was found is used.
    if (next_key.empty() || (next_key == key_marker && next_id == id_marker)) break;
    key_marker = next_key;
    id_marker = next_id;
  }
  std::vector<std::pair<std::string, std::string>> left;
  {
    // An upload begun while the list was read may be in it without being
    // known yet: then nothing is aborted this time.
    std::lock_guard l(open.mu);
    if (open.beginning > 0 || open.begun != seen) return;
    for (auto& f : found)
      if (!open.ids.count(cfg_.String() + " " + f.second)) left.push_back(std::move(f));
  }
  // Done after the lock is released, as each abort is a network call and would hold up other
  // writes.
  for (const auto& [key, id] : left) Abort(ctx, key, id);
}

base::Status Bucket::Put(const base::Context& ctx, const std::string& name, base::Reader& r) {
  if (!NameOK(name)) return base::New("data: bad backup name " + base::Quote(name));
  // Has to run before this write raises open.beginning, or the sweep would see it and give up.
  SweepUploads(ctx, name);
  std::string key = prefix_ + name;
  std::string part;
  part.reserve(kPartSize);
  // Gathers short reads until the part is full or the stream ends, because the service wants every
  // part but the last to have a minimum size. A stream that ends exactly on a full part isn't
  // noticed until the next call, which returns true with an empty part.
  auto fill = [&]() -> base::Result<bool> {  // true at the stream's end
    part.clear();
    char buf[1 << 16];
    while (part.size() < kPartSize) {
      if (ctx.Done()) return ctx.Error();
      QV_ASSIGN(size_t n, r.Read(buf, std::min(sizeof buf, kPartSize - part.size())));
      if (n == 0) return true;
      part.append(buf, n);
    }
    return false;
  };
  QV_ASSIGN(bool end, fill());
  // The whole backup fitted into less than one part, possibly into none at all: one plain PUT
  // does, with no upload to clean up.
  if (end) {
    QV_CALL(c, "PUT", key, "");
    c.body = part;
    if (auto e = Perform(c, cfg_, limits_).err) return MapErr(e);
    return base::Ok();
  }
  OpenUploads& open = OpenUploads::Get();
  {
    std::lock_guard l(open.mu);
    // Counted before the request goes out, so that no sweep can find the new upload in a listing
    // without a sign of it here.
    open.beginning++;
    open.begun++;
  }
  QV_CALL(create, "POST", key, "uploads=");
  auto a = Perform(create, cfg_, limits_);
  auto upload = a.err ? std::nullopt : Tag(a.body, "UploadId");
  const std::string known = cfg_.String() + " " + upload.value_or("");
  {
    std::lock_guard l(open.mu);
    // Both changes happen under one lock: at no moment is the upload neither beginning nor known
    // by its id.
    open.beginning--;
    if (upload) open.ids.insert(known);
  }
  // Takes the id out on every way out of Put. Its destructor runs after abort or the completion
  // has returned, so the upload stays protected until then. Without an upload the id is "", which
  // was never inserted.
  struct Ended {
    OpenUploads& open;
    std::string id;
    ~Ended() {
      std::lock_guard l(open.mu);
      open.ids.erase(id);
    }
  } ended{open, upload ? known : ""};
  if (a.err) return MapErr(a.err);
  if (!upload) return PlaceErr(cfg_.id, "the storage service answered an error", base::New("data: no upload id"));
  std::string uq = "uploadId=" + Encode(*upload, false);
  auto abort = [&](base::Err e) -> base::Status {
    // Stop the upload even when the caller's context has ended, so that no
    // part stays behind in the bucket.
    auto quiet = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    Abort(quiet.ctx, key, *upload);
    quiet.cancel();
    return MapErr(e);
  };
  std::string done = "<CompleteMultipartUpload>";
  int64_t total = 0;  // the object's bytes, which its completion's time grows with
  // A backup of 40 MiB goes out as parts of 16, 16 and 8 MiB, and end is set while the third is
  // filled. One of exactly 32 MiB sends two; the third fill comes back empty and the loop stops
  // without an empty part. Each part is sent before the next fill, as both use the same buffer.
  for (int n = 1;; n++) {
    // partNumber sorts before uploadId, as the signature needs.
    std::string q = "partNumber=" + std::to_string(n) + "&" + uq;
    QV_CALL(c, "PUT", key, q);
    c.body = part;
    auto pa = Perform(c, cfg_, limits_);
    if (pa.err) return abort(pa.err);
    total += int64_t(part.size());
    done += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + pa.etag + "</ETag></Part>";
    if (end) break;
    auto more = fill();
    if (!more) return abort(more.error());
    end = *more;
    if (end && part.empty()) break;
  }
  done += "</CompleteMultipartUpload>";
  QV_CALL(fin, "POST", key, uq);
  fin.body = done;
  fin.fetched = total;
  fin.settles = true;
  auto fa = Perform(fin, cfg_, limits_);
  if (fa.err) return abort(fa.err);
  // The service may start a 200 answer before the parts are joined and report a failure in the
  // body, so the status alone doesn't prove that the object exists.
  if (Tag(fa.body, "Code")) return abort(base::Err::Make<ServiceError>(200, *Tag(fa.body, "Code")));
  return base::Ok();
}

ListPage ParseListPage(std::string_view body, std::string_view prefix) {
  ListPage page;
  size_t pos = 0;
  for (;;) {
    auto item = Tag(body, "Contents", &pos);
    if (!item) break;
    std::string key = Tag(*item, "Key").value_or("");
    // Objects outside the folder, or whose names aren't backup names, are left out: the bucket may
    // hold other things, and they must not be offered as backups.
    if (!key.starts_with(prefix)) continue;
    std::string name = key.substr(prefix.size());
    if (!NameOK(name)) continue;
    Object o{name, 0, {}};
    o.size = std::atoll(Tag(*item, "Size").value_or("0").c_str());
    // A date that can't be read leaves the object's time at its default; the object is still
    // listed.
    if (auto t = base::ParseRFC3339(Tag(*item, "LastModified").value_or(""))) o.time = *t;
    page.objects.push_back(std::move(o));
  }
  page.truncated = Tag(body, "IsTruncated").value_or("false") == "true";
  // May be empty although more follows; List refuses such a page.
  if (page.truncated) page.next = Tag(body, "NextContinuationToken").value_or("");
  return page;
}

base::Result<std::vector<Object>> Bucket::List(const base::Context& ctx, const std::string& p) {
  std::vector<Object> out;
  std::string token;
  std::set<std::string> seen;
  // A listing that does not end is refused whole: a part of it taken for
  // all of it would make pruning drop backups it never saw.
  auto endless = [&](const std::string& why) {
    return PlaceErr(cfg_.id, "its list of backups doesn't end", base::New("data: the bucket's listing " + why));
  };
  for (int pages = 1;; pages++) {
    // Again in sorted order for the signature: continuation-token, list-type, prefix.
    std::string q = (token.empty() ? "" : "continuation-token=" + Encode(token, false) + "&") +
                    "list-type=2&prefix=" + Encode(prefix_ + p, false);
    QV_CALL(c, "GET", "", q);
    auto a = Perform(c, cfg_, limits_);
    if (a.err) return MapErr(a.err);
    // Only prefix_ is cut off and not p, so the names returned are the ones Get and Delete take.
    ListPage page = ParseListPage(a.body, prefix_);
    for (auto& o : page.objects) out.push_back(std::move(o));
    if (!page.truncated) break;
    if (page.next.empty()) return endless("says more follows but gives no token to go on with");
    // Remembers every token, so a circle over several pages is caught as well as a token repeated
    // at once.
    if (!seen.insert(page.next).second) return endless("gives a token it gave before (page " + std::to_string(pages) + ")");
    // With list_pages at 3, a third page that ends the list is fine; one that says more follows is
    // refused.
    if (pages >= limits_.list_pages) return endless("goes on past " + std::to_string(limits_.list_pages) + " pages");
    token = page.next;
  }
  return out;
}

base::Status Bucket::Delete(const base::Context& ctx, const std::string& name) {
  if (!NameOK(name)) return base::New("data: bad backup name " + base::Quote(name));
  QV_CALL(c, "DELETE", prefix_ + name, "");
  auto a = Perform(c, cfg_, limits_);
  // An object already gone is what the caller wanted, so deleting the same backup twice succeeds.
  if (!a.err || a.status == 404) return base::Ok();
  return MapErr(a.err);
}

namespace {

// Streams an object's body from a transfer running on its own thread.
class ObjectReader final : public base::Reader {
 public:
  // The thread starts in the constructor's body, when all members are set up. Sink and thread hold
  // this, so the object must stay where it is.
  ObjectReader(const base::Context& ctx, Call call, const BucketConfig& cfg, const BucketLimits& limits,
               std::function<base::Err(base::Err)> map)
      : ctx_(ctx), call_(std::move(call)), cfg_(cfg), limits_(limits), map_(std::move(map)) {
    call_.stop = &stop_;
    call_.sink = [this](std::string_view d) {
      std::unique_lock l(mu_);
      // At most eight chunks wait in the queue. A slow reader thus holds the transfer back instead
      // of letting a large backup pile up in memory.
      cv_.wait(l, [&] { return q_.size() < 8 || stop_; });
      if (stop_) return false;
      q_.emplace_back(d);
      cv_.notify_all();
      return true;
    };
    t_ = std::thread([this] {
      auto a = Perform(call_, cfg_, limits_);
      std::lock_guard l(mu_);
      err_ = a.err ? map_(a.err) : base::Err();
      // Set together with err_ under the lock, so a Read that sees done_ also sees how the
      // transfer ended.
      done_ = true;
      cv_.notify_all();
    });
  }
  ~ObjectReader() override {
    {
      std::lock_guard l(mu_);
      // Frees a sink waiting for room, and makes OnProgress end a transfer that is waiting for the
      // network; without it the join could last as long as the download.
      stop_ = true;
      cv_.notify_all();
    }
    t_.join();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || done_; });
    // Queued bytes are handed out before the end or the error is looked at. A transfer that breaks
    // off thus gives what had arrived and then its error; 0 means a complete end.
    if (q_.empty()) {
      if (err_) return err_;
      return size_t{0};
    }
    std::string& f = q_.front();
    // Copies from the first chunk only, so a read may return less than asked while more is queued:
    // of a 10-byte chunk, reads of 6 give 6 and then 4.
    size_t k = std::min(n, f.size() - off_);
    std::memcpy(buf, f.data() + off_, k);
    off_ += k;
    if (off_ == f.size()) {
      q_.pop_front();
      off_ = 0;
      cv_.notify_all();
    }
    return k;
  }

 private:
  base::Context ctx_;
  Call call_;
  BucketConfig cfg_;
  BucketLimits limits_;
  std::function<base::Err(base::Err)> map_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t off_ = 0;
  bool done_ = false;
  std::atomic<bool> stop_{false};
  base::Err err_;
  std::thread t_;
};

}  // namespace

base::Result<std::unique_ptr<base::Reader>> Bucket::Get(const base::Context& ctx, const std::string& name) {
  if (!NameOK(name)) return base::New("data: bad backup name " + base::Quote(name));
  std::string key = prefix_ + name;
  // HEAD goes first so that a missing backup or a refused sign-in fails here and not in the first
  // Read, and to learn the size that sets the download's time limit.
  QV_CALL(head, "HEAD", key, "");
  head.head = true;
  auto a = Perform(head, cfg_, limits_);
  if (a.err) return MapErr(a.err);
  QV_CALL(c, "GET", key, "");
  // Stays -1 when the service gave no length, and Perform then sets no limit on the whole call.
  c.fetched = a.length;
  return std::unique_ptr<base::Reader>(
      new ObjectReader(ctx, std::move(c), cfg_, limits_, [this](base::Err e) { return MapErr(e); }));
}

}  // namespace qv::backup
