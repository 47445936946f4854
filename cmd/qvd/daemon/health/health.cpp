/*
 * Samples the machine and its running apps once per pass, keeps the readings in ring histories on
 * disk, and answers health requests from them. Loop calls Tick, which does the slow reading of
 * /proc, /sys and the containers without the lock, then takes mu_ to work out the machine's CPU
 * share and add the points. CPU shares need two passes, as they come from the difference between
 * counters. Health and ProjectHealth gather project data first and then read the same rings under
 * mu_. Whoever takes the lock first for a pass or a request loads the saved rings, once per
 * service.
 */
#include "cmd/qvd/daemon/health/health.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/run/admission.h"
#include "cmd/qvd/daemon/model/service_rules.h"
#include "core/api/health_text.h"
#include "qvd/runtime/services.h"
#include "re2/re2.h"

namespace qv::daemon {

using Json = base::json::Value;
using namespace std::chrono_literals;

namespace {

// Bounds on reading the stat file, 1 MiB in total and 64 KiB for a line, so that a health root
// with something odd in its place can't keep a pass busy for long.
constexpr size_t kStatLimit = 1 << 20;
constexpr size_t kStatLine = 64 << 10;

// Driver names, as found in a hwmon "name" file, whose readings count as the CPU's. ReadTemp
// prefers them to other sensors, so a CPU whose driver isn't listed is shown by the hottest sensor
// of any kind.
const std::set<std::string> kCPUSensors = {"coretemp",    "k10temp",     "k8temp",      "zenpower",
                                           "cpu_thermal", "cpu-thermal", "soc_thermal", "cpu0_thermal"};

// Whole minutes since 1970, the index of the fine ring: 1700000000 s gives 28333333. Dividing it
// by 15 gives the index of the coarse ring.
int64_t MinuteOf(HealthTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 60;
}

// Keeps "not known" apart from 0: a missing reading becomes null.
Json Nullable(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Treats a run of blanks as one separator, which the stat file needs: its first line has two
// spaces after "cpu", and they must not yield an empty field. The casts are there because isspace
// is undefined for negative char values.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t s = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > s) out.emplace_back(line.substr(s, i - s));
  }
  return out;
}

std::optional<uint64_t> ParseU64(const std::string& s) {
  // 20 digits is the length of the largest 64-bit value, so anything longer can't fit.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Accepts one leading sign. A sign alone or a doubled one fails in ParseU64. The magnitude may be
// at most INT64_MAX, so the negation can't overflow; the price is that the lowest int64 value is
// refused.
std::optional<int64_t> ParseI64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  bool neg = s[0] == '-';
  auto u = ParseU64(neg || s[0] == '+' ? s.substr(1) : s);
  if (!u || *u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return neg ? -static_cast<int64_t>(*u) : static_cast<int64_t>(*u);
}

bool AppKind(const Project& p) { return p.kind == "node" || p.kind == "image"; }
bool BackendOn(const Project& p) { return p.database && p.database->backend; }

// "peak" is written just for points that have one, which the one-minute series doesn't. No points
// gives {"points": []}, so a reader can loop without a null check.
Json PointsJSON(const std::vector<HealthPoint>& pts) {
  Json arr = Json::array();
  for (const auto& p : pts) {
    Json j = {{"t", p.t}, {"v", p.v}};
    if (p.peak) j["peak"] = *p.peak;
    arr.push_back(std::move(j));
  }
  return Json{{"points", std::move(arr)}};
}

}  // namespace

double Round1(double v) { return std::round(v * 10) / 10; }

Json ToJSON(const HostNow& h) {
  Json j = {{"at", base::FormatRFC3339(h.at)},
            {"cpu_pct", Nullable(h.cpu_pct)},
            {"memory_used_mb", h.memory_used_mb},
            {"memory_total_mb", h.memory_total_mb},
            {"disk_used_mb", h.disk_used_mb},
            {"disk_free_mb", h.disk_free_mb},
            {"temp_c", Nullable(h.temp_c)}};
  // Present when true and left out otherwise, so readers test for the field.
  if (h.no_sensor) j["no_sensor"] = true;
  return j;
}

Json ToJSON(const AppNow& a) {
  return Json{{"at", base::FormatRFC3339(a.at)}, {"cpu_pct", Nullable(a.cpu_pct)}, {"memory_mb", a.memory_mb}};
}

Json ToJSON(const AppSize& s) {
  Json services = Json::array();
  for (const auto& x : s.services) services.push_back(x);
  return Json{{"name", s.name},         {"cpus", s.cpus},       {"memory_mb", s.memory_mb},
              {"reserved_mb", s.reserved_mb}, {"disk_mb", s.disk_mb}, {"copies", s.copies},
              {"workers", s.workers},   {"services", std::move(services)}};
}

// Used space is what isn't free for anyone, while free space is what an ordinary user may still
// fill, so the blocks kept for root are in neither. With 1000 blocks, 300 free and 250 available,
// used is 700 and free 250, which adds up to 950. The counts are in units of f_frsize, not
// f_bsize.
base::Result<FsUse> StatfsData(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::SysErr("statfs " + path, errno);
  FsUse u;
  u.used = static_cast<uint64_t>(st.f_frsize) * (st.f_blocks - st.f_bfree);
  u.free = static_cast<uint64_t>(st.f_frsize) * st.f_bavail;
  return u;
}

// Fills *out only on success, so a caller's old value survives a failed read. The counters are
// totals since boot; a share needs two of these reads.
bool ReadCPUTimes(const std::string& path, CPUTimes* out) {
  std::ifstream in(path);
  if (!in) return false;
  CPUTimes t;
  bool found = false;
  size_t read = 0;
  std::string line;
  while (read < kStatLimit && std::getline(in, line)) {
    read += line.size() + 1;
    if (line.size() > kStatLine) return false;
    auto f = SplitFields(line);
    // The cpu lines stand together at the top of the file, so the first other line ends the work.
    if (f.empty() || f[0].rfind("cpu", 0) != 0) break;
    if (f[0] == "cpu") {
      uint64_t total = 0, busy = 0;
      // Stops after the eighth counter: the guest times that follow are already contained in user
      // and nice, and would be counted twice.
      for (size_t i = 1; i < f.size() && i <= 8; ++i) {
        auto v = ParseU64(f[i]);
        if (!v) return false;
        total += *v;
        // Fields 4 and 5 are idle and iowait. "cpu 100 0 50 800 50 0 0 0" gives a total of 1000
        // and 150 busy.
        if (i != 4 && i != 5) busy += *v;
      }
      t.busy = busy;
      t.total = total;
      found = true;
    } else {
      // The lines cpu0, cpu1 and so on are counted to get the number of CPUs, which SampleApp
      // divides by.
      ++t.n;
    }
  }
  if (!found || t.total == 0) return false;
  *out = t;
  return true;
}

// Returns at most 256 bytes, enough for the one-value files of /sys, and an empty string when the
// file can't be opened. It reads on after a short or interrupted read; after a real error it
// returns what it has so far.
std::string ReadSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  base::Fd f(fd);
  char buf[256];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(f.Get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string(buf, got);
}

// Finds the hottest plausible reading, with CPU sensors going first. A folder or file that can't
// be read is passed over, and nullopt means that no sensor gave a usable value.
std::optional<double> ReadTemp(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(n);
  }
  ::closedir(d);
  std::optional<double> any, cpu;
  for (const auto& entry : entries) {
    const std::string dir = folder + "/" + entry;
    const std::string name = base::TrimSpace(ReadSmall(dir + "/name"));
    DIR* sd = ::opendir(dir.c_str());
    if (sd == nullptr) continue;
    std::vector<std::string> files;
    while (dirent* e = ::readdir(sd)) {
      std::string n = e->d_name;
      // "temp" and "_input" make 10 characters, so a longer name has something in between:
      // "temp1_input" is taken, "temp_input" is not.
      if (n.rfind("temp", 0) == 0 && n.size() > 10 && n.compare(n.size() - 6, 6, "_input") == 0) files.push_back(n);
    }
    ::closedir(sd);
    for (const auto& file : files) {
      auto v = ParseI64(base::TrimSpace(ReadSmall(dir + "/" + file)));
      if (!v) continue;
      double c = static_cast<double>(*v) / 1000;
      // The files hold thousandths of a degree, so 45500 is 45.5. Readings below 1 or above 150
      // are dropped, which keeps a sensor that reports 0 out of the result.
      if (c < 1 || c > 150) continue;
      if (!any || c > *any) any = c;
      if (kCPUSensors.count(name) != 0 && (!cpu || c > *cpu)) cpu = c;
    }
  }
  // The CPU wins even when something else is hotter: a disk at 61 and coretemp at 48 give 48.
  return cpu ? cpu : any;
}

