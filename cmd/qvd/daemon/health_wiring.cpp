// The health sampler as the daemon runs it: over the registry, the sandbox
// part's runtime, services and admission (each looked up when used, since
// the sandbox is made only at start), and the data root.
#include "cmd/qvd/daemon/health_wiring.h"

#include <unistd.h>

#include <set>

#include "base/version.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/health/email.h"
#include "cmd/qvd/daemon/online_wiring.h"
#include "cmd/qvd/daemon/run/reboot.h"
#include "cmd/qvd/daemon/updates/release_check.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "core/update/update.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/entry.h"
#include "qvd/front/front.h"
#include "qvd/keys/keys.h"
#include "cmd/qvd/daemon/daemon.h"
#include "cmd/qvd/daemon/sandbox.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

namespace {

SandboxService* Sandbox(Daemon& d) { return d.sandbox(); }

// Null until the sandbox exists and has its runtime, so callers check the pointer at each use.
runtime::Apps* Runtime(Daemon& d) {
  SandboxService* s = Sandbox(d);
  return s != nullptr ? s->runtime_apps() : nullptr;
}

std::vector<std::string> IDs(Daemon& d) {
  std::vector<std::string> out;
  for (const Project& p : d.apps().All()) out.push_back(p.id);
  return out;
}

// Counts the workers of the app's current release. A missing sandbox, worker part, store or
// current release also gives 0, so 0 doesn't prove that workers were looked for.
int64_t LiveWorkers(Daemon& d, const std::string& app) {
  SandboxService* s = Sandbox(d);
  releases::Store* store = d.releases().store();
  if (s == nullptr || s->Workers() == nullptr || store == nullptr) return 0;
  const std::string rel = store->CurrentID(app);
  if (rel.empty()) return 0;
  return static_cast<int64_t>(s->Workers()->ReleaseWorkers(app, rel).size());
}

}  // namespace

// The host name up to its first dot, reduced to ASCII letters, digits, - and _, at most 40 of
// them: "my pc.lan" becomes "mypc". If the call fails or nothing is left, the name is "machine".
std::string MachineName() {
  // Zero-filled and offered one byte short, since gethostname need not end a cut-off name with a
  // zero.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = 0;
  std::string host = buf;
  host = host.substr(0, host.find('.'));
  std::string out;
  for (char c : host) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out += c;
    if (out.size() == 40) break;
  }
  return out.empty() ? "machine" : out;
}

base::json::Value CapacityCard(Daemon& d) {
  base::json::Value card = base::json::Value::object();
  card["free_addresses"] = -1;
  Meminfo m = ReadMeminfo("/proc/meminfo");
  card["memory_free_mb"] = m.available_kb / 1024;
  int64_t disk_free = 0;
  if (auto fs = StatfsData(d.cfg().data_root)) disk_free = static_cast<int64_t>(fs->free >> 20);
  card["disk_free_mb"] = disk_free;
  SandboxService* s = Sandbox(d);
  Admission* adm = s != nullptr ? s->admission() : nullptr;
  const int64_t fit = adm != nullptr ? adm->ReservesFit() : 0;
  int64_t apps_fit = fit;
  const int64_t disk_mb = d.host().DefaultSize().Filled().disk_mb;
  // The tighter of reserves and disk decides: with room for 5 reserves, 10000 MB free and 4096 MB
  // an app, min(5, 2) = 2 apps fit. An unreadable file system leaves disk_free at 0, and then none
  // fit.
  if (disk_mb > 0) apps_fit = std::min(apps_fit, disk_free / disk_mb);
  card["apps_fit"] = std::max<int64_t>(apps_fit, 0);
  // Judged by the reserves alone: a full disk brings apps_fit to 0 but leaves this false while fit
  // is not 0. Without an admission fit is 0 and this is true.
  card["reserves_full"] = fit == 0;
  card["over_budget_mb"] = adm != nullptr ? adm->OverBudgetMB() : 0;
  card["kept_free_mb"] = adm != nullptr ? adm->KeptFreeMB() : 0;
  return card;
}

