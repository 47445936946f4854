/*
 * Keeps the settings, certificate and listeners of a set of apps served over HTTPS on one private
 * address, and saves the settings to state.json. Open reads the saved state and prepares the
 * certificate but binds nothing; On and Sync bind ports, both ending in Reconcile, which makes the
 * open listeners match the state. The public methods take mu_, and the private helpers they call
 * expect it to be held already. Changes are made in memory first and then written with WriteState,
 * which saves whatever st_ holds at that moment. Readers get a View, a copy that later changes do
 * not touch, apart from the listeners it shares.
 */
#include "qvd/frontdoor/lan/store.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::lan {

const base::Err ErrAddress = base::New("lan: not one of this computer's own private addresses");
const base::Err ErrNoAddress = base::New("lan: this computer has no private address on its default route");
// On returns this for an incomplete pair or a pair without a domain, and also for a host name that
// ValidDomain refuses.
const base::Err ErrCertFlags = base::New("lan: --cert and --key go together with --domain; --domain alone is a host name");
const base::Err ErrMountTarget = base::New("lan: a mount's target is 127.0.0.1:<port> or [::1]:<port>");
const base::Err ErrMountPath = base::New("lan: not a mount path");
const base::Err ErrNoMount = base::New("lan: no such mount");
const base::Err ErrOff = base::New("lan: LAN addresses are off");
const base::Err ErrNoCA = base::New("lan: no local CA");

std::string BindError::Message() const { return fmt::format("lan: listen on {}:{}: {}", ip, port, err.Message()); }

namespace {

constexpr size_t kMaxFile = 1 << 20;
// Renew replaces a leaf once it has 30 days or less left.
constexpr std::chrono::hours kRenewWithin{30 * 24};

// Only tells the families apart by the colon; whether the text is a real IPv4 address is settled
// by inet_pton in Private4.
bool IsV4(const std::string& ip) { return !ip.empty() && ip.find(':') == std::string::npos; }

bool Private4(const std::string& ip) {
  in_addr a{};
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  uint32_t v = ntohl(a.s_addr);
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

// The interface of the default route with the lowest metric; "" when none.
std::string DefaultInterface() {
  std::ifstream in("/proc/net/route");
  if (!in) return "";
  std::string line, best;
  long best_metric = 0;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<std::string> f;
    for (std::string w; ss >> w;) f.push_back(w);
    // Field 1 is the destination, 6 the metric and 7 the mask. Both destination and mask must be
    // zero for a default route; the heading row drops out here too, since its second word is not
    // eight zeros.
    if (f.size() <= 7 || f[1] != "00000000" || f[7] != "00000000") continue;
    char* end = nullptr;
    long metric = std::strtol(f[6].c_str(), &end, 10);
    if (f[6].empty() || *end != '\0') continue;
    // The comparison is strict, so of two routes with the same metric the one listed first stays.
    if (best.empty() || metric < best_metric) best = f[0], best_metric = metric;
  }
  return best;
}

nlohmann::json ToJSON(const Mount& m) {
  nlohmann::json j = {{"project", m.project}, {"path", m.path}, {"target", m.target}};
  if (m.strip) j["strip"] = true;
  return j;
}

std::string HostPort(const std::string& ip, int port) {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}


}  // namespace

// Lists the addresses in CanonicalIP form, IPv4 and IPv6 alike, in the order the system gives
// them. Private or not is decided later by PickAddress. With no default route def stays empty, and
// picking an address automatically then fails.
base::Result<HostAddrs> SystemAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::SysErr("lan: list the network interfaces", errno);
  const std::string def = DefaultInterface();
  HostAddrs out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may report an interface with a null address, which must be skipped before its
    // family is read.
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string ip = frontdoor::CanonicalIP(buf);
    if (ip.empty()) continue;
    out.all.push_back(ip);
    if (!def.empty() && def == i->ifa_name) out.def.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