// Each part has its own ok flag, so a machine without a sensor, or one unreadable file, still
// gives the other values.
HostSample HostReader::Read() const {
  HostSample s;
  // "/" becomes empty so that the joined paths start with one slash. Just the /proc and /sys paths
  // get this prefix; data_root is used as it is.
  const std::string r = root.empty() || root == "/" ? "" : root;
  s.cpu_ok = ReadCPUTimes(r + "/proc/stat", &s.cpu);
  Meminfo m = ReadMeminfo(r + "/proc/meminfo");
  if (m.total_kb > 0) {
    s.mem_total_mb = m.total_kb / 1024;
    // Memory in use is the total less what is available, so cache that the kernel can give back
    // doesn't count: 16384000 kB with 10240000 available gives 6000 MB.
    s.mem_used_mb = (m.total_kb - m.available_kb) / 1024;
    s.mem_ok = true;
  }
  auto fs = statfs ? statfs(data_root) : StatfsData(data_root);
  if (fs) {
    s.disk_used_mb = static_cast<int64_t>(fs->used / 1048576);
    s.disk_free_mb = static_cast<int64_t>(fs->free / 1048576);
    s.disk_ok = true;
  }
  if (auto t = ReadTemp(r + "/sys/class/hwmon")) {
    s.temp_c = *t;
    s.temp_ok = true;
  }
  return s;
}

