// Serves one app through the proxy: accepts TCP on 127.0.0.1:<port> and
// hands each connection to ServeFrontdoor, as a front door does, with TLS
// ended by the proxy when a certificate is given, else plain HTTP.
//
//   qv-proxy-bench <port> <upstream url> <threads> [<cert.pem> <key.pem>]
//
// With QV_BENCH_GATED=<file> the app is behind the password gate with the
// bot shield on, and the file receives the header line of a valid gate
// cookie ("Cookie: name=value") for the load generator to send. With
// QV_BENCH_VISITS=<folder> each visit writes its visitor-log line there as
// the daemon does for every app (at most a day's cap of 10 MiB), so that
// what is measured is what an app costs when served for real.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/loopback.h"
#include "qvd/proxy/gate.h"
#include "qvd/proxy/visitor_log.h"

namespace {

std::string Slurp(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: qv-proxy-bench <port> <upstream url> <threads> [<cert.pem> <key.pem>]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int port = std::atoi(argv[1]);
  qv::proxy::Config cfg;
  cfg.threads = std::atoi(argv[3]);
  const char* gated = std::getenv("QV_BENCH_GATED");
  qv::proxy::Route route;
  std::shared_ptr<qv::proxy::VisitorLog> visits;
  if (const char* folder = std::getenv("QV_BENCH_VISITS")) {
    visits = std::make_shared<qv::proxy::VisitorLog>(folder, [] { return std::chrono::system_clock::now(); });
    cfg.visit = [visits](const qv::proxy::VisitBatch& b) { visits->Write(b); };
  }
  if (gated) {
    cfg.gate_key.assign(32, 0x5a);
    auto hash = qv::proxy::HashPassword("able-acid-aged-also");
    if (!hash) return 1;
    route.gated = true;
    route.password_hash = *hash;
    qv::proxy::Gate g(cfg.gate_key, [] { return std::chrono::system_clock::now(); });
    std::ofstream(gated) << "Cookie: " << qv::proxy::CookieName("app") << "=" << g.Cookie("app") << "\n";
  }
  auto p = qv::proxy::Proxy::New(cfg);
  p->SetProjects({{"app", route}});
  if (gated) p->SetShielded({"app"});
  p->SetUpstream("app", argv[2]);
  std::shared_ptr<const qv::frontdoor::Certificate> cert;
  if (argc == 6) cert = std::make_shared<const qv::frontdoor::Certificate>(qv::frontdoor::Certificate{Slurp(argv[4]), Slurp(argv[5])});

  const int ls = qv::bench::ListenLoopback(port, "qv-proxy-bench");
  if (ls < 0) return 1;
  qv::bench::ServeApp(ls, *p, [&cert](qv::frontdoor::Conn& c) {
    if (cert) {
      c.tls = std::string(qv::frontdoor::kTLSHost);
      c.get_certificate = [cert](const qv::frontdoor::ClientHello&)
          -> qv::base::Result<std::shared_ptr<const qv::frontdoor::Certificate>> { return cert; };
    } else {
      // Plain HTTP from the visitor itself, as the peers are reached: not
      // "provider" TLS, whose visitor is named per request by the
      // provider's header, so that the app is told the connection's
      // address in X-Forwarded-For as the peers tell it.
      c.tls.clear();
    }
  });
}
