// The alert watch: detection passes, the merge into the stored alerts,
// their mail and its retries, the readings of the slow sources (disk,
// backup places, the Tailscale key, the daily release check), and the
// alert operations of the API.
#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/health/alerts.h"
#include "cmd/qvd/daemon/model/answers.h"

namespace qv::daemon {

using Json = base::json::Value;
using namespace std::chrono_literals;

namespace {

// A time at the epoch stands for "not set" in the stored alerts, the failure starts and the mail
// marks.
bool Zero(AlertTime t) { return t == AlertTime{}; }

// Waits out a period unless ctx ends first; true when it ended.
bool Idle(const base::Context& ctx, std::chrono::steady_clock::time_point& next, std::chrono::nanoseconds every) {
  // Steps from the previous due time instead of from now, so the length of a pass doesn't add up
  // to a drift. After an overrun the missed periods are dropped: with a period of 60 s and a pass
  // of 150 s, one pass follows at once and not two.
  next += every;
  const auto now = std::chrono::steady_clock::now();
  if (next < now) next = now;
  return ctx.WaitFor(next - now);
}

// The times of sending and clearing are left out while unset, so a client can tell the state from
// the presence of the key.
Json ApiAlert(const StoredAlert& a) {
  Json j = {{"id", a.id}, {"kind", a.kind}, {"project", a.app}, {"title", a.title}, {"body", a.body}};
  j["first_seen"] = base::FormatRFC3339(a.first_seen);
  if (!Zero(a.sent)) j["sent"] = base::FormatRFC3339(a.sent);
  if (!Zero(a.cleared)) j["cleared"] = base::FormatRFC3339(a.cleared);
  return j;
}

}  // namespace

AlertWatch::AlertWatch(Uses u) : u_(std::move(u)) {
  // The defaults are put in once here, so the other methods can call the clock and use the periods
  // without checking them.
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
  if (u_.alert_tick <= 0ns) u_.alert_tick = 60s;
  if (u_.disk_tick <= 0ns) u_.disk_tick = 60s;
  u_.supervise = u_.supervise.Filled();
}

// ---- loops --------------------------------------------------------------------

void AlertWatch::WatchLoop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  // The first tick comes one period after start.
  while (!Idle(ctx, next, u_.alert_tick)) WatchTick(ctx);
}

// Reads before its first wait, unlike WatchLoop, because disk alerts are held back until there has
// been one reading.
void AlertWatch::DiskLoop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  do {
    CheckDisk();
  } while (!Idle(ctx, next, u_.disk_tick));
}

// Also checks at once. The hourly step matters for the alert, which needs two hours of failure and
// so comes at the third failed check in a row.
void AlertWatch::PlaceLoop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  do {
    CheckPlaces(ctx);
  } while (!Idle(ctx, next, 1h));
}

// ---- slow sources ---------------------------------------------------------------

void AlertWatch::CheckDisk() {
  auto pct = u_.readings ? u_.readings->DiskUsed() : DiskUsedPct(u_.data_root);
  // A failed reading keeps the last figure and state, so it neither opens nor ends an alert.
  if (!pct) {
    u_.log.Logf("qvd: disk check: {}", pct.error().Message());
    return;
  }
  SetDiskPct(*pct);
}

// Two thresholds keep a disk near the limit from opening and closing alerts: on at 85, off below
// 80. A reading of 82 therefore stays on after 85 and stays off after 79.
void AlertWatch::SetDiskPct(uint64_t pct) {
  std::lock_guard lk(disk_mu_);
  if (!disk_on_ && pct >= 85) disk_on_ = true;
  if (disk_on_ && pct < 80) disk_on_ = false;
  disk_pct_ = pct;
  // From here on the merge may act on disk alerts, including ending one stored by an earlier run.
  disk_read_ = true;
}

