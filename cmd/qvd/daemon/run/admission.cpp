/*
 * Turns the kernel's memory figures and the providers' counts of running parts into a verdict on a
 * start. A start's path sums the reserves held, works out the budget, compares the two, and writes
 * memory.low only once the start has passed. AdmitN is the strict form and KeepReserve the lenient
 * one for apps that ran before. CheckFits does its own sum over live parts only, so apps still
 * waiting to boot don't weigh on it. Figures are read again on each call, so two calls in a row
 * may see different budgets.
 */
#include "cmd/qvd/daemon/run/admission.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "qvd/runtime/cgroup.h"

namespace qv::daemon {

namespace {

// /proc/meminfo is a few kB; a bigger file is no memory information file.
constexpr size_t kMaxMeminfoBytes = 1 << 20;

// The whole field must be a number: "12x" gives 0, not 12, and so does a value too large for 64
// bits. Callers then treat a 0 total as unknown.
int64_t Number(const std::string& field) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v;
}

std::string AppsWord(int64_t n) { return n == 1 ? "1 app" : fmt::format("{} apps", n); }

}  // namespace

Meminfo ReadMeminfo(const std::string& path) {
  Meminfo m;
  auto text = base::ReadFile(path, kMaxMeminfoBytes);
  if (!text) return m;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value)) continue;
    if (key == "MemTotal:") m.total_kb = Number(value);
    if (key == "MemAvailable:") m.available_kb = Number(value);
  }
  return m;
}

base::Status CheckDevReserve(const std::optional<int64_t>& dev_reserve_mb, const std::string& meminfo_path) {
  if (!dev_reserve_mb) return base::Ok();
  const int64_t v = *dev_reserve_mb;
  if (v < 0) return base::New(fmt::format("config: sandbox.dev_reserve_mb is {}; it can't be below 0", v));
  const int64_t total = ReadMeminfo(meminfo_path).total_kb;
  // MemTotal is rounded down to whole MB before the comparison: 8192000 kB is 8000 MB, so 8000
  // passes and 8001 fails. A total of 0 means it couldn't be read, and then no upper limit
  // applies.
  if (total > 0 && total / 1024 < v) {
    return base::New(fmt::format("config: sandbox.dev_reserve_mb is {}, more than this computer's {} MB of memory", v,
                                 total / 1024));
  }
  return base::Ok();
}

Admission::Admission(MemorySettings settings, AdmissionSeams seams, base::Logger log)
    : settings_(std::move(settings)), seams_(std::move(seams)), log_(std::move(log)) {}

// The qualifier is needed: inside the class the plain name finds this method and hides the free
// function.
Meminfo Admission::ReadMeminfo() const { return daemon::ReadMeminfo(seams_.meminfo_path); }

// The order of the cases matters: a configured reserve is used even when the memory file can't be
// read. Without one, an unknown total keeps the maximum free, which leads to the smaller budget.
int64_t Admission::KeptFree(const Meminfo& m) const {
  if (settings_.hosted_memory_mb > 0) return 0;
  if (settings_.dev_reserve_mb) return *settings_.dev_reserve_mb;
  if (m.total_kb <= 0) return kMaxKeptFreeMB;
  // Dividing by 4096 turns kB into MB and takes a quarter in one step: 16777216 kB gives 4096 MB,
  // and 67108864 kB gives 16384, cut to 12288.
  return std::min(m.total_kb / 4096, kMaxKeptFreeMB);
}

int64_t Admission::KeptFreeMB() const {
  if (settings_.hosted_memory_mb > 0) return 0;
  return KeptFree(ReadMeminfo());
}

int64_t Admission::HostedBudgetMB() const {
  if (settings_.hosted_memory_mb > 0) return settings_.hosted_memory_mb;
  const Meminfo m = ReadMeminfo();
  if (m.total_kb <= 0) return kMinBudgetMB;
  // Memory the apps already hold is missing from MemAvailable, so it is added back; otherwise the
  // budget would shrink as admitted apps fill their reserves. The shift turns bytes into MB.
  const int64_t in_use = seams_.test_engine ? 0 : runtime::HostedInUse(seams_.cgroup_root) >> 20;
  // With 2048 MB in use, 8192 available and 4096 kept free, the budget is 6144 MB.
  return std::max(in_use + m.available_kb / 1024 - KeptFree(m), kMinBudgetMB);
}

int64_t Admission::ServicesMB(const DatabaseConf* db) const { return seams_.services_mb ? seams_.services_mb(db) : 0; }

namespace {

// An empty app id leaves nobody out. An app with workers but no copies adds to the units, yet not
// to the number of apps.
Admission::Live CountLive(const std::map<std::string, LiveParts>& live, const std::string& app) {
  Admission::Live out;
  for (const auto& [id, parts] : live) {
    if (!app.empty() && id == app) continue;
    if (parts.copies > 0) ++out.apps;
    out.units += parts.copies + parts.workers;
  }
  return out;
}

}  // namespace

Admission::Live Admission::LiveCopies(const std::string& app) const {
  if (!seams_.live) return {};
  return CountLive(seams_.live(), app);
}

