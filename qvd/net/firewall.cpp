/*
 * Builds the text of two nftables tables and hands each one whole to a loader, which is `nft`
 * unless the config supplies another. For the egress table, applyEgress gathers host facts, host
 * services, LAN fronts and import relays into EgressInputs, EgressRules turns them into text, and
 * the load follows. The setters change one kind of opening and then rebuild that table, while
 * SetFront loads the other from its argument alone. One mutex covers the stored openings and the
 * loads. Rule order carries the meaning throughout, because the first accept or drop that matches
 * ends a chain.
 */
#include "qvd/net/firewall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "qvd/net/hostfacts.h"
#include "qvd/net/plan.h"

namespace qv::net {

namespace {

const char* const kPrivate4[] = {"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",
                                 "169.254.0.0/16", "172.16.0.0/12",  "192.168.0.0/16", "198.18.0.0/15",
                                 "224.0.0.0/4",    "240.0.0.0/4"};

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// One table's text: the declaration, its deletion and its content.
class Text {
 public:
  // Deleting a table that does not exist is an error in nft, so the empty declaration comes first
  // and lets the same text load on a host that has no such table yet.
  explicit Text(std::string_view table) {
    out_ = fmt::format("table {0}\ndelete table {0}\ntable {0} {{\n", table);
  }
  void Set(std::string_view name, std::string_view type, const std::vector<std::string>& flags,
           const std::vector<std::string>& elements) {
    out_ += fmt::format("\tset {} {{\n\t\ttype {}\n", name, type);
    for (const auto& f : flags) out_ += fmt::format("\t\t{}\n", f);
    // A set without elements is still declared, so rules that name it load; a lookup in it then
    // matches nothing, and a != lookup matches everything.
    if (!elements.empty()) out_ += fmt::format("\t\telements = {{ {} }}\n", join(elements, ", "));
    out_ += "\t}\n";
  }
  void Chain(std::string_view name, std::string_view hook) {
    out_ += fmt::format("\tchain {} {{\n", name);
    // With no hook the chain sees packets only through a jump. A hooked chain runs ahead of those
    // at the standard filter priority, and its accept does not overrule a later chain's drop,
    // whereas its drop is final.
    if (!hook.empty()) out_ += fmt::format("\t\ttype filter hook {} priority filter - 10; policy accept;\n", hook);
  }
  void Rule(std::string_view r) { out_ += fmt::format("\t\t{}\n", r); }
  void EndChain() { out_ += "\t}\n"; }
  std::string Done() { return out_ + "}\n"; }