// A wanted address may sit on any interface but must be private IPv4 and present now. With none
// wanted, only the default route's interface is searched and its first private IPv4 address wins,
// so an address on another interface has to be asked for by name.
base::Result<std::string> PickAddress(const std::string& wanted, const HostAddrs& addrs) {
  auto canon = [](const std::string& s) { return frontdoor::CanonicalIP(s); };
  if (!wanted.empty()) {
    std::string ip = canon(base::TrimSpace(wanted));
    if (!IsV4(ip) || !Private4(ip)) return ErrAddress;
    for (const auto& a : addrs.all)
      if (canon(a) == ip) return ip;
    return ErrAddress;
  }
  for (const auto& a : addrs.def) {
    std::string ip = canon(a);
    if (IsV4(ip) && Private4(ip)) return ip;
  }
  return ErrNoAddress;
}

// Gives one app port 443 and the others ports from 8443 up, keeping old ports where possible so
// that URLs stay stable. Example: old is a:443, b:8443, c:8444, the apps are b, c, d and main is
// empty. No remaining app holds 443, so b, the first, gets it; c keeps 8444; d takes 8443, which b
// has left.
std::map<std::string, int> AssignPorts(const std::map<std::string, int>& old, const std::vector<std::string>& apps,
                                       const std::string& main) {
  std::map<std::string, int> out;
  if (apps.empty()) return out;
  auto among = [&](const std::string& id) { return std::find(apps.begin(), apps.end(), id) != apps.end(); };
  std::string m = main;
  // If main names no present app, the present app that held 443 keeps it, and failing that the
  // first in the list takes it.
  if (!among(m)) {
    m.clear();
    for (const auto& [id, port] : old)
      if (port == 443 && among(id)) m = id;
    if (m.empty()) m = apps.front();
  }
  std::set<int> taken{443};
  out[m] = 443;
  // Old ports are claimed in a pass of their own before new ones are handed out; in a single pass
  // a new app early in the list could take the port of an app after it. If two apps share an old
  // port, the earlier in the list keeps it.
  for (const auto& id : apps) {
    if (id == m) continue;
    auto it = old.find(id);
    if (it != old.end() && it->second >= 8443 && it->second <= 65535 && !taken.count(it->second)) {
      out[id] = it->second;
      taken.insert(it->second);
    }
  }
  int next = 8443;
  for (const auto& id : apps) {
    if (out.count(id)) continue;
    while (taken.count(next)) next++;
    out[id] = next;
    taken.insert(next);
  }
  return out;
}

