/*
 * Measures the computer and an app's disk use, and takes a requested size through its checks into
 * the record. Both setters fill in the missing values first and then share CheckResources, which
 * compares against a host size fetched for that call. For an app, the copies rules and the token's
 * limits come before the disk is measured, and the record is written after the last refusal.
 * Growing the storage and restarting follow the save, so the restart finds the new size in the
 * record.
 */
#include "cmd/qvd/daemon/apps/resources.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "base/fd.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/app_env.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/run/disk_use.h"
#include "cmd/qvd/daemon/model/host.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/model/project_views.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "core/api/grants.h"
#include "core/api/identity.h"
#include "core/api/server.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {

namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Reads a stored count as the copies that run: 0, nothing stored, becomes 1.
int64_t Clamp14(int64_t n) { return std::clamp<int64_t>(n, 1, 4); }

errors::Error Outside(std::string what, std::string min, std::string max) {
  return CatalogErr("QV-RESOURCES-003", {{"what", std::move(what)}, {"min", std::move(min)}, {"max", std::move(max)}},
                    "");
}
base::Err CopiesRefused() { return Catalogued(Outside("Copies", "1", "4")); }

}  // namespace

HostSize ReadHostSize(const std::string& meminfo, const std::string& data_root) {
  HostSize h;
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; that is kept as 0, unknown.
  h.cpus = n > 0 ? n : 0;
  std::ifstream in(meminfo);
  std::string key, unit;
  int64_t kb = 0;
  // Reads in threes, such as MemTotal: 16384000 kB, which gives 16000 MB. MemTotal heads Linux's
  // /proc/meminfo, so the later lines that have no unit are not reached.
  while (in >> key >> kb >> unit) {
    if (key == "MemTotal:") {
      h.ram_mb = kb / 1024;
      break;
    }
  }
  struct statvfs fs{};
  // Free blocks times their size, in MiB: 2621440 blocks of 4096 bytes give 10240. The cast makes
  // the product 64 bits wide. A failed call leaves 0, unknown.
  if (::statvfs(data_root.c_str(), &fs) == 0)
    h.disk_free_mb = static_cast<int64_t>((static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize) >> 20);
  return h;
}

std::string FmtCPUs(double cpus) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", cpus);
  return buf;
}

std::string FmtMB(int64_t mb) { return MBText(mb); }

std::string SizeLine(const api::Resources& r, int64_t copies) {
  std::string line = FmtCPUs(r.cpus) + " CPU, " + FmtMB(r.ram_mb) + " memory, " + FmtMB(r.disk_mb) + " disk";
  if (copies >= 2) line += ", " + std::to_string(copies) + " copies";
  return line;
}

// The first failing rule decides the answer: CPU, memory, disk bounds, then the app's own use. An
// unknown CPU count is taken as 1, while unknown memory or free disk lifts that upper bound.
base::Status CheckResources(const api::Resources& r, int64_t used_mb, const HostSize& host) {
  const int64_t cpus = std::max<int64_t>(host.cpus, 1);
  // NaN fails every comparison, so it is refused here too.
  const bool halves = std::isfinite(r.cpus) && std::floor(r.cpus * 2) == r.cpus * 2;
  if (!(r.cpus >= 0.5 && r.cpus <= static_cast<double>(cpus) && halves))
    return Catalogued(Outside("CPU", FmtCPUs(0.5), FmtCPUs(static_cast<double>(cpus)) + " (in steps of 0.5)"));
  if (r.ram_mb < 512 || (host.ram_mb > 0 && host.ram_mb < r.ram_mb))
    return Catalogued(Outside("Memory", FmtMB(512), FmtMB(std::max<int64_t>(host.ram_mb, 512))));
  // What the app already occupies is added to the free space, as it needn't be found again: 2048
  // used and 10240 free allow 12288. The floor of 1024 keeps the smallest size possible on a
  // nearly full disk.
  const int64_t top = std::max<int64_t>(1024, used_mb + host.disk_free_mb);
  if (r.disk_mb < 1024 || (host.disk_free_mb > 0 && r.disk_mb > top))
    return Catalogued(Outside("Disk", FmtMB(1024), FmtMB(top)));
  if (used_mb > 0 && r.disk_mb < used_mb)
    return Catalogued(CatalogErr("QV-RESOURCES-004", {{"used", FmtMB(used_mb)}}, ""));
  return base::Ok();
}

HostSize AppResources::Host() const {
  return u_.host_size ? u_.host_size() : ReadHostSize("/proc/meminfo", u_.data_root);
}

// Fetches the record again, so the answer shows what was saved and not the copy SetResources took
// at its start.
base::Result<api::Project> AppResources::View(const std::string& id) const {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  return u_.views.View(p);
}

// Adds up the live release and, for an app that runs, its data directory and services. A data
// directory that doesn't exist yet counts as nothing; any other failure ends the sum, since too
// low a figure would let the limit go under the real use.
base::Result<int64_t> AppResources::UsedMB(const Project& p) const {
  int64_t bytes = 0;
  if (releases::Store* store = u_.releases.store()) {
    QV_ASSIGN(int64_t live, store->LiveSize(p.id));
    bytes += live;
  }
  if (IsApp(p.kind)) {
    auto data = DiskBlocks(u_.env.DataDir(p.id));
    if (data) {
      bytes += *data;
    } else if (base::ErrnoOf(data.error()) != ENOENT) {
      return data.error();
    }
    QV_ASSIGN(int64_t services, u_.disk.ServiceDisk(p.id));
    bytes += services;
  }
  // Rounds up: one byte over 1 MiB counts as 2.
  return (bytes + kMiB - 1) / kMiB;
}

