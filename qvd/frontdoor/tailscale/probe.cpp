/*
 * Checks whether an https address can be reached through public DNS. LookupPublic asks a list of
 * resolvers in order and keeps only addresses outside the tailnet; HandshakeCheck then does a TLS
 * handshake over the first one that connects, while PathProbe sends a request over all of them at
 * once and remembers in paths_ how each did, so its answer depends on earlier rounds. Both go
 * through Handshake, and both take their resolvers, dialer and root certificates from a ProbeNet,
 * whose empty fields mean the defaults.
 */
#include "qvd/frontdoor/tailscale/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/curl/curl.h"
#include "base/hex.h"
#include "base/text.h"
#include "qvd/frontdoor/tailscale/provider.h"

namespace qv::tailscale {

const base::Err& ErrUnconfirmed() {
  static const base::Err e = base::New("every public address answered; asking once more");
  return e;
}

bool IsNotFound(const base::Err& err) { return base::As<NotFoundError>(err) != nullptr; }

namespace {

base::Err NotFound(const std::string& name, const std::string& server) {
  auto e = std::make_shared<NotFoundError>();
  e->name = name;
  e->server = server;
  return base::Err(e);
}

class System final : public IPResolver {
 public:
  base::Result<std::vector<std::string>> LookupNetIP(const base::Context&, const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo can list an address once for each type; the find below
    // drops repeats that remain.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Both codes mean the resolver answered and has no address to give, which LookupPublic tells
    // apart from a failed lookup.
    if (rc == EAI_NONAME || rc == EAI_NODATA) return NotFound(host, "");
    if (rc != 0) return base::New("lookup " + host + ": " + ::gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      else if (a->ai_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      if (buf[0] && std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
    }
    ::freeaddrinfo(res);
    return out;
  }
};

bool ParsesAsIP(const std::string& s) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string QueryEscape(const std::string& s) { return base::PercentEscape(s); }

// Asks each endpoint in turn for IPv4 and IPv6 addresses and stops at the first that gives either,
// so one failed query of the pair doesn't matter when the other has an address.
class DoH final : public IPResolver {
 public:
  DoH(std::vector<std::string> endpoints, DoHGet get) : endpoints_(std::move(endpoints)), get_(std::move(get)) {}

  base::Result<std::vector<std::string>> LookupNetIP(const base::Context& ctx, const std::string& host) override {
    base::Err last;
    for (const std::string& ep : endpoints_) {
      std::vector<std::string> v4, v6;
      auto a = Query(ctx, ep, host, "A");
      auto aaaa = Query(ctx, ep, host, "AAAA");
      if (a) v4 = *a;
      if (aaaa) v6 = *aaaa;
      if (!v4.empty() || !v6.empty()) {
        v4.insert(v4.end(), v6.begin(), v6.end());
        return v4;
      }
      // Only two successful, empty answers count as the name having no address. If one query
      // failed, the endpoint's result is unknown and the error is kept instead.
      if (a && aaaa)
        last = NotFound(host, ep);
      else if (!aaaa)
        last = aaaa.error();
      else
        last = a.error();
    }
    if (last) return last;
    return base::New("no DNS-over-HTTPS answer for " + host);
  }

 private:
  base::Result<std::vector<std::string>> Query(const base::Context& ctx, const std::string& ep,
                                               const std::string& host, const std::string& type) {
    QV_ASSIGN(auto answer, get_(ctx, ep + "?name=" + QueryEscape(host) + "&type=" + type));
    if (answer.first != 200) return base::New(ep + ": HTTP " + std::to_string(answer.first));
    if (answer.second.size() > 65536) answer.second.resize(65536);
    auto ips = ReadDoHAnswer(answer.second);
    if (!ips) return base::New(ep + ": " + ips.error().Message());
    return ips;
  }

  std::vector<std::string> endpoints_;
  DoHGet get_;
};

// A colon means IPv6, which needs brackets so that PlainDial, splitting at the last colon, finds
// the port.
std::string WithPort(const std::string& ip, const std::string& port) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]:" + port : ip + ":" + port;
}

// Returns a connected descriptor that the caller must close and that is still non-blocking;
// Handshake changes that.
base::Result<int> PlainDial(const base::Context&, const std::string& addr) {
  std::string host = addr, port;
  if (size_t c = addr.rfind(':'); c != std::string::npos) {
    host = addr.substr(0, c);
    port = addr.substr(c + 1);
  }
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(uint16_t(std::atoi(port.c_str())));
    len = sizeof *s4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(uint16_t(std::atoi(port.c_str())));
    len = sizeof *s6;
  } else {
    return base::New("dial " + addr + ": not an IP address");
  }
  // Non-blocking, so connect returns at once with EINPROGRESS and the poll below can limit the
  // wait to 5 seconds.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::New(std::string("dial: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return base::New("dial tcp " + addr + ": " + std::strerror(e));
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t el = sizeof err;
  // A refused connection also ends the poll, so SO_ERROR has to be read to learn the outcome. If
  // poll times out, err is still 0 and the message says timeout.
  if (::poll(&p, 1, 5000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
    ::close(fd);
    return base::New("dial tcp " + addr + ": " + (err ? std::strerror(err) : "i/o timeout"));
  }
  return fd;
}

// connected separates an address that couldn't be dialled from one that failed after the
// connection; PathProbe::Round judges the two differently.
struct Check {
  bool connected = false;
  base::Err err;
};

// Takes the oldest entry of this thread's OpenSSL error queue, so it must be called before another
// OpenSSL call adds to or clears the queue.
std::string SSLError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string("tailscale: ") + what + (buf[0] ? std::string(": ") + buf : "");
}

base::Err Handshake(int fd, const std::string& host, const std::string& roots_pem,
                    const std::function<base::Err(SSL*)>& then);

// One HTTPS GET of the address over one new connection; any HTTP answer
// passes.
Check Get(const base::Context& ctx, const ProbeNet& net, const std::string& host, const std::string& path_host,
          const std::string& addr) {
  Check out;
  auto fd = (net.dial ? net.dial : DialFunc(PlainDial))(ctx, addr);
  if (!fd) {
    out.err = fd.error();
    return out;
  }
  out.connected = true;
  // host alone is used for the certificate and server name, while path_host keeps an explicit port
  // for the Host header.
  out.err = Handshake(*fd, host, net.roots_pem, [&](SSL* ssl) -> base::Err {
    const std::string req =
        "GET / HTTP/1.1\r\nHost: " + path_host + "\r\nUser-Agent: quorvane-probe\r\nConnection: close\r\n\r\n";
    if (SSL_write(ssl, req.data(), int(req.size())) <= 0) return base::New(SSLError("write"));
    char buf[64] = {};
    int n = SSL_read(ssl, buf, sizeof buf - 1);
    if (n <= 0 || std::strncmp(buf, "HTTP/", 5) != 0) return base::New(SSLError("no HTTP answer"));
    return base::Err();
  });
  ::close(*fd);
  return out;
}

// A TLS client handshake for host on fd (left open), then then, if given.
base::Err Handshake(int fd, const std::string& host, const std::string& roots_pem,
                    const std::function<base::Err(SSL*)>& then) {
  // Blocking from here, each read and write bounded.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // On PlainDial's non-blocking socket SSL_connect would return before the handshake finished;
  // without the flag one call completes it or hits the 10-second limit of a read or write.
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  // Every return below goes through this. Its argument is built first, so SSLError reads the queue
  // before the objects are freed.
  auto done = [&](base::Err e) {
    if (ssl) SSL_free(ssl);
    if (sctx) SSL_CTX_free(sctx);
    return e;
  };
  if (!sctx) return done(base::New(SSLError("TLS")));
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  if (roots_pem.empty()) {
    SSL_CTX_set_default_verify_paths(sctx);
  } else {
    BIO* b = BIO_new_mem_buf(roots_pem.data(), int(roots_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(sctx);
    // The store takes its own reference, so x is freed each time. Given roots replace the
    // system's, which aren't loaded in this branch.
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
    // Running out of certificates ends the loop with an error on the queue; left there, SSLError
    // would report it for a later failure.
    ERR_clear_error();
    BIO_free(b);
  }
  ssl = SSL_new(sctx);
  // The descriptor stays the caller's: SSL_free doesn't close one set this way.
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // SSL_VERIFY_PEER checks the certificate chain only; this adds the check that the certificate is
  // for host.
  X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), host.c_str(), 0);
  if (SSL_connect(ssl) != 1) return done(base::New(SSLError("TLS handshake")));
  return done(then ? then(ssl) : base::Err());
}

}  // namespace

