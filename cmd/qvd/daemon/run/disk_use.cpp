#include "cmd/qvd/daemon/run/disk_use.h"

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/fd.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/live_releases.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/records.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kFresh = 10min;    // a cached figure younger than this is used as it is
constexpr auto kWatchEvery = 10min;

bool Missing(const base::Err& err) { return base::ErrnoOf(err) == ENOENT; }

// The sum of size over a confined tree. An entry that vanished while the
// walk went on counts nothing: the data folder belongs to a running app,
// and a file it removes meanwhile must not fail the whole measurement.
base::Result<int64_t> SumTree(const std::string& folder,
                              const std::function<base::Result<int64_t>(const safefs::Entry&)>& size) {
  QV_ASSIGN(safefs::Tree tree, safefs::Open(folder));
  int64_t sum = 0;
  base::Status st = tree.Walk([&](const std::string&, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) {
      if (Missing(err)) return base::Ok();
      return err;
    }
    QV_ASSIGN(int64_t n, size(e));
    sum += n;
    return base::Ok();
  });
  (void)tree.Close();
  if (!st) return st.error();
  return sum;
}

// The bytes in a folder's regular files; a missing folder holds none.
base::Result<int64_t> Apparent(const std::string& folder) {
  auto n = SumTree(folder, [](const safefs::Entry& e) -> base::Result<int64_t> {
    return e.IsRegular() ? static_cast<int64_t>(e.info.st_size) : 0;
  });
  if (!n && Missing(n.error())) return 0;
  return n;
}

std::string GB(int64_t bytes) { return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0); }

}  // namespace

base::Result<int64_t> BlocksOf(const safefs::Entry& entry, const base::Err& walk_err) {
  if (walk_err) {
    if (Missing(walk_err)) return 0;
    return walk_err;
  }
  // The walk read the entry's own information without following a link.
  if (!entry.IsDir() && !entry.IsRegular()) return 0;
  int64_t apparent = entry.info.st_size;
  int64_t allocated = static_cast<int64_t>(entry.info.st_blocks) * 512;
  return std::max(apparent, allocated);
}

base::Result<int64_t> DiskBlocks(const std::string& folder) {
  QV_ASSIGN(safefs::Tree tree, safefs::Open(folder));
  int64_t sum = 0;
  base::Status st = tree.Walk([&](const std::string&, const safefs::Entry& e, const base::Err& err) -> base::Status {
    QV_ASSIGN(int64_t n, BlocksOf(e, err));
    sum += n;
    return base::Ok();
  });
  (void)tree.Close();
  if (!st) return st.error();
  return sum;
}

DiskUse::DiskUse(Uses u) : u_(std::move(u)) {}

void DiskUse::UseStorage(StorageUse f) {
  std::lock_guard lk(mu_);
  storage_ = std::move(f);
}

base::Result<int64_t> DiskUse::ServiceDisk(const std::string& app) const {
  StorageUse storage;
  {
    std::lock_guard lk(mu_);
    storage = storage_;
  }
  int64_t sum = 0;
  if (storage) {
    auto n = storage(app);
    if (n) {
      sum += *n;
    } else if (!Missing(n.error())) {
      return n.error();
    }
  }
  auto pg = DiskBlocks(u_.projects + "/" + app + "/services/postgres");
  if (pg) {
    sum += *pg;
  } else if (!Missing(pg.error())) {
    return pg.error();
  }
  return sum;
}

base::Result<int64_t> DiskUse::DiskUsed(const std::string& app) const {
  const std::string dir = u_.projects + "/" + app;
  int64_t sum = 0;
  for (const char* folder : {"releases", "data", "copies"}) {
    QV_ASSIGN(int64_t n, Apparent(dir + "/" + folder));
    sum += n;
  }
  QV_ASSIGN(int64_t services, ServiceDisk(app));
  sum += services;
  // Releases that share an image hold it once.
  if (releases::Store* store = u_.releases.store()) {
    QV_ASSIGN(auto list, store->List(app));
    std::set<std::string> seen;
    for (const releases::Release& r : list) {
      if (!r.image || !seen.insert(r.image->ref).second) continue;
      sum += r.image->size;
    }
  }
  return sum;
}

DiskUse::Of& DiskUse::EntryLocked(const std::string& app) { return apps_[app]; }

void DiskUse::SetDiskUse(const std::string& app, int64_t bytes) {
  std::lock_guard lk(mu_);
  Of& e = EntryLocked(app);
  e.used = bytes;
  e.at = u_.now();
}

