/*
 * Gives a container a pinned network namespace with CNI set up on it, and takes both away again.
 * Attach fills an Attached step by step, so that Detach can undo a half-made attachment as well as
 * a whole one. The engine keeps no such object between start and stop: the detach seam rebuilds it
 * from labels and hands it to the same Detach. OwnNamespaces uses the pair too, in a folder of its
 * own that it sweeps once, before its first namespace.
 */
#include "qvd/net/attach.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "qvd/net/addr.h"
#include "qvd/net/firewall.h"
#include "qvd/net/hostfacts.h"
#include "qvd/net/netns.h"

namespace qv::net {

// Attach and FromLabels both come through here, so that with the same paths and network a removal
// looks for the cache record under the name the set-up gave it.
base::Result<std::unique_ptr<CniClient>> CniFor(const Paths& p, const Network& n) {
  CniConfig c;
  c.bin_dir = p.cni_bin;
  c.cache_dir = p.cni_cache;
  c.ifname_prefix = "eth";
  return CniClient::Load(std::move(c), ConfList(n, p.cni_data));
}

namespace {

base::Status flushNeighbour(const base::Context& ctx, const Paths& p, const std::string& addr,
                            const std::string& bridge) {
  base::Command c;
  c.argv = {p.ip, "neigh", "flush", "to", addr, "dev", bridge};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.out = base::Output::Capture(64 << 10);
  c.err = base::Output::Capture(64 << 10);
  c.timeout = std::chrono::seconds(30);
  auto r = c.Run(ctx);
  // Three ways to fail, in this order: the program could not be run, it was stopped before it
  // ended, or it exited with a failure. An empty Err means none of them.
  base::Err cause = !r ? r.error() : r->stopped ? r->stopped : r->exit.Success() ? base::Err() : base::New(r->exit.String());
  if (!cause) return base::Ok();
  std::string out = r ? base::TrimSpace(r->out + r->err) : "";
  return base::WrapWith(cause, fmt::format("runtime: ip neigh flush {}: {}: {}", addr, cause.Message(), out));
}

// A range the address plugin would refuse only after the bridge plugin
// made the bridge: refused before anything is made.
base::Status rangeFits(const Network& n) {
  if (n.RangeStart.empty() && n.RangeEnd.empty()) return base::Ok();
  auto prefix = CanonicalPrefix(n.Subnet);
  std::optional<IPv4> base_addr;
  int bits = 0;
  if (prefix) {
    size_t slash = prefix->find('/');
    base_addr = ParseIPv4(prefix->substr(0, slash));
    bits = std::stoi(prefix->substr(slash + 1));
  }
  auto in = [&](const std::string& a) {
    if (a.empty()) return true;
    auto v = ParseIPv4(a);
    return v && base_addr && v->In(*base_addr, bits);
  };
  bool ok = prefix && in(n.RangeStart) && in(n.RangeEnd) &&
            (n.RangeStart.empty() || n.RangeEnd.empty() || *ParseIPv4(n.RangeStart) <= *ParseIPv4(n.RangeEnd));
  if (ok) return base::Ok();
  return base::New(fmt::format(
      "runtime: bad network {{Name:{} Bridge:{} Subnet:{} NoEgress:{} PortIsolation:{} RangeStart:{} RangeEnd:{}}}",
      n.Name, n.Bridge, n.Subnet, n.NoEgress, n.PortIsolation, n.RangeStart, n.RangeEnd));
}

// The context may be cancelled already, perhaps the very reason for the failure, and the removal
// has to run all the same. The first error leads the joined one.
base::Err undo(const base::Context& ctx, const Paths& p, Attached& a, base::Err e) {
  base::Status d = Detach(base::Context::WithoutCancel(ctx), p, a);
  return base::Join({e, d ? base::Err() : d.error()});
}

}  // namespace

base::Result<Attached> Attach(const base::Context& ctx, const Paths& p, const std::string& id, const Network& n) {
  // The engine checked the network already; checked here too, since a
  // network with a bridge outside our names must not reach the plugins.
  QV_TRY(n.Validate());
  QV_TRY(rangeFits(n));
  QV_TRY(base::MkdirAll(p.netns, 0711));
  auto ns = NewNetNS(p.netns);
  if (!ns) return base::Wrap(ns.error(), "runtime: netns");
  Attached a;
  // Set before anything else can fail: undo finds the namespace through a.ns, even when no client
  // could be loaded.
  a.ns = *ns;
  a.id = id;
  a.network = n.Name;

  auto cni = CniFor(p, n);
  if (!cni) return undo(ctx, p, a, base::Wrap(cni.error(), "runtime: cni"));
  a.cni = std::move(*cni);

  // A failed set-up may have run some of the plugins. The client is in a by now, so undo sends a
  // DEL to each of them.
  auto res = a.cni->Setup(ctx, id, a.ns);
  if (!res) return undo(ctx, p, a, base::Wrap(res.error(), fmt::format("runtime: cni setup on {}", n.Name)));
  for (const auto& ia : *res) {
    if (ia.iface == "lo") continue;
    std::string addr = ia.addr.substr(0, ia.addr.find('/'));
    if (ParseIPv4(addr)) {
      a.ip = addr;
      break;
    }
  }
  if (!a.ip.empty() && !n.Bridge.empty()) {
    // The bridge may still hold the neighbour entry of the address's last
    // holder, which would send the first packets to a gone interface.
    if (auto st = flushNeighbour(ctx, p, a.ip, n.Bridge); !st) return undo(ctx, p, a, st.error());
  }
  return a;
}

base::Status Detach(const base::Context& ctx, const Paths& p, Attached& a) {
  std::vector<base::Err> errs;
  if (a.cni) {
    base::Status del = a.cni->Remove(ctx, a.id, a.ns);
    base::Status masq = base::Ok();
    if (!a.network.empty()) {
      auto nat = p.nat ? p.nat(ctx) : IptablesNAT(ctx);
      masq = RemoveMasq(*nat, a.network, a.id);
    }
    for (const base::Status* st : {&del, &masq})
      if (!*st) errs.push_back(base::Wrap(st->error(), fmt::format("runtime: masquerade of {}", a.id)));
  }
  // Last, because the plugins' DEL above is handed this path and may still have to enter the
  // namespace.
  if (!a.ns.empty()) {
    if (auto st = RemoveNetNS(a.ns); !st) errs.push_back(st.error());
  }
  if (base::Err e = base::Join(errs)) return e;
  return base::Ok();
}

// When the label is unusable or the client does not load, cni and network both stay empty, and
// Detach then comes down to removing the namespace.
Attached FromLabels(const Paths& p, const std::string& id, const std::string& netns, const std::string& label) {
  Attached a;
  a.id = id;
  a.ns = netns;
  ParsedLabel l = ParseNetworkLabel(label);
  if (!l.usable) return a;
  if (auto c = CniFor(p, l.network)) {
    a.cni = std::move(*c);
    a.network = l.network.Name;
  }
  return a;
}

runtime::LeftoverResult ReleaseOrphanAddresses(const base::Context& ctx, const Paths& p,
                                               const std::vector<std::string>& live,
                                               const std::vector<std::string>& prefixes) {
  runtime::LeftoverResult out;
  std::vector<base::Err> errs;
  // Being live outranks a matching prefix. An empty prefix would match every id that is not live.
  auto ours = [&](const std::string& id) {
    if (std::find(live.begin(), live.end(), id) != live.end()) return false;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& x) { return id.starts_with(x); });
  };
  CniConfig cfg;
  cfg.bin_dir = p.cni_bin;
  cfg.cache_dir = p.cni_cache;
  std::error_code ec;
  // A store that is not there yet yields no entries, and is not reported as an error.
  for (const auto& net : std::filesystem::directory_iterator(p.cni_data, ec)) {
    if (!net.is_directory()) continue;
    const std::string network = net.path().filename().string();
    // The plugin's store: one file per address, named by it, holding the
    // container id and the interface on two lines.
    struct Held {
      std::string ifname;
      std::vector<std::string> files, addrs;
    };
    // Grouped by id, so that a container holding several addresses gets one CNI removal for all of
    // them.
    std::map<std::string, Held> orphans;
    std::error_code ec2;
    for (const auto& f : std::filesystem::directory_iterator(net.path(), ec2)) {
      const std::string addr = f.path().filename().string();
      if (!f.is_regular_file() || !ParseIPv4(addr)) continue;
      auto text = base::ReadFile(f.path().string(), 4096);
      if (!text) continue;
      const size_t nl = text->find('\n');
      // "abc\neth0" gives the id "abc" and the interface "eth0". Without a newline the whole text
      // is the id, and the interface falls back to eth0, the name CniFor's clients use; it is part
      // of the cache record's file name.
      std::string id = base::TrimSpace(text->substr(0, nl));
      if (id.empty() || !ours(id)) continue;
      Held& h = orphans[id];
      h.ifname = nl == std::string::npos ? "" : base::TrimSpace(text->substr(nl + 1));
      if (h.ifname.empty()) h.ifname = "eth0";
      h.files.push_back(f.path().string());
      h.addrs.push_back(addr);
    }
    for (auto& [id, h] : orphans) {
      std::string ns;
      auto del = CniClient::RemoveLeftover(ctx, cfg, network, id, h.ifname, &ns);
      // This tests for an error. A result of false, no usable record, is none: the reservation
      // files are then simply deleted below.
      if (!del) errs.push_back(base::Wrap(del.error(), fmt::format("runtime: the network of leftover {}", id)));
      // Whatever the removal left of the reservations is no one's now.
      for (const std::string& f : h.files) std::filesystem::remove(f, ec2);
      // The path comes from a record on disk, so it counts only when it lies directly in p.netns.
      // One in a subfolder, as OwnNamespaces makes them, is left to that class's own sweep.
      if (!ns.empty() && std::filesystem::path(ns).parent_path() == std::filesystem::path(p.netns)) {
        if (base::Status st = RemoveNetNS(ns); !st) errs.push_back(st.error());
      }
      for (const std::string& a : h.addrs) out.Removed.push_back(fmt::format("address {} ({})", a, id));
    }
  }
  out.Error = base::Join(errs);
  return out;
}