 private:
  std::string out_;
};

std::string gateway(int i) { return fmt::format("10.92.{}.1", i); }

// The rules that let app bridge i reach its host service and LAN front.
std::vector<std::string> reachRules(const std::string& bridge, int i, const EgressInputs& in,
                                    const std::vector<int>& cut) {
  // The caller puts these rules in both the input and the forward chain, since the target may be
  // an address of the host itself or of another machine.
  std::vector<std::string> out;
  auto one = [&](const AddrPort& to) {
    // The mask test holds for last octets below 248: 7 & 248 is 0 and passes, 250 & 248 is 248 and
    // does not. Hosts in cut can lie below that limit, as 241 does (241 & 248 is 240), so each
    // needs its own exclusion.
    std::string r = fmt::format("iifname \"{}\" ip saddr & 0.0.0.248 != 0.0.0.248", bridge);
    for (int h : cut) r += fmt::format(" ip saddr != 10.92.{}.{}", i, h);
    r += fmt::format(" ip daddr {} tcp dport {} accept", to.addr.String(), to.port);
    out.push_back(r);
  };
  if (auto it = in.host_services.find(i); it != in.host_services.end()) one(it->second);
  if (auto it = in.lan_fronts.find(i); it != in.lan_fronts.end()) one(it->second);
  return out;
}

base::Result<std::map<int, AddrPort>> readAddrFile(const std::string& path, const std::string& what,
                                                   const std::function<bool(const AddrPort&)>& keep_v4,
                                                   bool host_check) {
  std::map<int, AddrPort> out;
  struct stat st{};
  // lstat does not follow links, so a dangling symlink is not taken for a missing file. Only a
  // path that is truly absent means "no openings"; other errors are left for the read to report.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return base::Wrap(text.error(), "runtime: " + what);
  auto doc = base::json::ParseStrict(*text);
  if (!doc || !doc->is_object()) {
    base::Err cause = doc ? base::New("not a JSON object") : doc.error();
    return base::Wrap(cause, fmt::format("runtime: {} {}", what, path));
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& k = it.key();
    // Nine digits at most keep std::stoi within int: 999999999 fits, while ten digits might throw.
    // The digit test also turns away "-1" and words, and one bad member does not spoil the rest.
    if (k.empty() || k.size() > 9 || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (!it.value().is_string()) continue;
    std::string v = it.value().get<std::string>();
    if (host_check) {
      // keep_v4 is not consulted on this path, which is why the host services caller can pass an
      // empty function.
      auto a = HostServiceAddr(v);
      if (!a) continue;
      out[std::stoi(k)] = *a;
    } else {
      auto p = ParseAddrPort(v);
      if (!p.v4 || !keep_v4(*p.v4)) continue;
      out[std::stoi(k)] = *p.v4;
    }
  }
  return out;
}

std::string encodeMap(const std::map<int, AddrPort>& m) {
  base::json::Value o = base::json::Value::object();
  for (const auto& [k, v] : m) o[std::to_string(k)] = v.String();
  return base::json::Marshal(o);
}

}  // namespace

std::string EgressRules(const EgressInputs& in) {
  const std::vector<std::string> bridges = EgressBridges(in.host.bridges);
  const std::vector<int> cut = CutOffHosts();
  Text t("inet quorvane");

  std::vector<std::string> priv(std::begin(kPrivate4), std::end(kPrivate4));
  priv.insert(priv.end(), in.host.on_link.begin(), in.host.on_link.end());
  t.Set("private4", "ipv4_addr", {"flags interval", "auto-merge"}, priv);
  // The DNS rule in the forward chain must keep this same condition: a rule naming an undeclared
  // set makes nft refuse the whole text.
  if (!in.host.resolvers.empty()) t.Set("dns4", "ipv4_addr", {}, in.host.resolvers);

  t.Chain("input", "input");
  // Lets containers answer connections the host opened to them, which the closing drop would
  // otherwise cut.
  t.Rule("iifname \"quorvane-*\" ct state established,related accept");
  for (const auto& b : bridges) {
    auto i = AppBridgeIndex(b);
    if (!i) continue;
    for (int port : {2525, 3129})
      t.Rule(fmt::format("iifname \"{}\" ip saddr {} ip daddr {} tcp dport {} accept", b, ServiceIP(*i, "auth"),
                         gateway(*i), port));
    if (auto r = in.import_relays.find(*i); r != in.import_relays.end())
      t.Rule(fmt::format("iifname \"{}\" ip saddr {} ip daddr {} tcp dport {} accept", b, ServiceIP(*i, "postgres"),
                         gateway(*i), r->second));
  }
  for (const auto& b : bridges)
    if (auto i = AppBridgeIndex(b))
      for (const auto& r : reachRules(b, *i, in, cut)) t.Rule(r);
  // The wildcard also covers bridges that were not in the list when the text was built, so a new
  // one starts closed towards the host.
  t.Rule("iifname \"quorvane-*\" counter drop");
  t.EndChain();

  t.Chain("forward", "forward");
  for (const auto& b : bridges) {
    if (auto i = AppBridgeIndex(b)) {
      // This drop and the next must precede the same-bridge accept, which would let the traffic
      // through. Matching only new connections leaves replies to studio and meta alone.
      t.Rule(fmt::format("iifname \"{0}\" oifname \"{0}\" ip daddr {1} ct state new counter drop", b,
                         ServiceIP(*i, "studio")));
      t.Rule(fmt::format("iifname \"{0}\" oifname \"{0}\" ip daddr {1} ip saddr != {2} ct state new counter drop", b,
                         ServiceIP(*i, "meta"), ServiceIP(*i, "studio")));
    }
    t.Rule(fmt::format("iifname \"{0}\" oifname \"{0}\" accept", b));
  }
  // Coming after the same-bridge accepts, this stops addresses ending in 248 to 255 from leaving
  // their bridge but not from talking within it. It precedes the reach rules and the DNS accept,
  // so neither opens a way out for them.
  t.Rule("iifname \"quorvane-a*\" ip saddr & 0.0.0.248 == 0.0.0.248 counter drop");
  for (int h : cut) t.Rule(fmt::format("iifname \"quorvane-a*\" ip saddr & 0.0.0.255 == 0.0.0.{} counter drop", h));
  // Replies may enter a bridge, but the next rule drops new connections from outside, including
  // those from another bridge.
  t.Rule("oifname \"quorvane-*\" ct state established,related accept");
  t.Rule("oifname \"quorvane-*\" counter drop");
  for (const auto& b : bridges)
    if (auto i = AppBridgeIndex(b))
      for (const auto& r : reachRules(b, *i, in, cut)) t.Rule(r);
  // The address checks below compare IPv4 only, so IPv6 is dropped here as a whole.
  t.Rule("iifname \"quorvane-*\" meta nfproto ipv6 counter drop");
  t.Rule("iifname \"quorvane-*\" fib daddr type { local, broadcast, multicast, anycast } counter drop");
  if (!in.host.resolvers.empty())
    t.Rule("iifname \"quorvane-*\" ip daddr @dns4 meta l4proto { udp, tcp } th dport 53 accept");
  // Host services, LAN fronts and resolvers often have private addresses, so their accepts have to
  // stand above this drop. What is left goes to other IPv4 destinations and passes by the chain's
  // policy.
  t.Rule("iifname \"quorvane-*\" ip daddr @private4 counter drop");
  t.EndChain();
  return t.Done();
}

std::vector<AddrPort> FrontPairs(const FrontAccess& f) {
  std::set<AddrPort> s;
  for (const auto& p : f.Pairs) {
    // The IPv4-mapped form counts as its IPv4 address.
    auto v4 = ParseIPv4Unmapped(p.addr);
    if (!v4 || !v4->In(IPv4::Of(10, 92, 0, 0), 16) || v4->Byte(3) >= 248 || p.port == 0) continue;
    s.insert({*v4, p.port});
  }
  return {s.begin(), s.end()};
}

std::string FrontRules(const FrontAccess& f) {
  // Without a front UID a Loopback list is ignored too, and to_apps is left with root's accept and
  // the final drop.
  const bool front = f.UID >= 1;
  const bool loop = front && f.Loopback.has_value();
  Text t("inet quorvane-front");
  if (front) {
    std::vector<std::string> els;
    // Address and port are matched together, so a port opened on one app address is not opened on
    // another.
    for (const auto& p : FrontPairs(f)) els.push_back(fmt::format("{} . {}", p.addr.String(), p.port));
    t.Set("front_pairs", "ipv4_addr . inet_service", {}, els);
  }
  if (loop) {
    std::set<uint16_t> ports(f.Loopback->begin(), f.Loopback->end());
    ports.erase(0);
    std::vector<std::string> els;
    for (uint16_t p : ports) els.push_back(std::to_string(p));
    t.Set("front_loop", "inet_service", {}, els);
  }
  t.Chain("to_apps", "");
  t.Rule("meta skuid 0 accept");
  if (front) {
    t.Rule("ip daddr & 0.0.0.248 == 0.0.0.248 counter drop");
    t.Rule(fmt::format("meta skuid {} meta l4proto tcp ip daddr . tcp dport @front_pairs accept", f.UID));
  }
  t.Rule("counter drop");
  t.EndChain();
  t.Chain("output", "output");
  // Only packets that start a connection need the user check; replies from host listeners to
  // containers pass whichever user owns the socket.
  t.Rule("ip daddr 10.92.0.0/16 ct state established,related accept");
  t.Rule("ip daddr 10.92.0.0/16 jump to_apps");
  if (loop) {
    // An empty front_loop makes != true for any port, so all new loopback TCP from this user is
    // dropped. The IPv6 twin is needed because localhost may resolve to ::1.
    t.Rule(fmt::format("meta skuid {} ip daddr 127.0.0.0/8 tcp dport != @front_loop ct state new counter drop", f.UID));
    t.Rule(fmt::format("meta skuid {} ip6 daddr ::1 tcp dport != @front_loop ct state new counter drop", f.UID));
  }
  t.EndChain();
  return t.Done();
}

base::Status NftLoad(const base::Context& ctx, const std::string& text) {
  base::Command c;
  c.argv = {"nft", "-f", "-"};
  c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  c.in = base::Input::Data(text);
  c.out = base::Output::Capture(64 << 10);
  c.err = base::Output::Capture(64 << 10);
  c.timeout = std::chrono::seconds(60);
  // The first line, such as "table inet quorvane", tells in the error which table failed.
  std::string first = text.substr(0, text.find('\n'));
  auto r = c.Run(ctx);
  if (!r) return base::WrapWith(r.error(), fmt::format("runtime: nft {}: {}:", first, r.error().Message()));
  base::Err cause = r->stopped ? r->stopped : (r->exit.Success() ? base::Err() : base::New(r->exit.String()));
  if (!cause) return base::Ok();
  return base::WrapWith(cause, fmt::format("runtime: nft {}: {}: {}", first, cause.Message(),
                                           base::TrimSpace(r->out + r->err)));
}

Firewall::Firewall(FirewallConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.resolver_files.empty()) cfg_.resolver_files = ResolverFiles();
}

const std::vector<std::string>& Firewall::ResolverFilesUsed() const { return cfg_.resolver_files; }

base::Result<HostFacts> Firewall::Host(const base::Context& ctx) const {
  if (cfg_.host) return cfg_.host(ctx);
  HostFacts h;
  h.resolvers = Resolvers(cfg_.resolver_files);
  QV_ASSIGN(h.on_link, OnLinkPrefixes(ctx));
  QV_ASSIGN(h.bridges, QvBridges(ctx));
  return h;
}

// The caller must hold egress_mu_. The setters call this with the lock taken, and std::mutex is
// not recursive, so going through ApplyEgress there would deadlock. Inputs are gathered before the
// load, so a failure among them leaves the running table as it was.
base::Status Firewall::applyEgress(const base::Context& ctx) {
  EgressInputs in;
  QV_ASSIGN(in.host, Host(ctx));
  QV_ASSIGN(in.host_services, currentHostServices());
  QV_ASSIGN(in.lan_fronts, currentLANFronts());
  in.import_relays = import_relays_;
  std::string text = EgressRules(in);
  return cfg_.load ? cfg_.load(ctx, text) : NftLoad(ctx, text);
}

base::Status Firewall::ApplyEgress(const base::Context& ctx) {
  std::lock_guard lock(egress_mu_);
  return applyEgress(ctx);
}

base::Status Firewall::SetFront(const base::Context& ctx, const FrontAccess& f) {
  std::lock_guard lock(egress_mu_);
  std::string text = FrontRules(f);
  return cfg_.load ? cfg_.load(ctx, text) : NftLoad(ctx, text);
}

base::Result<std::map<int, AddrPort>> Firewall::currentHostServices() {
  // The flag tells "set to nothing" from "never set", which an empty map alone cannot. Until a
  // setter has run, the file is read anew on each apply.
  if (host_services_set_) return host_services_;
  return readAddrFile(HostServicesFile(), "host services", {}, true);
}

base::Result<std::map<int, AddrPort>> Firewall::currentLANFronts() {
  if (lan_fronts_set_) return lan_fronts_;
  return readAddrFile(LANFrontsFile(), "LAN fronts", LanFrontAddr, false);
}

base::Status Firewall::SetHostServices(const base::Context& ctx, const std::map<int, AddrPort>& services) {
  std::lock_guard lock(egress_mu_);
  host_services_.clear();
  host_services_set_ = true;
  for (const auto& [i, a] : services)
    if (i >= 0 && HostServiceAddr(a.String())) host_services_[i] = a;

  std::vector<base::Err> errs;
  const std::string path = HostServicesFile();
  base::Status w = base::MkdirAll(cfg_.run_dir, 0755);
  if (w) w = base::WriteFileAtomic(path, encodeMap(host_services_), 0600);
  if (!w) {
    errs.push_back(base::Wrap(w.error(), "runtime: host services"));
    // A file we could not replace must not keep openings we no longer
    // mean: empty it where it stands.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      bool ok = ::write(fd, "{}", 2) == 2;
      // close comes first in the expression so that the descriptor is released even after a failed
      // write.
      ok = ::close(fd) == 0 && ok;
      if (!ok) errs.push_back(base::New(fmt::format("runtime: host services: emptying {}: write failed", path)));
    } else if (errno != ENOENT) {
      // ENOENT despite O_CREAT means the directory is missing, so there is no old file to empty
      // and nothing to report.
      errs.push_back(base::New(fmt::format("runtime: host services: emptying {}: {}", path, std::strerror(errno))));
    }
  }
  // The table is loaded even when the file step failed, and the caller gets both errors joined.
  if (base::Status st = applyEgress(ctx); !st) errs.push_back(st.error());
  if (base::Err e = base::Join(errs)) return e;
  return base::Ok();
}

