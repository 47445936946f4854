/*
 * Carries the import's two kinds of outside traffic: raw database connections through a relay, and
 * HTTPS calls through libcurl. The relay listens on the app's bridge, has the firewall let its
 * port in, and joins each connection from the app's database to one fixed upstream address;
 * closing it undoes these steps. An HTTPS call resolves the host first, pins the address found and
 * dials it itself, while libcurl's callbacks share one Exchange that records how far the answer
 * came and why it was stopped. The JSON call is built on the plain one and collects its body up to
 * a limit.
 */
#include "cmd/qvd/daemon/hosted/import/import_net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/curl/curl.h"
#include "base/json_value.h"
#include "base/hex.h"
#include "base/sockaddr.h"
#include "cmd/qvd/daemon/hosted/signin/signin_net.h"
#include "qvd/signin/conn_server.h"
#include "qvd/signin/gatekeeper.h"

namespace qv::daemon {

using namespace std::chrono_literals;

// ---- the relay ----------------------------------------------------------------

ImportRelay::ImportRelay(RelayUses u, std::string app, int index, std::string up_addr, int up_port)
    : u_(std::move(u)),
      app_(std::move(app)),
      index_(index),
      up_addr_(std::move(up_addr)),
      up_port_(up_port),
      daemon_ctx_(u_.daemon_ctx ? u_.daemon_ctx() : base::Context::Background()) {}

// Goes from listener to firewall to server, so no connection is served before the firewall step
// has succeeded. closed_ stays true until the end, which makes the destructor's Close do nothing
// when an early return drops the half-built relay.
base::Result<std::unique_ptr<ImportRelay>> ImportRelay::Open(RelayUses u, const std::string& app, int index,
                                                             const std::string& upstream_addr, int upstream_port) {
  std::unique_ptr<ImportRelay> r(new ImportRelay(std::move(u), app, index, upstream_addr, upstream_port));
  // Nothing to close until it is whole.
  r->closed_ = true;
  // Port 0 lets the system choose a free port; the real one is read back from the socket below,
  // before the firewall is told.
  auto ln = r->u_.listen ? r->u_.listen(app, index, 0) : BridgeListen(index, 0);
  if (!ln) return ln.error();
  sockaddr_storage ss{};
  if (!base::SockAddr(ln->Get(), false, &ss)) return base::New("import relay: its listener has no address");
  r->addr_ = base::IPText(ss);
  r->port_ = base::PortOf(ss);
  if (r->u_.net) {
    // A port opens the firewall for this index and 0 closes it again. After a failure the closing
    // call runs without cancellation, so a daemon that is stopping still clears what may have been
    // set.
    if (base::Status st = r->u_.net(r->daemon_ctx_, index, r->port_); !st) {
      ln->Reset();
      (void)r->u_.net(base::Context::WithoutCancel(r->daemon_ctx_), index, 0);
      return st.error();
    }
  }
  // All of the relay's dials hang on this context, so they end with the daemon or with Close,
  // whichever comes first.
  auto [ctx, cancel] = base::Context::WithCancel(r->daemon_ctx_);
  r->dial_ctx_ = std::move(ctx);
  r->cancel_ = std::move(cancel);
  r->server_ = std::make_unique<signin::ConnServer>([relay = r.get()](int fd) { relay->Serve(fd); });
  // Resetting a unique_ptr empties it before the object's destructor runs; this plain pointer
  // still reaches the server for a Serve that is under way then.
  r->srv_ = r->server_.get();
  r->server_->Serve(std::move(*ln));
  r->closed_ = false;
  return r;
}

// Handles one accepted connection. The database's address is asked for anew each time, so a
// container that came back with another address is recognised, and an unknown address on either
// side counts as a refusal.
void ImportRelay::Serve(int fd) {
  sockaddr_storage ss{};
  std::string ip;
  if (base::SockAddr(fd, true, &ss)) ip = base::IPText(ss);
  const std::string db = u_.db_ip ? u_.db_ip(app_) : "";
  if (ip.empty() || db.empty() || ip != db) {
    u_.log.Logf("qvd: import relay of {}: a connection from {} refused (not its database)", app_,
                ip.empty() ? "?" : ip);
    return;
  }
  // The 30 seconds bound the dial alone; Splice isn't given this context, so a long dump isn't cut
  // by it.
  auto limited = base::Context::WithTimeout(dial_ctx_, 30s);
  auto up = u_.dial ? u_.dial(limited.ctx, up_addr_, up_port_)
                    : signin::DialTCP(limited.ctx, up_addr_, up_port_, std::chrono::milliseconds(30000));
  if (!up) {
    u_.log.Logf("qvd: import relay of {}: the Supabase project didn't answer", app_);
    return;
  }
  signin::Splice(*srv_, fd, up->Get(), "");
}

// Can be called more than once, as the destructor calls it again: closed_ turns later calls into
// nothing. It must not return early on a firewall failure, which is only logged, because the dials
// and the server still have to end.
void ImportRelay::Close() {
  if (closed_) return;
  closed_ = true;
  server_->Close();
  if (u_.net)
    if (base::Status st = u_.net(base::Context::WithoutCancel(daemon_ctx_), index_, 0); !st)
      u_.log.Logf("qvd: ERROR closing the import relay of {} in the firewall: {}", app_, st.error().Message());
  // Dials in flight end now, and every connection is cut.
  if (cancel_) cancel_();
  server_.reset();
}

ImportRelay::~ImportRelay() { Close(); }

// ---- the hosted API client ------------------------------------------------------

namespace {

const char* kNoAnswer = "the Supabase project didn't answer";

// True for a key in three parts, joined by two dots, with the expected beginning. Such a key is
// also sent as a bearer token; another kind goes in the apikey header alone.
bool JWTShaped(std::string_view key) {
  return key.substr(0, 3) == "eyJ" && std::count(key.begin(), key.end(), '.') == 2;
}

// What one call keeps while libcurl runs it.
struct Exchange {
  CURL* h = nullptr;
  const base::Context* ctx = nullptr;
  const HostedNet* net = nullptr;
  // The latest time for the answer's head; once the head is in, only the total time and the
  // context limit the transfer.
  base::Clock::time_point head_by;
  bool got_head = false;
  bool head_late = false;
  bool head_given = false;
  bool not_200 = false;
  // Kept here because libcurl reports just a write error when a callback stops it; Call returns
  // this in its place.
  base::Err stop;  // a callback's failure
  base::Err dial;  // the connect's failure
  // These point at the caller's functions, either of which may be empty and is then skipped.
  const std::function<base::Status(const HostedHead&)>* on_head = nullptr;
  const std::function<base::Status(std::string_view)>* on_body = nullptr;