// Makes the record for "now" and the ring's point from the same sample. The slots of the point are
// CPU, memory, disk and temperature, in that order; Health reads them by these numbers, and so do
// the saved files, so the order must stay. A slot without a reading keeps NoData.
std::pair<HostNow, std::vector<float>> HostPoint(const std::optional<CPUTimes>& prev, HealthTime at,
                                                 const HostSample& s) {
  std::vector<float> pt(4, NoData());
  HostNow h;
  h.at = at;
  // Both counters must fit the previous sample: the total has to have grown, which also rules out
  // dividing by zero, and busy must not have fallen, since the unsigned difference would wrap. The
  // first pass has no previous sample and so gives no share. From 100 busy of 1000 to 160 of 1400
  // is 60 / 400, or 15%.
  if (s.cpu_ok && prev && prev->total < s.cpu.total && prev->busy <= s.cpu.busy) {
    double pct = Round1(static_cast<double>(s.cpu.busy - prev->busy) / static_cast<double>(s.cpu.total - prev->total) *
                        100);
    h.cpu_pct = pct;
    pt[0] = static_cast<float>(pct);
  }
  if (s.mem_ok) {
    h.memory_used_mb = s.mem_used_mb;
    h.memory_total_mb = s.mem_total_mb;
    pt[1] = static_cast<float>(s.mem_used_mb);
  }
  if (s.disk_ok) {
    h.disk_used_mb = s.disk_used_mb;
    h.disk_free_mb = s.disk_free_mb;
    pt[2] = static_cast<float>(s.disk_used_mb);
  }
  if (s.temp_ok) {
    double t = Round1(s.temp_c);
    h.temp_c = t;
    pt[3] = static_cast<float>(t);
  } else {
    h.no_sensor = true;
  }
  return {h, pt};
}

