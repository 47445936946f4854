/*
 * Takes one update from the ask to its installer and, after a restart, decides how it ended. Start
 * judges the ask, stores the first record and hands Run to the daemon's tasks; Run fetches, checks
 * and unpacks the release and starts the installer, and Set puts its steps into memory and
 * state.json. Load, in the next daemon, turns an unfinished record into an end or into a wait for
 * the separate front, which Finish closes and Status looks after before it answers. Run takes mu_
 * only for its records; Load takes no lock, so it has to be over before other threads use the
 * object.
 */
#include "cmd/qvd/daemon/updates/self_update.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "base/version.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "core/api/server.h"
#include "core/update/update.h"

namespace qv::daemon {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kFrontWait = 180s;
constexpr const char* kInstaller = "quorvane/install.sh";

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// The reason of an installer's failure: its text up to the first "; ".
std::string ReasonOf(const std::string& text) { return text.substr(0, text.find("; ")); }

}  // namespace

// Found by argument lookup, so outside the unnamed namespace.
template <class V>
void Fields(V& v, UpdateState& s) {
  // One list of names serves both the writing and the reading, so a name changed here is no longer
  // found in a state.json that an earlier daemon wrote.
  v.Field("from", s.from)
      .Field("to", s.to)
      .Field("state", s.state)
      .Field("error", s.error, json::kOmitEmpty)
      .Field("time", s.time)
      .Field("version", s.version, json::kOmitEmpty)
      .Field("notes", s.notes, json::kOmitEmpty);
}

api::Json ToJSON(const UpdateState& s) { return json::Encode(s); }
void DecodeFields(json::Decoder& d, UpdateState& s) { json::ReadFields(d, s); }

std::string ReadSite(const std::string& site_file, const base::Logger& log) {
  auto text = base::ReadFile(site_file, 4096);
  if (!text) return "";
  std::string s = base::TrimSpace(*text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (SiteOK(s)) return s;
  log.Logf("qvd: update: {} holds no https address; ignored", site_file);
  return "";
}

std::string ReleaseKey(const Config& cfg, const Hooks& hooks) {
  // A later source is asked only when the one before is unset: a configured key that doesn't
  // decode gives an empty key, not the build's.
  if (!hooks.update_key.empty()) return hooks.update_key;
  // The configuration's key was checked when the daemon started.
  if (!cfg.release_key.empty()) return base::FromBase64Std(cfg.release_key).value_or("");
  return update::PublicKey();
}

// u_ is declared before running_, so it is filled by the time running_ reads the hooks' version
// from it; u has been moved from by then.
SelfUpdate::SelfUpdate(Uses u)
    : u_(std::move(u)), running_(u_.hooks.version.empty() ? std::string(base::ProgramVersion()) : u_.hooks.version) {}

std::string SelfUpdate::Dir() const { return u_.cfg.data_root + "/update"; }

std::string SelfUpdate::Site() const { return ReadSite(u_.cfg.site_file, u_.log); }

std::string SelfUpdate::SiteOr() const {
  const std::string site = Site();
  return site.empty() ? "the download page" : SiteShown(site);
}

base::Status SelfUpdate::Save(const UpdateState& s) const {
  QV_TRY(base::MkdirAll(Dir(), 0700));
  UpdateState stored = s;
  // Another version may be running when the file is read again; Status puts in the running one.
  stored.version.clear();
  return base::WriteFileAtomic(Dir() + "/state.json", ToJSON(stored).dump(2), 0600);
}

void SelfUpdate::CleanTmp() const {
  const std::string pattern = Dir() + "/tmp-*";
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      if (base::Status st = base::RemoveTree(g.gl_pathv[i]); !st) u_.log.Logf("qvd: update: {}", st.error().Message());
    }
  }
  ::globfree(&g);
}

void SelfUpdate::Set(const std::string& state, const std::string& to, std::optional<errors::Error> err, bool last) {
  std::lock_guard lk(mu_);
  if (last) busy_ = false;
  if (!to.empty()) cur_.to = to;
  cur_.state = state;
  cur_.error = std::move(err);
  cur_.time = u_.now();
  // A failed write doesn't stop the run: memory moves on while the file keeps an earlier step, and
  // the next Load judges by that.
  if (base::Status st = Save(cur_); !st) u_.log.Logf("qvd: update: {}", st.error().Message());
}