base::Status Firewall::SetLANFronts(const base::Context& ctx, const std::map<int, AddrPort>& fronts) {
  std::lock_guard lock(egress_mu_);
  lan_fronts_.clear();
  lan_fronts_set_ = true;
  for (const auto& [i, a] : fronts)
    if (i >= 0 && LanFrontAddr(a)) lan_fronts_[i] = a;
  std::vector<base::Err> errs;
  base::Status w = base::MkdirAll(cfg_.run_dir, 0755);
  if (w) w = base::WriteFileAtomic(LANFrontsFile(), encodeMap(lan_fronts_), 0600);
  if (!w) errs.push_back(base::Wrap(w.error(), "runtime: LAN fronts"));
  if (base::Status st = applyEgress(ctx); !st) errs.push_back(st.error());
  if (base::Err e = base::Join(errs)) return e;
  return base::Ok();
}

base::Status Firewall::SetImportRelay(const base::Context& ctx, int index, uint16_t port) {
  std::lock_guard lock(egress_mu_);
  // Port 0 removes the relay. Relays are held in memory only, so unlike the other openings they do
  // not outlive the process.
  if (port != 0) {
    import_relays_[index] = port;
  } else {
    import_relays_.erase(index);
  }
  return applyEgress(ctx);
}

// No lock is needed: this reads only cfg_, which does not change after construction.
base::Status Firewall::WriteResolvConf() { return net::WriteResolvConf(ResolvFile(), cfg_.resolver_files); }

}  // namespace qv::net
