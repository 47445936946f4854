/*
 * Keeps k readings a minute in two circular arrays, one of minutes and one of quarter-hour
 * averages and peaks, and moves both to and from disk. Add clears the minutes it passed over,
 * stores the point, then has Rollup recompute the quarter-hour around it. The newest index of each
 * array decides which slots may be read, so it must move together with them. LoadRing checks the
 * two files separately, then reruns Rollup to bring the quarter-hours level with the minutes.
 */
#include "cmd/qvd/daemon/health/healthring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/random.h"

namespace qv::daemon {

namespace {

constexpr char kFineMagic[4] = {'Q', 'V', 'H', 'm'};
constexpr char kCoarseMagic[4] = {'Q', 'V', 'H', 'q'};
constexpr size_t kHeader = 16;

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The values go out in slot order, not by age, so a reader needs last to tell which minute a slot
// holds. With k = 4 the minute file takes 16 + 4 * 4 * 2880 = 46096 bytes.
std::string Bytes(const char magic[4], int k, int64_t last, const std::vector<float>& values) {
  std::string out;
  out.reserve(kHeader + 4 * values.size());
  out.append(magic, 4);
  PutU32(out, static_cast<uint32_t>(k));
  PutU64(out, static_cast<uint64_t>(last));
  if constexpr (std::endian::native == std::endian::little) {
    // The file's order is the machine's: the values go in one copy.
    out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  } else {
    for (float v : values) PutU32(out, std::bit_cast<uint32_t>(v));
  }
  return out;
}

// One half of a ring from its file; false when the file is not of this
// shape. values keeps its size.
bool Decode(const std::string& data, const char magic[4], int k, std::vector<float>& values, int64_t& last) {
  if (data.size() != kHeader + 4 * values.size()) return false;
  // Size alone can't tell the halves apart: the minutes of k = 4 and the quarter-hours of k = 2
  // both take 46096 bytes.
  if (std::memcmp(data.data(), magic, 4) != 0) return false;
  if (GetU32(data.data() + 4) != static_cast<uint32_t>(k)) return false;
  int64_t l = static_cast<int64_t>(GetU64(data.data() + 8));
  if (l < 0) return false;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(values.data(), data.data() + kHeader, values.size() * sizeof(float));
  } else {
    for (size_t i = 0; i < values.size(); ++i) values[i] = std::bit_cast<float>(GetU32(data.data() + kHeader + 4 * i));
  }
  last = l;
  return true;
}

}  // namespace

float NoData() { return std::bit_cast<float>(uint32_t{0x7FC00000}); }

const base::Err kErrRingFile = base::New("not a health history file of this shape");

std::pair<std::string, std::string> RingPaths(const std::string& folder, const std::string& name) {
  return {folder + "/" + name + ".1m", folder + "/" + name + ".15m"};
}

Ring::Ring(int k_)
    : k(k_),
      fine(static_cast<size_t>(k_ * kRingSlots), NoData()),
      coarse(static_cast<size_t>(2 * k_ * kRingSlots), NoData()) {}

// The window is asked before the slot: minutes 2880 apart share one, so the slot alone could give
// another minute's value.
float Ring::Minute(int64_t m, int f) const {
  if (!InFine(m) || f < 0 || f >= k) return NoData();
  return fine[static_cast<size_t>(RingSlot(m) * k + f)];
}
float Ring::Average(int64_t q, int f) const {
  if (!InCoarse(q) || f < 0 || f >= k) return NoData();
  return coarse[static_cast<size_t>(RingSlot(q) * 2 * k + f)];
}
// A quarter-hour's row is 2k wide. With k = 2, slot 3 starts at 12, so field 1 has its average at
// 13 and its peak at 15.
float Ring::Peak(int64_t q, int f) const {
  if (!InCoarse(q) || f < 0 || f >= k) return NoData();
  return coarse[static_cast<size_t>(RingSlot(q) * 2 * k + k + f)];
}

bool Ring::Add(int64_t m, const std::vector<float>& values) {
  if (fine_last >= m || values.size() != static_cast<size_t>(k)) return false;
  // Minutes skipped since the newest point hold nothing.
  for (int64_t x = std::max(fine_last + 1, m - (kRingSlots - 1)); x < m; ++x) {
    // At most 2879 slots are cleared, however long the gap. Left alone, a skipped minute would
    // show the value from 2880 minutes before it.
    std::fill_n(fine.begin() + RingSlot(x) * k, k, NoData());
  }
  std::copy(values.begin(), values.end(), fine.begin() + RingSlot(m) * k);
  // Must come before Rollup: InFine reads fine_last, and the new minute would be left out of its
  // own quarter-hour.
  fine_last = m;
  Rollup(m / 15);
  return true;
}

