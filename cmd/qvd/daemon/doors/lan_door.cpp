/*
 * Turns the registry's apps and the stored LAN settings into one snapshot of listeners,
 * certificate and mounts, and passes it on when it differs from the last one passed. Apps feeds
 * Sync, which updates lan_ and calls Push; Push compares a signature under push_mu_, then updates
 * the front, the firewall and the dashboard's address in that order. The timer and the mount
 * routes enter at Push, while switching the door on or off goes through Changed, which forces a
 * push and then refreshes the routes. Open has to succeed before these run, because they use lan_
 * unchecked.
 */
#include "cmd/qvd/daemon/doors/lan_door.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/doors/door_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/online/guard.h"
#include "cmd/qvd/daemon/serve/app_net.h"
#include "cmd/qvd/daemon/serve/app_serving.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/front/front.h"
#include "qvd/front/lan.h"
#include "qvd/net/addr.h"
#include "qvd/net/firewall.h"

namespace qv::daemon {

namespace {

// The proxy's preview ports: never a mount's target.
bool PreviewPort(int port) { return port >= 47000 && port <= 47999; }

// A missing key and a value that isn't a string both read as "", so callers can't tell a wrong
// type from an absent field.
std::string Text(const api::Json& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : "";
}
// Only a JSON true counts: the string "true" or the number 1 reads as false.
bool Bool(const api::Json& in, const char* key) {
  auto it = in.find(key);
  return it != in.end() && it->is_boolean() && it->get<bool>();
}

// A file that can't be opened yields no lines and so reads as off. The match is on the whole
// trimmed line, so a commented-out setting doesn't count.
bool UfwOn() {
  std::ifstream in("/etc/ufw/ufw.conf");
  for (std::string line; std::getline(in, line);)
    if (base::Trim(line, " \t\r\n") == "ENABLED=yes") return true;
  return false;
}

// Splits at the last colon, so that an IPv6 target works too: "[::1]:8088" gives 8088. No colon
// gives 0.
int TargetPort(const std::string& target) {
  size_t colon = target.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
}

}  // namespace

base::Status LANDoor::Open(const std::string& dir) {
  lan::Config c;
  c.dir = dir;
  c.addrs = u_.hooks.lan_addrs;
  c.bind = u_.hooks.lan_bind;
  c.now = u_.now;
  auto opened = lan::Front::Open(std::move(c));
  if (!opened) return base::Wrap(opened.error(), "the LAN front");
  // A warning doesn't stop the start: the front that came with it is still taken over below.
  if (opened->warning) u_.log.Logf("qvd: ERROR {}", opened->warning.Message());
  // Set before the hook below is registered, because Sync dereferences lan_.
  lan_ = std::move(opened->front);
  // Every route push from here on ends with the door following the apps.
  u_.routes.AfterRefresh([this] { Sync(); });
  return base::Ok();
}

// Returns every app's id first, then the ids that should have a listener: switched on, not offline
// and with a current release. The store gets both, so an unpublished app can hold its port without
// listening.
std::pair<std::vector<std::string>, std::vector<std::string>> LANDoor::Apps() {
  std::vector<Project> all = u_.apps.All();
  // The order matters to the store: with no main app chosen, the first one gets 443. Adding the id
  // settles the order of apps that share a name.
  std::sort(all.begin(), all.end(), [](const Project& a, const Project& b) { return a.name + a.id < b.name + b.id; });
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const Project& p : all) {
    out.first.push_back(p.id);
    if (p.frontdoor.tailscale == "on" && !p.offline && !u_.releases.CurrentID(p.id).empty())
      out.second.push_back(p.id);
  }
  // The online address is on the LAN too while it runs, so that a LAN door
  // alone is enough to reach it.
  if (u_.serving.online_access.load()) {
    // Appended after the sort, so the online address coming or going doesn't move the apps'
    // places.
    out.first.emplace_back(kDashboardID);
    out.second.emplace_back(kDashboardID);
  }
  return out;
}

void LANDoor::Sync() {
  auto [all, live] = Apps();
  // A failure here is only logged, and the push still follows, so whatever the snapshot does hold
  // reaches the front.
  if (auto r = lan_->Sync(all, live); !r) u_.log.Logf("qvd: the LAN front's ports: {}", r.error().Message());
  Push(false);
}