// Accepts up to 200 bytes of slash-separated segments. An empty segment is refused, which rules
// out "/" alone, a double slash and a trailing one: in "/a/" the second segment starts at the end
// of the text and is empty. Since '%' is not an allowed character, dots cannot come in
// percent-encoded either.
base::Status ValidPath(const std::string& path) {
  if (path.size() > 200 || path.empty() || path[0] != '/') return ErrMountPath;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (seg.empty() || seg == "." || seg == "..") return ErrMountPath;
    for (char c : seg) {
      // The cast matters because std::isalnum is undefined for negative values, which a plain char
      // can hold for bytes above 127.
      bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '-';
      if (!ok) return ErrMountPath;
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return base::Ok();
}

base::Result<std::string> ParseTarget(const std::string& text) {
  std::string t = base::TrimSpace(text);
  std::string host, port;
  if (t.starts_with("[")) {
    size_t close = t.find("]:");
    if (close == std::string::npos) return ErrMountTarget;
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    size_t colon = t.rfind(':');
    if (colon == std::string::npos) return ErrMountTarget;
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  // The limit of five digits keeps std::stoi from overflowing or throwing; the range is checked
  // afterwards.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return ErrMountTarget;
  int p = std::stoi(port);
  if (p == 0 || p > 65535) return ErrMountTarget;
  if (host == "127.0.0.1") return fmt::format("127.0.0.1:{}", p);
  if (host == "::1") return fmt::format("[::1]:{}", p);
  return ErrMountTarget;
}

base::Status CheckMount(const Mount& m, const std::vector<Mount>& existing) {
  QV_TRY(ValidPath(m.path));
  QV_TRY(ParseTarget(m.target));
  // Two paths collide when they are equal or one is a parent of the other. The added slash keeps
  // the match on whole segments: "/a" collides with "/a/b" but not with "/ab".
  auto collide = [](const std::string& a, const std::string& b) {
    return a == b || a.starts_with(b + "/") || b.starts_with(a + "/");
  };
  // These prefixes are reserved in every project, and their parents with them: "/auth" is refused
  // because "/auth/v1" lies below it. Between mounts, only those of the same project are compared.
  for (const char* prefix : {"/auth/v1", "/rest/v1", "/storage/v1", "/realtime/v1", "/functions/v1", "/graphql/v1"})
    if (collide(m.path, prefix)) return base::Err::Make<OverlapError>(m.path, prefix);
  for (const Mount& o : existing)
    if (o.project == m.project && collide(m.path, o.path)) return base::Err::Make<OverlapError>(m.path, o.path);
  return base::Ok();
}

std::string View::URL(const std::string& app) const {
  auto it = ports.find(app);
  if (!on || it == ports.end()) return "";
  std::string host = domain.empty() ? address : domain;
  if (it->second == 443) return "https://" + host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("https://{}:{}", host, it->second);
}

// ---- the store ---------------------------------------------------------------

base::Result<Front::Opened> Front::Open(Config cfg) {
  QV_TRY(base::MkdirAll(cfg.dir, 0700));
  // Sets the mode even when the folder already existed with wider rights; the private keys are
  // kept in it.
  if (::chmod(cfg.dir.c_str(), 0700) != 0) return base::SysErr("lan: chmod " + cfg.dir, errno);
  if (!cfg.addrs) cfg.addrs = SystemAddrs;
  if (!cfg.bind) cfg.bind = [](const std::string& ip, int port) { return front::ListenTCP(ip, port); };
  if (!cfg.now) cfg.now = [] { return Clock::now(); };
  std::unique_ptr<Front> f(new Front(std::move(cfg)));
  auto raw = base::ReadFile(f->Path("state.json"), kMaxFile);
  // A missing file means a first start with default state. Other read errors stop here, so that an
  // unreadable state is not taken for an empty one and later overwritten.
  if (!raw && base::ErrnoOf(raw.error()) != ENOENT) return raw.error();
  if (raw) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return base::New("lan: state.json: not a JSON object");
    // Missing keys get their defaults, but a value of the wrong type makes the JSON library throw,
    // and that is turned into an error result here.
    try {
      State& s = f->st_;
      s.on = j.value("on", false);
      s.address = j.value("address", "");
      s.domain = j.value("domain", "");
      s.own = j.value("own", false);
      s.ca_new = j.value("ca_new", false);
      s.main = j.value("main", "");
      if (j.contains("ports")) s.ports = j["ports"].get<std::map<std::string, int>>();
      if (j.contains("mounts"))
        for (const auto& m : j["mounts"])
          s.mounts.push_back({m.value("project", ""), m.value("path", ""), m.value("target", ""), m.value("strip", false)});
    } catch (const nlohmann::json::exception& e) {
      return base::New(std::string("lan: state.json: ") + e.what());
    }
  }
  Opened out;
  if (f->st_.on) {
    // A certificate that fails to load does not fail Open: the store is returned switched off,
    // with the reason in warning. Only the flag in memory changes here.
    if (base::Status st = f->LoadCert(); !st) {
      f->st_.on = false;
      out.warning = base::Wrap(st.error(), "lan: LAN addresses are off: their certificate");
    }
  }
  out.front = std::move(f);
  return out;
}

// Needs mu_ held. Fields at their default value are left out, which works because Open fills in
// the same defaults when it reads the file.
base::Status Front::WriteState() {
  nlohmann::json j = {{"on", st_.on}};
  if (!st_.address.empty()) j["address"] = st_.address;
  if (!st_.domain.empty()) j["domain"] = st_.domain;
  if (st_.own) j["own"] = true;
  if (st_.ca_new) j["ca_new"] = true;
  if (!st_.main.empty()) j["main"] = st_.main;
  j["ports"] = st_.ports;
  if (!st_.mounts.empty()) {
    j["mounts"] = nlohmann::json::array();
    for (const Mount& m : st_.mounts) j["mounts"].push_back(ToJSON(m));
  }
  return base::WriteFileAtomic(Path("state.json"), j.dump(), 0600);
}

// Fills the leaf fields from the saved settings when the store opens. The owner's pair is read and
// checked again; otherwise a new leaf is issued, since a leaf of the local authority is not kept
// on disk.
base::Status Front::LoadCert() {
  if (st_.own) {
    QV_ASSIGN(std::string cert, base::ReadFile(Path("own.pem"), kMaxFile));
    QV_ASSIGN(std::string key, base::ReadFile(Path("own.key"), kMaxFile));
    OwnCheck c = CheckOwn(cert, key, st_.domain, cfg_.now());
    // An expired pair already in use is still served until the owner
    // brings another.
    if (c.err && !base::Is(c.err, ErrCertExpired)) return c.err;
    leaf_cert_ = cert;
    leaf_key_ = key;
    leaf_end_ = c.end;
    return base::Ok();
  }
  QV_TRY(LoadCA(true, st_.domain));
  return IssueLeaf();
}

// Returns at once when the authority is already in memory. If either file cannot be read, make
// decides between creating and saving a new authority and returning ErrNoCA. The domain is used
// only for a newly made one, so a loaded authority can carry a different one, which On checks. A
// pair that is read but fails to parse is an error and is not replaced.
base::Status Front::LoadCA(bool make, const std::string& domain) {
  if (ca_) return base::Ok();
  auto cert = base::ReadFile(Path("ca.pem"), kMaxFile);
  auto key = base::ReadFile(Path("ca.key"), kMaxFile);
  if (!cert || !key) {
    if (!make) return ErrNoCA;
    QV_ASSIGN(auto made, NewCA(cfg_.now(), domain));
    QV_TRY(WriteCA(made.first, made.second));
    ca_ = std::move(made.first);
    ca_key_ = std::move(made.second);
    return base::Ok();
  }
  QV_ASSIGN(lan::CA ca, ParseCA(*cert, *key));
  ca_ = std::move(ca);
  ca_key_ = *key;
  return base::Ok();
}

base::Status Front::WriteCA(const lan::CA& ca, const std::string& key_pem) {
  QV_TRY(base::WriteFileAtomic(Path("ca.key"), key_pem, 0600));
  return base::WriteFileAtomic(Path("ca.pem"), ca.PEM(), 0600);
}

// Works from st_.address and st_.domain, so these must be set before the call. The leaf fields
// change only after the authority has issued successfully, which leaves the old leaf in place on
// failure.
base::Status Front::IssueLeaf() {
  if (!ca_) return ErrNoCA;
  std::string ip = frontdoor::CanonicalIP(st_.address);
  if (ip.empty()) return base::New("lan: not an address: " + st_.address);
  QV_ASSIGN(Issued leaf, ca_->Leaf(ip, st_.domain, cfg_.now()));
  leaf_cert_ = std::move(leaf.cert_pem);
  leaf_key_ = std::move(leaf.key_pem);
  leaf_end_ = leaf.end;
  return base::Ok();
}

// Settles address, domain and certificate first, without holding the lock for long, then takes the
// lock, binds the new ports, writes the files and swaps the state. The running listeners stay open
// until Reconcile at the end, so a port that cannot be bound leaves st_ and lns_ as they were. It
// also serves to change settings while already on.
base::Status Front::On(const std::vector<std::string>& all, const std::vector<std::string>& live, const Settings& s) {
  QV_ASSIGN(HostAddrs addrs, cfg_.addrs());
  State cur;
  {
    std::lock_guard lk(mu_);
    cur = st_;
  }
  std::string address;
  // Without a requested address the saved one is kept if it still passes PickAddress; otherwise a
  // new one is picked from the default route.
  if (s.address.empty() && !cur.address.empty() && PickAddress(cur.address, addrs)) {
    address = cur.address;
  } else {
    QV_ASSIGN(address, PickAddress(s.address, addrs));
  }
  // With no domain or certificate option given, the earlier choice stays, including the owner's
  // pair, which is read back from disk and checked again below.
  const bool keep = s.domain.empty() && !s.no_domain && !s.cert_pem && !s.key_pem;
  std::string domain = s.domain;
  std::optional<std::string> cert = s.cert_pem, key = s.key_pem;
  if (keep) {
    domain = cur.domain;
    if (cur.own) {
      QV_ASSIGN(std::string c, base::ReadFile(Path("own.pem"), kMaxFile));
      QV_ASSIGN(std::string k, base::ReadFile(Path("own.key"), kMaxFile));
      cert = std::move(c);
      key = std::move(k);
    }
  } else if (s.no_domain) {
    domain.clear();
  }
  const bool own = cert.has_value() || key.has_value();
  if (own) {
    // An owner's pair needs all three: domain, certificate and key. Asking for no domain together
    // with a pair ends here as well, because the domain was cleared above.
    if (domain.empty() || !cert || cert->empty() || !key || key->empty()) return ErrCertFlags;
  } else if (!domain.empty()) {
    // Lower case makes the later comparison with the authority's domain independent of how the
    // name was typed.
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!ValidDomain(domain)) return ErrCertFlags;
  }
  Time own_end{};
  if (own) {
    OwnCheck c = CheckOwn(*cert, *key, domain, cfg_.now());
    if (c.err) {
      // An expired pair is tolerated only when it is the one already in use. A newly brought one
      // is refused with its end time, so that the caller can show it.
      if (!(keep && base::Is(c.err, ErrCertExpired))) {
        if (base::Is(c.err, ErrCertExpired)) return base::Err::Make<ExpiredError>(c.end);
        return c.err;
      }
    }
    own_end = c.end;
  }

  std::lock_guard lk(mu_);
  const State old = st_;
  const std::string old_cert = leaf_cert_, old_key = leaf_key_;
  const Time old_end = leaf_end_;
  // Starts from the state as it is under this lock, not from the earlier copy, so ports and mounts
  // changed in between are kept.
  State next = st_;
  next.on = true;
  next.address = address;
  next.domain = domain;
  next.own = own;
  if (!s.main.empty()) next.main = s.main;
  next.ports = AssignPorts(st_.ports, all, next.main);

  // A host name the authority was not made for needs a new authority; it
  // is written only once the ports could all be bound.
  std::optional<std::pair<lan::CA, std::string>> fresh_ca;
  if (!own) {
    QV_TRY(LoadCA(true, domain));
    // An empty domain keeps the current authority, whatever it was made for. ca_new stays set
    // until CA() hands out the new certificate.
    if (!domain.empty() && domain != ca_->Domain()) {
      QV_ASSIGN(auto made, NewCA(cfg_.now(), domain));
      fresh_ca = std::move(made);
      next.ca_new = true;
    }
  }

  // Listeners opened by this call and not yet in lns_. Each early return from here on has to close
  // them.
  std::map<std::string, Bound> bound;
  auto close_bound = [&] {
    for (auto& [id, b] : bound) b.l->Close();
  };
  for (const std::string& id : live) {
    auto it = next.ports.find(id);
    if (it == next.ports.end()) continue;
    const int port = it->second;
    bool there = false;
    // Skips a port that this store already holds on the same address, even for another app,
    // because binding it again would fail. When two apps trade ports, Reconcile closes both old
    // listeners and then binds them anew.
    for (const auto* m : {&lns_, &bound})
      for (const auto& [app, b] : *m) there = there || (b.ip == address && b.port == port);
    if (there) continue;
    auto l = cfg_.bind(address, port);
    if (!l) {
      close_bound();
      return base::Err::Make<BindError>(address, port, l.error());
    }
    bound[id] = Bound{std::move(*l), address, port};
  }

  if (own) {
    if (base::Status st = base::WriteFileAtomic(Path("own.key"), *key, 0600); !st) {
      close_bound();
      return st;
    }
    if (base::Status st = base::WriteFileAtomic(Path("own.pem"), *cert, 0600); !st) {
      close_bound();
      return st;
    }
  }
  std::optional<lan::CA> old_ca;
  std::string old_ca_key;
  if (fresh_ca) {
    if (base::Status st = WriteCA(fresh_ca->first, fresh_ca->second); !st) {
      // Whatever part of the new pair reached the disk gives way to the old.
      if (ca_) (void)WriteCA(*ca_, ca_key_);
      close_bound();
      return st;
    }
    old_ca = std::move(ca_);
    old_ca_key = ca_key_;
    ca_ = std::move(fresh_ca->first);
    ca_key_ = std::move(fresh_ca->second);
  }
  // Puts back the state, the leaf and, if it was replaced, the authority in memory and on disk.
  // lns_ has not been touched yet, so closing the new listeners is enough for the ports.
  auto restore = [&] {
    st_ = old;
    leaf_cert_ = old_cert;
    leaf_key_ = old_key;
    leaf_end_ = old_end;
    if (old_ca) {
      ca_ = std::move(old_ca);
      ca_key_ = old_ca_key;
      (void)WriteCA(*ca_, ca_key_);
    }
    close_bound();
  };
  // Must come before IssueLeaf and WriteState, which both read st_.
  st_ = next;
  if (own) {
    leaf_cert_ = *cert;
    leaf_key_ = *key;
    leaf_end_ = own_end;
  } else if (base::Status st = IssueLeaf(); !st) {
    restore();
    return st;
  }
  if (base::Status st = WriteState(); !st) {
    restore();
    return st;
  }
  Reconcile(live, std::move(bound));
  return base::Ok();
}