void Ring::Rollup(int64_t q) {
  // Older quarter-hours stay as stored; the newest passes and is computed afresh, which is how Add
  // refines it minute by minute.
  if (q < coarse_last) return;
  for (int64_t x = std::max(coarse_last + 1, q - (kRingSlots - 1)); x < q; ++x) {
    std::fill_n(coarse.begin() + RingSlot(x) * 2 * k, 2 * k, NoData());
  }
  const size_t base = static_cast<size_t>(RingSlot(q) * 2 * k);
  for (int f = 0; f < k; ++f) {
    int n = 0;
    double sum = 0;
    float peak = 0;
    for (int64_t m = q * 15; m < q * 15 + 15; ++m) {
      // While a quarter-hour is under way its later minutes lie past fine_last, and their slots
      // can still hold points from two days before.
      if (!InFine(m)) continue;
      float v = fine[static_cast<size_t>(RingSlot(m) * k + f)];
      if (IsNoData(v)) continue;
      if (n == 0 || v > peak) peak = v;
      sum += v;
      ++n;
    }
    // Missing readings don't weigh on the average: 10, none and 30 give 40 / 2 = 20.
    coarse[base + static_cast<size_t>(f)] = n == 0 ? NoData() : static_cast<float>(sum / n);
    coarse[base + static_cast<size_t>(k + f)] = n == 0 ? NoData() : peak;
  }
  coarse_last = q;
}

std::string Ring::FineBytes() const { return Bytes(kFineMagic, k, fine_last, fine); }
std::string Ring::CoarseBytes() const { return Bytes(kCoarseMagic, k, coarse_last, coarse); }
base::Status Ring::SaveFine(const std::string& path) const { return WriteFileQuick(path, FineBytes(), 0600); }
base::Status Ring::SaveCoarse(const std::string& path) const { return WriteFileQuick(path, CoarseBytes(), 0600); }

std::pair<Ring, base::Err> LoadRing(const std::string& fine_path, const std::string& coarse_path, int k) {
  Ring r(k);
  base::Err fine_err, coarse_err;
  // A file a little larger than the shape is read whole, so its size is
  // what refuses it.
  const size_t fine_max = kHeader + 4 * r.fine.size() + 1;
  const size_t coarse_max = kHeader + 4 * r.coarse.size() + 1;
  if (auto data = base::ReadFile(fine_path, fine_max); data) {
    if (!Decode(*data, kFineMagic, k, r.fine, r.fine_last)) {
      std::fill(r.fine.begin(), r.fine.end(), NoData());
      r.fine_last = 0;
      fine_err = kErrRingFile;
    }
  } else if (base::ErrnoOf(data.error()) == 0) {
    // Readable but over the size limit: a file of another shape.
    fine_err = kErrRingFile;
  }
  if (auto data = base::ReadFile(coarse_path, coarse_max); data) {
    if (!Decode(*data, kCoarseMagic, k, r.coarse, r.coarse_last)) {
      std::fill(r.coarse.begin(), r.coarse.end(), NoData());
      r.coarse_last = 0;
      coarse_err = kErrRingFile;
    }
  } else if (base::ErrnoOf(data.error()) == 0) {
    coarse_err = kErrRingFile;
  }
  // The quarter-hour file lags the minutes by up to 14 of them: every
  // quarter-hour the minute file holds whole, and the current one, is
  // rebuilt from the minutes.
  if (r.fine_last > 0) {
    // The division rounds the window's first minute, fine_last - 2879, up to a quarter-hour's
    // start. For fine_last = 3000 the window opens at 121, so the walk starts at 135 / 15 = 9 and
    // ends at 200. It goes upward because Rollup ignores what lies before the newest quarter-hour.
    for (int64_t q = std::max(r.coarse_last, (r.fine_last - 2865) / 15); q <= r.fine_last / 15; ++q) r.Rollup(q);
  }
  base::Err err = fine_err ? fine_err : coarse_err;
  return {std::move(r), err};
}

base::Status WriteFileQuick(const std::string& path, std::string_view data, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary file sits in the target's folder because rename can't cross file systems.
  std::string tmp = dir + "/.tmp-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::SysErr("open " + tmp, errno);
  base::Fd f(fd);
  auto fail = [&](const std::string& what, int code) -> base::Status {
    ::unlink(tmp.c_str());
    return base::SysErr(what, code);
  };
  // The umask cuts down the mode given to open; this sets it exactly.
  if (::fchmod(f.Get(), mode) != 0) return fail("chmod " + tmp, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp, errno);
    }
    done += static_cast<size_t>(n);
  }
  // Release gives up ownership first, so the descriptor is closed once and a failed close still
  // stops the rename.
  if (::close(f.Release()) != 0) return fail("close " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp, errno);
  return base::Ok();
}

}  // namespace qv::daemon