void LANDoor::Push(bool force) {
  // Held to the end of the function, through the firewall and dashboard calls too, so two pushes
  // can't interleave their steps.
  std::lock_guard lk(push_mu_);
  lan::View v = lan_->Snapshot();
  front::LAN rec;
  std::string sig;
  // With the door off, rec stays empty, and pushing it takes the listeners and mounts away from
  // the front.
  if (v.on) {
    rec.cert = v.cert;
    rec.key = v.key;
    const std::string host = v.domain.empty() ? v.address : v.domain;
    for (const auto& [app, l] : v.listening) {
      rec.apps.push_back({app, host, l});
      // The listener's address in memory stands for its identity: an app whose listener was closed
      // and reopened changes the signature even when its port is the same.
      sig += fmt::format("app {} {}\n", app, static_cast<const void*>(l.get()));
    }
    if (!v.mounts.empty()) {
      // Worked out only when there are mounts, since it can mean reading all of this process's
      // descriptors and the socket tables.
      const std::set<int> own = OwnPorts();
      for (const lan::Mount& m : v.mounts) {
        auto target = lan::ParseTarget(m.target);
        // A stored target that doesn't parse is passed over here but stays in the store, so the
        // status still lists it.
        if (!target) continue;
        const int port = TargetPort(*target);
        // LANMount makes the same check, but the daemon may have opened the port since. A mount to
        // 8088 is dropped at the next push after the daemon starts listening on 8088.
        if (own.count(port) || PreviewPort(port)) continue;
        rec.mounts[m.project].push_back(proxy::Mount{m.path, *target, m.strip});
        sig += fmt::format("mount {} {} {} {}\n", m.project, m.path, *target, m.strip);
      }
    }
  }
  sig += v.cert;
  // The key and the host name aren't in the signature, so a change in those alone needs force.
  // Without this return every tick would repeat the firewall calls.
  if (!force && sig == sig_) return;
  sig_ = sig;
  // The pushed listeners are kept while the signature names them, so no
  // new listener can take the address an old one had.
  pushed_.clear();
  for (const auto& [app, l] : v.listening) pushed_.push_back(l);
  // Stored before FrontNet runs, because the front's reach takes its ports from MountPorts; stored
  // later, it would be worked out from the previous mounts.
  mounts_.store(std::make_shared<const Mounts>(rec.mounts));
  u_.serving.front.With([&](front::Front& f) { f.SetLAN(rec); });
  Net(v);
  u_.net.FrontNet({}, true);
  const std::string dash = v.URL(std::string(kDashboardID));
  // The callback runs with push_mu_ held, and a std::mutex can't be locked twice by one thread: a
  // callback that came back into Push or Sync would hang.
  if (dash != dash_) {
    dash_ = dash;
    u_.dashboard_address(dash);
  }
}

void LANDoor::Net(const lan::View& v) {
  std::map<int, net::AddrPort> fronts;
  if (v.on) {
    auto ip = net::ParseIPv4(v.address);
    // The registry lock lasts only to the end of this block, so it isn't held during the firewall
    // call.
    auto apps = u_.apps.Lock();
    for (const auto& [app, l] : v.listening) {
      auto it = apps.apps().find(app);
      auto port = v.ports.find(app);
      // Ids without a registry record or a net_index have no sandbox entry to fill and are left
      // out, as is everything when the address isn't IPv4.
      if (!ip || it == apps.apps().end() || !it->second.net_index || port == v.ports.end()) continue;
      fronts[int(*it->second.net_index)] = net::AddrPort{*ip, uint16_t(port->second)};
    }
  }
  base::Status st = base::Ok();
  // The hook comes before the sandbox check, so it is called even with the sandbox disabled.
  if (u_.hooks.lan_net) {
    st = u_.hooks.lan_net(u_.ctx, fronts);
  } else {
    std::shared_ptr<net::Firewall> fw = u_.net.firewall();
    if (u_.cfg.sandbox.disabled || !fw) return;
    st = fw->SetLANFronts(u_.ctx, fronts);
  }
  if (!st) u_.log.Logf("qvd: ERROR the apps' own LAN fronts: {}", st.error().Message());
}

// Joins the daemon's ports with those of the separate front's user: a mount may lead to neither.
// The set also removes repeats.
std::set<int> LANDoor::OwnPorts() {
  auto [mine, front] = Listening(u_.cfg, u_.hooks);
  std::set<int> out(mine.begin(), mine.end());
  out.insert(front.begin(), front.end());
  return out;
}