  // Runs once per call: before the first piece of the body or, when the body is empty, from Call
  // after the transfer. The flag is set first, so a head the caller refused isn't offered again.
  bool GiveHead() {
    head_given = true;
    HostedHead head;
    const char* ct = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct != nullptr) head.content_type = ct;
    curl_off_t len = -1;
    // libcurl gives -1 when the answer names no length; length then stays unset rather than
    // becoming a false size.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) head.length = len;
    if (*on_head)
      if (base::Status st = (*on_head)(head); !st) {
        stop = st.error();
        return false;
      }
    return true;
  }
};

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string_view line(p, size * n);
  // The blank line that ends the headers arrives as a line of its own.
  if (line == "\r\n" || line == "\n") x->got_head = true;
  return size * n;
}

// Returning fewer bytes than were given makes libcurl end the transfer, which is how a refusal or
// a failed callback stops it. libcurl doesn't call this for an empty body.
size_t OnWrite(char* p, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (!x->head_given) {
    if (curl::Status(x->h) != 200) {
      x->not_200 = true;  // the body of a refusal is never read
      return 0;
    }
    if (!x->GiveHead()) return 0;
  }
  if (*x->on_body)
    if (base::Status st = (*x->on_body)(std::string_view(p, size * n)); !st) {
      x->stop = st.error();
      return 0;
    }
  return size * n;
}

// libcurl calls this regularly, also while no data moves, so a cancelled context or a late head is
// noticed on a silent connection. Anything but 0 ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->Done()) return 1;
  if (!x->got_head && base::Clock::now() > x->head_by) {
    x->head_late = true;
    return 1;
  }
  return 0;
}

// The connection is made here, to the address the resolve step pinned.
curl_socket_t OnOpen(void* user, curlsocktype, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(user);
  sockaddr_storage ss{};
  // Copies no more than the storage holds, whatever length libcurl gives for the address.
  std::memcpy(&ss, &a->addr, std::min<size_t>(a->addrlen, sizeof ss));
  const std::string ip = base::IPText(ss);
  const int port = base::PortOf(ss);
  auto fd = x->net->dial ? x->net->dial(*x->ctx, ip, port)
                         : signin::DialTCP(*x->ctx, ip, port, std::chrono::milliseconds(30000));
  if (!fd) {
    x->dial = fd.error();
    return CURL_SOCKET_BAD;
  }
  // From here libcurl owns the socket and closes it.
  return fd->Release();
}

// The socket from OnOpen is connected already; without this answer libcurl would try to connect it
// a second time.
int OnSockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// The host and port of an https URL.
base::Result<std::pair<std::string, int>> HostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::New("import: no URL parser");
  std::pair<std::string, int> out;
  char* host = nullptr;
  char* port = nullptr;
  // The default-port flag yields 443 for an https URL that names none. Both strings belong to
  // libcurl's allocator and are freed below on success and failure alike; freeing a null one does
  // nothing.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    out.first = host;
    out.second = std::atoi(port);
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!ok) return base::New("import: not a URL: " + url);
  // An IPv6 host comes in brackets, which the address lookup is given without.
  if (out.first.size() > 2 && out.first.front() == '[') out.first = out.first.substr(1, out.first.size() - 2);
  return out;
}

}  // namespace

