// Folders whose size the app's author controls, watched and measured: a
// site build's work folder and a git clone grow while their work runs, so
// a watch measures them every two seconds and cancels the work the moment
// they pass the disk limit; a finished site build's output is measured by
// what it would publish.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "qvd/safefs/safefs.h"

namespace qv::build {

// How often a watch measures its folder. A writer can pass the limit by
// what it writes within one period before it is stopped.
inline constexpr std::chrono::seconds kDiskPoll{2};

// A watch over one folder, beside the work that writes into it. It ends at
// the first of: Stop, the end of the watched context, the folder measured
// over the limit (then it keeps a SizeError, the build's work folder's, and
// calls cancel, which ends the watched work). A folder that cannot be
// measured is not over the limit; the next period tries again.
class DiskWatch {
 public:
  DiskWatch(const base::Context& work, std::string dir, int64_t limit, base::CancelFunc cancel,
            std::chrono::milliseconds poll = kDiskPoll);
  ~DiskWatch();
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;

  // Ends the watch, waits for it, and returns the SizeError it kept or
  // nil; later calls give the same finding at once.
  base::Err Stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The regular files of a site build's output folder: every one adds its
// bytes, and each is counted, except in a "node" output the files below a
// folder named node_modules. Links, folders and special files add nothing.
// The first error ends the walk and comes back with the sums so far.
safefs::Usage OutputSize(const std::string& dir, std::string_view kind);

}  // namespace qv::build