// Makes lns_ match the state for the live apps, with mu_ held. Listeners in fresh are taken over
// instead of being bound again. It has no error result: a port that fails is recorded in bind_err_
// for its app and the other apps go on.
void Front::Reconcile(const std::vector<std::string>& live, std::map<std::string, Bound> fresh) {
  std::map<std::string, int> wanted;
  const std::string ip = frontdoor::CanonicalIP(st_.address);
  if (st_.on && !ip.empty()) {
    for (const auto& id : live)
      if (auto it = st_.ports.find(id); it != st_.ports.end()) wanted[id] = it->second;
  }
  // All stale listeners are closed before anything is bound, so a port can pass from one app to
  // another in one call.
  for (auto it = lns_.begin(); it != lns_.end();) {
    auto w = wanted.find(it->first);
    if (w == wanted.end() || it->second.ip != ip || it->second.port != w->second || fresh.count(it->first)) {
      it->second.l->Close();
      it = lns_.erase(it);
    } else {
      ++it;
    }
  }
  // Errors are collected afresh each time, and an app whose bind failed has no entry in lns_, so
  // the next call tries it again.
  bind_err_.clear();
  for (const auto& [id, port] : wanted) {
    if (auto f = fresh.find(id); f != fresh.end()) {
      lns_[id] = std::move(f->second);
      continue;
    }
    if (lns_.count(id)) continue;
    auto l = cfg_.bind(ip, port);
    if (!l) {
      bind_err_[id] = base::Err::Make<BindError>(ip, port, l.error());
      continue;
    }
    lns_[id] = Bound{std::move(*l), ip, port};
  }
}