base::Result<UpdateState> SelfUpdate::Start(const std::string& version) {
  std::lock_guard lk(mu_);
  // busy_ covers a run of this process. The state covers an installer that outlives its Run and an
  // install that Load left waiting for the front; busy_ is false in both.
  if (busy_ || cur_.state == "installing") {
    return Catalogued(CatalogErr("QV-UPDATE-006", {{"version", cur_.to}}, ""));
  }
  const std::string site = Site();
  if (site.empty() || !update::Valid(running_)) {
    return Catalogued(CatalogErr("QV-UPDATE-001", {}, "site file " + u_.cfg.site_file + ", version " + running_));
  }
  // Without a key no release can be told genuine: refused before anything
  // is fetched, as an install that didn't come with one.
  if (ReleaseKey(u_.cfg, u_.hooks).empty()) {
    return Catalogued(CatalogErr("QV-UPDATE-001", {},
                                 "no release key: release_key is not in the configuration and this build has none"));
  }
  if (!version.empty() && !update::Valid(version)) return api::ErrBadRequest;
  // With 1.0.15 running, 1.0.9 is refused here and 1.0.15 goes on to end as "current"; an empty
  // version is weighed in Run against what the site offers.
  if (!version.empty() && version != running_ && !update::Newer(version, running_)) {
    return Catalogued(CatalogErr("QV-UPDATE-003", {{"current", running_}, {"version", version}}, ""));
  }
  UpdateState rec;
  rec.from = running_;
  rec.to = version;
  rec.state = version == running_ ? "current" : "checking";
  rec.time = u_.now();
  busy_ = rec.state == "checking";
  cur_ = rec;
  if (base::Status st = Save(rec); !st) {
    busy_ = false;
    return Internal(u_.log, "update", st.error());
  }
  if (busy_) {
    // mu_ is still held here and Run locks it too, so go has to put the task on another thread and
    // not call it in place.
    u_.go([this, site, version](const base::Context& ctx) { Run(ctx, site, version); });
  }
  rec.version = running_;
  return rec;
}