runtime::HostSeams Seams(std::shared_ptr<Firewall> fw, Paths p) {
  runtime::HostSeams s;
  s.attach = [p](const base::Context& ctx, const std::string& id,
                 const Network& n) -> base::Result<runtime::Attachment> {
    // The Attached, its client included, ends with this call; the engine gets plain strings, from
    // which detach builds a new one.
    QV_ASSIGN(Attached a, Attach(ctx, p, id, n));
    runtime::Attachment out;
    out.ContainerID = a.id;
    out.NetNS = a.ns;
    out.IP = a.ip;
    return out;
  };
  s.detach = [p](const base::Context& ctx, const runtime::Attachment& att) -> base::Status {
    Attached a = FromLabels(p, att.ContainerID, att.NetNS, att.NetworkLabel);
    return Detach(ctx, p, a);
  };
  s.orphanAddresses = [p](const base::Context& ctx, const std::vector<std::string>& live,
                          const std::vector<std::string>& prefixes) {
    return ReleaseOrphanAddresses(ctx, p, live, prefixes);
  };
  s.checkRouteLocalnet = [](const std::string& proc_root, const std::vector<std::string>& ifaces) {
    return CheckRouteLocalnet(proc_root, ifaces);
  };
  // Without a firewall both functions stay unset. With one, the closures share its ownership and
  // keep it alive as long as the seams.
  if (fw) {
    s.applyEgress = [fw](const base::Context& ctx) { return fw->ApplyEgress(ctx); };
    s.writeResolvConf = [fw]() { return fw->WriteResolvConf(); };
  }
  return s;
}

