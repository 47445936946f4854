// Starting an app's copies staged, promoting them, and the copy check.
#include "cmd/qvd/daemon/run/app_start.h"

#include "cmd/qvd/daemon/run/images.h"

#include <algorithm>
#include <thread>

#include "base/http/client.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/run/engine_down.h"
#include "qvd/detect/plan.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

using namespace std::chrono_literals;

namespace {

// "http://host:port/path" split; false for anything else.
bool SplitURL(const std::string& url, std::string& host, int& port, std::string& target) {
  // Only plain http is accepted, so an https address fails here and GetFollowing turns that into
  // an error for its caller.
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  target = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t colon = hostport.rfind(':');
  port = 80;
  // The last colon marks the port only if it lies outside IPv6 brackets. "[::1]:8080" contains a
  // bracket but doesn't end in one, so the second branch reads 8080 and leaves "[::1]". A bare
  // "[::1]" takes neither branch and keeps port 80.
  if (colon != std::string::npos && hostport.find(']') == std::string::npos) {
    port = std::atoi(hostport.c_str() + colon + 1);
    hostport.resize(colon);
  } else if (colon != std::string::npos && hostport.back() != ']') {
    port = std::atoi(hostport.c_str() + colon + 1);
    hostport.resize(colon);
  }
  // Brackets belong to the URL form, so the host is handed on without them; GetFollowing puts them
  // back when it rebuilds an address.
  if (hostport.size() > 2 && hostport.front() == '[') hostport = hostport.substr(1, hostport.size() - 2);
  host = hostport;
  // atoi yields 0 for a port that isn't a number, so the range test rejects that case too.
  return !host.empty() && port > 0 && port < 65536;
}

// One GET with redirects followed (at most ten); the last answer's status.
base::Result<int> GetFollowing(const base::Context& ctx, std::string url) {
  // Hop 0 is the first request, so the loop sends at most eleven requests for ten redirects.
  for (int hop = 0; hop <= 10; ++hop) {
    std::string host, target;
    int port = 0;
    if (!SplitURL(url, host, port, target)) return base::New("unsupported address " + url);
    http::Client c(http::ClientOptions::Tcp(host, port));
    http::Request req;
    req.target = target;
    QV_ASSIGN(http::Response r, c.Do(ctx, req));
    // 304 lies in the redirect range but sends the client nowhere, so it counts as a final answer,
    // as does a 3xx without a Location below.
    if (r.status < 300 || r.status > 399 || r.status == 304) return r.status;
    std::string loc = r.headers.Get("Location");
    if (loc.empty()) return r.status;
    // A path alone stays on the same host and port. A host with a colon in it is an IPv6 address
    // and needs its brackets again, or SplitURL would take its last group for a port.
    if (loc.starts_with("/")) {
      url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
            std::to_string(port) + loc;
    } else if (loc.starts_with("http://")) {
      url = loc;
    } else {
      // An answer that sends the check elsewhere (https, another scheme)
      // still came from the copy: it answers.
      return r.status;
    }
  }
  return base::New("stopped after 10 redirects");
}

// Digits come out lowest first, so each is inserted at the front: 36 gives "0", then "1" before
// it, making "10". Zero needs its own case because the loop would leave the text empty.
std::string Base36(uint64_t n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return out;
}

}  // namespace

std::string NotAnswering::Message() const {
  return "app listening on " + std::to_string(Port) + " didn't answer GET /: " + err_.Message();
}

std::string NotAnswering::What() const {
  if (Status > 0) return "it answered with a server error, " + std::to_string(Status);
  return "it gave no answer";
}

// Polls GetFollowing until an answer below 500. A 404 or a 401 passes, since it shows that the
// copy is serving; server errors and failed connections are tried again until the deadline.
base::Status CheckHTTP(const base::Context& ctx, const std::string& base, int port, std::chrono::nanoseconds limit) {
  if (limit <= 0s) limit = 30s;
  // The limit covers the whole check, not one try: each request runs under the same derived
  // context, so one that hangs is bounded by the time left.
  auto [dctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(limit));
  int status = 0;
  base::Err last = base::New("no answer yet");
  for (;;) {
    auto got = GetFollowing(dctx, base + "/");
    if (got && *got < 500) {
      cancel();
      return base::Ok();
    }
    if (got) {
      status = *got;
      last = base::New("status " + std::to_string(*got));
    } else {
      // A try without an answer resets the status, so the final error describes the latest try and
      // not an earlier 5xx.
      status = 0;
      last = got.error();
    }
    // Half a second between tries, cut short when the deadline comes.
    auto until = base::Clock::now() + 500ms;
    while (!dctx.Done() && base::Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (dctx.Done()) break;
  }
  cancel();
  // The caller's own context is asked first, so a cancelled start is reported as cancelled and not
  // blamed on a copy that didn't answer.
  if (ctx.Done()) return ctx.Error();
  return base::Err::Make<NotAnswering>(port, status, base::New("GET " + base + "/: " + last.Message()));
}

// Make room is tested first, so a background app that holds it gets 400, not 25. The numbers are
// shares relative to other groups: under contention 400 gets four times the CPU time of the
// default 100.
int CPUWeight(const Project& p) {
  if (p.make_room) return 400;
  if (p.priority == "priority") return 400;
  if (p.priority == "background") return 25;
  return 100;
}

AppStarts::AppStarts(Uses u) : u_(std::move(u)) {}
AppStarts::~AppStarts() = default;

std::string AppStarts::GenTag() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(u_.now().time_since_epoch()).count();
  return Base36(static_cast<uint64_t>(ns));
}