base::Status HostedClient::Call(const base::Context& ctx, std::string_view method, const std::string& url,
                                const std::string& key, const base::json::Value* body,
                                const std::function<base::Status(const HostedHead&)>& on_head,
                                const std::function<base::Status(std::string_view)>& on_body) {
  // A key that could end a header line is no key; it never reaches one.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return base::New("the secret key isn't one");
  QV_ASSIGN(auto hp, HostOf(url));
  auto addrs = n_.net.PublicAddrs(ctx, hp.first);
  if (!addrs || addrs->empty()) return base::New(hp.first + " isn't a public address here");
  const std::string& addr = addrs->front();
  // Has the form host:port:address, with an IPv6 address in brackets because colons divide the
  // fields. libcurl then does no lookup of its own, so the address connected to is the one
  // PublicAddrs gave, while the URL keeps the host name for the certificate check.
  const std::string pin =
      fmt::format("{}:{}:{}", hp.first, hp.second, addr.find(':') != std::string::npos ? "[" + addr + "]" : addr);

  curl::Easy easy;
  if (!easy) return base::New(kNoAnswer);
  CURL* h = easy.get();
  curl::Rules rules;
  rules.protocols = "https";
  rules.tls12 = true;
  rules.ca_file = n_.roots;
  rules.only_ca_file = !n_.roots.empty();
  rules.total_ms = static_cast<long>(n_.total_time.count());
  curl::Apply(h, url, rules);
  // Ignores any proxy named in the environment; through one, the connection would go to the proxy
  // instead of the pinned address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // The first demands a valid certificate chain, the second a certificate that names the host.
  // They follow Apply so that they have the last word.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
  curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);

  curl::List headers;
  headers.Add("apikey: " + key);
  if (JWTShaped(key)) headers.Add("Authorization: Bearer " + key);
  // Declared outside the branch because libcurl keeps only a pointer to the POST data; the text
  // must live until the transfer is over.
  std::string text;
  if (body != nullptr) {
    text = base::json::Marshal(*body);
    headers.Add("Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  if (method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // The callbacks hold plain pointers to this and to the arguments, which is sound because
  // curl_easy_perform returns only when the transfer has ended.
  Exchange x;
  x.h = h;
  x.ctx = &ctx;
  x.net = &n_;
  x.head_by = base::Clock::now() + n_.head_time;
  x.on_head = &on_head;
  x.on_body = &on_body;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&x));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&x));
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&x));
  // Progress calls are off by default; without this line OnProgress never runs, and neither
  // cancellation nor the head's time limit would take effect there.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&x));
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnSockopt);

  const CURLcode rc = curl_easy_perform(h);
  // The handle lets go of the list before the list is freed.
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(resolve);
  // The order matters. A callback's own failure and a cancelled context explain an ended transfer
  // better than its code does, and the status comes before rc because OnWrite breaks off every
  // answer but a 200, which leaves rc an error. What rc still catches is a 200 that broke off
  // midway.
  if (x.stop) return x.stop;
  if (ctx.Done()) return ctx.Error();
  const long status = curl::Status(h);
  if (status == 0 || x.head_late) return base::New(kNoAnswer);
  if (status == 401 || status == 403) return base::New("the Supabase project refused the secret key");
  if (status != 200) return base::New(fmt::format("the Supabase project answered {}", status));
  if (rc != CURLE_OK) return base::New(kNoAnswer);
  // A 200 with an empty body never reached OnWrite, so the caller gets the head here; CopyFile
  // needs it for empty files too.
  if (!x.head_given && !x.GiveHead()) return x.stop;
  return base::Ok();
}

base::Status HostedClient::JSON(const base::Context& ctx, std::string_view method, const std::string& url,
                                const std::string& key, const base::json::Value* body, base::json::Value* out) {
  // 64 << 20 is 67,108,864 bytes. The size is checked before a piece is added, so text never grows
  // past it.
  constexpr size_t kMax = 64 << 20;
  const char* kNotAPI = "the Supabase project answered something that isn't its Storage API";
  std::string text;
  bool over = false;
  QV_TRY(Call(ctx, method, url, key, body, nullptr, [&](std::string_view p) -> base::Status {
    if (text.size() + p.size() > kMax) {
      over = true;
      return base::New(kNotAPI);
    }
    text.append(p);
    return base::Ok();
  }));
  if (over) return base::New(kNotAPI);
  // out is written only after the whole text has parsed; on a failure the caller's value is left
  // as it was.
  auto v = base::json::ParseLenient(text);
  if (!v) return base::New(kNotAPI);
  *out = std::move(*v);
  return base::Ok();
}

// Escapes each part by itself so that the slashes between them stay: bucket "docs" and name "a/b?"
// give "docs/a/b%3F". The last part has no slash after it and ends the loop.
std::string ObjectPath(std::string_view bucket, std::string_view name) {
  std::string out = base::PercentEscape(bucket);
  size_t from = 0;
  for (;;) {
    const size_t slash = name.find('/', from);
    out += "/" + base::PercentEscape(name.substr(from, slash == std::string_view::npos ? slash : slash - from));
    if (slash == std::string_view::npos) return out;
    from = slash + 1;
  }
}

}  // namespace qv::daemon