base::Result<int64_t> DiskUse::DiskUseNow(const std::string& app) {
  int64_t cached = 0;
  bool known = false, refresh = false;
  {
    std::lock_guard lk(mu_);
    if (auto it = apps_.find(app); it != apps_.end()) {
      Of& e = it->second;
      known = true;
      cached = e.used;
      if (!e.measuring && u_.now() - e.at >= kFresh) e.measuring = refresh = true;
    }
  }
  if (!known) {
    QV_ASSIGN(int64_t n, DiskUsed(app));
    SetDiskUse(app, n);
    return n;
  }
  if (refresh) {
    u_.go([this, app](const base::Context& ctx) {
      // A daemon on its way down has no use for the figure.
      base::Result<int64_t> n = ctx.Done() ? base::Result<int64_t>(ctx.Error()) : DiskUsed(app);
      std::lock_guard lk(mu_);
      Of& e = apps_[app];
      e.measuring = false;
      if (!n) return;  // the old figure stays and the next look-up tries again
      e.used = *n;
      e.at = u_.now();
    });
  }
  return cached;
}

DiskUse::Room DiskUse::ReserveDisk(const std::string& app, int64_t limit, int64_t wanted) {
  std::lock_guard lk(mu_);
  Of& e = EntryLocked(app);
  int64_t room = std::max<int64_t>(0, limit - (e.used + e.reserved));
  if (room < wanted) return {room, false};
  e.reserved += wanted;
  return {room, true};
}

bool DiskUse::TakeDisk(const std::string& app, int64_t limit, int64_t n) {
  std::lock_guard lk(mu_);
  Of& e = EntryLocked(app);
  if (e.used + e.reserved + n > limit) return false;
  e.used += n;
  return true;
}

// What is reserved never goes below nothing: more bytes sent or refunded
// than were promised would otherwise leave room that no one promised.
void DiskUse::SentDisk(const std::string& app, int64_t n) {
  std::lock_guard lk(mu_);
  Of& e = EntryLocked(app);
  e.used += n;
  e.reserved = std::max<int64_t>(0, e.reserved - n);
}

void DiskUse::RefundDisk(const std::string& app, int64_t n) {
  std::lock_guard lk(mu_);
  Of& e = EntryLocked(app);
  e.reserved = std::max<int64_t>(0, e.reserved - n);
}

void DiskUse::AddDiskUse(const std::string& app, int64_t n) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  if (it != apps_.end()) it->second.used += n;
}

void DiskUse::StaleDiskUse(const std::string& app) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  if (it != apps_.end()) it->second.at = {};
}

void DiskUse::CheckDisk(const std::string& app) {
  auto rec = u_.apps.Get(app);
  if (!rec) return;
  if (rec->kind != "node" && rec->kind != "image") return;
  auto used = DiskUsed(app);
  if (!used) {
    u_.log.Logf("qvd: measure {}'s disk: {}", app, used.error().Message());
    return;
  }
  SetDiskUse(app, *used);
  api::Resources size = rec->resources.value_or(api::SizeStandard).Filled();
  int64_t limit = size.disk_mb * 1048576;
  std::optional<errors::Error> warning;
  if (*used > limit) {
    errors::Error e = CatalogErr("QV-DATA-001", {{"used", GB(*used)}, {"limit", GB(limit)}}, "");
    e.project_id = app;
    e.time = u_.now();
    warning = std::move(e);
  }
  base::Status st = u_.apps.UpdateIf(app, [&](Project& p) {
    if (!p.disk_warning && !warning) return false;
    if (p.disk_warning && warning && p.disk_warning->sentence == warning->sentence) return false;
    p.disk_warning = warning;
    return true;
  });
  if (!st) u_.log.Logf("qvd: record {}'s disk: {}", app, st.error().Message());
}

void DiskUse::WatchDisk(const base::Context& ctx, const std::function<std::vector<std::string>()>& live) {
  auto wait = u_.wait ? u_.wait : [](const base::Context& c, std::chrono::nanoseconds d) { return !c.WaitFor(d); };
  // A ticker: a long round of checks does not push the next one back, and
  // a round missed entirely is dropped.
  auto next = base::Clock::now() + kWatchEvery;
  for (;;) {
    auto left = std::max<std::chrono::nanoseconds>(next - base::Clock::now(), 0ns);
    if (!wait(ctx, left)) return;
    for (const std::string& app : live()) {
      if (ctx.Done()) return;
      CheckDisk(app);
    }
    auto now = base::Clock::now();
    do next += kWatchEvery;
    while (next <= now);
  }
}

}  // namespace qv::daemon