// Finds this process's sockets by matching the inodes behind its open descriptors with the
// kernel's TCP tables; the front's are matched by user id, as it is another process.
std::pair<std::vector<int>, std::vector<int>> Listening(const Config& cfg, const Hooks& hooks) {
  if (hooks.listening) return hooks.listening();
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(dir)) {
      char buf[128];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
      // Entries that aren't links, such as "." and "..", fail in readlink and are skipped. It adds
      // no terminating zero, hence the view built from n.
      if (n <= 0) continue;
      std::string_view link(buf, size_t(n));
      // "socket:[12345]" is 14 characters: 8 go before the number and 1 after, so substr(8, 5)
      // leaves "12345".
      if (link.starts_with("socket:[") && link.ends_with("]")) inodes.insert(std::string(link.substr(8, link.size() - 9)));
    }
    ::closedir(dir);
  }
  std::string front_uid;
  // Stays empty when the front runs inside the daemon, which turns off the match by user below.
  if (cfg.front == "socket" && cfg.front_uid) front_uid = std::to_string(*cfg.front_uid);
  std::pair<std::vector<int>, std::vector<int>> out;
  for (const char* file : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::vector<std::string> f;
      for (std::string w; ss >> w;) f.push_back(w);
      // State 0A is LISTEN. The table's heading row fails this test as well, since its fourth word
      // isn't a state code.
      if (f.size() < 10 || f[3] != "0A") continue;
      size_t colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      char* end = nullptr;
      // The port is hexadecimal: "0100007F:1F90" gives 8080.
      unsigned long port = std::strtoul(f[1].c_str() + colon + 1, &end, 16);
      if (*end != '\0' || port > 0xffff || colon + 1 == f[1].size()) continue;
      // The inode is tried first, so a socket of this process counts as its own even if both run
      // as the same user.
      if (inodes.count(f[9]))
        out.first.push_back(int(port));
      else if (!front_uid.empty() && f[7] == front_uid)
        out.second.push_back(int(port));
    }
  }
  // A port listened on over both IPv4 and IPv6 appears twice.
  return out;
}

std::vector<uint16_t> LANDoor::MountPorts() const {
  // The loaded pointer keeps this map alive while a push puts another in its place.
  std::shared_ptr<const Mounts> mounts = mounts_.load();
  std::vector<uint16_t> out;
  for (const auto& [app, list] : *mounts)
    for (const proxy::Mount& m : list)
      if (auto target = lan::ParseTarget(m.target)) out.push_back(uint16_t(TargetPort(*target)));
  return out;
}

void LANDoor::Loop(const base::Context& ctx) {
  const auto tick = u_.hooks.lan_tick.count() > 0 ? u_.hooks.lan_tick : std::chrono::nanoseconds(std::chrono::seconds(2));
  // WaitFor returns true once the context has ended, which ends the loop without waiting out the
  // tick.
  while (!ctx.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(tick))) {
    auto renewed = lan_->Renew();
    if (!renewed)
      u_.log.Logf("qvd: the LAN certificate: {}", renewed.error().Message());
    else if (*renewed)
      u_.log.Log("qvd: the LAN certificate was renewed");
    // Runs whether or not anything was renewed: a new certificate changes the signature, and so
    // does a mount whose port has become the daemon's own.
    Push(false);
  }
}

std::string LANDoor::Address(const std::string& app) { return lan_->URL(app); }

// lan_ is null until Open has succeeded, so this may be asked earlier, unlike Address.
bool LANDoor::Ready() { return lan_ && lan_->IsOn(); }

DoorView LANDoor::AppView(const Project& p) {
  std::string address = Address(p.id);
  const char* state = address.empty() ? "offline" : "online";
  return DoorView{state, std::move(address), std::nullopt, false};
}

// Called after a switch on or off, never with push_mu_ held: RefreshRoutes ends in Sync, which
// pushes again. That second push does nothing if the signature is unchanged.
void LANDoor::Changed() {
  Push(true);
  u_.routes.RefreshRoutes();
  // An app with no other public address shows its LAN address as its own.
  for (const Project& p : u_.apps.All())
    if (!p.offline && !u_.releases.CurrentID(p.id).empty()) u_.address_seen(p.id);
}