base::Err AppStarts::Down() const {
  base::Err cause = base::New("no app runtime");
  if (u_.engine_down) return u_.engine_down(cause);
  return cause;
}

// Without an error or an error service the error passes through unchanged, so callers can wrap any
// failure in this without checking first.
base::Err AppStarts::Mask(const std::string& app, const base::Err& err) const {
  if (!err || !u_.errors) return err;
  return u_.errors->Mask(app, err);
}

// Tests run from the most specific kind to the least. An error that already carries a catalogue
// entry returns untouched, which keeps an inner step's precise message from being replaced by a
// general one.
base::Err StartErrorAs(const base::Logger& log, const base::Err& err, const std::string& action,
                       const std::function<std::string(std::string_view)>& mask) {
  if (base::As<errors::Error>(err) != nullptr) return err;
  // What a sandbox said may carry the app's secrets: the evidence and the
  // logged cause are masked.
  const std::string text = mask ? mask(err.Message()) : err.Message();
  if (base::As<EngineDown>(err) != nullptr)
    return Catalogued(CatalogErr("QV-MACHINE-011", {{"reason", "Quorvane's sandbox service isn't running"}}, text));
  if (const auto* na = base::As<NotAnswering>(err))
    return Catalogued(CatalogErr("QV-START-007", {{"port", std::to_string(na->Port)}, {"what", na->What()}}, text));
  if (base::Is(err, runtime::ErrNotReady)) return Catalogued(CatalogErr("QV-START-001", {{"port", "8080"}}, text));
  // With a mask, a new error is built from the masked text, because passing on the original would
  // put the unmasked message in the log.
  return Internal(log, action, mask ? base::New(text) : err);
}

base::Err AppStarts::MapErr(const std::string& app, const base::Err& err, const std::string& action) const {
  if (u_.errors) return u_.errors->As(app, err, action);
  return StartErrorAs(u_.log, err, action);
}

// The lock is held across the whole start, staging and promotion included. With no lock table the
// unlock function is empty, hence the test before calling it.
base::Status AppStarts::StartApp(const base::Context& ctx, const std::string& app) {
  AppUnlock unlock = u_.locks ? u_.locks->LockApp(app) : AppUnlock{};
  base::Status st = StartAppLocked(ctx, app);
  if (unlock) unlock();
  return st;
}

base::Status AppStarts::StartAppLocked(const base::Context& ctx, const std::string& app) {
  releases::Store* store = u_.store();
  std::string rel = store ? store->CurrentID(app) : "";
  if (rel.empty()) return releases::ErrNoRelease();
  // A start that held the app's lock while this one waited for it (a
  // second `online` of the same app, a start at boot) has done what was
  // asked: staging again would only be refused as the live release.
  if (u_.runtime && u_.runtime->Current(app)) return base::Ok();
  // The empty generation tag marks this as a plain start of the current release. A failure returns
  // before PromoteApp, so the upstream tables stay as they were.
  auto staged = StageApp(ctx, app, rel, "", "starting the app");
  if (!staged) return Mask(app, staged.error());
  // Once the copies are staged, a caller that gives up must not leave them half promoted, so the
  // remaining steps run under a context that ignores its cancellation.
  base::Context keep = base::Context::WithoutCancel(ctx);
  (void)PromoteApp(keep, app, staged->copies);
  // The record is read again after promotion because the app may have been set offline while its
  // copies were starting; they are then stopped at once.
  auto rec = u_.apps.Get(app);
  if (rec && rec->offline) {
    if (base::Status st = StopApp(keep, app); !st) return Mask(app, st.error());
  }
  return base::Ok();
}