// Follows a changed list of apps; all decides the ports, live decides who gets a listener. The
// result is true when the set of app, address and port being listened on differs from before.
// While the door is off, ports are still assigned but nothing is bound.
base::Result<bool> Front::Sync(const std::vector<std::string>& all, const std::vector<std::string>& live) {
  std::lock_guard lk(mu_);
  auto signature = [this] {
    std::vector<std::pair<std::string, std::string>> sig;
    for (const auto& [id, b] : lns_) sig.emplace_back(id, HostPort(b.ip, b.port));
    return sig;
  };
  const auto before = signature();
  base::Err write_err;
  auto ports = AssignPorts(st_.ports, all, st_.main);
  if (ports != st_.ports) {
    st_.ports = std::move(ports);
    if (base::Status st = WriteState(); !st) write_err = st.error();
  }
  std::erase_if(st_.mounts, [&](const Mount& m) { return std::find(all.begin(), all.end(), m.project) == all.end(); });
  Reconcile(live, {});
  const bool changed = signature() != before;
  // Returned only now, so a failed write does not keep the listeners from following the apps.
  if (write_err) return write_err;
  return changed;
}

// Closes the listeners even if the state is already off. Address, domain, ports and mounts stay in
// the state, so a later On with empty settings can pick them up again.
base::Status Front::Off() {
  std::lock_guard lk(mu_);
  for (auto& [id, b] : lns_) b.l->Close();
  lns_.clear();
  bind_err_.clear();
  if (!st_.on) return base::Ok();
  st_.on = false;
  leaf_cert_.clear();
  leaf_key_.clear();
  leaf_end_ = Time{};
  return WriteState();
}