// Adds up an app's containers into one reading. A container whose stats fail is left out, and if
// that leaves none the result is nullopt, so the app gets no point and not a zero. The second half
// of the result holds the raw counters that the next pass needs as prev.
std::optional<std::pair<AppNow, AppCPUAt>> SampleApp(const base::Context& ctx, const StatsFunc& stats,
                                                     const std::vector<std::string>& containers,
                                                     const AppCPUAt* prev, int cpus, HealthTime at) {
  AppCPUAt now;
  now.at = at;
  int64_t mem = 0;
  for (const auto& id : containers) {
    auto st = stats(ctx, id);
    if (!st) continue;
    now.cpu[id] = st->CPUUsec;
    mem += st->MemoryBytes;
  }
  if (now.cpu.empty()) return std::nullopt;
  AppNow a;
  a.at = at;
  a.memory_mb = mem >> 20;
  if (prev != nullptr && cpus > 0) {
    int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(at - prev->at).count();
    int64_t used = 0;
    bool both = false;
    for (const auto& [id, c] : now.cpu) {
      auto it = prev->cpu.find(id);
      // A container that is new, or whose counter has gone back because it was restarted, has no
      // usable difference and is skipped. Its memory was counted above all the same.
      if (it == prev->cpu.end() || c < it->second) continue;
      used += c - it->second;
      both = true;
    }
    // Without one container seen in both passes the share is unknown, not 0. It is a share of the
    // whole machine: 30 s of CPU time within 60 s on 4 CPUs is 30 / 240, or 12.5%.
    if (elapsed > 0 && both) {
      a.cpu_pct = Round1(static_cast<double>(used) / (static_cast<double>(elapsed) * cpus) * 100);
    }
  }
  return std::make_pair(a, std::move(now));
}

// Turns one field of a ring into points for a chart, with times in seconds since 1970. Minutes
// without data are left out, so a gap shows as missing points. A null ring, for an app not sampled
// yet, gives none.
std::vector<HealthPoint> Series(const Ring* r, int f, const std::string& range, HealthTime at) {
  std::vector<HealthPoint> out;
  if (r == nullptr) return out;
  const int64_t m = MinuteOf(at);
  if (range == "24h") {
    // 1440 minutes, the current one included.
    for (int64_t x = m - 1439; x <= m; ++x) {
      float v = r->Minute(x, f);
      if (IsNoData(v)) continue;
      out.push_back(HealthPoint{x * 60, Round1(v), std::nullopt});
    }
    return out;
  }
  // A range that is neither "24h" nor "30d" is treated as seven days.
  const int64_t days = range == "30d" ? 30 : 7;
  const int64_t q = m / 15;
  // A day has 96 quarter hours, so seven days are 672 of them, ending with the one now running.
  // Index times 900 is the start of the quarter in seconds.
  for (int64_t x = q - days * 96 + 1; x <= q; ++x) {
    float v = r->Average(x, f);
    if (IsNoData(v)) continue;
    float p = r->Peak(x, f);
    out.push_back(HealthPoint{x * 900, Round1(v), IsNoData(p) ? std::nullopt : std::optional<double>(Round1(p))});
  }
  return out;
}

// Looks over the same 1440 minutes as the 24-hour series and rounds at the end, so the peak agrees
// with the highest point shown there.
std::optional<double> Peak24h(const Ring* r, int f, HealthTime at) {
  if (r == nullptr) return std::nullopt;
  const int64_t m = MinuteOf(at);
  std::optional<float> best;
  for (int64_t x = m - 1439; x <= m; ++x) {
    float v = r->Minute(x, f);
    if (IsNoData(v)) continue;
    if (!best || v > *best) best = v;
  }
  if (!best) return std::nullopt;
  return Round1(*best);
}

// Adds up what an app may use with everything running. Each copy and each release worker counts
// with the full size, then each service adds its own share: 2 copies and 1 worker at 1 CPU and
// 1024 MB make 3 CPUs, 3072 MB and 1536 MB reserved.
AppSize SizeOf(const api::Resources& r, int64_t copies, int64_t workers, const std::vector<std::string>& services,
               bool supabase) {
  AppSize s;
  s.name = "Custom";
  for (const char* n : {"small", "standard", "large"}) {
    const auto& sz = api::Sizes().at(std::string(n));
    // A preset's name is used when all three values match; one changed value makes it "Custom".
    if (sz.cpus == r.cpus && sz.ram_mb == r.ram_mb && sz.disk_mb == r.disk_mb) {
      s.name = n;
      s.name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s.name[0])));
    }
  }
  s.disk_mb = r.disk_mb;
  s.copies = copies;
  s.workers = workers;
  const int64_t c = copies + workers;
  s.cpus = static_cast<double>(c) * r.cpus;
  s.memory_mb = r.ram_mb * c;
  s.reserved_mb = c * 512;
  for (const auto& name : services) {
    auto [k, ok] = runtime::KindOf(name);
    double cpu = k.CPUs;
    // These services count with the app's own CPU setting, but at least one: 0.5 becomes 1 and 2
    // stays 2. The others keep the figure of their kind.
    if (name == "storage" || (name == "postgres" && supabase)) cpu = std::max(r.cpus, 1.0);
    s.cpus += cpu;
    s.memory_mb += k.MemoryMB;
    s.reserved_mb += k.ReserveMB;
    // A service that KindOf doesn't know is listed under its plain name.
    s.services.push_back(ok ? k.Label : name);
  }
  return s;
}