void AlertWatch::CheckPlaces(const base::Context& ctx) {
  if (u_.places == nullptr) return;
  // Asked before mu_ is taken, so a place that is slow to answer doesn't block the list or a tick.
  auto listed = u_.places->Places(ctx);
  if (!listed) {
    u_.log.Logf("qvd: alerts: the backup places can't be listed: {}", listed.error().Message());
    return;
  }
  const AlertTime now = u_.now();
  std::lock_guard lk(mu_);
  // Built from scratch, so a place that is no longer listed also loses its failure time.
  std::map<std::string, PlaceSeen> next;
  for (const auto& p : *listed) {
    PlaceSeen s;
    s.title = p.label;
    if (!p.ok) {
      // The start of a failure carries over from the previous check. A place that answered last
      // time has no such time, so its failure counts from now.
      AlertTime since = now;
      if (places_) {
        auto it = places_->find(p.id);
        if (it != places_->end() && !Zero(it->second.fail_since)) since = it->second.fail_since;
      }
      s.fail_since = since;
      s.err = p.error;
    }
    next[p.id] = std::move(s);
  }
  places_ = std::move(next);
}

void AlertWatch::ReadKeyExpiry() {
  // No reading is stored as a known state without an expiry. That lets the merge end an open key
  // alert, with no_door_ supplying the reason.
  std::optional<KeyReading> r = u_.readings ? u_.readings->KeyExpiry() : std::nullopt;
  std::lock_guard lk(mu_);
  if (r) {
    key_ = *r;
    no_door_ = false;
  } else {
    key_ = KeyReading{true, false, std::nullopt};
    no_door_ = true;
  }
  key_read_ = true;
}

void AlertWatch::CheckUpdateDue(const base::Context& ctx) {
  if (u_.releases == nullptr) return;
  {
    std::lock_guard lk(mu_);
    const AlertTime now = u_.now();
    // The first call merely sets the check two minutes ahead.
    if (!started_) {
      started_ = true;
      next_upd_ = now + 2min;
    }
    if (now < next_upd_) return;
    // Moved forward before asking, so a failed check also waits a day instead of being repeated at
    // the next tick.
    next_upd_ = now + 24h;
  }
  // Runs between the two locked sections, so mu_ is free while the release source is asked.
  auto [version, reason] = u_.releases->SignedRelease(ctx);
  std::lock_guard lk(mu_);
  if (!reason.empty()) {
    // Logs a reason when it differs from the last one logged. A success clears the memory, so the
    // same trouble is logged again if it returns.
    if (reason != upd_log_) {
      u_.log.Logf("qvd: alerts: the daily update check found no signed release ({}); no alert", reason);
      upd_log_ = reason;
    }
    return;
  }
  upd_log_.clear();
  // Has to come before the assignment: a first load after it would replace file_ and lose the
  // version just found.
  LoadLocked();
  file_.update = UpdateFound{version, u_.now()};
  (void)SaveLocked(u_.now());
}

// ---- detection ---------------------------------------------------------------------

std::vector<FoundAlert> AlertWatch::Alerts() {
  std::vector<FoundAlert> out;
  std::vector<std::string> ids = u_.apps ? u_.apps->Ids() : std::vector<std::string>{};
  // Sorted so that new alerts are stored, and mailed, in the same order whatever order the
  // registry gives.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto p = u_.apps->Get(id);
    // An app can be deleted between listing the ids and reading its record.
    if (!p) continue;
    if (auto a = CrashAlert(*p, u_.supervise)) out.push_back(*a);
    if (auto a = BackupAlert(*p)) out.push_back(*a);
    if (auto a = u_.apps->StartAlert(*p)) out.push_back(*a);
  }
  std::lock_guard lk(disk_mu_);
  // Goes by the switched state rather than the figure, so the alert stays while the disk is
  // between the two thresholds.
  if (disk_on_) {
    out.push_back(FoundAlert{"disk", "", "Disk is " + std::to_string(disk_pct_) + "% full",
                             "Apps, builds and backups need free space on this computer. Delete files or apps you "
                             "don't need.",
                             "disk/"});
  }
  return out;
}