base::Result<bool> Front::Renew() {
  std::lock_guard lk(mu_);
  // With 20 days left, now plus 30 days is past the end and a new leaf is issued; with 45 days
  // left it is not, and the result is false. An owner's pair is not renewed here.
  if (!st_.on || st_.own || cfg_.now() + kRenewWithin < leaf_end_) return false;
  QV_TRY(LoadCA(true, st_.domain));
  QV_TRY(IssueLeaf());
  // The new leaf is in memory only, and a View taken earlier still holds the old one, so true
  // tells the caller to take a new View.
  return true;
}

// Stores the mount with its target in canonical form. own_port may be empty, which skips that
// check; it is called with mu_ held, so it must not call back into this object, because std::mutex
// is not recursive.
base::Status Front::AddMount(const Mount& m, const std::function<bool(const std::string& ip, int port)>& own_port) {
  std::lock_guard lk(mu_);
  if (!st_.on) return ErrOff;
  QV_TRY(CheckMount(m, st_.mounts));
  QV_ASSIGN(std::string target, ParseTarget(m.target));
  size_t colon = target.rfind(':');
  std::string host = target.substr(0, colon);
  // own_port expects the bare address: "[::1]" becomes "::1".
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  if (own_port && own_port(host, std::stoi(target.substr(colon + 1)))) return base::Err::Make<OwnPortError>(target);
  Mount add = m;
  add.target = target;
  st_.mounts.push_back(add);
  if (base::Status st = WriteState(); !st) {
    // Takes the mount back out, so that memory does not hold one the file lacks.
    st_.mounts.pop_back();
    return st;
  }
  return base::Ok();
}

