// Publishes waiting for the keys their release requires (key_holds.h).
#include "cmd/qvd/daemon/publish/key_holds.h"

#include <algorithm>
#include <utility>

#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/model/project_views.h"
#include "qvd/jobs/jobs.h"
#include "qvd/keys/keys.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace {

// Names the daemon fills itself are never waited for.
bool Counted(const std::vector<std::string>& service, const std::string& name) {
  return !ReservedKey(name) && std::find(service.begin(), service.end(), name) == service.end();
}

// Compares names only and ignores the scope, so a key already listed under another scope counts as
// listed and is not added a second time.
bool Listed(const Project& p, const std::string& name) {
  return std::any_of(p.keys.begin(), p.keys.end(), [&](const KeyRef& k) { return k.name == name; });
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  // The separator goes in only once out holds text: {"A", "B"} gives "A, B", and an empty list
  // gives an empty string.
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

void AddRequired(Project& p, const releases::Release& rel) {
  const std::vector<std::string> service = ServiceKeys(&p);
  for (const std::string& name : rel.required_keys) {
    // Listed looks at p.keys as this loop extends it, so a name that occurs twice in required_keys
    // is added once. An entry that was there before keeps its scope.
    if (!Counted(service, name) || Listed(p, name)) continue;
    p.keys.push_back(KeyRef{name, "private"});
  }
}

std::string KeysWaitLine(const Project& p, const std::vector<std::string>& missing) {
  return "Waiting for keys before " + p.name + " goes public: " + Joined(missing) +
         ". Set each with `quorvane keys set <NAME> --app " + CmdName(p) +
         "`; it goes public by itself once all are set.";
}

base::Result<std::vector<std::string>> KeyHolds::MissingKeys(const Project& p,
                                                              const std::vector<std::string>& required) const {
  auto lacking = u_.keys.keys().Missing(p.id, required);
  if (!lacking) return Internal(u_.log, "read the app's keys", lacking.error());
  const std::vector<std::string> service = ServiceKeys(&p);
  std::vector<std::string> out;
  // A release whose only lacking names are reserved or service keys ends with an empty list here,
  // and JobGoLive then goes on without a hold.
  for (const std::string& name : *lacking)
    if (Counted(service, name)) out.push_back(name);
  return out;
}

bool KeyHolds::KeysBehind(const Project& p, const releases::Release& rel) const {
  const std::string live = u_.releases.CurrentID(p.id);
  // An empty live ID means there is nothing to keep serving, so such a hold has to take the
  // offline road.
  if (live.empty() || live == rel.id || rel.reused) return false;
  // An unset was_public counts as never public.
  if (!p.was_public.value_or(false) || p.offline) return false;
  // An offline wait means an earlier held release is already the current one with the app offline,
  // so a further publish that lacks keys takes the offline road again.
  if (p.keys_wait && !p.keys_wait->behind) return false;
  if (!u_.views.ServesLive(p)) return false;
  releases::Store* store = u_.releases.store();
  if (store == nullptr) return false;
  auto dir = store->Current(p.id);
  if (!dir) return false;
  // A live release that can't be read gives false, like one that is preview-only, and the caller
  // then uses HoldForKeys.
  releases::ReadResult read = releases::Store::Read(*dir);
  return !read.err && !read.release.preview_only;
}

void KeyHolds::Discard(const std::string& app, const releases::Release& rel) {
  if (releases::Store* store = u_.releases.store()) {
    if (base::Status st = store->Discard(app, rel.id); !st)
      u_.log.Logf("qvd: {}: discard release {}: {}", app, rel.id, st.error().Message());
  }
  // Runs after the store's discard, so that the images of the release just thrown away can count
  // as unused, and runs even when that discard failed and was only logged.
  if (u_.gc_images) u_.gc_images(app);
}

base::Err KeyHolds::HoldBehindLive(const std::string& app, const releases::Release& rel,
                                   const std::vector<std::string>& missing, uint32_t uid, uint32_t gid,
                                   const std::optional<api::Grant>& ask, const std::optional<api::Grant>& codev) {
  Discard(app, rel);
  std::string who;
  base::Status st = u_.apps.Update(app, [&](Project& p) {
    AddRequired(p, rel);
    KeysWait w;
    // The release is already gone by now, so the wait carries its own copy of the required names;
    // KeysChanged checks the key store against this copy.
    w.required = rel.required_keys;
    w.missing = missing;
    w.behind = true;
    w.uid = uid;
    w.gid = gid;
    if (codev) w.codev = GrantRec{*codev};
    if (ask) w.ask = GrantRec{*ask};
    p.keys_wait = std::move(w);
    who = CmdName(p);
  });
  if (!st) return st.error();
  // An error is returned even though the wait was recorded: it makes the publish job fail while
  // the live release goes on serving.
  return Catalogued(CatalogErr("QV-KEYS-007", {{"names", Joined(missing)}, {"app", who}}, ""));
}

base::Status KeyHolds::HoldForKeys(const base::Context& ctx, jobs::Run& run, const std::string& app,
                                   const std::string& kind, const releases::Release& rel,
                                   const std::vector<std::string>& missing, const std::optional<api::Grant>& ask) {
  // Up to the switch a failure leaves no trace of the new release.
  auto before_switch = [&](const base::Err& err) {
    // A reused release existed before this publish, so a failure here must not delete it.
    if (!rel.reused) Discard(app, rel);
    return err;
  };
  auto rec = u_.apps.Get(app);
  if (!rec) return before_switch(rec.error());
  // Must be read before set_online below takes the app offline itself. An app that is offline with
  // no wait gives true; one that is offline only through an earlier key hold has stay_offline
  // false, gives false again, and still goes online once its keys are set.
  const bool stay_offline = rec->offline && (!rec->keys_wait || rec->keys_wait->stay_offline);

  // The publish that holds comes here with the app's lock taken from its
  // staging on; taking it again would wait for itself.
  if (IsApp(kind) && u_.engine_up && u_.engine_up() && u_.before_new_release) {
    if (base::Status st = u_.before_new_release(ctx, run, app, rel.id); !st) return before_switch(st.error());
  }

  // From here the app's state changes whoever waits for the job.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  // Offline comes before the switch, so that the new release is never served while its keys are
  // missing.
  if (auto off = u_.set_online(keep, app, false); !off) return before_switch(off.error());
  if (!rel.reused) {
    releases::Store* store = u_.releases.store();
    if (store == nullptr) return before_switch(base::New("qvd: no release store"));
    if (base::Status st = store->Switch(app, rel.id); !st) return before_switch(st.error());
    if (u_.gc_images) u_.gc_images(app);
  }
  // Reported here because RunPublish returns early for a publish held for keys and never reaches
  // its own call.
  run.Release(rel.id, rel.safety);

  Project now;
  QV_TRY(u_.apps.Update(app, [&](Project& p) {
    p.kind = kind;
    // RecordRelease is skipped for a held publish too, so the names the release lists are added
    // here.
    for (const std::string& name : rel.key_names)
      if (!Listed(p, name)) p.keys.push_back(KeyRef{name, "private"});
    AddRequired(p, rel);
    KeysWait w;
    w.required = rel.required_keys;
    w.missing = missing;
    w.stay_offline = stay_offline;
    w.job = run.ID();
    // The grant is kept only while the app has never been public; one that has been goes back
    // online without asking the owner.
    if (ask && !p.was_public.value_or(false)) w.ask = GrantRec{*ask};
    p.keys_wait = std::move(w);
    now = p;
  }));
  if (u_.ensure_preview) QV_TRY(u_.ensure_preview(app));
  if (u_.refresh_routes) u_.refresh_routes();
  run.Detail(KeysWaitLine(now, missing));
  run.EndAt("offline");
  return base::Ok();
}

std::pair<bool, base::Err> KeyHolds::KeysChanged(const base::Context& ctx, const std::string& app) {
  auto rec = u_.apps.Get(app);
  if (!rec || !rec->keys_wait) return {false, {}};
  auto missing = MissingKeys(*rec, rec->keys_wait->required);
  if (!missing) return {true, missing.error()};
  if (rec->keys_wait->behind) {
    if (missing->empty()) {
      std::optional<KeysWait> ended;
      auto st = u_.apps.Update(app, [&](Project& p) {
        // Checked again inside the change, since the wait may have ended or changed its kind after
        // the record was read. Then ended stays empty, nothing is republished and the caller gets
        // false.
        if (!p.keys_wait || !p.keys_wait->behind) return;
        ended = std::move(*p.keys_wait);
        p.keys_wait.reset();
      });
      if (!st) return {ended.has_value(), st.error()};
      if (!ended || !u_.engine_up || !u_.engine_up() || !u_.republish) return {ended.has_value(), {}};
      u_.republish(app, *ended);
      return {true, {}};
    }
    // Only the list and the error that names it follow the change; the
    // key operation goes on to restart the live copies for the new keys.
    auto st = u_.apps.Update(app, [&](Project& p) {
      if (!p.keys_wait || !p.keys_wait->behind) return;
      p.keys_wait->missing = *missing;
      // Only the error this wait produced is rewritten; a different last error stays as it is.
      if (p.last_error && p.last_error->id == errors::Id("QV-KEYS-007"))
        p.last_error = CatalogErr("QV-KEYS-007", {{"names", Joined(*missing)}, {"app", CmdName(p)}}, "");
    });
    return {false, st ? base::Err() : st.error()};
  }
  // With all keys set but the notice still waiting, the wait stays on the record with an empty
  // missing list instead of being taken out.
  const bool notice = missing->empty() && u_.notice_waits && u_.notice_waits();
  // Decided inside the change, so that of two changes at once only one
  // takes the wait out and goes on.
  std::optional<KeysWait> taken;
  auto st = u_.apps.Update(app, [&](Project& p) {
    if (!p.keys_wait || p.keys_wait->behind) return;
    if (!missing->empty() || notice) {
      p.keys_wait->missing = *missing;
      return;
    }
    taken = std::move(*p.keys_wait);
    p.keys_wait.reset();
  });
  if (!st) return {true, st.error()};
  // Either the wait goes on or another change took it out. Both count as dealt with, so the caller
  // restarts nothing.
  if (!taken) return {true, {}};
  auto now = u_.apps.Get(app);
  if (!now) return {true, now.error()};
  auto door_on = [&](std::string_view action) -> base::Err {
    auto on = u_.apps.Update(app, [](Project& p) { p.frontdoor.tailscale = "on"; });
    return on ? base::Err() : Internal(u_.log, action, on.error());
  };
  // was_public is looked at again because the app may have become public since the hold was
  // recorded; then no approval is needed.
  if (taken->ask && !now->was_public.value_or(false)) {
    if (base::Err e = door_on("publish")) return {true, e};
    if (!u_.ask_public) return {true, {}};
    auto asked = u_.ask_public(*now, taken->ask->g);
    if (!asked) return {true, asked.error()};
    // The job is the one HoldForKeys stored in the wait, so the approval is attached to the
    // publish that was held.
    if (!taken->job.empty() && u_.hold_job) u_.hold_job(taken->job, *asked);
    return {true, {}};
  }
  if (taken->stay_offline) return {true, {}};
  if (base::Err e = door_on("put the app online")) return {true, e};
  auto on = u_.set_online(ctx, app, true);
  return {true, on ? base::Err() : on.error()};
}

}  // namespace qv::daemon