// Chooses how a project is sized. Apps count copies, workers and services, a website with a
// backend counts services and disk, and a plain website counts disk alone. Other kinds come back
// with sized false, which AppHealthLocked shows as a zero size.
SizedApp WithSize(const Project& p, int64_t release_workers) {
  SizedApp out;
  const api::Resources r = ResourcesOf(p);
  const DatabaseConf* db = p.database ? &*p.database : nullptr;
  if (AppKind(p)) {
    out.sized = true;
    // Copies are held to 1 to 4: a record with 0 counts as 1, and one with 9 as 4.
    out.size = SizeOf(r, std::clamp<int64_t>(r.copies, 1, 4), release_workers, ServiceList(db), db && db->supabase);
  } else if (p.kind == "static" && BackendOn(p)) {
    out.sized = true;
    out.website = true;
    api::Resources disk_only;
    disk_only.disk_mb = r.disk_mb;
    out.size = SizeOf(disk_only, 0, 0, ServiceList(db), true);
    // SizeOf has named the size, but a website has no size of its own to choose, so the name is
    // taken off again.
    out.size.name.clear();
  } else if (p.kind == "static") {
    out.sized = true;
    out.website = true;
    out.size.disk_mb = r.disk_mb;
  }
  return out;
}

// ---- the service --------------------------------------------------------------

HealthService::HealthService(Uses u) : u_(std::move(u)) {
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
  // A zero or negative interval would make Loop run without a pause.
  if (u_.every <= 0ns) u_.every = 60s;
}

// Tells which projects have containers to measure. Tick and Health both go by it, so the list
// splits into apps and sites just as the sampling does.
bool HealthService::Sampled(const Project& p) { return AppKind(p) || (p.kind == "static" && BackendOn(p)); }

// Hands out a shared pointer to a record that isn't changed any more: Tick puts a new one in its
// place, so the caller can go on reading without the lock. It is null until a pass has read
// something.
std::shared_ptr<const HostNow> HealthService::Newest() const {
  std::lock_guard lk(mu_);
  return host_now_;
}

// Runs the first pass at once, then one per interval until the context ends. The steady clock
// keeps a change of the system time from stretching or skipping a wait.
void HealthService::Loop(const base::Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    Tick(ctx);
    // Counts from the time the pass was due, not from its end, so the rhythm doesn't drift: with
    // 60 s between passes, one that took 5 s is followed by a wait of 55 s.
    next += u_.every;
    const auto now = std::chrono::steady_clock::now();
    // At most one pending tick: a pass that overran starts the next at
    // once and the missed ones are dropped.
    if (next < now) next = now;
    if (ctx.WaitFor(next - now)) return;
  }
}