base::Status AppStarts::StopApp(const base::Context& ctx, const std::string& app) {
  if (!u_.runtime) return base::Ok();
  {
    // The tables are cleared in a scope of their own so that mu_ is free before the front is
    // called, since the routes are built from these same tables.
    std::lock_guard lk(mu_);
    upstream_.erase(app);
    live_.erase(app);
  }
  // Visitors leave the copies before they stop.
  if (u_.front) u_.front->RefreshRoutes();
  // A failed stop returns here and leaves the services running, as copies that still run may need
  // them.
  QV_TRY(u_.runtime->Stop(ctx, app));
  // Its services stop once nothing of it runs that could use them.
  if (u_.services) return u_.services->StopAppServices(ctx, app);
  return base::Ok();
}

base::Result<runtime::Instance> AppStarts::StartWith(const base::Context& ctx, const std::string& app,
                                                     const std::string& rel, const std::string& gen,
                                                     const std::optional<AppParams>& saved, int k) {
  // Checked before admission, so a sandbox that is down is reported as such and not as a lack of
  // room.
  if (!u_.runtime || !u_.up || !u_.up()) return Down();
  // Starts marked as boot starts restore apps that ran before, so they go through KeepReserve
  // instead of the admission a new start of a release needs.
  if (ctx.Value<BootMark>() != nullptr) {
    if (u_.admission) QV_TRY(u_.admission->KeepReserve(app, Copies(app), 0));
  } else if (u_.admission) {
    QV_TRY(u_.admission->AdmitRelease(app, rel));
  }
  QV_ASSIGN(Description d, AppRun(ctx, app, rel, gen, saved, k));
  QV_ASSIGN(runtime::Instance inst, u_.runtime->StartStaged(ctx, *d.app));
  // An image app that answered on another port than the one it was given
  // starts there next time.
  if (!d.app->Image.empty() && inst.Port != d.app->Port && inst.Port > 0) {
    // The port is kept in the release's own record, which AppRun reads at the next start. A failed
    // write is just logged, since the copy already runs and the port can be found again.
    if (releases::Store* store = u_.store()) {
      auto read = releases::Store::Read(store->Dir(app, rel));
      if (!read.err && read.release.image) {
        releases::Image img = *read.release.image;
        img.port = inst.Port;
        if (base::Status st = store->SetImage(app, rel, img); !st)
          u_.log.Logf("qvd: record {}'s port for release {}: {}", app, rel, st.error().Message());
      }
    }
  }
  // The parameters wait under the copy's ID until PromoteApp moves those of the set's first copy
  // to live_. They are noted after the start succeeded, so a failed start leaves no entry.
  std::lock_guard lk(mu_);
  started_[inst.ID] = d.params;
  return inst;
}

base::Result<AppStarts::Description> AppStarts::AppRun(const base::Context& ctx, const std::string& app,
                                                       const std::string& rel, const std::string& gen,
                                                       const std::optional<AppParams>& saved, int k) {
  releases::Store* store = u_.store();
  if (!store) return base::New("releases: no release store");
  const std::string dir = store->Dir(app, rel);
  QV_ASSIGN(int index, u_.net_index(app));

  auto a = std::make_shared<runtime::App>();
  // What the release runs: its image, or the start command found in the
  // files it serves.
  auto read = releases::Store::Read(dir);
  if (read.err) return base::Wrap(read.err, "releases: read " + rel);
  if (read.release.kind == "image" || read.release.image) {
    // A release whose image this computer lacks is built again from its
    // source first.
    releases::Image img = read.release.image ? *read.release.image : releases::Image{};
    // With an image keeper its answer replaces the recorded image, since the reference may have
    // changed in a rebuild. Without one, the record is all there is, and a release lacking it
    // can't start.
    if (images_ != nullptr) {
      QV_ASSIGN(img, images_->ImageFor(ctx, app, rel));
    } else if (!read.release.image) {
      return base::New("releases: release " + rel + " has no image");
    }
    a->Image = img.ref;
    a->Exposed = img.exposed;
    a->Port = img.port;
    a->ComposePort = img.compose_port;
  } else {
    // The start command isn't stored; it is detected again from the release's output folder at
    // each start, and a release without one is refused.
    QV_ASSIGN(detect::Plan plan, detect::Detect(dir + "/output"));
    if (plan.start.empty()) return base::New("releases: release " + rel + " has no start command");
    a->Start = plan.start;
    a->NextCache = plan.next && runtime::NextCacheOK(dir + "/output");
  }

  api::Resources res = api::SizeStandard;
  int weight = 0;
  int top = 1;
  auto rec = u_.apps.Get(app);
  if (rec) {
    // A size field of 0 means unset and falls back to the standard size field by field, so a
    // record with only ram_mb set keeps its memory and gets standard CPUs and disk.
    if (rec->resources) {
      res = *rec->resources;
      if (res.cpus == 0) res.cpus = api::SizeStandard.cpus;
      if (res.ram_mb == 0) res.ram_mb = api::SizeStandard.ram_mb;
      if (res.disk_mb == 0) res.disk_mb = api::SizeStandard.disk_mb;
    }
    weight = CPUWeight(*rec);
    top = static_cast<int>(daemon::CopiesTop(*rec));
  }

  std::string data;
  // The data folder goes to apps whose top is one copy, so two copies are not given the same
  // folder to write. For others data stays empty. With index 7 the second argument is 200007.
  if (k >= 1 && top == 1 && u_.files) {
    auto made = u_.files->EnsureDataDir(app, 200000 + index);
    if (!made) return Internal(u_.log, "prepare the app's data folder", made.error());
    data = *made;
  }

  // The app's services answer before its copies start.
  if (u_.services) QV_TRY(u_.services->EnsureServices(ctx, app, index));
  std::string hosts;
  if (u_.services) {
    auto h = u_.services->HostsFile(app, index);
    if (!h) return Internal(u_.log, "start the app", h.error());
    hosts = *h;
  }

  AppParams params;
  // Saved parameters replace both environment and size, so a further copy matches the live ones
  // even if the record has changed since. The CPU weight above still comes from the current
  // record. Service variables are not appended here, as the saved environment was built with them.
  if (saved) {
    params = *saved;
  } else {
    if (u_.files) {
      auto env = u_.files->AppEnv(app);
      if (!env) return Internal(u_.log, "start the app", env.error());
      params.env = *env;
    }
    if (u_.services) {
      auto env = u_.services->ServiceEnv(app);
      if (!env) return Internal(u_.log, "start the app", env.error());
      // Service variables go after the app's own, so the order of the list is fixed: app first,
      // services second.
      params.env.insert(params.env.end(), env->begin(), env->end());
    }
    params.res = res;
  }

  a->Project = app;
  a->NetIndex = index;
  a->Release = dir;
  a->MemoryMB = params.res.ram_mb;
  a->CPUs = params.res.cpus;
  a->CPUWeight = weight;
  a->Gen = gen;
  a->Copy = k;
  a->Env = params.env;
  a->DataDir = data;
  a->Hosts = hosts;
  return Description{std::move(a), std::move(params)};
}