void SelfUpdate::Run(const base::Context& ctx, const std::string& site, const std::string& wanted) {
  // Covers the returns that record no end, such as a stop or a started installer. Declared before
  // w, it is destroyed after it, so there the folder is dealt with before busy_ falls.
  struct Idle {
    SelfUpdate* u;
    ~Idle() {
      std::lock_guard lk(u->mu_);
      u->busy_ = false;
    }
  } idle{this};
  // The work folder goes with the run, unless its installer was started:
  // then the unit removes it once the installer ends. It goes before the
  // run's last state is recorded, so whoever sees that state finds it gone.
  struct Work {
    std::string path;
    bool kept = false;
    void Remove() {
      if (!kept && !path.empty()) (void)base::RemoveTree(path);
      path.clear();
    }
    ~Work() { Remove(); }
  } w;
  auto end = [&](const std::string& state, const std::string& to, std::optional<errors::Error> err) {
    w.Remove();
    Set(state, to, std::move(err), true);
  };
  const std::string shown = SiteShown(site);
  // Every failure of the run but the two below: masked, logged and
  // recorded, unless the daemon is stopping.
  auto fail = [&](errors::Id id, std::map<std::string, std::string> values, const std::string& evidence) {
    // A stop says nothing about the release, so the record stays at its step for the next Load to
    // settle.
    if (ctx.Done()) return;
    for (auto& [k, v] : values) v = MaskSite(v, site);
    const std::string masked = MaskSite(evidence, site);
    u_.log.Logf("qvd: update: {}: {}", id.View(), masked);
    end("failed", "", CatalogErr(id, values, masked));
  };

  const UpdateClient client = MakeUpdateClient(u_.cfg, u_.hooks);
  auto rel = ReadRelease(ctx, client, site);
  if (!rel) {
    if (ctx.Done()) return;
    const auto* e = base::As<errors::Error>(rel.error());
    errors::Error err = e ? *e : CatalogErr("QV-UPDATE-004", {{"site", shown}, {"reason", "the connection failed"}},
                                            MaskSite(rel.error().Message(), site));
    u_.log.Logf("qvd: update: {}: {}", err.id, Joined(err.evidence.log_lines));
    end("failed", "", std::move(err));
    return;
  }
  const std::string offered = rel->version;
  if (!wanted.empty() && offered != wanted) {
    return fail("QV-UPDATE-005", {{"site", shown}, {"reason", "it offers " + offered + ", not " + wanted}},
                "release.json version " + offered);
  }
  // Only an ask without a version can be caught by this check and the next: Start let a named one
  // through only if newer than running_, and the offer equals it by now.
  if (offered == running_) return end("current", offered, std::nullopt);
  if (!update::Newer(offered, running_)) {
    // Recorded even while the daemon stops, and not logged: the site is
    // behind this computer, nothing went wrong here.
    return end("failed", offered, CatalogErr("QV-UPDATE-003", {{"current", running_}, {"version", offered}}, ""));
  }
  Set("downloading", offered, std::nullopt);

  const std::map<std::string, std::string> no_room = {
      {"version", offered}, {"current", running_}, {"reason", "no room for the download"}};
  if (base::Status st = base::MkdirAll(Dir(), 0700); !st) return fail("QV-UPDATE-008", no_room, st.error().Message());
  (void)::chmod(Dir().c_str(), 0700);
  // Has to come before mkdtemp: the pattern would match this run's folder too.
  CleanTmp();
  std::string work = Dir() + "/tmp-XXXXXX";
  // mkdtemp writes the name it picked over the six X in work's own buffer, so work is the real
  // path afterwards.
  if (::mkdtemp(work.data()) == nullptr) {
    return fail("QV-UPDATE-008", no_room, "mkdtemp " + Dir() + ": " + std::strerror(errno));
  }
  w.path = work;
  if (::chmod(work.c_str(), 0700) != 0) {
    return fail("QV-UPDATE-008", no_room, "chmod " + work + ": " + std::strerror(errno));
  }

  const std::string name = rel->linux_amd64.name;
  const std::string url = site + "/download/" + name;
  const std::string tarball = work + "/" + name;
  auto sum = Download(ctx, client, url, tarball);
  if (!sum) {
    return fail("QV-UPDATE-004", {{"site", shown}, {"reason", FetchReason(sum.error())}}, sum.error().Message());
  }
  auto sig = FetchText(ctx, client, url + ".sig", 4096, 30s);
  if (!sig) {
    return fail("QV-UPDATE-004", {{"site", shown}, {"reason", FetchReason(sig.error())}}, sig.error().Message());
  }
  Set("verifying", "", std::nullopt);
  const std::map<std::string, std::string> not_genuine = {{"version", offered}, {"site", shown}};
  // This shows only that the file is the one release.json names; whether the release is genuine
  // rests on the signature.
  if (*sum != rel->linux_amd64.sha256) {
    return fail("QV-UPDATE-002", not_genuine, "sha256 " + *sum + ", release.json says " + rel->linux_amd64.sha256);
  }
  const std::string key = ReleaseKey(u_.cfg, u_.hooks);
  // The signature is checked against the name, the version and the sum of the download, and
  // nothing is unpacked until it holds.
  if (base::Status st = update::Verify(key, name, offered, *sum, *sig); !st) {
    return fail("QV-UPDATE-002", not_genuine, st.error().Message());
  }
  if (base::Status st = UnpackRelease(tarball, work); !st) {
    const std::string why = st.error().Message();
    return fail("QV-UPDATE-007", {{"version", offered}, {"reason", why}}, why);
  }
  (void)::unlink(tarball.c_str());
  const std::string installer = work + "/" + kInstaller;
  struct stat is {};
  // lstat doesn't follow links, so a link in the installer's place fails here; so does mode 0644,
  // which lacks the owner's execute bit.
  if (::lstat(installer.c_str(), &is) != 0 || !S_ISREG(is.st_mode) || (is.st_mode & S_IXUSR) == 0) {
    return fail("QV-UPDATE-007", {{"version", offered}, {"reason", "it has no installer"}},
                "no executable " + installer);
  }
  // Recorded before the installer starts, because it may stop this daemon at once and the next
  // Load has to find "installing".
  Set("installing", "", std::nullopt);
  w.kept = true;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(u_.now().time_since_epoch()).count();
  const std::string unit = "quorvane-update-" + std::to_string(secs);
  u_.log.Logf("qvd: update: installing {} from {} (unit {})", offered, shown, unit);
  base::Status ran =
      u_.hooks.update_run ? u_.hooks.update_run(ctx, unit, site, installer) : SystemdRun(ctx, unit, site, installer);
  // The install normally ends with this daemon's stop; the next start
  // settles the record.
  if (ran || ctx.Done()) return;
  // The installer failed and this daemon lives on, so no restart will settle the record: the run
  // takes the folder back and records the end itself.
  w.kept = false;
  const std::string text = ran.error().Message();
  fail("QV-UPDATE-008", {{"version", offered}, {"current", running_}, {"reason", ReasonOf(text)}},
       "unit " + unit + ": " + text);
}