// Reading stats can take a while, so it runs without mu_ and requests are answered meanwhile. The
// lock is held twice, briefly to copy the old counters and again to store the results. One time
// stamp serves the whole pass, so the machine's and the apps' points fall in the same minute.
void HealthService::Tick(const base::Context& ctx) {
  const HealthTime at = u_.now();
  HostReader reader{u_.health_root.empty() ? "/" : u_.health_root, u_.data_root, u_.statfs};
  const HostSample hs = reader.Read();
  std::map<std::string, AppCPUAt> prev;
  {
    std::lock_guard lk(mu_);
    prev = app_cpu_;
  }
  std::map<std::string, std::pair<AppNow, AppCPUAt>> sampled;
  StatsFunc stats = u_.stats ? u_.stats() : StatsFunc{};
  if (stats && u_.app_ids) {
    // If the stat file couldn't be read the count is 0, and SampleApp then gives memory without a
    // CPU share.
    const int cpus = hs.cpu_ok ? hs.cpu.n : 0;
    for (const auto& id : u_.app_ids()) {
      auto p = u_.get(id);
      if (!p || !Sampled(*p)) continue;
      auto it = prev.find(id);
      std::vector<std::string> ids = u_.containers ? u_.containers(id) : std::vector<std::string>{};
      auto s = SampleApp(ctx, stats, ids, it == prev.end() ? nullptr : &it->second, cpus, at);
      if (s) sampled.emplace(id, std::move(*s));
    }
  }
  std::lock_guard lk(mu_);
  // Has to come before any point is added: loading replaces the rings, and saving an unloaded one
  // would overwrite the history on disk.
  LoadLocked();
  const int64_t m = MinuteOf(at);
  if (hs.cpu_ok || hs.mem_ok || hs.disk_ok) {
    auto [rec, pt] = HostPoint(prev_cpu_, at, hs);
    host_now_ = std::make_shared<const HostNow>(rec);
    // Replaced after HostPoint has used the old counters, and kept when this read failed, so the
    // next share spans the longer gap.
    if (hs.cpu_ok) prev_cpu_ = hs.cpu;
    SaveSeries("host", host_, m, pt);
  }
  // Starting empty drops the "now" of an app that has stopped, and its old counters too, so that
  // its CPU share begins afresh when it runs again. Its ring stays.
  app_now_.clear();
  app_cpu_.clear();
  for (auto& [id, s] : sampled) {
    // The app may have been deleted while the stats were read. Without this second look its
    // history files would come back after Forget had removed them.
    if (!u_.get(id)) continue;
    app_now_[id] = s.first;
    app_cpu_[id] = s.second;
    auto it = apps_.try_emplace(id, Ring(2)).first;
    const float cpu = s.first.cpu_pct ? static_cast<float>(*s.first.cpu_pct) : NoData();
    SaveSeries("app-" + id, it->second, m, {cpu, static_cast<float>(s.first.memory_mb)});
  }
}

// Adds one point and writes what changed; the caller holds mu_. A failed write is logged and no
// more: the ring in memory has the point, and the next save tries again.
void HealthService::SaveSeries(const std::string& name, Ring& r, int64_t m, const std::vector<float>& values) {
  const int64_t coarse_before = r.coarse_last;
  if (!r.Add(m, values)) return;
  if (base::Status st = base::MkdirAll(Folder(), 0700); !st) {
    u_.log.Logf("qvd: health history: {}", st.error().Message());
    return;
  }
  auto [fine, coarse] = RingPaths(Folder(), name);
  if (base::Status st = r.SaveFine(fine); !st) u_.log.Logf("qvd: health history {}: {}", name, st.error().Message());
  // The coarse file is written just when this point moved coarse_last, which spares a write on
  // most passes.
  if (r.coarse_last != coarse_before) {
    if (base::Status st = r.SaveCoarse(coarse); !st) {
      u_.log.Logf("qvd: health history {}: {}", name, st.error().Message());
    }
  }
}

void HealthService::LoadLocked() {
  if (loaded_) return;
  // Set before the work, so a damaged file is reported once and not at each pass or request.
  loaded_ = true;
  apps_.clear();
  app_now_.clear();
  app_cpu_.clear();
  {
    auto [fine, coarse] = RingPaths(Folder(), "host");
    auto [ring, err] = LoadRing(fine, coarse, 4);
    // The ring that LoadRing returns is used even after an error; the history then starts again
    // and sampling goes on.
    if (err) u_.log.Logf("qvd: health history of this machine: {}; starting it again", err.Message());
    host_ = std::move(ring);
  }
  std::vector<std::string> names;
  // Names are collected and the folder closed first, because the loop below deletes files from it.
  if (DIR* d = ::opendir(Folder().c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  static const re2::RE2 kID("^[A-Za-z0-9_-]{1,128}$");
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string stem;
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".1m") == 0) {
      stem = n.substr(0, n.size() - 3);
    } else if (n.size() > 4 && n.compare(n.size() - 4, 4, ".15m") == 0) {
      stem = n.substr(0, n.size() - 4);
    } else {
      continue;
    }
    if (stem.rfind("app-", 0) != 0) continue;
    std::string id = stem.substr(4);
    // An app has two files, ".1m" and ".15m", that lead to the same id; the second one met is
    // skipped, as LoadRing takes both at once.
    if (!seen.insert(id).second) continue;
    auto [fine, coarse] = RingPaths(Folder(), stem);
    // Clears out history left over from apps that no longer exist. The pattern is tested first, so
    // u_.get is asked only about ids of a plausible form.
    if (!re2::RE2::FullMatch(id, kID) || !u_.get(id)) {
      ::unlink(fine.c_str());
      ::unlink(coarse.c_str());
      continue;
    }
    auto [ring, err] = LoadRing(fine, coarse, 2);
    if (err) u_.log.Logf("qvd: health history of {}: {}; starting it again", id, err.Message());
    apps_.insert_or_assign(id, std::move(ring));
  }
}