// Collects what the merge needs from outside without holding mu_: the findings, the known places
// and the state of the apps. The last two are for deciding why an alert is no longer found.
Found AlertWatch::FoundAlerts(const base::Context&) {
  Found f;
  for (auto a : Alerts()) {
    // Replaces the match the source gave, so there is at most one open alert per kind and app. The
    // disk, which has no app, becomes "disk/".
    a.match = a.kind + "/" + a.project;
    f.alerts.push_back(std::move(a));
  }
  if (u_.feed) {
    for (auto a : u_.feed()) {
      a.match = a.kind + "/" + a.project;
      f.alerts.push_back(std::move(a));
    }
  }
  // Without a place source just the computer itself is known, so stored alerts about other places
  // can end as gone.
  f.places = u_.places ? u_.places->PlaceIds() : std::set<std::string>{"computer"};
  for (const auto& id : u_.apps ? u_.apps->Ids() : std::vector<std::string>{}) {
    auto p = u_.apps->Get(id);
    if (!p) continue;
    // A paused app counts as offline, which ends its alerts without a fixed note.
    if (p->offline || p->paused_by) {
      f.apps[id] = "offline";
    } else {
      f.apps[id] = u_.apps->LiveRuns(id) ? "running" : "down";
    }
  }
  return f;
}

std::optional<FoundAlert> AlertWatch::UpdateAlertLocked() const {
  if (!file_.update) return std::nullopt;
  const std::string& v = file_.update->version;
  // Compared with the running version at each merge, so the alert ends by itself once the computer
  // has been updated. The version is part of match, so a later release opens an alert of its own.
  if (u_.releases == nullptr || !u_.releases->Newer(v, u_.version)) return std::nullopt;
  return FoundAlert{"update", "", UpdateAlertTitle(v),
                    "This computer runs " + u_.version + ". Update it with `quorvane update`, or with Update all "
                    "machines on the dashboard's Machines page. Quorvane never updates by itself.",
                    "update/" + v};
}

std::vector<FoundAlert> AlertWatch::PlaceAlertsLocked(const Found& f, AlertTime now) const {
  std::vector<FoundAlert> out;
  if (!places_) return out;
  for (const auto& [id, s] : *places_) {
    // Skips a place that was removed, one that answers, and one failing for less than two hours.
    // Exactly two hours is enough: failures seen at 10:00, 11:00 and 12:00 alert at the last.
    if (!f.places.count(id) || Zero(s.fail_since) || now - s.fail_since < 2h) continue;
    std::string body = s.err ? s.err->sentence + " (" + s.err->id + ")"
                             : "It hasn't answered since " + LocalMinute(s.fail_since) + ".";
    body += " Check that it is plugged in or online: the next hourly check sees it once it answers. To stop using "
            "it, remove it in Settings \u203a Backups on this computer.";
    out.push_back(FoundAlert{"place", "", PlaceAlertTitle(s.title), body, "place/" + id});
  }
  return out;
}

// ---- the stored alerts ---------------------------------------------------------------

std::string AlertWatch::NewAlertID(const std::string& kind, const std::string& app, AlertTime now) const {
  const std::string base = kind + "-" + app + "-" +
                           std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  auto taken = [&](const std::string& id) {
    return std::any_of(file_.alerts.begin(), file_.alerts.end(), [&](const StoredAlert& a) { return a.id == id; });
  };
  std::string id = base;
  // Two alerts of the same kind and app at the same clock value would collide, so the second gets
  // "-2", the next "-3". Ids must be unique because Send finds its alert by id.
  for (int n = 2; taken(id); ++n) id = base + "-" + std::to_string(n);
  return id;
}

// Decides about an open alert that wasn't found this time. True keeps it open; false ends it, and
// a reason given with it means no fixed note is sent.
std::pair<bool, std::string> AlertWatch::EndOf(const StoredAlert& a, const Found& f) const {
  if (a.kind == "key") return {false, no_door_ ? "no_door" : ""};
  if ((a.kind == "crash" || a.kind == "start" || a.kind == "backup") && !a.app.empty()) {
    auto it = f.apps.find(a.app);
    // An app that is gone or offline wasn't repaired, so its alert ends with a reason and without
    // the good news.
    if (it == f.apps.end()) return {false, "app_gone"};
    if (it->second == "offline") return {false, "offline"};
    // A start failure that is no longer reported isn't fixed until the app runs, so the alert
    // holds while it is down.
    if (a.kind == "start" && it->second != "running") return {true, ""};
    return {false, ""};
  }
  if (a.kind == "place") {
    const std::string id = a.match.rfind("place/", 0) == 0 ? a.match.substr(6) : a.match;
    if (!f.places.count(id)) return {false, "place_gone"};
    if (places_) {
      auto it = places_->find(id);
      // Keeps the alert of a place that still fails but hasn't reached two hours in this run.
      // Failure times aren't stored, so after a restart the count begins again and the alert would
      // otherwise end as fixed.
      if (it != places_->end() && !Zero(it->second.fail_since)) return {true, ""};
    }
    return {false, ""};
  }
  return {false, ""};
}