// Most of the functions hold d by reference, so the daemon must outlive the service. They look up
// the sandbox at each call, so a service built before the sandbox finds it once it is there.
std::unique_ptr<HealthService> MakeDaemonHealth(Daemon& d) {
  return std::make_unique<HealthService>(HealthService::Uses{
      .log = d.log(),
      .now = [&d] { return d.Now(); },
      .data_root = d.cfg().data_root,
      .health_root = d.hooks().health_root,
      .statfs = d.hooks().health_statfs,
      .app_ids = [&d] { return IDs(d); },
      .get = [&d](const std::string& id) { return d.apps().Get(id); },
      .stats = [&d]() -> StatsFunc {
        if (d.hooks().health_stats) return d.hooks().health_stats;
        SandboxService* s = Sandbox(d);
        // An empty function, rather than one that fails when called, tells that there is nothing
        // to measure with at the moment.
        if (s == nullptr || !s->up() || s->runtime_apps() == nullptr || !s->engine()) return {};
        auto engine = s->engine();
        return [engine](const base::Context& ctx, const std::string& id) { return engine->Stats(ctx, id); };
      },
      .containers = [&d](const std::string& app) {
        if (d.hooks().health_containers) return d.hooks().health_containers(app);
        // Gathers the app's copies, workers and tracked services. A part that isn't there is
        // passed over, so the list can be empty or partial.
        std::vector<std::string> out;
        if (runtime::Apps* rt = Runtime(d)) {
          for (const auto& c : rt->Copies(app)) out.push_back(c.ID);
          for (const auto& w : rt->Workers(app)) out.push_back(w.ID);
        }
        if (SandboxService* s = Sandbox(d); s != nullptr && s->Services() != nullptr) {
          auto tracked = s->Services()->AllTracked();
          // tracked is this call's own map, so the empty entry that [] adds for an app without
          // services goes away with it.
          for (const auto& svc : tracked[app]) out.push_back(runtime::ServiceID(app, svc));
        }
        return out;
      },
      .release_workers = [&d](const std::string& app) { return LiveWorkers(d, app); },
      .copies_now = [&d](const std::string& app) {
        runtime::Apps* rt = Runtime(d);
        return rt != nullptr && !rt->Copies(app).empty();
      },
      .services_now = [&d](const std::string& app) {
        SandboxService* s = Sandbox(d);
        if (s == nullptr || s->Services() == nullptr) return false;
        auto tracked = s->Services()->AllTracked();
        auto it = tracked.find(app);
        return it != tracked.end() && !it->second.empty();
      },
      .reserved_mb = [&d]() -> std::optional<int64_t> {
        SandboxService* s = Sandbox(d);
        // No value, as opposed to 0 MB, when there is no sandbox, admission or runtime to ask.
        if (s == nullptr || s->admission() == nullptr || s->runtime_apps() == nullptr) return std::nullopt;
        return s->admission()->ReservesInUse("").mb;
      },
      .capacity = [&d] { return CapacityCard(d); },
      .machine_name = [&d] { return d.hooks().machine_name ? d.hooks().machine_name() : MachineName(); },
      .machine_cpus = [] {
        // sysconf gives -1 when it can't tell, which becomes 0.
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<int>(n) : 0;
      },
      .every = d.hooks().health_every,
  });
}

void HealthLoop(Daemon& d, const base::Context& ctx) { d.health().Loop(ctx); }