// The copies given are the whole new live set, not an addition: a running copy left out of the
// list is treated as replaced. Callers that add one copy must pass the existing ones too.
base::Done AppStarts::PromoteApp(const base::Context& ctx, const std::string& app,
                                 const std::vector<runtime::Instance>& copies) {
  std::vector<std::string> replaced;
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> now;
    for (const runtime::Instance& c : copies) now.push_back(c.Upstream());
    // Upstreams in both sets are not counted as replaced. With old {A, B} and new {B, C}, only A
    // is handed to Settled.
    for (const std::string& old : upstream_[app])
      if (std::find(now.begin(), now.end(), old) == now.end()) replaced.push_back(old);
    upstream_[app] = now;
    if (!copies.empty()) {
      // When the first copy was already live, its entry in started_ went at an earlier promotion,
      // so live_ keeps the parameters it has. Adding copy 2 beside copy 1 therefore changes
      // nothing here.
      if (auto it = started_.find(copies.front().ID); it != started_.end()) live_[app] = it->second;
    }
    // The set is decided now, so noted parameters under this app's name prefix are dropped,
    // including those of staged copies that weren't promoted.
    const std::string prefix = "quorvane-app-" + app + "-";
    for (auto it = started_.begin(); it != started_.end();) {
      if (it->first.starts_with(prefix)) {
        it = started_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The front sends visitors to the new copies before the old ones drain.
  if (u_.front) u_.front->RefreshRoutes();
  base::Done gone = u_.runtime->Promote(ctx, app, copies);
  // A start after a restart, a live restart and a restarted copy all end
  // with the live release's workers running, and none of another release.
  if (u_.workers && !copies.empty()) u_.workers->EnsureWorkers(ctx, app, copies.front().Release);
  return Settled(std::move(gone), std::move(replaced));
}

// Returns a copy taken under the lock, so the caller can use it while a promotion or StopApp
// changes the table.
std::optional<AppParams> AppStarts::LiveParams(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = live_.find(app);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::vector<std::string>> AppStarts::AppUpstreams() const {
  std::lock_guard lk(mu_);
  std::map<std::string, std::vector<std::string>> out;
  // An app promoted with no copies keeps an empty list in the table; it is left out here so that a
  // reader doesn't see an app without a target.
  for (const auto& [app, list] : upstream_)
    if (!list.empty()) out[app] = list;
  return out;
}

std::vector<std::string> AppStarts::Upstreams(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = upstream_.find(app);
  return it == upstream_.end() ? std::vector<std::string>{} : it->second;
}

std::string AppStarts::FirstUpstream(const std::string& app) const {
  std::lock_guard lk(mu_);
  auto it = upstream_.find(app);
  return it == upstream_.end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace qv::daemon