// Brings the stored alerts in line with what was found: new ones are added, known ones get the
// current text, and open ones that are missing are ended. Returns true when the file needs saving.
// The caller holds mu_ and has loaded the file.
bool AlertWatch::MergeLocked(const Found& found, AlertTime now) {
  bool disk_read;
  {
    // disk_mu_ is taken inside mu_ here. Keep that order, and don't take mu_ while holding
    // disk_mu_.
    std::lock_guard lk(disk_mu_);
    disk_read = disk_read_;
  }
  // Kinds whose source hasn't been read since the start. Their stored alerts are left alone, since
  // not finding them proves nothing yet.
  std::set<std::string> held;
  if (!disk_read) held.insert("disk");
  if (!key_read_ || !key_.known) held.insert("key");
  if (!places_) held.insert("place");

  std::vector<FoundAlert> alerts = found.alerts;
  if (!held.count("key")) {
    if (auto k = KeyAlert(key_, now)) alerts.push_back(*k);
  }
  if (auto u = UpdateAlertLocked()) alerts.push_back(*u);
  if (!held.count("place")) {
    for (auto& p : PlaceAlertsLocked(found, now)) alerts.push_back(std::move(p));
  }

  bool changed = false;
  std::set<std::string> kinds_found;
  // Runs parallel to file_.alerts, so an alert added below must add its flag as well.
  std::vector<bool> matched(file_.alerts.size(), false);
  for (const auto& a : alerts) {
    kinds_found.insert(a.kind);
    size_t i = 0;
    for (; i < file_.alerts.size(); ++i) {
      // Cleared alerts don't match, so a problem that comes back gets a new id and a mail of its
      // own.
      if (Zero(file_.alerts[i].cleared) && file_.alerts[i].match == a.match) break;
    }
    if (i == file_.alerts.size()) {
      StoredAlert s;
      s.id = NewAlertID(a.kind, a.project, now);
      s.kind = a.kind;
      s.app = a.project;
      s.match = a.match;
      s.title = a.title;
      s.body = a.body;
      s.first_seen = now;
      file_.alerts.push_back(std::move(s));
      matched.push_back(true);
      changed = true;
      continue;
    }
    matched[i] = true;
    // The text can change, as with a disk going from 86 to 88%, while the id and the mail marks
    // stay, so no second mail goes out.
    if (file_.alerts[i].title != a.title || file_.alerts[i].body != a.body) {
      file_.alerts[i].title = a.title;
      file_.alerts[i].body = a.body;
      changed = true;
    }
  }
  for (size_t i = 0; i < file_.alerts.size(); ++i) {
    StoredAlert& s = file_.alerts[i];
    if (!Zero(s.cleared) || matched[i] || held.count(s.kind)) continue;
    auto [holds, reason] = EndOf(s, found);
    if (holds) continue;
    s.cleared = now;
    if (!reason.empty()) {
      s.clear_skipped = reason;
    } else if ((s.kind == "key" || s.kind == "update") && kinds_found.count(s.kind)) {
      // A key passing from the 7-day to the 1-day stage, or a newer release, ends the old alert
      // while a new one opens. A fixed note would be wrong then.
      s.clear_skipped = "replaced";
    }
    changed = true;
  }
  // Also true when an entry has grown too old, so that the file shrinks even if nothing else
  // happened.
  return changed || PruneAlerts(file_.alerts, now).size() != file_.alerts.size();
}

