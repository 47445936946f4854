// What users see of an app: the record turned into the API's Project, and
// the read operations built on it (views.h).

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/serve/door_set.h"
#include "cmd/qvd/daemon/serve/serving.h"
#include "cmd/qvd/daemon/apps/view_sources.h"
#include "cmd/qvd/daemon/apps/views.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "core/api/server.h"
#include "qvd/keys/keys.h"
#include "qvd/proxy/preview.h"
#include "qvd/publish/publish.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

namespace {

struct Caption {
  std::string_view kind;
  std::string_view label;
};

Caption CaptionOf(std::string_view kind) {
  if (kind == "go") return {"image", "Web app · Go"};
  if (kind == "node") return {"node", "Web app · Node"};
  if (kind == "image") return {"image", "Web app · Dockerfile"};
  if (kind == "python") return {"image", "Web app · Python"};
  if (kind == "static") return {"static", "Website · static"};
  return {"", ""};
}

int64_t MemTotalMB() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") return kb / 1024;
  }
  return 0;
}

}  // namespace

bool AppViews::ServesLive(const Project& p) const {
  if (releases_.CurrentID(p.id).empty() || p.crash) return false;
  if ((p.kind != "node" && p.kind != "image") || p.offline) return true;
  // An app that needs copies serves live while the engine answers and one
  // of its copies is live.
  AppStarts* starts = sources_.Starts();
  if (starts == nullptr || !starts->Up()) return false;
  return !starts->runtime()->Copies(p.id).empty();
}

api::Project AppViews::View(const Project& p) const {
  api::Project v;
  const std::string release = releases_.CurrentID(p.id);
  // What the record says as it is.
  v.id = p.id;
  v.name = p.name;
  v.path = p.source.path;
  v.release = release;
  if (!release.empty() && protection_) v.protection = protection_(p);
  // The page that follows a publish finds its job here.
  if (active_job_) v.job_id = active_job_(p.id);
  if (usage_) v.usage = usage_(p, release);
  if (AppWorkers* w = sources_.Workers()) v.workers = w->WorkersView(p, release);
  v.tailscale_off = p.frontdoor.tailscale_address_off;
  v.database = DatabaseView(p, cfg_.data_root);
  ShowState(p, release, v);
  ShowSource(p, v);
  ShowKind(p, release, v);
  return v;
}

// Which of its states the app is in, at which address, with which error:
// its front doors, its owner, its publishes and crashes decide in turn.
void AppViews::ShowState(const Project& p, const std::string& release, api::Project& v) const {
  const bool has_release = !release.empty();
  const bool is_public = p.visibility == "public";
  DoorView door = doors_.AppView(kTailscaleDoor, p);
  v.state = "preview";
  const bool own_domain = doors_.OwnDomainFirst(p);
  // The Tailscale door decides first: an app online there is public or
  // behind its password, a door's error is shown, and an app the ready door
  // is not exposing is offline.
  if (!has_release) {
    v.state = "added";
  } else if (door.state == "online") {
    v.state = is_public ? "public" : "password";
    v.address = door.address;
  } else if (door.error) {
    v.error = door.error;
  } else if (!own_domain && p.frontdoor.tailscale == "on" && !door.exposing && doors_.Ready(kTailscaleDoor)) {
    v.state = "offline";
  }
  // Taken offline by its owner (or waiting for keys) wins over the door.
  if (p.offline && has_release) {
    v.state = "offline";
    v.address.clear();
    v.error.reset();
    v.taken_offline = true;
    if (p.keys_wait) {
      v.waiting_for_keys = p.keys_wait->missing;
      v.taken_offline = p.keys_wait->stay_offline;
    }
  }
  // A failed publish is a problem only while nothing live is served; while
  // the last release still serves, the error is shown beside it.
  bool problem = false;
  if (p.last_error) {
    if (!ServesLive(p)) {
      v.state = "problem";
      v.error = p.last_error;
      problem = true;
    } else {
      v.last_publish_error = p.last_error;
    }
  }
  // Paused to make room for another app.
  if (p.paused_by && !p.offline && has_release) {
    v.state = "offline";
    v.address.clear();
    v.error.reset();
  }
  // A crash of a live app wins over what came before.
  const bool crashed = p.crash && !p.offline && has_release;
  if (crashed) {
    v.state = "problem";
    v.error = p.crash;
  }
  // Only a preview that is running has an address worth showing.
  v.preview_url = serving_.previews.URL(p.id);
  // The first own domain that is live gives the state and the address,
  // unless the app is offline or has a problem.
  bool live_by_domain = false;
  for (const auto& d : p.domains) {
    api::Domain dv = doors_.DomainView(p, d);
    if (!live_by_domain) {
      if (own_domain && !v.error && dv.error && dv.route_state != "connecting" && !p.offline) v.error = dv.error;
      if (dv.route_state == "live" && !p.offline && has_release && !problem && !crashed) {
        v.state = is_public ? "public" : "password";
        v.address = dv.address;
        v.error.reset();
        live_by_domain = true;
      }
    }
    v.domains.push_back(std::move(dv));
  }
  // The LAN door gives an address to a live app that has none yet; the
  // Tailscale door's error goes when no other front door serves the app.
  if (v.address.empty() && has_release && p.frontdoor.tailscale == "on" && !p.offline && !problem && !crashed &&
      !p.paused_by) {
    if (std::string lan = doors_.AppView(kLANDoor, p).address; !lan.empty()) {
      v.state = is_public ? "public" : "password";
      v.address = lan;
      const bool door_error = v.error && door.error && v.error->id == door.error->id;
      if (door_error && !doors_.Ready(kTailscaleDoor) && !live_by_domain) v.error.reset();
    }
  }
  // A disk or backup warning is shown only when nothing more pressing is.
  if (!v.error && has_release) {
    if (p.disk_warning) {
      v.error = p.disk_warning;
    } else if (p.backup_status && p.backup_status->warning) {
      v.error = p.backup_status->warning;
    }
  }
}

