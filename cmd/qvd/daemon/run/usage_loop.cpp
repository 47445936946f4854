#include "cmd/qvd/daemon/run/usage_loop.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/model/record.h"

namespace qv::daemon {

using namespace std::chrono_literals;

namespace {
constexpr auto kEvery = 10s;
constexpr auto kHostEvery = 60s;
}  // namespace

double CPUAllowance(const Project& p, size_t running) {
  const api::Resources r = ResourcesOf(p);
  int64_t copies = std::clamp<int64_t>(r.copies, 1, 4);
  if (CopiesTop(p) > copies) copies = static_cast<int64_t>(running);
  return static_cast<double>(copies) * r.cpus;
}

UsageLoop::UsageLoop(Uses u) : u_(std::move(u)) {
  if (!u_.now) u_.now = [] { return std::chrono::system_clock::now(); };
  if (u_.every <= 0ns) u_.every = kEvery;
  if (!u_.clock) u_.clock = [] { return std::chrono::steady_clock::now(); };
  if (!u_.sleep) {
    u_.sleep = [](const base::Context& ctx, std::chrono::nanoseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (!ctx.Done()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= 0ns) return true;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 100ms));
      }
      return false;
    };
  }
}

void UsageLoop::Run(const base::Context& ctx) {
  // The ticks stay on the grid of the start, so a slow pass costs no whole
  // period of waiting after it: it leaves one tick due, taken at once.
  auto due = u_.clock() + u_.every;
  for (;;) {
    Tick(ctx);
    if (ctx.Done()) return;
    const auto at = u_.clock();
    if (at < due) {
      if (!u_.sleep(ctx, due - at)) return;
      due += u_.every;
    } else {
      due += u_.every * ((at - due) / u_.every + 1);
    }
  }
}

void UsageLoop::Tick(const base::Context& ctx) {
  // Until the engine answers nothing is measured; a make room still ends
  // on time.
  if (!u_.up || !u_.up()) {
    if (u_.room) u_.room->RoomTick();
    return;
  }
  const Time now = u_.now();
  if (u_.host_memory && (!host_at_ || !(now - *host_at_ < kHostEvery))) {
    HostMemory m = u_.host_memory();
    m.seq = ++host_seq_;
    host_at_ = now;
    if (u_.room) u_.room->SetHostMemory(m);
  }
  std::map<std::string, int64_t> ram;
  std::map<std::string, Seen> next;
  std::map<std::string, AppUsage> usage;
  for (const std::string& app : u_.apps ? u_.apps() : std::vector<std::string>{}) {
    std::optional<Project> p = u_.record ? u_.record(app) : std::nullopt;
    if (!p || !IsApp(p->kind)) continue;
    std::vector<runtime::Instance> live = u_.copies ? u_.copies(app) : std::vector<runtime::Instance>{};
    if (live.empty() || !u_.stats) continue;
    Seen now_seen{now, {}};
    int64_t bytes = 0;
    bool measured = false;
    UsageSample s;
    s.at = now;
    const Seen* before = nullptr;
    if (auto it = seen_.find(app); it != seen_.end()) before = &it->second;
    if (before) s.from = before->at;
    for (const runtime::Instance& c : live) {
      auto st = u_.stats(ctx, c.ID);
      if (!st) continue;
      measured = true;
      bytes += st->MemoryBytes;
      now_seen.cpu[c.ID] = st->CPUUsec;
      if (before) {
        auto prev = before->cpu.find(c.ID);
        if (prev != before->cpu.end() && st->CPUUsec >= prev->second) {
          s.used += static_cast<double>(st->CPUUsec - prev->second);
          ++s.both;
        }
      }
    }
    if (!measured) {
      // No copy answered: the app keeps its previous measurement, so the
      // next pass still measures the time since then.
      if (before) next[app] = *before;
      if (auto it = usage_.find(app); it != usage_.end()) usage[app] = it->second;
      continue;
    }
    ram[app] = bytes >> 20;
    AppUsage rec;
    rec.at = now;
    rec.cpu = now_seen.cpu;
    rec.ram_mb = bytes >> 20;
    const double allowance = CPUAllowance(*p, live.size());
    if (before && allowance > 0) {
      const int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - before->at).count();
      if (elapsed > 0) {
        rec.from = before->at;
        rec.used = static_cast<int64_t>(s.used);
        rec.both = s.both;
        if (s.both > 0) {
          rec.cpu_pct = static_cast<int64_t>(std::round(s.used / (allowance * static_cast<double>(elapsed)) * 100));
        }
      }
    }
    usage[app] = std::move(rec);
    if (before && s.at > s.from && u_.feed) u_.feed(*p, s);
    next[app] = std::move(now_seen);
  }
  seen_ = std::move(next);
  usage_ = usage;
  if (u_.table) u_.table->Set(std::move(usage));
  if (u_.room) {
    u_.room->SetUsage(std::move(ram));
    u_.room->RoomTick();
  }
}

}  // namespace qv::daemon
