/*
 * Decides when a static site's Backend services run, and starts them, undoing a start that fails
 * halfway. Start takes the app's lock itself, while StartForPublish and BackendLocked expect their
 * caller to hold it; all three end in StartLocked. After a restart, StartBootSites goes through
 * Start with a mark in the context that changes how memory is admitted. BuildEnv and
 * RepublishCommand serve the site's build and start nothing.
 */
#include "cmd/qvd/daemon/hosted/sites/sites.h"

#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/hosted/services/backend_switch.h"
#include "cmd/qvd/daemon/model/patterns.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "core/api/git.h"
#include "qvd/detect/plan.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

// BuildEnv tells addresses from keys by the _URL ending, so a name added here must keep to that.
const std::vector<std::string>& SiteVars() {
  static const std::vector<std::string> v = {"VITE_SUPABASE_URL", "VITE_SUPABASE_PUBLISHABLE_KEY",
                                             "VITE_SUPABASE_ANON_KEY", "NEXT_PUBLIC_SUPABASE_URL",
                                             "NEXT_PUBLIC_SUPABASE_ANON_KEY"};
  return v;
}

std::string RepublishFor(const Project& p, bool built) {
  if (!built) return "";
  std::string source;
  if (p.source.kind == kSourceGit) {
    // The command is meant for a shell, so a link, ref or path that fails its pattern is replaced
    // by a placeholder. A git source with ref main gives "quorvane publish --ref main", then the
    // link, then "--app" and the name.
    source = re2::RE2::FullMatch(p.source.git_url, shellSafeLink()) ? p.source.git_url : "<git link>";
    if (!p.source.ref.empty())
      source = (api::GitRefOK(p.source.ref) ? "--ref " + p.source.ref + " " : std::string("--ref <ref> ")) + source;
  } else if (p.source.kind == "folder" || p.source.kind == "file") {
    source = re2::RE2::FullMatch(p.source.path, shellSafePath()) ? p.source.path : "<folder>";
  } else {
    source = "<folder>";
  }
  return "quorvane publish " + source + " --app " + CmdName(p);
}

bool SiteBackends::SiteServices(const Project& p) const {
  // The record's own fields are tested first, so the release and the engine are asked about only
  // for a site that could qualify.
  return p.kind == "static" && p.database && p.database->backend && !p.offline && u_.has_release(p.id) &&
         u_.svc.up();
}

// The caller holds the app's lock. Services already running are left alone, and when none is
// missing, nothing is admitted again.
base::Status SiteBackends::StartLocked(const base::Context& ctx, const std::string& app) {
  auto rec = u_.svc.apps.Get(app);
  const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
  std::vector<std::string> missing;
  for (const std::string& s : ServiceList(db))
    if (!u_.svc.running(ctx, app, s)) missing.push_back(s);
  if (missing.empty()) return base::Ok();
  const BootMark* boot = ctx.Value<BootMark>();
  // Admission comes before the first start, so a refusal leaves nothing to undo.
  QV_TRY(boot != nullptr && boot->on ? u_.keep_reserve(app, db) : u_.admit_alone(app, db));
  QV_ASSIGN(int index, u_.svc.net_index(app));
  std::vector<std::string> started;
  for (const std::string& s : missing) {
    base::Status st = u_.svc.start(ctx, app, index, s);
    if (st) {
      started.push_back(s);
      continue;
    }
    // Undoes this call's own starts, newest first: with A already running, B started and C
    // failing, B alone is stopped. The early return also keeps an empty list from stop, which
    // BackendLocked uses to stop the Backend's services as a whole.
    if (started.empty()) return st;
    std::reverse(started.begin(), started.end());
    // The failure may come from ctx being cancelled, and the stop has to go through even then.
    if (base::Status stop = u_.svc.stop(base::Context::WithoutCancel(ctx), app, started); !stop)
      u_.svc.log.Logf("qvd: ERROR stopping {}'s Backend services: {}", app, stop.error().Message());
    return st;
  }
  return base::Ok();
}

base::Status SiteBackends::Start(const base::Context& ctx, const std::string& app) {
  const AppHold hold(u_.svc, app);
  // Read under the hold, so the decision rests on the record as it is now. A missing app or an
  // unwanted Backend counts as success.
  auto p = u_.svc.apps.Get(app);
  if (!p || !SiteServices(*p)) return base::Ok();
  return StartLocked(ctx, app);
}