base::Status Front::RemoveMount(const std::string& app, const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(st_.mounts.begin(), st_.mounts.end(),
                         [&](const Mount& m) { return m.project == app && m.path == path; });
  if (it == st_.mounts.end()) return ErrNoMount;
  // The position is remembered because erase invalidates the iterator; if the write fails, the
  // mount goes back to the same place.
  const size_t at = size_t(it - st_.mounts.begin());
  Mount gone = *it;
  st_.mounts.erase(it);
  if (base::Status st = WriteState(); !st) {
    st_.mounts.insert(st_.mounts.begin() + long(at), gone);
    return st;
  }
  return base::Ok();
}

// Needs mu_ held. Copies the state and shares the listeners. ask_addrs adds a query of the
// computer's interfaces to set gone; if that query fails, gone stays false.
View Front::ViewLocked(bool ask_addrs) {
  View v;
  v.on = st_.on;
  v.address = st_.address;
  v.domain = st_.domain;
  v.own = st_.own;
  v.ca_new = st_.ca_new;
  v.main = st_.main;
  // The app that holds 443 is reported as main, since the saved name can be empty or belong to an
  // app that is not present.
  for (const auto& [id, port] : st_.ports)
    if (port == 443) v.main = id;
  v.ports = st_.ports;
  v.mounts = st_.mounts;
  v.leaf_end = leaf_end_;
  for (const auto& [id, b] : lns_) v.listening[id] = b.l;
  v.bind_err = bind_err_;
  v.cert = leaf_cert_;
  v.key = leaf_key_;
  if (ask_addrs && st_.on) {
    if (auto addrs = cfg_.addrs()) {
      const std::string ip = frontdoor::CanonicalIP(st_.address);
      v.gone = std::none_of(addrs->all.begin(), addrs->all.end(),
                            [&](const std::string& a) { return frontdoor::CanonicalIP(a) == ip; });
    }
  }
  return v;
}

View Front::Snapshot() {
  std::lock_guard lk(mu_);
  return ViewLocked(true);
}

std::string Front::URL(const std::string& app) {
  std::lock_guard lk(mu_);
  // An assigned port is not enough: without an open listener for the app there is no URL. The view
  // is then built without asking for the interfaces.
  if (!lns_.count(app)) return "";
  return ViewLocked(false).URL(app);
}

bool Front::IsOn() {
  std::lock_guard lk(mu_);
  return st_.on;
}

// Hands out the authority's certificate without its key, and does not create an authority: with
// none there the result is ErrNoCA.
base::Result<std::string> Front::CA() {
  std::lock_guard lk(mu_);
  QV_TRY(LoadCA(false, st_.domain));
  if (st_.ca_new) {
    // Handing out the certificate settles the notice of a new authority. If that cannot be saved,
    // the flag is set again and the caller gets the error instead of the certificate.
    st_.ca_new = false;
    if (base::Status st = WriteState(); !st) {
      st_.ca_new = true;
      return st.error();
    }
  }
  return ca_->PEM();
}

}  // namespace qv::lan