// Drops an app's history from memory and disk. Call it once u_.get no longer finds the app, or the
// next pass would sample it and write the files again. A missing file is no error, since an app
// that was never sampled has none.
void HealthService::Forget(const std::string& app) {
  std::lock_guard lk(mu_);
  apps_.erase(app);
  app_now_.erase(app);
  app_cpu_.erase(app);
  auto [fine, coarse] = RingPaths(Folder(), "app-" + app);
  for (const auto& f : {fine, coarse}) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) {
      u_.log.Logf("qvd: health history of {}: {}", app, base::SysErr("remove " + f, errno).Message());
    }
  }
}

// Called before mu_ is taken, so the release_workers callback doesn't run under the lock.
HealthService::Entry HealthService::EntryOf(const Project& p) const {
  Entry e{p.id, p.name, {}};
  const int64_t workers = AppKind(p) && u_.release_workers ? u_.release_workers(p.id) : 0;
  e.size = WithSize(p, workers);
  return e;
}

// The caller holds mu_ and has loaded the rings. An app without a ring still gets each chart
// field, with null peaks and empty series; "now" is missing if the last pass had no reading for
// it.
Json HealthService::AppHealthLocked(const Entry& e, const std::string& range, HealthTime at) const {
  auto it = apps_.find(e.id);
  const Ring* r = it == apps_.end() ? nullptr : &it->second;
  Json j = {{"id", e.id}, {"name", e.name}};
  if (e.size.website) j["website"] = true;
  if (e.size.sized) {
    j["size"] = ToJSON(e.size.size);
    j["size_line"] = api::sizes::SizeLine(e.size.website, j["size"]);
  } else {
    j["size"] = ToJSON(AppSize{});
    j["size_line"] = "";
  }
  if (auto n = app_now_.find(e.id); n != app_now_.end()) j["now"] = ToJSON(n->second);
  j["peaks_24h"] = Json{{"cpu_pct", Nullable(Peak24h(r, 0, at))}, {"memory_mb", Nullable(Peak24h(r, 1, at))}};
  j["cpu_pct"] = PointsJSON(Series(r, 0, range, at));
  j["memory_mb"] = PointsJSON(Series(r, 1, range, at));
  return j;
}