// Counts are cleared because a default holds a size alone. No app is involved yet, so the check
// runs with 0 used.
api::R<api::Resources> AppResources::SetDefaultResources(const api::Ctx&, const api::Resources& req) {
  api::Resources r = req.Filled();
  r.copies = 0;
  r.copies_max = 0;
  QV_TRY(CheckResources(r, 0, Host()));
  if (base::Status st = u_.host.Update([&](HostState& h) { h.default_resources = r; }); !st)
    return Internal(u_.log, "save the default resources", st.error());
  return r;
}

api::R<api::Project> AppResources::SetResources(const api::Ctx& ctx, const std::string& id,
                                                const api::Resources& req) {
  QV_ASSIGN(Project p, u_.apps.Get(id));
  auto [grant, has_grant] = api::GrantFrom(ctx);
  const bool app_token = has_grant && grant.kind == api::kKindApp;
  const bool codev = has_grant && grant.kind == api::kKindCodev;
  const api::Resources cur = ResourcesOf(p);
  // Kept as an optional so that a failed restart can bring back having no stored size, too.
  const std::optional<api::Resources> before = p.resources;

  api::Resources n = req;
  // Must come before Filled, which would put the standard size in place of the zeros and could
  // turn a smaller request into growth.
  if (app_token) {
    if (n.cpus == 0) n.cpus = cur.cpus;
    if (n.ram_mb == 0) n.ram_mb = cur.ram_mb;
    if (n.disk_mb == 0) n.disk_mb = cur.disk_mb;
  }
  n = n.Filled();
  int64_t want = req.copies, want_max = req.copies_max;
  const int64_t stored_copies = p.resources ? p.resources->copies : 0;
  n.copies = stored_copies;
  n.copies_max = p.resources ? p.resources->copies_max : 0;
  // With both counts 0 the stored ones stay. A top alone starts from the stored count, and a top
  // equal to the count is stored as 0, a fixed number: 2 and 2 become 2 and 0.
  if (want != 0 || want_max != 0) {
    if (want == 0) want = Clamp14(stored_copies);
    if (want < 1 || want > 4 || want_max < 0 || want_max > 4 || (want_max != 0 && want_max < want))
      return CopiesRefused();
    if (!IsApp(p.kind)) return Catalogued(CatalogErr("QV-RESOURCES-006", {}, ""));
    if (std::max(want, want_max) > 1 && !u_.env.DataEmpty(id))
      return Catalogued(CatalogErr("QV-RESOURCES-005", {}, ""));
    n.copies = want;
    n.copies_max = want < want_max ? want_max : 0;
  }
  // The most copies that may run at once, at least 1; the token checks go by this and not by the
  // starting count.
  const int64_t top = std::max({n.copies, n.copies_max, int64_t{1}});

  if (app_token) {
    // Raising any one value is growth, even if others shrink. Going from 1 to 3 copies to 1 to 4
    // counts as well, though the start stays 1.
    const bool grows = n.cpus > cur.cpus || n.ram_mb > cur.ram_mb || n.disk_mb > cur.disk_mb ||
                       std::max<int64_t>(n.copies, 1) > Clamp14(stored_copies) || CopiesTop(p) < top;
    if (grows)
      return Catalogued(CatalogErr(
          "QV-TOKENS-016", {{"name", p.name}, {"size", SizeLine(cur, Clamp14(stored_copies))}}, ""));
  }
  // The live release's workers run beside the copies, each at the app's
  // size, so they grow with it.
  const int64_t workers = static_cast<int64_t>(StoredWorkers(u_.releases.store(), id, "").size());
  // Asks for the memory of the fullest state: 2048 MB with one copy and one worker needs 4096. It
  // takes the locked registry, so the caller decides how long the lock is held.
  auto codev_room = [&](const AppRegistry::Locked& apps) {
    return CodevRoom(apps, id, n.ram_mb * (top + workers), 0, -1, grant);
  };
  // An early refusal before the disk is measured. The lock ends with this block, so the measuring
  // doesn't hold up the registry.
  if (codev) {
    auto apps = u_.apps.Lock();
    QV_TRY(codev_room(apps));
  }

  auto used = UsedMB(p);
  if (!used) return Internal(u_.log, "check the app's disk", used.error());
  QV_TRY(CheckResources(n, *used, Host()));

  // Checked again under the lock that covers the save, since another change may have taken the
  // room meanwhile. The change goes to a copy that replaces the live record after the save, so a
  // failed save alters nothing in memory.
  if (codev) {
    auto apps = u_.apps.Lock();
    Project* live = apps.Find(id);
    if (live == nullptr) return api::ErrNotFound;
    QV_TRY(codev_room(apps));
    Project changed = *live;
    changed.resources = n;
    if (base::Status st = apps.Save(changed); !st) return Internal(u_.log, "save the app's resources", st.error());
    *live = std::move(changed);
  } else if (base::Status st = u_.apps.Update(id, [&](Project& q) { q.resources = n; }); !st) {
    return Internal(u_.log, "save the app's resources", st.error());
  }

  if (n.disk_mb > cur.disk_mb && u_.storage_grow) u_.storage_grow(id, n.disk_mb);

  AppStarts* starts = u_.starts ? u_.starts() : nullptr;
  const bool busy = u_.busy && u_.busy(id);
  if (starts != nullptr && starts->AppRunning(p, busy)) {
    // Undoing touches the resources alone, so other changes made to the record meanwhile stay. The
    // caller gets the restart's error even when the undoing fails, which is just logged.
    if (base::Status st = starts->RestartLive(ctx, id, "its new size"); !st) {
      if (base::Status back = u_.apps.Update(id, [&](Project& q) { q.resources = before; }); !back)
        u_.log.Logf("qvd: put back the size of {}: {}", id, back.error().Message());
      return st.error();
    }
  }
  return View(id);
}

}  // namespace qv::daemon