void AlertWatch::LoadLocked() {
  if (loaded_) return;
  // Set before reading, so a file that fails to load is tried once and not at each tick.
  loaded_ = true;
  if (u_.data_root.empty()) return;
  auto text = base::ReadFile(Path(), 64 << 20);
  if (!text) {
    // A file that doesn't exist is the normal first start and isn't logged.
    if (base::ErrnoOf(text.error()) != ENOENT) u_.log.Logf("qvd: alerts: {}", text.error().Message());
    return;
  }
  auto f = DecodeAlertFile(*text);
  if (!f) {
    u_.log.Logf("qvd: alerts: {} can't be read ({}); starting a new one", "alerts.json", f.error().Message());
    file_ = AlertFile{};
    return;
  }
  file_ = std::move(*f);
  for (auto& a : file_.alerts) {
    if (Zero(a.trying)) continue;
    // A mail under way when the daemon stopped counts as sent; the mail
    // service drops a repeat by its key, so it is never sent twice.
    if (a.NewDue()) {
      a.sent = a.trying;
    } else if (a.ClearDue()) {
      a.clear_sent = a.trying;
    }
    u_.log.Logf("qvd: alerts: the email of {} was being sent when {} stopped; it isn't sent again", a.id,
                "quorvane-daemon");
    // Must be cleared whichever mail it was, because WatchTick passes over an alert that has the
    // mark.
    a.trying = {};
  }
}

base::Status AlertWatch::SaveLocked(AlertTime now) {
  // Prunes in memory too, even without a data root. It replaces the vector, so pointers and
  // iterators into file_.alerts don't survive a save.
  file_.alerts = PruneAlerts(std::move(file_.alerts), now);
  if (u_.data_root.empty()) return base::Ok();
  base::Status st = base::WriteFileAtomic(Path(), EncodeAlertFile(file_), 0600);
  if (!st) u_.log.Logf("qvd: alerts: save: {}", st.error().Message());
  return st;
}

void AlertWatch::WatchTick(const base::Context& ctx) {
  // This and the update check lock mu_ themselves, so they have to run before the block below
  // takes it.
  ReadKeyExpiry();
  CheckUpdateDue(ctx);
  Found found = FoundAlerts(ctx);
  std::vector<std::pair<std::string, bool>> jobs;
  {
    std::lock_guard lk(mu_);
    LoadLocked();
    const AlertTime now = u_.now();
    bool changed = MergeLocked(found, now);
    for (auto& a : file_.alerts) {
      bool fixed;
      if (a.NewDue()) {
        fixed = false;
      } else if (a.ClearDue()) {
        fixed = true;
      } else {
        continue;
      }
      // Skips a mail that is already under way and one whose retry isn't due yet.
      if (!Zero(a.trying) || now < a.next_try) continue;
      // The mark is saved before the mail goes out. If the daemon stops in between, the next load
      // sees the attempt and doesn't send again.
      a.trying = now;
      // Keeps ids rather than pointers, since the list can change while the mails are sent without
      // the lock.
      jobs.emplace_back(a.id, fixed);
      changed = true;
    }
    if (changed && !SaveLocked(now)) {
      // Nothing goes out of a tick whose marks weren't saved.
      for (auto& a : file_.alerts) {
        for (const auto& [id, fixed] : jobs)
          if (a.id == id) a.trying = {};
      }
      jobs.clear();
    }
  }
  for (const auto& [id, fixed] : jobs) Send(ctx, id, fixed);
  if (u_.each_tick) u_.each_tick(ctx);
}