// Where its code comes from, and its push updates.
void AppViews::ShowSource(const Project& p, api::Project& v) const {
  if (p.source.kind == kSourceGit) {
    v.source = api::ProjectSource{std::string(kSourceGit), p.source.git_url, p.source.ref};
    // Update on push shows as on only where a loop polls: with the sandbox
    // on and the loop built.
    const bool polled = sources_.PushPolled() && !cfg_.sandbox.disabled;
    v.updates = api::Updates{polled && GitPushOn(p), p.updates.failed_commit};
  }
  if (auto tok = sources_.GitToken(p.id)) v.git_token = *tok;
}

// What it runs as and at what size, as its live release says, and who
// made it, who may pause it and which tokens reach it.
void AppViews::ShowKind(const Project& p, const std::string& release, api::Project& v) const {
  const bool has_release = !release.empty();
  // The live release's record names an image's stack and a Node app's
  // revalidation period.
  std::optional<releases::Release> live;
  if (releases::Store* store = releases_.store();
      has_release && store != nullptr && (p.kind == "image" || p.kind == "node")) {
    releases::ReadResult r = releases::Store::Read(store->Dir(p.id, release));
    if (!r.err) live = std::move(r.release);
  }
  std::string kind = p.kind;
  if (kind == "image" && live && live->image && !live->image->stack.empty()) kind = live->image->stack;
  Caption c = CaptionOf(kind);
  v.kind = c.kind;
  v.kind_label = c.label;

  v.empty = p.source.kind == kSourceEmpty;
  api::Resources size = ResourcesOf(p);
  if (v.kind == "node" || v.kind == "image") {
    size.copies = std::clamp<int64_t>(size.copies, 1, 4);
    // Only an app whose copies may grow past the set number has a count
    // worth showing beside it.
    AppStarts* starts = sources_.Starts();
    if (size.copies < CopiesTop(p) && starts != nullptr && starts->runtime() != nullptr)
      v.copies_now = static_cast<int64_t>(starts->runtime()->Copies(p.id).size());
  }
  v.resources = size;
  v.make_room = p.make_room;
  v.paused_by = p.paused_by;
  if (p.priority != "normal") v.priority = p.priority;
  v.host_service = p.host_service;
  if (p.kind == "node" && live) v.revalidate_s = live->revalidate_s;
  if (p.made_by) v.made_by = p.made_by->name;
  if (app_tokens_) v.app_tokens = app_tokens_(p.id);
}

std::vector<api::Project> AppViews::All() const {
  std::vector<Project> all = apps_.All();
  std::sort(all.begin(), all.end(),
            [](const Project& a, const Project& b) { return a.name + a.id < b.name + b.id; });
  std::vector<api::Project> out;
  out.reserve(all.size());
  for (const auto& p : all) out.push_back(View(p));
  return out;
}

base::Result<api::Project> AppViews::One(const std::string& id) const {
  QV_ASSIGN(Project p, apps_.Get(id));
  return View(p);
}

base::Result<std::string> AppViews::Password(const std::string& id) const {
  QV_TRY(apps_.Get(id));
  return keys_.GatePassword(id);
}

api::Json AppViews::HostStatus() const {
  const size_t count = apps_.Count();
  api::Json out = api::Json::object();
  out["version"] = std::string(base::ProgramVersion());
  out["projects"] = count;
  api::Json host = api::Json::object();
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  host["cpus"] = cpus > 0 ? cpus : 0;
  host["ram_mb"] = MemTotalMB();
  struct statvfs fs{};
  int64_t free_mb = 0;
  if (::statvfs(cfg_.data_root.c_str(), &fs) == 0)
    free_mb = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize) / (1024 * 1024);
  host["disk_free_mb"] = free_mb;
  host["default"] = api::ToJSON(host_.DefaultSize());
  out["host"] = std::move(host);
  if (std::optional<api::Selftest> last = LastSelftest(cfg_.data_root)) out["selftest"] = api::ToJSON(*last);
  publish::PublishingState p =
      publish::Publishing({cfg_.sandbox.require_selftest, cfg_.data_root + "/selftest.json"});
  out["publishing"] = {{"on", p.on}, {"reason", p.reason}};
  return out;
}

}  // namespace qv::daemon