api::R<api::Json> HealthService::Health(const api::Ctx&, const std::string& range) {
  Json card = u_.capacity ? u_.capacity() : Json::object();
  Json out = Json::object();
  out["name"] = u_.machine_name ? u_.machine_name() : "";
  out["range"] = range;
  out["step"] = range == "24h" ? 60 : 900;
  out["machine"] = Json::object();
  out["apps_fit"] = card.is_object() ? card.value("apps_fit", int64_t{0}) : int64_t{0};
  out["fit_line"] = api::sizes::CapacityLine(card);

  std::vector<Project> apps, sites;
  for (const auto& id : u_.app_ids ? u_.app_ids() : std::vector<std::string>{}) {
    auto p = u_.get(id);
    if (!p) continue;
    if (Sampled(*p)) {
      apps.push_back(*p);
    } else if (p->kind == "static") {
      sites.push_back(*p);
    }
  }
  auto by_name = [](const Project& a, const Project& b) { return base::Lower(a.name) < base::Lower(b.name); };
  std::sort(apps.begin(), apps.end(), by_name);
  std::sort(sites.begin(), sites.end(), by_name);

  double cpus = 0;
  int64_t mem = 0, disk = 0;
  std::vector<Entry> entries;
  // Apps go in first and sites after them, each sorted by name. The loop at the end relies on this
  // order to tell them apart by index alone.
  for (const auto* list : {&apps, &sites}) {
    for (const auto& p : *list) {
      Entry e = EntryOf(p);
      const bool running =
          e.size.website ? (u_.services_now && u_.services_now(p.id)) : (u_.copies_now && u_.copies_now(p.id));
      if (running) {
        cpus += e.size.size.cpus;
        mem += e.size.size.memory_mb;
      }
      // Disk is added whether or not the app runs, since a stopped app keeps its files; CPU and
      // memory count only while it runs.
      disk += e.size.size.disk_mb;
      entries.push_back(std::move(e));
    }
  }
  Json alloc = {{"cpus", cpus},
                {"machine_cpus", u_.machine_cpus ? u_.machine_cpus() : 0},
                {"memory_mb", mem},
                {"machine_memory_mb", 0},
                {"reserved_mb", 0},
                {"disk_mb", disk},
                {"machine_disk_mb", 0}};
  if (u_.reserved_mb) {
    // If the reservation can't be read, the 0 set above stays.
    if (auto r = u_.reserved_mb()) alloc["reserved_mb"] = *r;
  }

  const HealthTime at = u_.now();
  std::lock_guard lk(mu_);
  LoadLocked();
  Json& machine = out["machine"];
  if (host_now_) {
    machine["now"] = ToJSON(*host_now_);
    alloc["machine_memory_mb"] = host_now_->memory_total_mb;
    alloc["machine_disk_mb"] = host_now_->disk_used_mb + host_now_->disk_free_mb;
  } else {
    machine["now"] = nullptr;
    // No pass has finished yet, so the totals are read on the spot to give the allocation
    // something to be compared with. This sample isn't stored and adds no point; "now" stays null.
    HostReader reader{u_.health_root.empty() ? "/" : u_.health_root, u_.data_root, u_.statfs};
    HostSample s = reader.Read();
    if (s.mem_ok || s.disk_ok) {
      alloc["machine_memory_mb"] = s.mem_total_mb;
      alloc["machine_disk_mb"] = s.disk_used_mb + s.disk_free_mb;
    }
  }
  out["allocated"] = alloc;
  out["allocated_line"] = api::sizes::AllocatedLine(alloc);
  // The numbers are the slots filled by HostPoint. Disk, slot 2, has a series but no peak.
  machine["peaks_24h"] = Json{{"cpu_pct", Nullable(Peak24h(&host_, 0, at))},
                              {"memory_used_mb", Nullable(Peak24h(&host_, 1, at))},
                              {"temp_c", Nullable(Peak24h(&host_, 3, at))}};
  machine["cpu_pct"] = PointsJSON(Series(&host_, 0, range, at));
  machine["memory_used_mb"] = PointsJSON(Series(&host_, 1, range, at));
  machine["disk_used_mb"] = PointsJSON(Series(&host_, 2, range, at));
  machine["temp_c"] = PointsJSON(Series(&host_, 3, range, at));
  Json list = Json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i < apps.size()) {
      list.push_back(AppHealthLocked(entries[i], range, at));
      continue;
    }
    // A site: its size only, never sampled.
    Json j = {{"id", entries[i].id}, {"name", entries[i].name}, {"website", true}};
    j["size"] = ToJSON(entries[i].size.size);
    j["size_line"] = api::sizes::SizeLine(true, j["size"]);
    j["peaks_24h"] = Json{{"cpu_pct", nullptr}, {"memory_mb", nullptr}};
    j["cpu_pct"] = PointsJSON({});
    j["memory_mb"] = PointsJSON({});
    list.push_back(std::move(j));
  }
  out["apps"] = std::move(list);
  return out;
}

// Answers for one project with the same entry that Health gives an app. An unknown id returns the
// lookup's own error, before the lock is taken.
api::R<api::Json> HealthService::ProjectHealth(const api::Ctx&, const std::string& id, const std::string& range) {
  auto p = u_.get(id);
  if (!p) return p.error();
  Entry e = EntryOf(*p);
  const HealthTime at = u_.now();
  std::lock_guard lk(mu_);
  LoadLocked();
  return Json{{"range", range}, {"step", range == "24h" ? 60 : 900}, {"app", AppHealthLocked(e, range, at)}};
}

}  // namespace qv::daemon