// A value may hold requests alone; no value means no figures at all. An app needs a release, must
// not be offline, and the front must be there to count. Node and image apps also need a sandbox
// that is up, a copy and a usage record; without one of these their request count is dropped too.
std::optional<api::Usage> UsageView(Daemon& d, const Project& p, const std::string& release) {
  if (release.empty() || p.offline) return std::nullopt;
  int64_t requests = 0;
  if (!d.serving().front.With([&](front::Front& f) { requests = f.RequestsHour(p.id); })) return std::nullopt;
  api::Usage u;
  u.requests_hour = requests + d.serving().previews.requests().Hour(p.id, d.Now());
  // Other kinds are answered with requests only, before the sandbox is looked at.
  if (p.kind != "node" && p.kind != "image") return u;
  SandboxService* s = Sandbox(d);
  runtime::Apps* rt = Runtime(d);
  if (s == nullptr || !s->up() || rt == nullptr || rt->Copies(p.id).empty()) return std::nullopt;
  auto rec = d.health().usage().Get(p.id);
  if (!rec) return std::nullopt;
  u.cpu_pct = rec->cpu_pct;
  u.ram_mb = rec->ram_mb;
  return u;
}

MailOutcome SettingsMail(Daemon& d, const base::Context& ctx, const std::string& key, const std::string& subject,
                         const std::string& text) {
  if (d.hooks().alert_mail) {
    auto [not_set_up, detail, err] = d.hooks().alert_mail(key, subject, text);
    return MailOutcome{not_set_up, detail, err};
  }
  return d.email().SendAlertMail(ctx, key, subject, text);
}

std::vector<std::string> DaemonAlertParts::Ids() { return IDs(d_); }

base::Result<Project> DaemonAlertParts::Get(const std::string& id) { return d_.apps().Get(id); }

// The sandbox's boot part decides, told whether the sandbox is up; its title and body are passed
// on under the kind "start".
std::optional<FoundAlert> DaemonAlertParts::StartAlert(const Project& p) {
  SandboxService* s = Sandbox(d_);
  if (s == nullptr || s->boot() == nullptr) return std::nullopt;
  auto a = s->boot()->Alert(p, s->up());
  if (!a) return std::nullopt;
  return FoundAlert{"start", p.id, a->title, a->body, ""};
}

bool DaemonAlertParts::LiveRuns(const std::string& app) {
  if (d_.hooks().app_running) return d_.hooks().app_running(app);
  runtime::Apps* rt = Runtime(d_);
  return rt != nullptr && rt->Current(app).has_value();
}

