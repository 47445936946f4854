#include "cmd/qvd/daemon/doors/tailscale_nodes.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/random.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/config/config.h"
#include "qvd/frontdoor/tailscale/fetch.h"
#include "qvd/front/cloudflare_connector.h"
#include "qvd/frontdoor/tailscale/tailscaled.h"
#include "qvd/net/firewall.h"
#include "qvd/net/masq.h"
#include "qvd/net/netns.h"
#include "qvd/net/plan.h"

namespace qv::daemon {

namespace {

// The nodes' namespaces on the Tailscale network, each with its loopback
// up and the sandboxes' resolver file, whose upstream resolvers the
// firewall lets the network reach. What an earlier run left goes before
// the first node of this run gets one: no node of an earlier run is still
// served.
class NodeNetworks {
 public:
  NodeNetworks(const NodeUses& u)
      : firewall_([&apps = u.net] { return apps.firewall(); }),
        own_(std::make_shared<net::OwnNamespaces>(u.paths, "tailscale", net::TailscaleNetwork(), firewall_,
             [log = u.log](const std::string& line) { log.Logf("{}", line); }, "tailscale")) {}

  base::Result<tailscale::NodeNetns> Make(const std::string& hostname) {
    QV_ASSIGN(std::shared_ptr<net::Attached> held, own_->Make(base::Context::Background(), "qvts-"));
    const std::shared_ptr<net::Firewall> fw = firewall_();
    base::Status st = tailscale::LoopbackUp(held->ns);
    if (st && fw) st = fw->WriteResolvConf();
    if (!st) {
      own_->Remove(*held, "node " + hostname);
      return st.error();
    }
    tailscale::NodeNetns out;
    out.path = held->ns;
    if (fw) out.resolv = fw->ResolvFile();
    out.remove = [own = own_, held, hostname] { own->Remove(*held, "node " + hostname); };
    return out;
  }

 private:
  std::function<std::shared_ptr<net::Firewall>()> firewall_;
  std::shared_ptr<net::OwnNamespaces> own_;
};

// The program and the namespaces, as every node of this daemon gets them;
// the program is fetched into folder.
tailscale::TailscaledOptions NodeOptions(const NodeUses& u, const std::string& folder, bool for_others) {
  tailscale::TailscaledOptions o;
  // One fetch at a time: the first node's start waits for it, later ones
  // find the program in place.
  auto mu = std::make_shared<std::mutex>();
  const TailscaleRelease& r = u.cfg.frontdoor.tailscale.release;
  front::DownloadSettings from;
  from.base = r.base;
  from.ca_file = r.ca;
  if (!r.sha256.empty()) from.pins = {{front::BuildArch(), r.sha256}};
  o.program = [mu, from, folder, for_others, root = u.cfg.data_root](
                  const base::Context& ctx) -> base::Result<std::string> {
    std::lock_guard lk(*mu);
    QV_ASSIGN(std::string prog, tailscale::EnsureTailscaled(ctx, folder, from));
    // Another user runs it: the program (no secret) and its folder are
    // readable by all and nobody's but ours to change, and the folders
    // above it up to the data root may be passed through.
    if (for_others) {
      for (const std::string& p : {folder, prog})
        if (::chmod(p.c_str(), 0755) != 0) return base::SysErr("chmod " + p, errno);
      for (auto up = std::filesystem::path(folder).parent_path();
           up.string().size() >= root.size() && up.string().starts_with(root); up = up.parent_path()) {
        struct stat st{};
        if (::stat(up.c_str(), &st) != 0) return base::SysErr("stat " + up.string(), errno);
        if ((st.st_mode & 0111) != 0111 && ::chmod(up.c_str(), (st.st_mode & 07777) | 0111) != 0)
          return base::SysErr("chmod " + up.string(), errno);
      }
    }
    return prog;
  };
  auto nets = std::make_shared<NodeNetworks>(u);
  o.netns = [nets](const std::string& hostname) { return nets->Make(hostname); };
  return o;
}

// The separate front's nodes, run here as the front's user.
class FrontNodesHere final : public frontlink::FrontNodes {
 public:
  FrontNodesHere(tailscale::TailscaledOptions o, const std::string& dir) : nodes_(std::move(o), dir) {}
  base::Status Start(const base::Context& ctx, const std::string& folder, const std::string& hostname) override {
    return nodes_.Start(ctx, folder, hostname);
  }
  base::Result<base::Fd> Listen(const base::Context& ctx, const std::string& folder) override {
    QV_ASSIGN(int fd, nodes_.Listen(ctx, folder));
    return base::Fd(fd);
  }
  void Stop(const std::string& folder) override { nodes_.Stop(folder); }

 private:
  tailscale::HostedNodes nodes_;
};

}  // namespace

std::shared_ptr<tailscale::NodeFactory> TailscaledNodes(const NodeUses& u) {
  return tailscale::TailscaledFactory(NodeOptions(u, u.cfg.data_root + "/frontdoor/tailscale/bin", false));
}

std::shared_ptr<frontlink::FrontNodes> FrontTailscaledNodes(const NodeUses& u) {
  const std::string own = u.cfg.data_root + "/frontdoor/tailscale-front";
  tailscale::TailscaledOptions o = NodeOptions(u, own + "/bin", true);
  o.uid = int(u.cfg.front_uid.value_or(-1));
  // Without a group of its own configured, the front runs in its user's.
  o.gid = o.uid;
  if (u.cfg.front_gid) {
    o.gid = int(*u.cfg.front_gid);
  } else if (const passwd* pw = ::getpwuid(uid_t(o.uid)); pw != nullptr) {
    o.gid = int(pw->pw_gid);
  }
  // Its output stays in our folder: nothing is written in the front's.
  o.output = [own](const tailscale::NodeConfig& c) {
    (void)base::MkdirAll(own + "/logs", 0700);
    return own + "/logs/" + std::filesystem::path(c.dir).filename().string() + ".out";
  };
  return std::make_shared<FrontNodesHere>(std::move(o), u.cfg.front_state + "/tailscale");
}

}  // namespace qv::daemon
