// quorvane-front: everything of this computer that faces the internet, run
// as a user of its own. It makes no decisions: it checks its state folder,
// dials the daemon's front socket and does what the daemon says, one
// session at a time.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "qvd/frontdoor/tailscale/provider.h"
#include "qvd/frontdoor/tailscale/tailscaled.h"
#include "qvd/frontlink/runfront.h"

namespace {

constexpr std::string_view kUsage =
    "Usage of quorvane-front:\n"
    "  -socket string\n"
    "    \tthe core's front.sock (default \"/run/quorvane/front/front.sock\")\n"
    "  -state string\n"
    "    \tthis front's own state directory (default \"/var/lib/quorvane-front\")\n";

int Refuse(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  qv::base::SurviveBrokenPipes();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::string sock = "/run/quorvane/front/front.sock", state = "/var/lib/quorvane-front";
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is not a flag ends them
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool has = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has = true;
    }
    if (name == "help" || name == "h") return Refuse("");
    if (name != "socket" && name != "state") return Refuse("flag provided but not defined: -" + name);
    if (!has) {
      if (i + 1 >= args.size()) return Refuse("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "socket" ? sock : state) = value;
  }

  auto c = qv::base::Context::WithCancel(qv::base::Context::Background());
  std::thread stop_wait([set, cancel = c.cancel] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    cancel();
  });
  // Whichever way the front ends, the wait gets a signal of its set, sent
  // to it alone, and is joined.
  struct StopWait {
    std::thread& t;
    ~StopWait() {
      ::pthread_kill(t.native_handle(), SIGTERM);
      t.join();
    }
  } joined{stop_wait};

  qv::frontlink::FrontConfig cfg;
  cfg.sock = sock;
  cfg.state_dir = state;
  // This user can make no namespace: each Tailscale node's tailscaled is
  // run by the daemon, and driven from here over its LocalAPI.
  cfg.daemon_nodes = [](std::shared_ptr<qv::frontlink::FrontNodes> n) {
    qv::tailscale::RemoteNodes r;
    r.start = [n](const qv::base::Context& ctx, const std::string& folder, const std::string& hostname) {
      return n->Start(ctx, folder, hostname);
    };
    r.listen = [n](const qv::base::Context& ctx, const std::string& folder) -> qv::base::Result<int> {
      QV_ASSIGN(qv::base::Fd fd, n->Listen(ctx, folder));
      return fd.Release();
    };
    r.stop = [n](const std::string& folder) { n->Stop(folder); };
    qv::tailscale::TailscaledOptions o;
    o.launch = qv::tailscale::RemoteLauncher(std::move(r));
    return qv::tailscale::Factory(qv::tailscale::TailscaledFactory(std::move(o)));
  };
  qv::base::Status st = qv::frontlink::RunFront(c.ctx, std::move(cfg));
  if (!st) {
    std::fprintf(stderr, "quorvane-front: %s\n", st.error().Message().c_str());
    return 1;
  }
  return 0;
}