// A failed listing fails the whole call, while a place in trouble is still returned, with ok
// false.
base::Result<std::vector<PlaceState>> DaemonAlertParts::Places(const base::Context& ctx) {
  auto listed = d_.backups().Places(ctx);
  if (!listed) return listed.error();
  std::vector<PlaceState> out;
  for (const auto& j : *listed) {
    PlaceState p;
    p.id = j.value("id", "");
    p.label = j.value("label", "");
    p.ok = j.value("state", "") == "ok";
    if (j.contains("error") && j["error"].is_object()) {
      errors::Error e;
      e.id = j["error"].value("id", "");
      e.sentence = j["error"].value("sentence", "");
      // An error object without an id is dropped, so p.error, when set, has an id to go by.
      if (!e.id.empty()) p.error = e;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::set<std::string> DaemonAlertParts::PlaceIds() {
  std::set<std::string> ids;
  for (const auto& [id, kind] : d_.backups().PlaceKinds()) ids.insert(id);
  return ids;
}

// Absence has two levels: no reading means no node to report on, while a reading without expires
// means that no expiry time is given.
std::optional<KeyReading> DaemonAlertParts::KeyExpiry() {
  if (d_.hooks().key_expiry) {
    auto k = d_.hooks().key_expiry();
    if (!k) return std::nullopt;
    auto [known, on, secs] = *k;
    KeyReading r{known, on, std::nullopt};
    if (secs != 0) r.expires = AlertTime(std::chrono::seconds(secs));
    return r;
  }
  std::optional<KeyReading> r;
  // r is filled inside the callback and stays empty if With doesn't run it.
  d_.serving().front.With([&](front::Front& f) {
    front::KeyExpiry k = f.TailscaleKeyExpiry();
    if (!k.known && !k.on) return;  // no Tailscale node
    KeyReading kr{k.known, k.on, std::nullopt};
    if (k.expires != front::WallTime{}) kr.expires = k.expires;
    r = kr;
  });
  return r;
}

base::Result<uint64_t> DaemonAlertParts::DiskUsed() {
  if (d_.hooks().disk_used) return d_.hooks().disk_used();
  return DiskUsedPct(d_.cfg().data_root);
}

std::pair<std::string, std::string> DaemonAlertParts::SignedRelease(const base::Context&) {
  // The qualifier is needed: inside the class the plain name finds this method, not the free
  // function.
  return daemon::SignedRelease(ReleaseSite{d_.cfg().site_file, UpdateRoots(d_.cfg(), d_.hooks()), ReleaseKey(d_.cfg(), d_.hooks())});
}

bool DaemonAlertParts::Newer(const std::string& a, const std::string& b) { return update::Newer(a, b); }

MailOutcome DaemonAlertParts::Send(const base::Context& ctx, const std::string& key, const std::string& subject,
                                   const std::string& text) {
  return SettingsMail(d_, ctx, key, subject, text);
}

std::pair<bool, base::Err> DaemonAlertParts::HoldHostMail() { return d_.email().HoldHostMail(); }

void DaemonAlertParts::UnholdHostMail() { d_.email().UnholdHostMail(); }

base::Status DaemonAlertParts::SetKindOn(const std::string& kind, bool on) { return d_.email().SetAlertKind(kind, on); }

std::string DaemonAlertParts::MachineName() {
  // The same choice as the health sampler's machine_name, so both give the machine one name.
  return d_.hooks().machine_name ? d_.hooks().machine_name() : daemon::MachineName();
}

std::string DaemonAlertParts::ApproveBase() {
  OnlineDashboard* online = OnlineOf(d_);
  return online ? online->ApproveBase() : std::string();
}

// One parts object fills seven roles, from apps to names, and is handed over by pointer, so it and
// the daemon must outlive the watch.
std::unique_ptr<AlertWatch> MakeDaemonAlerts(Daemon& d, DaemonAlertParts& parts) {
  const Hooks& h = d.hooks();
  AlertWatch::Uses u;
  u.log = d.log();
  u.now = [&d] { return d.Now(); };
  u.data_root = d.cfg().data_root;
  u.apps = &parts;
  // Decided once: without the hook now, feed is left unset even if one is added later. With it,
  // the hook is called anew at each use.
  if (h.alerts_feed) {
    u.feed = [&d] {
      std::vector<FoundAlert> out;
      for (auto& m : d.hooks().alerts_feed()) out.push_back(FoundAlert{m["kind"], m["project"], m["title"], m["body"], ""});
      return out;
    };
  }
  u.places = &parts;
  u.readings = &parts;
  u.releases = &parts;
  u.version = std::string(base::ProgramVersion());
  u.mail = &parts;
  u.switches = &parts;
  u.names = &parts;
  u.each_tick = [&d](const base::Context& ctx) {
    // The tokens and their sweeper are looked up at each tick, and either may be missing; the tick
    // then sends nothing here.
    if (auto* stored = TokensOf(d); stored && stored->sweeper()) stored->sweeper()->Mail(ctx);
  };
  u.alert_tick = h.alert_tick;
  u.disk_tick = h.disk_tick;
  return std::make_unique<AlertWatch>(std::move(u));
}

// This loop and the two below run on the one AlertWatch that the daemon holds, so they share its
// state.
void AlertWatchLoop(Daemon& d, const base::Context& ctx) { d.alerts().WatchLoop(ctx); }
void DiskAlertLoop(Daemon& d, const base::Context& ctx) { d.alerts().DiskLoop(ctx); }
void PlaceAlertLoop(Daemon& d, const base::Context& ctx) { d.alerts().PlaceLoop(ctx); }

}  // namespace qv::daemon