base::Status SiteBackends::StartForPublish(const base::Context& ctx, const std::string& app) {
  QV_ASSIGN(Project p, u_.svc.apps.Get(app));
  // The release is about to change: kind and live release play no part.
  if (!p.database || !p.database->backend || p.offline || !u_.svc.up()) return base::Ok();
  return StartLocked(ctx, app);
}

base::Status SiteBackends::BackendLocked(const base::Context& ctx, const Project& given, bool on) {
  // The setting is saved before any service is touched, and postgres is switched along with the
  // Backend.
  QV_TRY(u_.svc.apps.Update(given.id, [on](Project& r) {
    DatabaseConf c = WithBackend(r.database ? &*r.database : nullptr, on);
    r.database = ServiceWith(&c, "postgres", on);
  }));
  const base::Context keep = base::Context::WithoutCancel(ctx);
  if (!on) {
    if (base::Status st = u_.svc.stop(keep, given.id, {}); !st)
      return Internal(u_.svc.log, "stop the Backend services", st.error());
    return base::Ok();
  }
  auto p = u_.svc.apps.Get(given.id);
  // The setting waits for a release, for going online or for the engine.
  if (!p) return p.error();
  if (!SiteServices(*p)) return base::Ok();
  base::Status st = StartLocked(ctx, given.id);
  if (st) return st;
  // A failed start turns the Backend off again. Both clean-up steps are attempted and their errors
  // just logged, so the caller gets the error that caused them.
  if (base::Status back = u_.svc.apps.Update(given.id, [](Project& r) {
        r.database = WithBackend(r.database ? &*r.database : nullptr, false);
      });
      !back)
    u_.svc.log.Logf("qvd: ERROR turning {}'s Backend back: {}", given.id, back.error().Message());
  if (base::Status stop = u_.svc.stop(keep, given.id, {}); !stop)
    u_.svc.log.Logf("qvd: ERROR stopping {}'s Backend services: {}", given.id, stop.error().Message());
  return st;
}

std::vector<std::string> SiteBackends::BootSites() const {
  std::vector<std::string> out;
  // Release and engine aren't checked here; Start does that for each site through SiteServices.
  for (const Project& p : u_.svc.apps.All())
    if (p.kind == "static" && p.database && p.database->backend && !p.offline) out.push_back(p.id);
  std::sort(out.begin(), out.end());
  return out;
}

void SiteBackends::StartBootSites(const base::Context& ctx) {
  const base::Context boot = base::Context::WithValue(ctx, BootMark{});
  // One site's failure doesn't hold up the rest.
  for (const std::string& app : BootSites())
    if (base::Status st = Start(boot, app); !st)
      u_.svc.log.Logf("qvd: start the Backend of website {}: {}", app, u_.svc.mask(app, st.error().Message()));
}

// Trouble with the keys is logged and yields no variables, so it doesn't fail the build by itself.
std::vector<std::string> SiteBackends::BuildEnv(const Project& p) const {
  if (!p.database || !p.database->backend) return {};
  auto keys = u_.keys(p.id);
  if (!keys) {
    u_.svc.log.Logf("qvd: {}'s Backend variables for its build: {}", p.id, keys.error().Message());
    return {};
  }
  auto pub = u_.own_keys(p.id, keys::kPublic);
  // When the public keys fail, priv takes the same error without a second lookup.
  auto priv = pub ? u_.own_keys(p.id, keys::kPrivate) : pub;
  if (!pub || !priv) {
    u_.svc.log.Logf("qvd: {}'s keys for its build: the key store refused them", p.id);
    return {};
  }
  std::string address = u_.address ? u_.address(p) : "";
  if (address.empty()) address = p.address;
  std::vector<std::string> out;
  for (const std::string& name : SiteVars()) {
    // A name the owner keeps as a private key is left out entirely, even though a default value
    // exists.
    if (priv->count(name)) continue;
    std::string value;
    // The owner's public value wins over the Backend's. With no address known and no own values,
    // the two _URL names are omitted and the three key names remain.
    if (auto own = pub->find(name); own != pub->end()) value = own->second;
    else value = name.ends_with("_URL") ? address : keys->first;
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

std::string SiteBackends::RepublishCommand(const Project& p) const {
  if (p.kind != "static" || !u_.has_release(p.id)) return "";
  const std::string source = u_.source_dir ? u_.source_dir(p.id) : "";
  if (source.empty()) return "";
  auto plan = detect::Detect(source);
  // A source that can't be detected, or has neither install nor build step, counts as not built
  // and gives "".
  return RepublishFor(p, plan && (!plan->install.empty() || !plan->build.empty()));
}

}  // namespace qv::daemon
