// One health history: a point a minute for the last 2880 minutes and, per
// quarter-hour, the average and peak of its minutes for the last 2880
// quarter-hours (30 days). In memory a Ring; on disk two binary files of
// the same layout (magic, k, newest index, the values as little-endian
// 32-bit floats). A missing value is the quiet NaN noData.
//
// A Ring has no lock: its owner (the health sampler) guards it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace qv::daemon {

inline constexpr int64_t kRingSlots = 2880;
// The quiet NaN whose bits are 0x7FC00000.
float NoData();
inline bool IsNoData(float v) { return v != v; }

// "not a health history file of this shape".
extern const base::Err kErrRingFile;

// The minute file and the quarter-hour file of a history: folder/name.1m
// and folder/name.15m.
std::pair<std::string, std::string> RingPaths(const std::string& folder, const std::string& name);

struct Ring {
  explicit Ring(int k = 2);

  int k;
  int64_t fine_last = 0;    // minute index of the newest minute point; 0: none
  std::vector<float> fine;  // k x 2880
  int64_t coarse_last = 0;  // quarter-hour index of the newest point; 0: none
  std::vector<float> coarse;  // 2k x 2880: the k averages, then the k peaks

  // Stores the point of minute m and updates its quarter-hour; false (and
  // nothing changed) when m is not after the newest minute or the values
  // are not k.
  bool Add(int64_t m, const std::vector<float>& values);
  // Recomputes quarter-hour q from the minutes in the window.
  void Rollup(int64_t q);

  bool InFine(int64_t m) const { return fine_last != 0 && fine_last - kRingSlots < m && m <= fine_last; }
  bool InCoarse(int64_t q) const { return coarse_last != 0 && coarse_last - kRingSlots < q && q <= coarse_last; }
  // Field f of minute m, or noData outside the window.
  float Minute(int64_t m, int f) const;
  // Average and peak of field f of quarter-hour q, or noData outside the window.
  float Average(int64_t q, int f) const;
  float Peak(int64_t q, int f) const;

  // The two files' bytes and their atomic writes (mode 0600, no flush).
  std::string FineBytes() const;
  std::string CoarseBytes() const;
  base::Status SaveFine(const std::string& path) const;
  base::Status SaveCoarse(const std::string& path) const;
};

// Slot of an index: the index modulo 2880, never negative.
inline int64_t RingSlot(int64_t i) {
  int64_t s = i % kRingSlots;
  return s < 0 ? s + kRingSlots : s;
}

// Always a usable ring; the error tells that a file was damaged or
// foreign (that half then starts empty). A missing file is no error.
std::pair<Ring, base::Err> LoadRing(const std::string& fine_path, const std::string& coarse_path, int k);

// The temporary-file-and-rename write of the health and usage state files:
// a reader sees the old or the new file whole; nothing is flushed.
base::Status WriteFileQuick(const std::string& path, std::string_view data, mode_t mode);

}  // namespace qv::daemon