base::Result<std::vector<std::string>> ReadDoHAnswer(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
  // A missing Status counts as 0, success. Code 3 says the name doesn't exist; with no Answer it
  // gives an empty list rather than an error, from which DoH can build a NotFoundError.
  int status = j.contains("Status") && j["Status"].is_number_integer() ? j["Status"].get<int>() : 0;
  if (status != 0 && status != 3) return base::New("DNS rcode " + std::to_string(status));
  std::vector<std::string> out;
  if (j.contains("Answer") && j["Answer"].is_array())
    for (auto& r : j["Answer"]) {
      if (!r.is_object() || !r.contains("type") || !r.contains("data") || !r["data"].is_string()) continue;
      int t = r["type"].is_number_integer() ? r["type"].get<int>() : 0;
      std::string data = r["data"].get<std::string>();
      // 1 is an A record and 28 an AAAA record. Others, such as the CNAME entries that precede an
      // alias's addresses, are passed over.
      if ((t == 1 || t == 28) && ParsesAsIP(data)) out.push_back(data);
    }
  return out;
}

std::shared_ptr<IPResolver> SystemResolver() { return std::make_shared<System>(); }

std::shared_ptr<IPResolver> DoHResolver(std::vector<std::string> endpoints, DoHGet get) {
  return std::make_shared<DoH>(std::move(endpoints), std::move(get));
}