Admission::Counted Admission::ReservesInUse(const std::string& app) const {
  // One picture of what runs serves every step, so a copy that starts
  // meanwhile is not counted once as live and once as still to come.
  std::map<std::string, LiveParts> parts;
  if (seams_.live) parts = seams_.live();
  const Live live = CountLive(parts, app);
  Counted out{live.apps, live.units * kReserveUnitMB};
  std::map<std::string, int64_t> services;
  if (seams_.live_services_mb) services = seams_.live_services_mb();
  for (const auto& [id, mb] : services) {
    if (app.empty() || id != app) out.mb += mb;
  }
  if (!seams_.boot_pending) return out;

  for (const BootPending& p : seams_.boot_pending()) {
    if (!app.empty() && p.id == app) continue;
    const LiveParts now = parts.count(p.id) ? parts[p.id] : LiveParts{};
    // This is the part of the app's share already added above, in the same units, so that only the
    // difference is added below. A share of 2 copies and 1 worker is 1536 MB; with one copy live,
    // 1024 MB is added.
    const int64_t live_mb = (now.copies + now.workers) * kReserveUnitMB + (services.count(p.id) ? services[p.id] : 0);
    int64_t full = seams_.app_services_mb ? seams_.app_services_mb(p.id) : 0;
    if (!p.website) {
      const int64_t copies = seams_.copies ? seams_.copies(p.id) : 1;
      const int64_t workers = seams_.release_workers ? seams_.release_workers(p.id) : 0;
      full += (copies + workers) * kReserveUnitMB;
    }
    // An app with live copies was already counted by CountLive.
    if (now.copies == 0) ++out.apps;
    // Only what it has not taken yet: what it runs is counted above. An app
    // already past its share adds nothing rather than hiding others'.
    out.mb += std::max<int64_t>(full - live_mb, 0);
  }
  return out;
}

base::Status Admission::AdmitN(const std::string& app, const DatabaseConf* db, int64_t copies, int64_t workers) const {
  const Counted in_use = ReservesInUse(app);
  const int64_t used = in_use.mb;
  const int64_t own = ServicesMB(db) + workers * kReserveUnitMB;
  const int64_t budget = HostedBudgetMB();
  // A start that fills the budget exactly is admitted.
  if (used + copies * kReserveUnitMB + own > budget) {
    const std::string evidence =
        fmt::format("reserves {} MB in use + {} x {} MB + services and {} workers {} MB > budget {} MB", used, copies,
                    kReserveUnitMB, workers, own, budget);
    // With 3072 MB in use, no services or workers and a budget of 4096, 2 copies fit. Here the
    // result is below the number asked for, and it is 0 or less when not even one copy fits; the
    // refusal then speaks of the other apps instead.
    const int64_t fit = (budget - used - own) / kReserveUnitMB;
    if (copies > 1 && fit > 0) {
      return Catalogued(
          CatalogErr("QV-RESOURCES-003", {{"what", "Copies"}, {"min", "1"}, {"max", std::to_string(fit)}}, evidence));
    }
    return Catalogued(CatalogErr(
        "QV-RESOURCES-002",
        {{"apps", AppsWord(in_use.apps)}, {"GB", fmt::format("{:.1f} GB", static_cast<double>(used) / 1024)}},
        evidence));
  }
  // The whole budget is written, not this start's share, and a failed write refuses the start.
  if (base::Status st = SetAppsLow(budget); !st) return Internal(log_, "reserve memory for the app", st.error());
  return base::Ok();
}

base::Status Admission::AdmitWith(const std::string& app, const DatabaseConf* db, int64_t workers) const {
  return AdmitN(app, db, seams_.copies ? seams_.copies(app) : 1, workers);
}

base::Status Admission::KeepReserve(const std::string& app, const DatabaseConf* db, int64_t copies,
                                    int64_t workers) const {
  const int64_t own = ServicesMB(db) + (copies + workers) * kReserveUnitMB;
  const int64_t budget = HostedBudgetMB();
  // AdmitN reads the figures again and words the refusal.
  if (own > budget) return AdmitN(app, db, copies, workers);
  const int64_t total = own + ReservesInUse(app).mb;
  if (total > budget) {
    log_.Logf("qvd: {} ran before this start: started again with the reserves at {} MB, past the budget {} MB now", app,
              total, budget);
  }
  // Past the budget, memory.low rises to the full total so that it covers each reserve counted:
  // 2048 MB held by others plus 512 gives 2560.
  if (base::Status st = SetAppsLow(std::max(budget, total)); !st)
    return Internal(log_, "reserve memory for the app", st.error());
  return base::Ok();
}

base::Status Admission::SetAppsLow(int64_t mb) const {
  if (seams_.test_engine) return base::Ok();
  return runtime::SetParentLowAt(seams_.cgroup_root, mb, false);
}

bool Admission::CheckFits(int64_t extra_mb) const {
  const int64_t copies = LiveCopies("").units;
  int64_t services = 0;
  if (seams_.live_services_mb)
    for (const auto& [_, mb] : seams_.live_services_mb()) services += mb;
  const int64_t budget = HostedBudgetMB();
  // The last term is the check's own copy. Three live units, 256 MB of services and 256 extra need
  // 2560 MB.
  if (budget < extra_mb + services + kReserveUnitMB * copies + kReserveUnitMB) return false;
  if (base::Status st = SetAppsLow(budget); !st) {
    log_.Logf("qvd: the check's memory: {}", st.error().Message());
    return false;
  }
  return true;
}

int64_t Admission::ReservesFit() const {
  const int64_t used = seams_.live ? ReservesInUse("").mb : 0;
  // A remainder below 512 MB holds no reserve and is dropped; a budget already passed gives 0.
  return std::max<int64_t>((HostedBudgetMB() - used) / kReserveUnitMB, 0);
}

int64_t Admission::OverBudgetMB() const {
  if (!seams_.live) return 0;
  return std::max<int64_t>(ReservesInUse("").mb - HostedBudgetMB(), 0);
}

}  // namespace qv::daemon