// Works in three steps: copy the alert under the lock, mail it without the lock, then look it up
// again to record the outcome. A slow mail server thus doesn't hold up the API.
void AlertWatch::Send(const base::Context& ctx, const std::string& id, bool fixed) {
  StoredAlert copy;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(file_.alerts.begin(), file_.alerts.end(), [&](const StoredAlert& a) { return a.id == id; });
    if (it == file_.alerts.end()) return;
    copy = *it;
  }
  enum Outcome { kSkip, kFail, kSent };
  Outcome outcome = kSent;
  std::string reason;
  MailOutcome m;
  // Read at the moment of sending, so a switch changed since the last tick counts. Being off is
  // recorded as a skip, which isn't retried.
  if (!AlertKindsOn(u_.data_root)[copy.kind]) {
    outcome = kSkip;
    reason = "kind_off";
  } else {
    auto [subject, text] = AlertMail(copy, fixed, u_.names ? u_.names->MachineName() : "",
                                     u_.names ? u_.names->ApproveBase() : "");
    // No mail service at all is treated like e-mail that isn't set up.
    m = u_.mail ? u_.mail->Send(ctx, AlertMailKey(id, fixed), subject, text) : MailOutcome{true, "", {}};
    if (m.not_set_up) {
      outcome = kSkip;
      reason = "email_off";
    } else if (m.err) {
      outcome = kFail;
    } else {
      outcome = kSent;
    }
  }
  std::lock_guard lk(mu_);
  auto it = std::find_if(file_.alerts.begin(), file_.alerts.end(), [&](const StoredAlert& a) { return a.id == id; });
  // The alert may have been pruned while the mail was out, and then there is nothing left to
  // record.
  if (it == file_.alerts.end()) return;
  const AlertTime now = u_.now();
  const char* what = fixed ? "the fixed note" : "the alert";
  // Cleared for each outcome, or a failed mail would never be picked up again.
  it->trying = {};
  if (outcome == kSkip) {
    (fixed ? it->clear_skipped : it->skipped) = reason;
  } else if (outcome == kFail) {
    const errors::Error* ce = base::As<errors::Error>(m.err);
    it->tries += 1;
    it->failed = ce ? ce->id : "QV-MACHINE-004";
    // The count was raised first, so the first failure has a delay of 0 and is tried again at the
    // next tick; the second waits 60 seconds.
    it->next_try = now + RetryDelay(it->tries);
    if (it->tries == 1) {
      u_.log.Logf("qvd: alerts: {} {} wasn't emailed: {} ({}); trying again", what, id, it->failed, m.detail);
    }
  } else {
    (fixed ? it->clear_sent : it->sent) = now;
    u_.log.Logf("qvd: alerts: emailed {} {} ({})", what, id, m.detail);
    // The counters are shared by both mails of an alert, so the fixed note starts with a fresh
    // schedule.
    it->tries = 0;
    it->failed.clear();
    it->next_try = {};
  }
  (void)SaveLocked(now);
}

AlertFile AlertWatch::Stored() {
  std::lock_guard lk(mu_);
  LoadLocked();
  return file_;
}

// ---- the API's operations ------------------------------------------------------------

api::R<std::vector<api::Json>> AlertWatch::AlertList(const api::Ctx& ctx, bool all) {
  // Listing runs the same merge as a tick, so it can open and end alerts. It sends nothing; mail
  // that became due waits for the next tick.
  Found found = FoundAlerts(ctx);
  std::lock_guard lk(mu_);
  LoadLocked();
  const AlertTime now = u_.now();
  if (MergeLocked(found, now)) (void)SaveLocked(now);
  std::vector<api::Json> out;
  for (const auto& a : file_.alerts)
    if (Zero(a.cleared)) out.push_back(ApiAlert(a));
  if (all) {
    std::vector<const StoredAlert*> ended;
    for (const auto& a : file_.alerts)
      if (!Zero(a.cleared) && now - a.cleared <= std::chrono::hours(24 * 30)) ended.push_back(&a);
    // The pointers hold because the lock is kept and the save, which replaces the vector, came
    // before they were collected.
    std::stable_sort(ended.begin(), ended.end(),
                     [](const StoredAlert* x, const StoredAlert* y) { return x->cleared > y->cleared; });
    for (const auto* a : ended) out.push_back(ApiAlert(*a));
  }
  return out;
}

api::St AlertWatch::SetAlertKind(const api::Ctx&, const std::string& kind, bool on) {
  const base::Status st = u_.switches ? u_.switches->SetKindOn(kind, on) : SetAlertKindOn(u_.data_root, kind, on);
  if (!st) {
    return Internal(u_.log, "change the alert settings", st.error());
  }
  u_.log.Logf("qvd: alerts: {} alerts by email {}", kind, on ? "on" : "off");
  return base::Ok();
}