base::Err LANDoor::Catalogue(const base::Err& err, const std::string& asked_address, const std::string& domain) {
  auto cat = [](errors::Id id, std::map<std::string, std::string> values = {}) {
    return Catalogued(CatalogErr(id, values, ""));
  };
  if (base::Is(err, lan::ErrAddress)) return cat("QV-FRONTDOOR-019", {{"address", asked_address}});
  if (base::Is(err, lan::ErrNoAddress)) return cat("QV-FRONTDOOR-020");
  if (base::Is(err, lan::ErrCertFlags)) return cat("QV-FRONTDOOR-021");
  if (base::Is(err, lan::ErrCertPEM)) return cat("QV-FRONTDOOR-022");
  if (base::Is(err, lan::ErrKeyMismatch)) return cat("QV-FRONTDOOR-023");
  if (base::Is(err, lan::ErrCertExpired)) {
    std::string date;
    // The end date is carried by the error's own type; if that isn't there, the message gets an
    // empty date.
    if (const auto* e = base::As<lan::ExpiredError>(err)) date = base::FormatRFC3339Seconds(e->end);
    return cat("QV-FRONTDOOR-024", {{"date", date}});
  }
  if (base::Is(err, lan::ErrCertDomain)) return cat("QV-FRONTDOOR-025", {{"domain", domain}});
  if (const auto* b = base::As<lan::BindError>(err))
    return cat("QV-FRONTDOOR-026", {{"port", std::to_string(b->port)}, {"address", b->ip}});
  if (base::Is(err, lan::ErrOff)) return cat("QV-FRONTDOOR-027");
  if (base::Is(err, lan::ErrNoCA)) return cat("QV-FRONTDOOR-028");
  if (base::Is(err, lan::ErrMountTarget)) return cat("QV-FRONTDOOR-029");
  if (const auto* o = base::As<lan::OwnPortError>(err)) return cat("QV-FRONTDOOR-030", {{"target", o->target}});
  if (base::Is(err, lan::ErrMountPath)) return cat("QV-FRONTDOOR-031");
  if (const auto* o = base::As<lan::OverlapError>(err))
    return cat("QV-FRONTDOOR-032", {{"path", o->path}, {"other", o->with}});
  return err;
}

api::R<api::Json> LANDoor::LANOn(const api::Ctx&, const api::Json& in) {
  lan::Settings s;
  s.address = Text(in, "address");
  s.domain = base::Trim(Text(in, "domain"), " \t\r\n");
  s.no_domain = Bool(in, "no_domain");
  s.main = Text(in, "main");
  const std::string cert = Text(in, "cert"), key = Text(in, "key");
  // Either one sets both fields, so a certificate without its key reaches the store as half a pair
  // and is refused with QV-FRONTDOOR-021. With neither, both fields keep their defaults.
  if (!cert.empty() || !key.empty()) {
    s.cert_pem = cert;
    s.key_pem = key;
  }
  // An unknown main app is refused here, before the store is touched.
  if (!s.main.empty()) QV_TRY(u_.apps.Get(s.main));
  auto [all, live] = Apps();
  if (base::Status st = lan_->On(all, live, s); !st) {
    u_.log.Logf("qvd: LAN on refused: {}", st.error().Message());
    // In keep mode the check was against the stored domain.
    std::string domain = s.domain.empty() && !s.no_domain ? lan_->Snapshot().domain : s.domain;
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return Catalogue(st.error(), s.address, domain);
  }
  lan::View v = lan_->Snapshot();
  // Counts open listeners, not apps with a port: one published app beside an unpublished one logs
  // "(1 apps)".
  u_.log.Logf("qvd: LAN addresses on at {} ({} apps)", v.address, v.listening.size());
  Changed();
  return Status();
}

api::R<api::Json> LANDoor::LANOff(const api::Ctx&) {
  // On failure nothing is pushed, so the front keeps what it had.
  if (base::Status st = lan_->Off(); !st) return Internal(u_.log, "turn LAN addresses off", st.error());
  u_.log.Log("qvd: LAN addresses off");
  Changed();
  return Status();
}

api::R<api::Json> LANDoor::LANCA(const api::Ctx&) {
  auto pem = lan_->CA();
  if (!pem) return Catalogue(pem.error(), "", "");
  api::Json out = api::Json::object();
  out["pem"] = *pem;
  out["sha256"] = lan::Fingerprint(*pem);
  return out;
}