void SelfUpdate::Load() {
  auto text = base::ReadFile(Dir() + "/state.json", 1 << 20);
  if (!text) return;
  UpdateState rec;
  // A damaged file leaves cur_ empty, as if no update had ever been asked for.
  if (!json::Unmarshal(*text, rec, json::Mode::kLenient)) return;
  rec.version.clear();
  auto unfinished = [&](const std::string& evidence) {
    return CatalogErr("QV-UPDATE-009", {{"version", rec.to}, {"current", running_}, {"site", SiteOr()}}, evidence);
  };
  bool write = false;
  if (rec.state == "checking" || rec.state == "downloading" || rec.state == "verifying") {
    // Built before the state is overwritten, since the evidence names the step that was cut off.
    rec.error = unfinished("the update stopped when quorvane-daemon restarted (state " + rec.state + ")");
    rec.state = "failed";
    rec.time = u_.now();
    // No installer was started in these states, so nothing uses the folders any more.
    CleanTmp();
    write = true;
  } else if (rec.state == "installing") {
    rec.notes = u_.swept ? u_.swept() : std::vector<std::string>{};
    // Asked before the "socket" case, so a front that fell back fails at once and isn't waited
    // for.
    if (rec.to == running_ && u_.cfg.front_fallback) {
      rec.state = "failed";
      rec.error = unfinished(
          "the part of Quorvane that puts apps online didn't start on its own; it runs inside quorvane-daemon again");
    } else if (rec.to == running_ && u_.cfg.front == "socket") {
      // The wait is kept out of the file, which stays at "installing": a further restart begins a
      // new wait of its own.
      front_by_ = u_.now() + kFrontWait;
      cur_ = std::move(rec);
      return;
    } else if (rec.to == running_) {
      rec.state = "done";
      rec.error.reset();
    } else {
      rec.state = "failed";
      rec.error = unfinished("after the install this computer runs " + running_ + ", not " + rec.to);
    }
    rec.time = u_.now();
    write = true;
  }
  cur_ = std::move(rec);
  if (write) {
    if (base::Status st = Save(cur_); !st) u_.log.Logf("qvd: update: {}", st.error().Message());
  }
}

void SelfUpdate::Finish() {
  std::lock_guard lk(mu_);
  // An install begun by this process is "installing" too, but with front_by_ unset, so a connected
  // front can't mark it done before the restart.
  if (front_by_ == std::chrono::system_clock::time_point{} || cur_.state != "installing") return;
  const auto now = u_.now();
  // Asked before the time limit, so a connected front counts even if nobody called in until after
  // it. It is called with mu_ held and must not come back into a method that locks.
  if (u_.front_connected && u_.front_connected()) {
    cur_.state = "done";
    cur_.error.reset();
  } else if (now <= front_by_) {
    return;
  } else {
    cur_.state = "failed";
    cur_.error = CatalogErr("QV-UPDATE-009", {{"version", cur_.to}, {"current", running_}, {"site", SiteOr()}},
                            "the part of Quorvane that puts apps online didn't connect");
  }
  front_by_ = {};
  cur_.time = now;
  if (base::Status st = Save(cur_); !st) u_.log.Logf("qvd: update: {}", st.error().Message());
}

UpdateState SelfUpdate::Status() {
  // Has to come before the lock below: Finish takes mu_ itself, and the mutex isn't recursive.
  Finish();
  UpdateState s;
  {
    std::lock_guard lk(mu_);
    s = cur_;
  }
  if (s.state.empty()) s.from = running_;
  s.version = running_;
  return s;
}

api::R<api::Json> SelfUpdate::UpdateStatus(const api::Ctx&) { return ToJSON(Status()); }

api::R<api::Json> SelfUpdate::UpdateTo(const api::Ctx&, const std::string& version) {
  QV_ASSIGN(UpdateState s, Start(version));
  return ToJSON(s);
}

}  // namespace qv::daemon