const std::vector<std::string>& DoHEndpoints() {
  static const std::vector<std::string> e = {"https://cloudflare-dns.com/dns-query", "https://dns.google/resolve"};
  return e;
}

namespace {

// Roots from a file, from PEM text, or (both empty) the system's.
DoHGet DoHOver(std::string ca_file, std::string roots_pem) {
  return [ca_file, roots_pem](const base::Context& ctx,
                              const std::string& url) -> base::Result<std::pair<int, std::string>> {
    curl::Easy h;
    if (!h) return base::New(url + ": the request couldn't be made");
    curl::Apply(h.get(), url,
                {.protocols = "https", .tls12 = true, .ca_file = ca_file, .only_ca_file = !ca_file.empty(),
                 .total_ms = 5000});
    struct curl_blob roots{const_cast<char*>(roots_pem.data()), roots_pem.size(), CURL_BLOB_COPY};
    if (!roots_pem.empty()) {
      curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &roots);
      // Keeps curl from also accepting roots out of its default directory.
      curl_easy_setopt(h.get(), CURLOPT_CAPATH, nullptr);
    }
    curl::List headers;
    headers.Add("Accept: application/dns-json");
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
    // The first 64 KiB are all the answer is read for.
    curl::Body body(65536, true);
    body.Attach(h.get());
    curl::StopWith(h.get(), ctx);
    const CURLcode rc = curl_easy_perform(h.get());
    // A write error with body.over set only means the size limit stopped the transfer, so what was
    // read is still returned.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && body.over)) {
      if (ctx.Done()) return ctx.Error();
      return base::New(url + ": " + curl_easy_strerror(rc));
    }
    return std::pair<int, std::string>{int(curl::Status(h.get())), std::move(body.text)};
  };
}

}  // namespace

DoHGet HTTPSDoHGet(std::string ca_file) { return DoHOver(std::move(ca_file), ""); }

DoHGet HTTPSDoHGetRoots(std::string roots_pem) { return DoHOver("", std::move(roots_pem)); }

ProbeNet NetFor(const front::ProbeSettings& s) {
  ProbeNet net;
  // With no resolvers set, HandshakeCheck and PathProbe fill in DefaultResolvers.
  if (s.Empty()) return net;
  net.roots_pem = s.roots_pem;
  net.resolvers = {SystemResolver(), PublicResolver(s.dns.empty() ? PublicDNSServers() : s.dns),
                   DoHResolver(s.doh.empty() ? DoHEndpoints() : s.doh, HTTPSDoHGetRoots(s.roots_pem))};
  return net;
}

base::Result<std::vector<std::string>> LookupPublic(const base::Context& ctx, const std::string& host,
                                                    const std::vector<std::shared_ptr<IPResolver>>& resolvers) {
  bool not_found = false;
  base::Err last;
  for (const auto& r : resolvers) {
    auto got = r->LookupNetIP(ctx, host);
    if (!got) {
      not_found = not_found || IsNotFound(got.error());
      last = got.error();
      continue;
    }
    // An answer isn't a failure even if all its addresses are in the tailnet, so an earlier
    // resolver's error is forgotten and the last message below is used unless a later resolver
    // fails.
    last = base::Err();
    std::vector<std::string> pub;
    for (const std::string& ip : *got)
      if (!InTailnet(ip)) pub.push_back(ip);
    if (!pub.empty()) return pub;
  }
  // One resolver's not-found outweighs other resolvers' errors: a not-found followed by a timeout
  // still gives ErrNotInPublicDNS.
  if (not_found) return base::WrapWith(ErrNotInPublicDNS(), ErrNotInPublicDNS().Message() + ": " + host);
  if (last)
    return base::WrapWith(ErrNoPublicDNS(), ErrNoPublicDNS().Message() + ": " + host + " (" + last.Message() + ")");
  return base::WrapWith(ErrNoPublicDNS(), ErrNoPublicDNS().Message() + ": " + host + " has only tailnet addresses here");
}