api::R<api::Json> LANDoor::LANMount(const api::Ctx&, const api::Json& in) {
  const std::string app = Text(in, "app"), path = Text(in, "path"), target = Text(in, "target");
  const bool strip = Bool(in, "strip");
  QV_TRY(u_.apps.Get(app));
  const std::set<int> own = OwnPorts();
  auto own_port = [&](const std::string&, int port) { return own.count(port) > 0 || PreviewPort(port); };
  if (base::Status st = lan_->AddMount(lan::Mount{app, path, target, strip}, own_port); !st) {
    u_.log.Logf("qvd: LAN mount {} {} refused: {}", app, path, st.error().Message());
    return Catalogue(st.error(), "", "");
  }
  u_.log.Logf("qvd: LAN mount {} {} \u2192 {} (strip {})", app, path, target, strip);
  // Force isn't needed: a mount that can be pushed adds its own line to the signature.
  Push(false);
  return Status();
}

api::R<api::Json> LANDoor::LANUnmount(const api::Ctx&, const api::Json& in) {
  const std::string app = Text(in, "app"), path = Text(in, "path");
  // Besides refusing an unknown app, this gets the name, so the refusal below can say "shop"
  // instead of the id.
  QV_ASSIGN(Project p, u_.apps.Get(app));
  if (base::Status st = lan_->RemoveMount(app, path); !st) {
    if (base::Is(st.error(), lan::ErrNoMount))
      return Catalogued(CatalogErr("QV-FRONTDOOR-033", {{"app", p.name}, {"path", path}}, ""));
    return Internal(u_.log, "remove the mount", st.error());
  }
  u_.log.Logf("qvd: LAN unmount {} {}", app, path);
  Push(false);
  return Status();
}

api::R<api::Json> LANDoor::LANStatus(const api::Ctx&) { return Status(); }

api::Json LANDoor::Status() {
  lan::View v = lan_->Snapshot();
  api::Json out = api::Json::object();
  out["on"] = v.on;
  api::Json apps = api::Json::array(), mounts = api::Json::array();
  // An off door answers with these three keys alone, both lists empty, even if ports and mounts
  // are still stored.
  if (!v.on) {
    out["apps"] = std::move(apps);
    out["mounts"] = std::move(mounts);
    return out;
  }
  // Falls back to the id when the registry doesn't know it.
  auto name_of = [&](const std::string& id) {
    auto p = u_.apps.Get(id);
    return p ? p->name : id;
  };
  out["address"] = v.address;
  out["address_gone"] = v.gone;
  out["domain"] = v.domain;
  out["cert"] = v.own ? "own" : "local-ca";
  out["ca_new"] = v.ca_new;
  if (v.leaf_end != lan::Time{}) out["cert_expires"] = base::FormatRFC3339Seconds(v.leaf_end);
  // Only for the owner's own certificate, which Loop can't be relied on to replace: one with 10
  // days left gives true, while the door's local one gives false.
  out["cert_soon"] = v.own && v.leaf_end - u_.now() < std::chrono::hours(14 * 24);
  out["firewall"] = UfwOn();
  for (const std::string& id : Apps().first) {
    auto port = v.ports.find(id);
    if (port == v.ports.end()) continue;
    api::Json a = api::Json::object();
    a["id"] = id;
    a["name"] = name_of(id);
    a["port"] = port->second;
    a["address"] = v.URL(id);
    const bool listening = v.listening.count(id) > 0;
    a["listening"] = listening;
    std::string problem;
    // A bind error is the more exact reason, so it wins over the general one. The text is empty
    // for an app that is listening without error.
    if (auto e = v.bind_err.find(id); e != v.bind_err.end())
      problem = Catalogue(e->second, "", "").Message();
    else if (!listening)
      problem = "not published or offline";
    a["problem"] = problem;
    apps.push_back(std::move(a));
  }
  // Lists the stored mounts, including those Push leaves out.
  for (const lan::Mount& m : v.mounts)
    mounts.push_back(api::Json{{"app", name_of(m.project)}, {"path", m.path}, {"target", m.target}, {"strip", m.strip}});
  out["apps"] = std::move(apps);
  out["mounts"] = std::move(mounts);
  return out;
}

// The door isn't open yet when returned. Uses holds the configuration, hooks, context and services
// by reference, so they must outlive it.
std::unique_ptr<FrontDoor> MakeLANDoor(const DoorServices& s) {
  return std::make_unique<LANDoor>(LANDoor::Uses{
      .log = s.log,
      .cfg = s.cfg,
      .hooks = s.hooks,
      .ctx = s.ctx,
      .now = s.now,
      .apps = s.apps,
      .releases = s.releases,
      .serving = s.serving,
      .routes = s.routes,
      .net = s.net,
      .dashboard_address = s.dashboard_address,
      .address_seen = s.address_seen,
  });
}

}  // namespace qv::daemon
