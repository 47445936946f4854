/*
 * Reads and writes cgroup control files straight from the filesystem, picking the version 2 or
 * version 1 layout anew on each call by probing the root. The entry points ending in At turn a
 * cgroup path into folders through CgroupDir, then hand them to the code for that layout, which
 * gives its results in version 2's terms. Stats readers stop at the first file they cannot read or
 * parse. Usage readers go through UsageFiles instead, which notes unreadable files and lets the
 * rest of the record be filled. Weights are checked before a file is opened, because opening it
 * for writing empties it.
 */
#include "qvd/runtime/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/harden.h"

namespace qv::runtime {
namespace {

// The hosted parent is named after the engine's namespace, which is what
// containerd's default cgroup path /<namespace>/<id> puts every container
// below.
const std::string& Hosted() { return paths.Namespace; }

// A statistics file may hold up to this many bytes; one more is refused.
constexpr size_t kStatFileMax = 4096;
// memory.stat runs to some 50 lines; its whole text is needed.
constexpr size_t kMemoryStatMax = 64 << 10;

// Reads at most max+1 bytes of path; max+1 of them is a file too long.
Result<std::string> ReadCapped(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::SysErr("open " + path, errno);
  base::Fd f(fd);
  std::string out(max + 1, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop runs until end of file or a full
  // buffer.
  while (got < out.size()) {
    ssize_t n = ::read(f.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("read " + path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A text of exactly max bytes passes; a longer one is refused here, so no caller parses a
  // cut-off text as if it were whole.
  if (got > max) return base::New("runtime: " + path + " is too long");
  out.resize(got);
  return out;
}

Result<std::string> ReadStatFile(const std::string& dir, std::string_view name) {
  return ReadCapped(dir + "/" + std::string(name), kStatFileMax);
}

// A signed decimal in the whole text, as the kernel writes them.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign has no digits and is refused like an empty text.
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number so that the lowest value fits too.
  int64_t v = 0;
  constexpr int64_t lo = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Division rounds toward zero, so this is the exact bound below which v * 10 - d would
    // overflow. With v at -922337203685477580, a digit 8 still fits and gives the lowest value,
    // while a digit 9 is refused.
    if (v < (lo + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The lowest value has no positive counterpart, so 9223372036854775808 without a minus is
    // refused rather than negated.
    if (v == lo) return std::nullopt;
    v = -v;
  }
  return v;
}

// Splits on runs of blanks, so no field is ever empty. The fields are views into line, whose text
// must outlive them.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A text that ends in a newline yields one last empty line, and an empty text yields a single
// empty line, so callers must skip or trim these. The lines are views into text.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

// Writes the whole value into dir/name, making a missing file with mode
// 0644 (only ever so in a tree that is not the kernel's).
base::Status WriteValue(const std::string& path, const std::string& value) {
  // O_TRUNC matters on an ordinary file: "25" written over "10000" would otherwise leave "25000".
  // O_CREAT makes the file but not its folder, so writing to a removed cgroup still fails.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::SysErr("open " + path, errno);
  base::Fd f(fd);
  size_t done = 0;
  while (done < value.size()) {
    ssize_t n = ::write(f.Get(), value.data() + done, value.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("write " + path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". Both "/" and "." are their own parents, so
// a loop climbing with this needs its own stop condition.
std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The version 1 memory controller writes this for "no limit": the largest
// signed value rounded down to a page.
bool V1Unlimited(int64_t v) {
  static const int64_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<int64_t>(p) : int64_t{4096};
  }();
  // Dividing before multiplying rounds down without overflow. With 4096-byte pages the threshold
  // is 9223372036854771712, and anything from there up counts as no limit.
  return v >= std::numeric_limits<int64_t>::max() / page * page;
}

// The files of one cgroup as ReadUsage reads them: each one that cannot be
// read is noted, in the order it was asked for.
class UsageFiles {
 public:
  // Only the bare file name is noted, whatever the reason for the failure, a text over the size
  // cap included.
  std::optional<std::string> Read(const std::string& dir, std::string_view name) {
    auto r = ReadStatFile(dir, name);
    if (!r) {
      missing_.emplace_back(name);
      return std::nullopt;
    }
    return std::move(*r);
  }
  // Key-value lines; an absent key reads as 0.
  std::map<std::string, int64_t> Pairs(const std::string& dir, std::string_view name) {
    std::map<std::string, int64_t> out;
    auto text = Read(dir, name);
    // An unreadable file gives an empty map, so a caller's lookup with [] yields 0.
    if (!text) return out;
    for (auto line : Lines(*text)) {
      std::string t = base::TrimSpace(line);
      size_t cut = t.find_first_of(" \t");
      // Skips blank lines as well as a key that has no value.
      if (cut == std::string::npos) continue;
      // The value is everything after the first blank; "max x" is stored as 0, and a repeated key
      // keeps its last value.
      out[t.substr(0, cut)] = ParseInt(base::TrimSpace(std::string_view(t).substr(cut + 1))).value_or(0);
    }
    return out;
  }
  // Gives 0 both for an unreadable file and for text that is no number, such as "max"; only the
  // unreadable file shows up in Err.
  int64_t Number(const std::string& dir, std::string_view name) {
    auto text = Read(dir, name);
    return text ? ParseInt(base::TrimSpace(*text)).value_or(0) : 0;
  }
  std::string Text(const std::string& dir, std::string_view name) {
    auto text = Read(dir, name);
    return text ? base::TrimSpace(*text) : "";
  }
  // The note of unreadable files, or the folder's absence.
  std::string Err(const std::string& dir) const {
    // The folder is looked at only after some read has failed. If it no longer exists, that one
    // fact replaces the list of names, since every file in it would be missing.
    if (missing_.empty()) return "";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return "cgroup " + dir + " is gone";
    std::string out = "missing ";
    for (size_t i = 0; i < missing_.size(); ++i) out += (i ? ", " : "") + missing_[i];
    return out;
  }

 private:
  std::vector<std::string> missing_;
};

// One reserve of an ancestor's chain: the trimmed text, or none.
using LowOf = std::optional<std::string> (*)(const std::string& dir);

std::vector<std::string> Ancestors(const std::string& root, const std::string& dir, LowOf low) {
  std::string r = CleanPath(root);
  std::vector<std::string> out;
  // Climbs from the parent of dir, so dir itself is left out. The slash after r keeps a sibling
  // such as /r/ab from passing as a folder below /r/a, and a dir outside root ends the loop at
  // once.
  for (std::string d = Parent(CleanPath(dir)); d != r && d.rfind(r + "/", 0) == 0; d = Parent(d)) {
    auto v = low(d);
    out.push_back(d + "=" + (v ? *v : "missing"));
  }
  return out;
}

std::optional<std::string> V2Low(const std::string& dir) {
  auto t = ReadStatFile(dir, "memory.low");
  if (!t) return std::nullopt;
  return base::TrimSpace(*t);
}

// Version 1 texts in version 2's forms.
std::string V1Limit(const std::string& text) {
  // Text that is not a number is passed through unchanged.
  auto v = ParseInt(text);
  return v && V1Unlimited(*v) ? "max" : text;
}

std::optional<std::string> V1Low(const std::string& dir) {
  auto t = ReadStatFile(dir, "memory.soft_limit_in_bytes");
  if (!t) return std::nullopt;
  return V1Limit(base::TrimSpace(*t));
}

// The inverse of sharesFor, so that a weight set through shares reads back
// as itself.
std::string V1Weight(const std::string& shares) {
  auto s = ParseInt(shares);
  if (!s) return shares;
  // Clamping keeps the result within 1..10000 whatever the file holds.
  int64_t v = std::clamp<int64_t>(*s, 2, 262144);
  // Maps 2..262144 linearly onto 1..10000, rounding down: 1024 shares give 1 + 1022 * 9999 /
  // 262142 = 39. The product can pass 2.6 billion, so it needs 64 bits.
  return std::to_string(1 + (v - 2) * 9999 / 262142);
}

// The controller folders of a version 1 cgroup.
struct V1Dirs {
  std::string memory, cpu, cpuacct, pids;
};
// Each controller is its own mount, so the same cgroup path is resolved once below each of them.
V1Dirs V1(const std::string& root, std::string_view path) {
  return {CgroupDir(root + "/memory", path), CgroupDir(root + "/cpu", path), CgroupDir(root + "/cpuacct", path),
          CgroupDir(root + "/pids", path)};
}

Result<Stats> ReadStatsV1(const V1Dirs& d) {
  QV_ASSIGN(std::string mem, ReadStatFile(d.memory, "memory.usage_in_bytes"));
  auto m = ParseInt(base::TrimSpace(mem));
  if (!m || *m < 0) return base::New(fmt::format("runtime: {}/memory.usage_in_bytes: not a size", d.memory));
  QV_ASSIGN(std::string cpu, ReadStatFile(d.cpuacct, "cpuacct.usage"));
  auto ns = ParseInt(base::TrimSpace(cpu));
  if (!ns || *ns < 0) return base::New(fmt::format("runtime: {}/cpuacct.usage: bad usage", d.cpuacct));
  // cpuacct.usage counts nanoseconds while Stats holds microseconds; the rest is dropped, so
  // 1500999 becomes 1500.
  return Stats{*ns / 1000, *m};
}

Usage ReadUsageV1(const std::string& root, const V1Dirs& d) {
  Usage u;
  UsageFiles f;
  u.MemoryMaxHits = f.Number(d.memory, "memory.failcnt");
  // Version 1 counts no OOM events apart from the kills they end in.
  auto oom = f.Pairs(d.memory, "memory.oom_control");
  // One kill counter fills both fields, so on version 1 the two are always equal.
  u.MemoryOOM = u.MemoryOOMKill = oom["oom_kill"];
  u.MemoryPeakMB = f.Number(d.memory, "memory.max_usage_in_bytes") >> 20;
  u.PidsMaxHits = f.Pairs(d.pids, "pids.events")["max"];
  u.PidsPeak = f.Number(d.pids, "pids.peak");
  std::string limit = f.Text(d.memory, "memory.limit_in_bytes");
  u.MemoryMax = limit.empty() ? "" : V1Limit(limit);
  u.PidsMax = f.Text(d.pids, "pids.max");
  std::string quota = f.Text(d.cpu, "cpu.cfs_quota_us");
  std::string period = f.Text(d.cpu, "cpu.cfs_period_us");
  // A quota of -1 means no limit and becomes "max", as in "max 100000". If either file is
  // unreadable or empty, the field stays empty rather than holding half a value.
  if (!quota.empty() && !period.empty()) u.CPUMax = (quota == "-1" ? "max" : quota) + " " + period;
  std::string soft = f.Text(d.memory, "memory.soft_limit_in_bytes");
  u.MemoryLow = soft.empty() ? "" : V1Limit(soft);
  std::string shares = f.Text(d.cpu, "cpu.shares");
  u.CPUWeight = shares.empty() ? "" : V1Weight(shares);
  u.AncestorLow = Ancestors(root + "/memory", d.memory, V1Low);
  u.Cgroup = d.memory;
  // Whether the cgroup is gone is judged by the memory folder alone; files lost under another
  // controller are listed by name.
  u.Err = f.Err(d.memory);
  return u;
}

Status CheckWeight(int weight) {
  if (weight < 1 || weight > 10000) return base::New(fmt::format("runtime: cpu.weight {} must be 1..10000", weight));
  return base::Ok();
}

// memory less what the named lines of memory.stat hold of page cache and
// reclaimable kernel memory; 0 when unreadable, never below 0.
int64_t InUse(const std::string& dir, std::string_view usage_file, std::initializer_list<std::string_view> cache) {
  auto cur = ReadStatFile(dir, usage_file);
  auto stat = ReadCapped(dir + "/memory.stat", kMemoryStatMax);
  // Without memory.stat the cache share is unknown, so the result is 0 and not the full usage.
  // Callers cannot tell this from a true 0.
  if (!cur || !stat) return 0;
  auto v = ParseInt(base::TrimSpace(*cur));
  if (!v) return 0;
  int64_t left = *v;
  for (auto line : Lines(*stat)) {
    auto w = Fields(line);
    // Only exact key and value pairs count, which also drops the empty last line.
    if (w.size() != 2) continue;
    for (auto k : cache)
      if (w[0] == k) left -= ParseInt(w[1]).value_or(0);
  }
  // The two files are read at different moments, so the cache lines can add up to more than the
  // usage.
  return left < 0 ? 0 : left;
}

}  // namespace

std::string CgroupDir(std::string_view root, std::string_view path) {
  std::string r(root);
  if (path.find(':') != std::string_view::npos && !path.starts_with("/")) {
    size_t c1 = path.find(':');
    // Only the first two colons split the path; later ones stay in the name.
    std::string_view slice = path.substr(0, c1), rest = path.substr(c1 + 1);
    size_t c2 = rest.find(':');
    std::string_view prefix = rest.substr(0, c2);
    std::string_view name = c2 == std::string_view::npos ? std::string_view() : rest.substr(c2 + 1);
    if (slice.ends_with(".slice")) slice.remove_suffix(6);
    std::string chain;
    std::string sofar;
    size_t start = 0;
    // Each dash opens a deeper slice whose name repeats the whole chain so far: "a-b-c" adds
    // /a.slice, then /a-b.slice, then /a-b-c.slice.
    while (true) {
      size_t dash = slice.find('-', start);
      std::string_view part = slice.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
      sofar += (sofar.empty() ? "" : "-") + std::string(part);
      chain += "/" + sofar + ".slice";
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    return CleanPath(r + chain + "/" + std::string(prefix) + "-" + std::string(name) + ".scope");
  }
  return CleanPath(r + "/" + std::string(path));
}

bool CgroupV2(const std::string& root) {
  struct stat st {};
  return ::stat((root + "/cgroup.controllers").c_str(), &st) == 0;
}

Result<Stats> ReadStats(const std::string& dir) {
  QV_ASSIGN(std::string mem, ReadStatFile(dir, "memory.current"));
  auto m = ParseInt(base::TrimSpace(mem));
  if (!m || *m < 0) return base::New(fmt::format("runtime: {}/memory.current: not a size", dir));
  QV_ASSIGN(std::string cpu, ReadStatFile(dir, "cpu.stat"));
  std::optional<int64_t> usec;
  // Trimming first matters, because a closing newline would give an empty last line, and the field
  // count below would refuse the file.
  std::string text = base::TrimSpace(cpu);
  for (auto line : Lines(text)) {
    auto w = Fields(line);
    if (w.size() != 2) return base::New(fmt::format("runtime: {}/cpu.stat: bad line", dir));
    if (w[0] != "usage_usec") continue;
    // A later usage_usec line replaces an earlier one.
    usec = ParseInt(w[1]);
    if (!usec || *usec < 0) return base::New(fmt::format("runtime: {}/cpu.stat: bad usage_usec", dir));
  }
  // The optional keeps a missing line apart from a real usage of 0.
  if (!usec) return base::New(fmt::format("runtime: {}/cpu.stat: no usage_usec", dir));
  return Stats{*usec, *m};
}

Usage ReadUsage(const std::string& dir, const std::string& root) {
  Usage u;
  UsageFiles f;
  // The order of the reads from here on is the order of names in Err.
  auto ev = f.Pairs(dir, "memory.events");
  u.MemoryMaxHits = ev["max"];
  u.MemoryOOM = ev["oom"];
  u.MemoryOOMKill = ev["oom_kill"];
  u.MemoryPeakMB = f.Number(dir, "memory.peak") >> 20;
  u.PidsMaxHits = f.Pairs(dir, "pids.events")["max"];
  u.PidsPeak = f.Number(dir, "pids.peak");
  u.MemoryMax = f.Text(dir, "memory.max");
  u.PidsMax = f.Text(dir, "pids.max");
  u.CPUMax = f.Text(dir, "cpu.max");
  u.MemoryLow = f.Text(dir, "memory.low");
  u.CPUWeight = f.Text(dir, "cpu.weight");
  // These reads bypass f, so an ancestor without memory.low appears as "=missing" in this list and
  // not in Err.
  u.AncestorLow = AncestorLow(root, dir);
  u.Cgroup = dir;
  u.Err = f.Err(dir);
  return u;
}

std::vector<std::string> AncestorLow(const std::string& root, const std::string& dir) {
  return Ancestors(root, dir, V2Low);
}

Status WriteCPUWeight(const std::string& dir, int weight) {
  // Checked before the file is opened, so a refused weight leaves the old value in place.
  QV_TRY(CheckWeight(weight));
  return WriteValue(dir + "/cpu.weight", std::to_string(weight));
}

int64_t CgroupInUse(const std::string& dir) {
  return InUse(dir, "memory.current", {"active_file", "inactive_file", "slab_reclaimable"});
}

Result<Stats> StatsAt(const std::string& root, std::string_view path) {
  if (CgroupV2(root)) return ReadStats(CgroupDir(root, path));
  return ReadStatsV1(V1(root, path));
}

Usage UsageAt(const std::string& root, std::string_view path) {
  if (CgroupV2(root)) return ReadUsage(CgroupDir(root, path), root);
  return ReadUsageV1(root, V1(root, path));
}

Status SetCPUWeightAt(const std::string& root, std::string_view path, int weight) {
  if (CgroupV2(root)) return WriteCPUWeight(CgroupDir(root, path), weight);
  // Keeps weights outside 1..10000 from reaching sharesFor.
  QV_TRY(CheckWeight(weight));
  return WriteValue(CgroupDir(root + "/cpu", path) + "/cpu.shares", std::to_string(sharesFor(weight)));
}

Status SetParentLowAt(const std::string& root, int64_t lowMB, bool atLeast) {
  bool v2 = CgroupV2(root);
  std::string dir = v2 ? root + "/" + Hosted() : root + "/memory/" + Hosted();
  std::string file = v2 ? "memory.low" : "memory.soft_limit_in_bytes";
  // The folder has to exist first, since WriteValue creates only the file.
  if (Status st = base::MkdirAll(dir, 0755); !st) return base::Wrap(st.error(), "runtime: cgroup " + dir);
  int64_t want = lowMB * 1048576;
  if (atLeast) {
    // An unreadable file, or text such as "max" that is no number, falls through to the write
    // below.
    if (auto cur = ReadStatFile(dir, file)) {
      // Version 1's unlimited soft limit is version 2's "max": no reserve
      // the parent holds, as the limits check reads it.
      auto v = ParseInt(base::TrimSpace(*cur));
      if (v && *v >= want && (v2 || !V1Unlimited(*v))) return base::Ok();
    }
  }
  if (Status st = WriteValue(dir + "/" + file, std::to_string(want)); !st)
    return base::Wrap(st.error(), "runtime: " + file + " of " + dir);
  return base::Ok();
}

Status SetParentLow(int64_t lowMB, bool atLeast) { return SetParentLowAt(std::string(kCgroupRoot), lowMB, atLeast); }

int64_t HostedInUse(const std::string& root) {
  if (CgroupV2(root)) return CgroupInUse(root + "/" + Hosted());
  // Version 1 has no reclaimable-slab line; its total_ lines cover the
  // containers below the parent.
  return InUse(root + "/memory/" + Hosted(), "memory.usage_in_bytes", {"total_active_file", "total_inactive_file"});
}

// The shift rounds down, so anything below 1 MiB reads as 0.
int64_t HostedInUseMB() { return HostedInUse(std::string(kCgroupRoot)) >> 20; }

}  // namespace qv::runtime
