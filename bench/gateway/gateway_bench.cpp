// Serves one app through the proxy, as a front door does, with its Backend
// on: a plain path goes to the app's upstream, a Backend path through the
// gateway (in the same process, reached over its Unix socket for the front
// as the daemon's front reaches it) to the app's Data API, which is the same
// upstream. The key the Backend path needs is written to a file as the
// header line a load generator sends.
//
//   qv-gateway-bench <port> <upstream port> <proxy threads> <key file>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/log.h"
#include "base/unix_socket.h"
#include "bench/loopback.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/backend/secrets.h"
#include "qvd/keys/keys.h"

namespace qvd = qv::daemon;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: qv-gateway-bench <port> <upstream port> <proxy threads> <key file>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int port = std::atoi(argv[1]);
  const int up = std::atoi(argv[2]);

  // The app's record in a folder of its own, removed at the end.
  char tmpl[] = "/tmp/qv-gateway-bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string projects = dir + "/projects";
  qvd::AppRegistry apps(projects, qv::base::Logger());
  qvd::Project p;
  p.id = p.name = p.slug = "app";
  p.kind = "node";
  qvd::DatabaseConf db;
  db.postgres = db.supabase = db.backend = true;
  p.database = db;
  if (!apps.Lock().Insert(p)) return 1;
  qvd::LiveReleases releases;
  qvd::DiskUse disk(qvd::DiskUse::Uses{qv::base::Logger(), [] { return std::chrono::system_clock::now(); }, projects,
                                       apps, releases,
                                       [](std::function<void(const qv::base::Context&)> t) {
                                         t(qv::base::Context::Background());
                                       },
                                       nullptr});
  // The app's keys in a store of generated secrets, read as the daemon
  // reads them.
  auto secrets = qv::keys::Open(dir + "/secrets");
  if (!secrets || !qv::backend::BackendSecrets(**secrets, "app")) return 1;
  auto keys = qv::backend::BackendKeysOf(**secrets, "app", false);
  if (!keys) return 1;
  std::ofstream(argv[4]) << "apikey: " << keys->publishable << "\n";

  qvd::GwKeys kept(**secrets);
  qvd::Gateway gw(qvd::Gateway::Uses{
      .log = qv::base::Logger(),
      .now = [] { return std::chrono::system_clock::now(); },
      .apps = apps,
      .disk = disk,
      .keys = [&kept](const std::string& app) { return kept.Of(app); },
      .service = [](const std::string&, const std::string&) -> std::optional<std::string> { return "127.0.0.1"; },
      .reach = [up](const std::string& ip, int) { return std::pair<std::string, int>{ip, up}; },
      // As many loops as the proxy's, on the same processors.
      .loops = std::atoi(argv[3]),
  });
  const std::string sock = dir + "/gw.sock";
  auto fd = qv::base::ListenUnix(sock, 0600);
  if (!fd) {
    std::fprintf(stderr, "qv-gateway-bench: %s\n", fd.error().Message().c_str());
    return 1;
  }
  if (auto st = gw.Start(qvd::Gateway::FrontSocket{std::move(*fd), sock, static_cast<int>(::geteuid())}); !st) {
    std::fprintf(stderr, "qv-gateway-bench: %s\n", st.error().Message().c_str());
    return 1;
  }

  qv::proxy::Config cfg;
  cfg.threads = std::atoi(argv[3]);
  auto px = qv::proxy::Proxy::New(cfg);
  px->SetProjects({{"app", qv::proxy::Route{}}});
  px->SetUpstream("app", "http://127.0.0.1:" + std::to_string(up));
  px->SetBackend({"app"}, gw.FrontURL());

  const int ls = qv::bench::ListenLoopback(port, "qv-gateway-bench");
  if (ls < 0) return 1;
  // Ends with the script's SIGTERM; the folder goes with it.
  static std::string cleanup = dir;
  signal(SIGTERM, [](int) {
    std::error_code ec;
    std::filesystem::remove_all(cleanup, ec);
    _exit(0);
  });
  qv::bench::ServeApp(ls, *px, [](qv::frontdoor::Conn& c) { c.tls = std::string(qv::frontdoor::kTLSProvider); });
}