const base::Err& ErrNoAnswer() {
  static const base::Err e = base::New("connected, but the TLS handshake failed");
  return e;
}

CheckFunc HandshakeCheck(ProbeNet net, std::chrono::nanoseconds limit) {
  if (net.resolvers.empty()) net.resolvers = DefaultResolvers();
  return [net, limit](const base::Context& caller, const std::string& address) -> base::Status {
    if (!address.starts_with("https://")) return base::New("tailscale: bad address " + base::Quote(address));
    std::string hostport = address.substr(8);
    if (size_t slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
    // For shop.example:8443/x, hostport is shop.example:8443, host shop.example and port 8443;
    // without a colon the port stays 443.
    std::string host = hostport, port = "443";
    if (size_t c = hostport.rfind(':'); c != std::string::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
    }
    if (host.empty()) return base::New("tailscale: bad address " + base::Quote(address));
    auto [ctx, cancel] = base::Context::WithTimeout(caller, limit);
    // Cancels the timeout context on every return path.
    struct End {
      base::CancelFunc f;
      ~End() { f(); }
    } end{cancel};
    QV_ASSIGN(std::vector<std::string> ips, LookupPublic(ctx, host, net.resolvers));
    base::Result<int> fd = base::New("tailscale: no address");
    // The first address to connect decides: if its handshake fails, the others aren't tried.
    for (const std::string& ip : ips) {
      fd = (net.dial ? net.dial : DialFunc(PlainDial))(ctx, WithPort(ip, port));
      if (fd) break;
    }
    if (!fd) return fd.error();
    base::Err e = Handshake(*fd, host, net.roots_pem, nullptr);
    ::close(*fd);
    if (!e) return base::Ok();
    // Tests caller, not ctx, so that a caller who gave up gets its own error, while a handshake
    // failing after the limit expired counts as no answer.
    if (caller.Done()) return caller.Error();
    return base::WrapWith(ErrNoAnswer(), ErrNoAnswer().Message() + ": " + e.Message());
  };
}

PathProbe::PathProbe(ProbeNet net) : net_(std::move(net)) {
  if (net_.resolvers.empty()) net_.resolvers = DefaultResolvers();
}

base::Status PathProbe::Round(const base::Context& ctx, const std::string& address) {
  auto bad = [&] { return base::New("tailscale: bad address " + base::Quote(address)); };
  if (!address.starts_with("https://")) return bad();
  std::string hostport = address.substr(8);
  if (size_t slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
  std::string host = hostport, port = "443";
  if (size_t c = hostport.rfind(':'); c != std::string::npos && hostport.find(']') == std::string::npos) {
    host = hostport.substr(0, c);
    port = hostport.substr(c + 1);
  }
  if (host.empty()) return bad();
  QV_ASSIGN(std::vector<std::string> ips, LookupPublic(ctx, host, net_.resolvers));
  // Each thread uses ctx, host, hostport and port by reference. That holds because futures from
  // std::async wait in their destructors and checks is destroyed before those go.
  std::vector<std::future<Check>> checks;
  for (const std::string& ip : ips)
    checks.push_back(std::async(std::launch::async, [&, ip] {
      // A peer that closes under the TLS write must not end the process;
      // the thread is the check's own, so the signal stays blocked in it.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      return Get(ctx, net_, host, hostport, WithPort(ip, port));
    }));
  base::Err failure, dial_failure;
  int answered = 0, first = 0;
  for (size_t i = 0; i < ips.size(); i++) {
    Check c = checks[i].get();
    PathState& ps = paths_[ips[i]];
    // Stays set across rounds: an address that connected once is expected to keep working.
    if (c.connected) ps.connected = true;
    if (!c.err) {
      ps.answers++;
      answered++;
      if (ps.answers == 1) first++;
    } else if (ps.connected) {
      // An address that has connected, now or before, fails the whole round, and its count
      // restarts so it has to answer twice again.
      ps.answers = 0;
      if (!failure) failure = base::WrapWith(c.err, ips[i] + ": " + c.err.Message());
    } else {
      // An address that has never connected, such as IPv6 on a machine without it, matters only if
      // no other address answers.
      dial_failure = c.err;
    }
  }
  if (failure) return failure;
  if (answered == 0) return dial_failure ? dial_failure : base::New("tailscale: no address answered");
  // A first answer needs a second round: if two addresses answer in round one, first is 2 and
  // ErrUnconfirmed is returned; when both answer again their counts are 2, first is 0 and the
  // round passes.
  if (first > 0)
    return base::WrapWith(ErrUnconfirmed(), ErrUnconfirmed().Message() + " (" + std::to_string(first) + " of " +
                                                std::to_string(answered) + ")");
  return base::Ok();
}

}  // namespace qv::tailscale
