/*
 * Signs the machine in to a relay with a device code, keeps one tunnel to the relay's nodes, and
 * gives projects test host names and own domains there. Login starts PollLogin, which leads
 * through Register to AfterSignIn, where projects are created, the tunnel is dialled and routes
 * are refreshed. AcceptLoop then passes incoming streams to a front, while DomainLoop rechecks
 * domains saved by AddDomain and starts certificates once their names are routed. Background work
 * runs through u_.go. mu_ guards the tunnel and pending login, project_mu_ the creation of
 * projects, and obtain_mu_ the set of certificates being obtained.
 */
#include "cmd/qvd/daemon/doors/relay_door.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "cmd/qvd/daemon/doors/door_kinds.h"
#include "cmd/qvd/daemon/doors/tunnel_dial.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "qvd/frontlink/core.h"
#include "cmd/qvd/entry.h"
#include "core/api/server.h"
#include "qvd/certs/certs.h"
#include "qvd/front/local.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

using namespace std::chrono_literals;
using EdgeJson = nlohmann::json;

namespace {

constexpr std::string_view kHostOwner = "host";
constexpr std::string_view kSessionKey = "SESSION";

// Relay answers are read leniently: a non-object answer, a missing key and a value of another type
// all give an empty string, where a plain get would throw on a wrong type. Callers therefore test
// for empty to detect a bad answer.
std::string Str(const EdgeJson& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// Zero stands for missing or not an integer, so 3.5 and "5" both read as 0; PollLogin must cope
// with zero for its times.
int64_t Int(const EdgeJson& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Matches on the catalogue id, so the wording of a message can change freely. An error that is not
// a catalogued one never matches.
bool IsCat(const base::Err& e, std::string_view id) {
  const auto* c = base::As<errors::Error>(e);
  return c != nullptr && c->id == id;
}

// The two states in which ObtainReady will ask for a certificate; "pending-proof", for instance,
// does not count.
bool Routed(const std::string& state) { return state == "acme-only" || state == "public"; }

// The relay's word for a domain's state, kept only when it is a plain word:
// it is stored and shown.
bool StateWord(const std::string& s) {
  // One to 32 characters starting with a lower-case letter: "pending-proof" passes, "Public" and
  // an empty string do not. The static pattern is compiled once.
  static const re2::RE2 word("^[a-z][a-z0-9_-]{0,31}$");
  return re2::RE2::FullMatch(s, word);
}

bool IPAddress(const std::string& s) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address; an IPv4 one fills four.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string HostName(const Hooks& hooks) {
  if (hooks.machine_name) return hooks.machine_name();
  // The zeroed buffer and the size less one keep a final NUL even when the name is cut short,
  // which gethostname need not add itself.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

relay::Options RelayOptions(const RelayDoor::Uses& u) {
  relay::Options o;
  for (const EdgeNode& n : u.cfg.edges) o.nodes.push_back(relay::Node{n.name, n.addr, n.tunnel, n.pins});
  o.cert = u.device_cert;
  o.calls = u.hooks.edge_calls;
  return o;
}

}  // namespace

// Returns the normal form of a host name, or an empty string if it is not one. " Shop.Test. "
// becomes "shop.test"; "localhost" fails because at least one dot is needed, and a dotted IPv4
// address fails because the last label must start with a letter. Only one trailing dot is dropped.
std::string RelayHostname(const std::string& typed) {
  static const re2::RE2 host(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]$)");
  std::string n = base::Lower(base::TrimSpace(typed));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return re2::RE2::FullMatch(n, host) ? n : "";
}

// RelayOptions reads the member u_, not the moved-from parameter, so u_ has to stay declared
// before api_ in the class.
RelayDoor::RelayDoor(Uses u) : u_(std::move(u)), api_(RelayOptions(u_)) {}

RelayDoor::~RelayDoor() { CloseTunnel(); }

void RelayDoor::Start() {
  // A session and device id kept from an earlier run skip the login and go straight to the work
  // that follows it. DomainLoop starts either way, since DomainPass checks for a sign-in each
  // time.
  if (SignedIn()) u_.go([this](const base::Context& ctx) { AfterSignIn(ctx); });
  u_.go([this](const base::Context& ctx) { DomainLoop(ctx); });
}

void RelayDoor::CloseTunnel() {
  std::shared_ptr<RelayTunnel> t;
  {
    std::lock_guard lk(mu_);
    // Taking the pointer out under the lock means one caller closes the tunnel and a second finds
    // nothing. Close runs after the lock is released, so it cannot hold up other users of mu_.
    t = std::move(tun_);
  }
  if (t) t->Close();
}

std::string RelayDoor::Token() { return u_.host.Session(); }

// Both halves are needed: a session without a device id is a sign-in that Register has not
// finished, and a device id without a session is what remains after signing out.
bool RelayDoor::SignedIn() { return !Token().empty() && !u_.host.Get().device_id.empty(); }

bool RelayDoor::HasTunnel() {
  std::lock_guard lk(mu_);
  return tun_ != nullptr;
}

void RelayDoor::TunnelRoutes(const std::vector<std::string>& hosts) {
  std::shared_ptr<RelayTunnel> t;
  {
    std::lock_guard lk(mu_);
    t = tun_;
  }
  if (t) t->SetRoutes(hosts);
  // An app made after the sign-in has no relay project yet; the route push
  // that its first publish causes gives it one (and the push after that
  // its test host name).
  if (!SignedIn() || projecting_.exchange(true)) return;
  u_.go([this](const base::Context& ctx) {
    for (const Project& p : u_.apps.All())
      if (!p.edge)
        if (auto st = EnsureProject(ctx, p.id); !st) u_.log.Logf("qvd: edge project {}: {}", p.id, st.error().Message());
    // Must be reached after every pass, failed projects included, or no later push could start
    // one.
    projecting_ = false;
  });
}

std::map<std::string, TunnelNodeStatus> RelayDoor::TunnelStatus() {
  std::shared_ptr<RelayTunnel> t;
  {
    std::lock_guard lk(mu_);
    t = tun_;
  }
  return t ? t->Status() : std::map<std::string, TunnelNodeStatus>{};
}

std::optional<api::Json> RelayDoor::Entry() {
  api::Json j = api::Json::object();
  j["provider"] = std::string(Provider());
  j["state"] = SignedIn() ? "ready" : "signed-out";
  return j;
}

DoorView RelayDoor::AppView(const Project&) { return DoorView{"offline", "", std::nullopt, false}; }

// ---- signing in ----------------------------------------------------------

api::R<api::Json> RelayDoor::Login(const base::Context& ctx) {
  // Returns the code and address as soon as the relay issues them; the wait for the user's
  // confirmation happens in PollLogin. Nothing is stored if the answer is unusable.
  const EdgeJson req = EdgeJson::object();
  EdgeJson ans;
  if (auto st = api_.Call(ctx, "", "POST", "device-code/start", &req, &ans); !st)
    return Internal(u_.log, "sign in", st.error());
  PendingLogin p;
  p.device_code = Str(ans, "device_code");
  p.user_code = Str(ans, "user_code");
  p.verification_uri = Str(ans, "verification_uri");
  p.expires_in = Int(ans, "expires_in");
  p.interval = Int(ans, "interval");
  // The user is sent to this address to confirm the code: only the relay's
  // own HTTPS pages are offered.
  if (p.device_code.empty() || p.user_code.empty() || !p.verification_uri.starts_with("https://"))
    return Internal(u_.log, "sign in", base::New("qvd: the Edge's sign-in answer lacks a code or an HTTPS address"));
  {
    std::lock_guard lk(mu_);
    // A second Login overwrites the first, whose poller then sees another device code and stops.
    login_ = p;
  }
  u_.go([this, p](const base::Context& c) { PollLogin(c, p); });
  api::Json out = api::Json::object();
  out["verification_uri"] = p.verification_uri;
  out["user_code"] = p.user_code;
  return out;
}

void RelayDoor::PollLogin(const base::Context& ctx, PendingLogin start) {
  // A missing or negative expiry becomes zero, so no poll is made. The steady clock keeps changes
  // of the system time from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(start.expires_in, 0));
  // The interval is held between 0 and 3600 seconds, and the wait below has a floor of 200ms, so a
  // relay answer of 0 cannot cause a busy loop.
  std::chrono::nanoseconds interval = std::chrono::seconds(std::clamp<int64_t>(start.interval, 0, 3600));
  // Call only with mu_ held. It is false once a newer Login has replaced this one or SignOutLocal
  // has cleared it.
  auto mine = [&] { return login_ && login_->device_code == start.device_code; };
  while (std::chrono::steady_clock::now() < deadline) {
    if (ctx.WaitFor(std::max<std::chrono::nanoseconds>(interval, 200ms))) return;
    {
      std::lock_guard lk(mu_);
      if (!mine()) return;
    }
    const EdgeJson req = {{"device_code", start.device_code}};
    EdgeJson ans;
    if (auto st = api_.Call(ctx, "", "POST", "device-code/poll", &req, &ans); !st) {
      // This one error ends the polling; others are logged and tried again until the deadline.
      if (IsCat(st.error(), "QV-ACCOUNT-001")) break;
      u_.log.Logf("qvd: sign-in poll: {}", st.error().Message());
      continue;
    }
    // A session ends the loop even if Register fails, so trying again then takes a new Login.
    if (const std::string session = Str(ans, "session"); !session.empty()) {
      if (auto st = Register(ctx, session); !st) u_.log.Logf("qvd: sign-in: {}", st.error().Message());
      break;
    }
    // The increase is lasting and adds up: from 5s, two such answers give 15s between polls.
    if (Str(ans, "status") == "slow_down") interval += 5s;
  }
  std::lock_guard lk(mu_);
  // Checked again so that an old poller does not clear a newer login.
  if (mine()) login_.reset();
}

// Ties the session to a device id, reusing the known one where the relay accepts it. Only after
// the relay calls succeed is the session stored, so an earlier failure leaves the local sign-in
// state as it was.
base::Status RelayDoor::Register(const base::Context& ctx, const std::string& token) {
  std::string device = u_.host.Get().device_id;
  if (!device.empty()) {
    const EdgeJson req = EdgeJson::object();
    EdgeJson ans;
    if (auto st = api_.Call(ctx, token, "POST", "devices/rebind", &req, &ans); st) {
      device = Str(ans, "device_id");
    } else if (IsCat(st.error(), "QV-ACCOUNT-003")) {
      device.clear();
    } else {
      return st;
    }
  }
  if (device.empty()) {
    QV_ASSIGN(auto keys, u_.public_keys());
    const EdgeJson req = {{"name", HostName(u_.hooks)},
                          {"ed25519_pub", base::Base64(keys.first, false, true)},
                          {"x25519_pub", base::Base64(keys.second, false, true)}};
    EdgeJson ans;
    QV_TRY(api_.Call(ctx, token, "POST", "devices", &req, &ans));
    device = Str(ans, "device_id");
  }
  // The secret is saved before the session goes live in memory, so a failed save does not leave a
  // sign-in that would be lost on restart.
  QV_TRY(u_.stores.secrets().Set(kHostOwner, kSessionKey, keys::kPrivate, token));
  u_.host.SetSession(token);
  base::Status saved = u_.host.Update([&](HostState& h) { h.device_id = device; });
  for (const Project& p : u_.apps.All()) {
    if (!p.machine.device_id.empty()) continue;
    (void)u_.apps.Update(p.id, [&](Project& rec) {
      // Tested again inside the update, because the id may have been set since the list was read;
      // a project that already has one keeps it.
      if (rec.machine.device_id.empty()) rec.machine.device_id = device;
    });
  }
  // A failure to save the device id is reported only here, after the projects are updated, and it
  // keeps AfterSignIn from running.
  QV_TRY(saved);
  AfterSignIn(ctx);
  return base::Ok();
}

// May run repeatedly, at start, after a login and when the tunnel calls on_stale: EnsureProject
// skips projects that have a relay id and DialTunnel returns if a tunnel exists. One project's
// failure is logged and does not stop the rest.
void RelayDoor::AfterSignIn(const base::Context& ctx) {
  std::vector<std::string> ids;
  for (const Project& p : u_.apps.All()) ids.push_back(p.id);
  for (const std::string& id : ids)
    if (auto st = EnsureProject(ctx, id); !st) u_.log.Logf("qvd: edge project {}: {}", id, st.error().Message());
  DialTunnel();
  u_.routes.RefreshRoutes();
}

api::R<api::Json> RelayDoor::LoginState(const base::Context&) {
  const bool in = SignedIn();
  bool pending;
  {
    std::lock_guard lk(mu_);
    pending = login_.has_value();
  }
  api::Json out = api::Json::object();
  // Being signed in outranks a pending login, so starting a new login while signed in still
  // reports "signed_in".
  out["state"] = in ? "signed_in" : pending ? "pending" : "signed_out";
  return out;
}

base::Status RelayDoor::Logout(const base::Context& ctx) {
  if (const std::string token = Token(); !token.empty()) {
    const EdgeJson req = EdgeJson::object();
    // A relay that cannot be reached does not prevent signing out here: the error is logged and
    // the local part goes ahead.
    if (auto st = api_.Call(ctx, token, "POST", "logout", &req, nullptr); !st)
      u_.log.Logf("qvd: logout at the Edge: {}", st.error().Message());
  }
  return SignOutLocal();
}

base::Status RelayDoor::SignOutLocal() {
  std::shared_ptr<RelayTunnel> t;
  {
    std::lock_guard lk(mu_);
    u_.host.SetSession("");
    login_.reset();
    t = std::move(tun_);
  }
  if (t) t->Close();
  // The test host names leave the front's relay routes.
  u_.routes.RefreshRoutes();
  // Comes last, so if the delete fails the caller gets an error, yet the session in memory is
  // already cleared and the tunnel closed.
  if (auto st = u_.stores.secrets().Delete(kHostOwner, kSessionKey); !st) return Internal(u_.log, "sign out", st.error());
  return base::Ok();
}

// ---- projects and the tunnel -----------------------------------------------

base::Status RelayDoor::EnsureProject(const base::Context& ctx, const std::string& app) {
  // Held across the relay call, so that of two callers for the same app the second finds p.edge
  // set and returns, instead of creating a second project.
  std::lock_guard lk(project_mu_);
  QV_ASSIGN(Project p, u_.apps.Get(app));
  if (p.edge) return base::Ok();
  const EdgeJson req = {{"name", p.name}};
  EdgeJson ans;
  QV_TRY(api_.Call(ctx, Token(), "POST", "projects", &req, &ans));
  // RelayHostname turns an invalid name into an empty string, which the check below refuses;
  // nothing is saved unless both values are usable.
  EdgeP e{Str(ans, "project_id"), RelayHostname(Str(ans, "test_hostname"))};
  // Both go into paths and the route table.
  if (e.project_id.empty() || e.test_hostname.empty())
    return base::New("qvd: the Edge's project answer lacks its id or a valid test host name");
  QV_TRY(u_.apps.Update(app, [&](Project& rec) { rec.edge = e; }));
  u_.routes.RefreshRoutes();
  return base::Ok();
}

void RelayDoor::DialTunnel() {
  std::vector<TunnelEdge> edges;
  for (const EdgeNode& n : u_.cfg.edges) {
    // Nodes without a tunnel address or with unusable pins are left out; if none remain, no tunnel
    // is dialled.
    if (n.tunnel.empty()) continue;
    auto pins = relay::Pins(relay::Node{n.name, n.addr, n.tunnel, n.pins});
    if (!pins) continue;
    edges.push_back(TunnelEdge{n.name, n.tunnel, std::move(*pins)});
  }
  if (edges.empty()) return;
  const std::string device = u_.host.Get().device_id;
  {
    std::lock_guard lk(mu_);
    // An early way out that spares the certificate and the dial. The lock is not kept while
    // dialling, so the same test is repeated before the tunnel is stored.
    if (tun_ || u_.ctx.Done()) return;
  }
  const RelayDial dial = u_.hooks.relay_dial ? u_.hooks.relay_dial : TunnelClientDial();
  auto cert = device.empty() ? base::Result<relay::ClientCert>(base::New("qvd: no device id yet"))
                             : u_.certificate(device);
  if (!cert) {
    u_.log.Logf("qvd: tunnel cert: {}", cert.error().Message());
    return;
  }
  TunnelConfig c;
  c.edges = std::move(edges);
  c.cert_pem = cert->cert_pem;
  c.key_pem = cert->key_pem;
  c.device_id = device;
  c.version = u_.hooks.version.empty() ? std::string(base::ProgramVersion()) : u_.hooks.version;
  c.test_domain = u_.cfg.test_domain;
  // The tunnel that reports this is normally still in tun_, so the dial inside AfterSignIn does
  // nothing and what takes effect is creating missing projects and refreshing routes.
  c.on_stale = [this](const std::string&) { u_.go([this](const base::Context& ctx) { AfterSignIn(ctx); }); };
  std::shared_ptr<RelayTunnel> t = dial(std::move(c));
  if (!t) return;
  {
    std::unique_lock lk(mu_);
    // Another caller may have stored its tunnel during the dial, or the daemon may be stopping.
    // The later tunnel is then closed, after unlocking, so that tun_ holds one at most.
    if (tun_ || u_.ctx.Done()) {
      lk.unlock();
      t->Close();
      return;
    }
    tun_ = t;
  }
  u_.go([this, t](const base::Context& ctx) { AcceptLoop(ctx, t); });
}

// The shared pointer keeps the tunnel alive for the loop even after tun_ is emptied. The loop ends
// when Accept gives no stream.
void RelayDoor::AcceptLoop(const base::Context& ctx, std::shared_ptr<RelayTunnel> tun) {
  for (;;) {
    auto s = tun->Accept(ctx);
    if (!s) return;
    // Each stream gets its own task, so a long one does not delay the next Accept. The local front
    // is preferred, then the front core; with neither, the connection is closed.
    u_.go([this, s = std::move(*s)](const base::Context&) {
      if (front::Local* f = u_.local_front()) return f->ServeEdgeStream(s.kind, s.hostname, s.src, s.conn);
      // A front apart ends the stream's TLS itself, with the certificates
      // handed to it.
      if (frontlink::Core* core = u_.front_core()) return core->ServeEdgeStream(s.kind, s.hostname, s.src, s.conn);
      if (s.conn) s.conn->Close();
    });
  }
}

// ---- own domains -------------------------------------------------------------

api::R<api::Json> RelayDoor::AddDomain(const base::Context& ctx, const std::string& app, const std::string& typed) {
  if (auto known = u_.apps.Get(app); !known) return known.error();
  const std::string name = RelayHostname(typed);
  if (name.empty()) return Catalogued(CatalogErr("QV-MACHINE-003", {}, "not a hostname"));
  if (!SignedIn()) return Catalogued(CatalogErr("QV-ACCOUNT-003", {}, ""));
  if (auto st = EnsureProject(ctx, app); !st) return Internal(u_.log, "connect domain", st.error());
  // Read again because EnsureProject may just have added the relay id, which the first lookup
  // would not show.
  QV_ASSIGN(Project p, u_.apps.Get(app));
  if (!p.edge) return Internal(u_.log, "connect domain", base::New("qvd: the app has no relay project"));
  const std::string domains_path = "projects/" + relay::Segment(p.edge->project_id) + "/domains";
  api::Json records = api::Json::array();
  std::string txt_name, txt_value;
  // Each name from certs::Names is posted and saved in turn. An error part way returns at once and
  // leaves the earlier names saved; adding the domain again updates those entries rather than
  // duplicating them.
  for (const std::string& n : certs::Names(name)) {
    const EdgeJson req = {{"name", n}};
    EdgeJson ans;
    if (auto st = api_.Call(ctx, Token(), "POST", domains_path, &req, &ans); !st)
      return Internal(u_.log, "connect domain", st.error());
    if (auto ips = ans.find("edge_ips"); ans.is_object() && ips != ans.end() && ips->is_array()) {
      for (const auto& ip : *ips) {
        // Entries that are not IP addresses are dropped, since the records are shown to the user.
        // A colon then tells the types apart, as only IPv6 text contains one.
        if (!ip.is_string() || !IPAddress(ip.get<std::string>())) continue;
        const std::string a = ip.get<std::string>();
        records.push_back({{"type", a.find(':') != std::string::npos ? "AAAA" : "A"}, {"name", n}, {"value", a}});
      }
    }
    // The first answer with a TXT name supplies both name and value, so the pair always comes from
    // the same answer.
    if (txt_name.empty() && !Str(ans, "txt_name").empty()) {
      txt_name = Str(ans, "txt_name");
      txt_value = Str(ans, "txt_value");
    }
    const std::string state = Str(ans, "route_state");
    (void)u_.apps.Update(app, [&](Project& rec) {
      for (DomainConf& dc : rec.domains)
        if (dc.name == n) {
          // An unusable state word leaves the saved state unchanged; for a new entry it is stored
          // as empty.
          if (StateWord(state)) dc.route_state = state;
          return;
        }
      DomainConf dc;
      dc.name = n;
      dc.main = n == name;
      dc.route_state = StateWord(state) ? state : "";
      rec.domains.push_back(std::move(dc));
    });
  }
  bool replace = false;
  if (!txt_name.empty()) {
    records.push_back({{"type", "TXT"}, {"name", txt_name}, {"value", txt_value}});
    auto [lctx, cancel] = base::Context::WithTimeout(ctx, 3s);
    auto values = u_.hooks.lookup_txt(lctx, txt_name);
    cancel();
    // True when DNS holds a different verification value: "quorvane-verify=a" found while
    // "quorvane-verify=b" is wanted. Unrelated TXT values are ignored, and a failed lookup leaves
    // it false.
    if (values)
      for (const std::string& v : *values) replace = replace || (v.starts_with("quorvane-verify=") && v != txt_value);
  }
  u_.routes.RefreshRoutes();
  ObtainReady(app);
  QV_ASSIGN(p, u_.apps.Get(app));
  api::Json domains = api::Json::array();
  for (const api::Domain& dv : u_.views.View(p).domains) domains.push_back(api::ToJSON(dv));
  api::Json out = api::Json::object();
  out["name"] = name;
  out["records"] = std::move(records);
  out["replace_txt"] = replace;
  out["domains"] = std::move(domains);
  return out;
}

void RelayDoor::ObtainReady(const std::string& app) {
  auto p = u_.apps.Get(app);
  certs::Certs* store = u_.certs();
  if (!p || store == nullptr) return;
  auto routed = [&](const std::string& n) {
    return std::any_of(p->domains.begin(), p->domains.end(),
                       [&](const DomainConf& o) { return o.name == n && Routed(o.route_state); });
  };
  for (const DomainConf& dc : p->domains) {
    if (!dc.main || !Routed(dc.route_state) || store->Has(dc.name)) continue;
    const auto pair = certs::Names(dc.name);
    // Both names of the pair must be routed before a certificate is requested, so a main domain
    // whose partner is still pending waits for a later pass.
    if (!routed(pair[0]) || !routed(pair[1])) continue;
    {
      std::lock_guard lk(obtain_mu_);
      // insert reports false for a name already in progress, which keeps DomainPass from starting
      // a second attempt while one runs, for up to three minutes.
      if (!obtains_.insert(dc.name).second) continue;
    }
    u_.go([this, store, app, name = dc.name](const base::Context& ctx) {
      auto [octx, cancel] = base::Context::WithTimeout(ctx, std::chrono::minutes(3));
      if (auto st = store->Obtain(octx, app, name); !st)
        u_.log.Logf("qvd: certificate for {}: {}", name, st.error().Message());
      cancel();
      std::lock_guard lk(obtain_mu_);
      // Removed on success and failure alike. After a failure the store still lacks the
      // certificate, so the next DomainPass can try again.
      obtains_.erase(name);
    });
  }
}

void RelayDoor::DomainLoop(const base::Context& ctx) {
  // The wait comes before the pass, so the first check happens one interval after the start, 30s
  // unless the hook sets another.
  const std::chrono::nanoseconds every = u_.hooks.relay_tick > 0ns ? u_.hooks.relay_tick : 30s;
  while (!ctx.WaitFor(every)) DomainPass(ctx);
}

void RelayDoor::DomainPass(const base::Context& ctx) {
  if (!SignedIn()) return;
  for (const Project& p : u_.apps.All()) {
    if (!p.edge) continue;
    bool changed = false;
    for (const DomainConf& dc : p.domains) {
      // Only this state is asked about; once the relay answers with another word, the domain is no
      // longer polled here.
      if (dc.route_state != "pending-proof") continue;
      const EdgeJson req = EdgeJson::object();
      EdgeJson ans;
      const std::string path = "projects/" + relay::Segment(p.edge->project_id) + "/domains/" +
                               relay::Segment(dc.name) + "/check";
      // A failed call leaves the domain as it is, to be asked about again on the next pass.
      if (!api_.Call(ctx, Token(), "POST", path, &req, &ans)) continue;
      const std::string state = Str(ans, "route_state");
      if (state.empty() || state == dc.route_state || !StateWord(state)) continue;
      (void)u_.apps.Update(p.id, [&](Project& rec) {
        for (DomainConf& have : rec.domains)
          if (have.name == dc.name) have.route_state = state;
      });
      changed = true;
    }
    // One refresh covers all of a project's changes. ObtainReady runs even without a change, which
    // is how failed certificates get retried.
    if (changed) u_.routes.RefreshRoutes();
    ObtainReady(p.id);
  }
}

// ---- the own-domain routes ---------------------------------------------------

api::R<std::vector<api::Domain>> OwnDomainRoutes::Domains(const api::Ctx& ctx, const std::string& id) {
  return cf_.Domains(ctx, id);
}
api::R<api::Json> OwnDomainRoutes::AddDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) {
  // Adding a domain is the one operation here that needs the relay door; without one it answers
  // not found, while the others go to cf_ regardless.
  if (relay_ == nullptr) return api::ErrNotFound;
  return relay_->AddDomain(ctx, id, name);
}
api::R<api::Domain> OwnDomainRoutes::SaveDomain(const api::Ctx& ctx, const std::string& id, const std::string& name) {
  return cf_.SaveDomain(ctx, id, name);
}
api::R<api::Domain> OwnDomainRoutes::ApproveDomain(const api::Ctx& ctx, const std::string& id,
                                                   const std::string& name) {
  return cf_.ApproveDomain(ctx, id, name);
}

// Only when the configuration names relay nodes.
std::unique_ptr<FrontDoor> MakeRelayDoor(const DoorServices& s) {
  // Callers must accept a null door when no nodes are configured.
  if (s.cfg.edges.empty()) return nullptr;
  // Designated initialisers must follow the order in which Uses declares its members, so a new
  // member goes in the same place in both.
  return std::make_unique<RelayDoor>(RelayDoor::Uses{
      .log = s.log,
      .cfg = s.cfg,
      .hooks = s.hooks,
      .ctx = s.ctx,
      .go = s.go,
      .host = s.host,
      .stores = s.stores,
      .apps = s.apps,
      .routes = s.routes,
      .views = s.views,
      .device_cert = s.device_cert,
      .public_keys = s.public_keys,
      .certificate = s.certificate,
      .local_front = s.local_front,
      .front_core = s.front_core,
      .certs = s.certs,
  });
}

}  // namespace qv::daemon