// Sends straight away and stores nothing, so the caller gets the failure back and there is no
// retry. It doesn't look at the switches of the kinds.
api::St AlertWatch::TestAlert(const api::Ctx& ctx) {
  const std::string machine = MailLine(u_.names ? u_.names->MachineName() : "");
  const std::string text =
      "This is a test alert from Quorvane on " + machine + ": nothing needs doing.\n\n" +
      "Real alerts come the same way: when an app keeps crashing or doesn't start, a backup fails, the disk fills, "
      "the Tailscale sign-in is due or an update is ready, and once more when it is fixed.\n\n" +
      DashboardLine(u_.names ? u_.names->ApproveBase() : "") + "\n\n" + AlertMailFooter(machine, "") + "\n";
  MailOutcome m = u_.mail ? u_.mail->Send(ctx, "", "Quorvane on " + machine + ": Test alert", text)
                          : MailOutcome{true, "", {}};
  if (m.not_set_up) return Catalogued(CatalogErr("QV-EMAIL-006", {}, ""));
  if (m.err) {
    const errors::Error* ce = base::As<errors::Error>(m.err);
    u_.log.Logf("qvd: alerts: the test alert wasn't emailed: {} ({})", ce ? ce->id : "QV-MACHINE-004", m.detail);
    return m.err;
  }
  u_.log.Logf("qvd: alerts: test alert emailed ({})", m.detail);
  return base::Ok();
}

void AlertWatch::UnholdHostAlert(AlertTime t) {
  std::lock_guard lk(mu_);
  // Takes out one entry with this time. Two sends at the same instant are interchangeable, so it
  // doesn't matter whose entry goes.
  auto it = std::find(host_sent_.begin(), host_sent_.end(), t);
  if (it != host_sent_.end()) host_sent_.erase(it);
}

// Takes a slot in the hourly count, then one in the mail service's daily count, and mails last. A
// failure on the way returns what was taken, so the limits count mails that went out or are under
// way.
api::St AlertWatch::SendAlert(const api::Ctx& ctx, const std::string& level, const std::string& line) {
  const AlertTime now = u_.now();
  {
    std::lock_guard lk(mu_);
    while (!host_sent_.empty() && now - host_sent_.front() >= 1h) host_sent_.pop_front();
    if (host_sent_.size() >= 10) {
      u_.log.Logf("qvd: alerts: a host alert ({}) wasn't emailed: {} sent in the last hour", level, 10);
      return Catalogued(CatalogErr("QV-EMAIL-018", {}, ""));
    }
    // Taken under the same lock as the check, so two scripts at once can't both get the tenth
    // slot.
    host_sent_.push_back(now);
  }
  if (u_.mail != nullptr) {
    auto [held, err] = u_.mail->HoldHostMail();
    if (err) {
      // The daily slot wasn't granted, so just the hourly one is given back here and in the next
      // case.
      UnholdHostAlert(now);
      return Internal(u_.log, "count today's alert emails", err);
    }
    if (!held) {
      UnholdHostAlert(now);
      u_.log.Logf("qvd: alerts: a host alert ({}) wasn't emailed: the apps' and host alerts' {} of today are sent",
                  level, 90);
      return Catalogued(CatalogErr("QV-EMAIL-019", {}, ""));
    }
  }
  const auto unhold = [&] {
    UnholdHostAlert(now);
    if (u_.mail != nullptr) u_.mail->UnholdHostMail();
  };
  const std::string machine = MailLine(u_.names ? u_.names->MachineName() : "");
  const std::string one = MailLine(line);
  std::string title = level;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  const std::string text = one + "\n\nA script on " + machine + " sent this " + level + " with `quorvane alert send`.\n\n" +
                           DashboardLine(u_.names ? u_.names->ApproveBase() : "") + "\n\n" +
                           AlertMailFooter(machine, "") + "\n";
  MailOutcome m = u_.mail ? u_.mail->Send(ctx, "", "Quorvane on " + machine + ": " + title + ": " + one, text)
                          : MailOutcome{true, "", {}};
  if (m.not_set_up) {
    unhold();
    return Catalogued(CatalogErr("QV-EMAIL-006", {}, ""));
  }
  if (m.err) {
    unhold();
    const errors::Error* ce = base::As<errors::Error>(m.err);
    u_.log.Logf("qvd: alerts: a host alert ({}) wasn't emailed: {} ({})", level, ce ? ce->id : "QV-MACHINE-004",
                m.detail);
    return m.err;
  }
  u_.log.Logf("qvd: alerts: a host alert ({}) emailed ({})", level, m.detail);
  return base::Ok();
}

}  // namespace qv::daemon