OwnNamespaces::OwnNamespaces(Paths p, const std::string& folder, Network n,
                             std::function<std::shared_ptr<Firewall>()> firewall,
                             std::function<void(const std::string&)> log, std::string kind)
    : p_(std::move(p)), n_(std::move(n)), firewall_(std::move(firewall)), log_(std::move(log)), kind_(std::move(kind)) {
  // Sweep removes every entry of this folder, so no two kinds may share one.
  p_.netns += "/" + folder;
}

base::Result<std::shared_ptr<Attached>> OwnNamespaces::Make(const base::Context& ctx, const std::string& prefix) {
  std::shared_ptr<Firewall> fw = firewall_ ? firewall_() : nullptr;
  if (!fw) return base::New("the sandbox's firewall is not up yet");
  // Held to the end, so that Makes run one at a time and none attaches while the sweep is under
  // way.
  std::lock_guard lk(mu_);
  // Once per object, whether or not parts of it failed: a second sweep would take namespaces now
  // in use.
  if (!swept_) {
    Sweep(ctx);
    swept_ = true;
  }
  std::error_code ec;
  std::filesystem::create_directories(p_.netns, ec);
  QV_ASSIGN(Attached a, Attach(ctx, p_, prefix + base::RandomHex(8), n_));
  if (base::Status st = fw->ApplyEgress(ctx); !st) {
    (void)Detach(base::Context::WithoutCancel(ctx), p_, a);
    return st.error();
  }
  // Dropping the pointer releases nothing, since Attached has no destructor that detaches; the
  // holder has to call Remove.
  return std::make_shared<Attached>(std::move(a));
}

// Uses a context of its own, so that a holder whose work was cancelled still gets its network
// removed.
void OwnNamespaces::Remove(Attached& a, const std::string& whose) const {
  if (base::Status st = Detach(base::Context::Background(), p_, a); !st)
    log_(fmt::format("qvd: {}: removing the network of {}: {}", kind_, whose, st.error().Message()));
}

// Runs under mu_, from Make. A failed step is at most logged and the next one still runs. The
// network's chains and its whole reservation folder go without a look at who holds them, so n_
// must be a network that nothing else uses.
void OwnNamespaces::Sweep(const base::Context& ctx) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p_.netns, ec))
    if (base::Status st = RemoveNetNS(e.path().string()); !st)
      log_(fmt::format("qvd: {}: a leftover namespace: {}", kind_, st.error().Message()));
  auto nat = p_.nat ? p_.nat(ctx) : IptablesNAT(ctx);
  if (RemovedCount r = RemoveNetworkMasq(*nat, n_.Name); r.err)
    log_(fmt::format("qvd: {}: the network's leftover masquerade chains: {}", kind_, r.err.Message()));
  // The address plugin's reservations of namespaces that never ended.
  std::filesystem::remove_all(p_.cni_data + "/" + n_.Name, ec);
}

}  // namespace qv::net
