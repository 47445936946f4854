// The release command: the command of a release's Procfile "release:" line,
// run once in a one-off sandbox of that release before it goes live. A
// command that fails or runs too long keeps the release from going live,
// and its last lines go with the error. The writer that puts a run's
// output into a log (one prefix per line, a byte cap) and the words for a
// run's duration serve the scheduled jobs too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/log.h"
#include "base/result.h"

namespace qv::applog {
class Writer;
}
namespace qv::jobs {
class Run;
}
namespace qv::releases {
class Store;
}
namespace qv::runtime {
class Apps;
struct App;
}  // namespace qv::runtime

namespace qv::daemon {

// The most run output one JobOut writes.
inline constexpr int64_t kRunOutputCap = 10485760;
// The release command's time limit when none is set.
inline constexpr std::chrono::minutes kReleaseLimit{10};

// Writes one run's output into a log with a prefix before every line and a
// cap on the bytes; the daemon's own lines (`Line`) stand on lines of their
// own. Every operation takes the lock, so the two output streams of a run
// never split one write. Without a log it writes nothing.
class JobOut {
 public:
  // owned is closed by Close; w alone is the caller's.
  JobOut(std::unique_ptr<applog::Writer> owned, std::string prefix);
  JobOut(applog::Writer* w, std::string prefix);
  ~JobOut();
  JobOut(const JobOut&) = delete;
  JobOut& operator=(const JobOut&) = delete;

  // Takes all bytes, also those it drops.
  void Write(std::string_view b);
  void Line(std::string_view text);
  void Close();

 private:
  void Prefixed(std::string_view b);

  std::mutex mu_;
  std::unique_ptr<applog::Writer> owned_;
  applog::Writer* w_ = nullptr;
  std::string prefix_;
  bool start_ = true;
  int64_t n_ = 0;
  bool cut_ = false;
};

// The last lines of a run's output, kept for its error.
class LineTail {
 public:
  void Write(std::string_view b);
  // The kept lines, the unfinished last one included.
  std::vector<std::string> Lines();

 private:
  void Push();

  std::mutex mu_;
  std::string part_;
  std::vector<std::string> last_;
};

// "250ms", "45s", "1m0s", "1h0m3s".
std::string JobDuration(std::chrono::nanoseconds d);
// The command as one line of at most 200 characters.
std::string ReleaseCmdText(std::string_view command);

class ReleaseCommand {
 public:
  struct Uses {
    base::Logger log;
    std::function<releases::Store*()> store;
    runtime::Apps* runtime = nullptr;
    std::function<bool()> up;
    std::function<base::Err(base::Err cause)> engine_down;
    // The run settings of the app's release, as for a copy.
    std::function<base::Result<runtime::App>(const base::Context& ctx, const std::string& app, const std::string& rel)>
        describe;
    std::function<base::Err(const std::string& app, const base::Err& err)> mask_err;
    std::function<std::string(const std::string& app, const std::string& text)> mask_line;
    // The app's log opened for appending.
    std::function<base::Result<std::unique_ptr<applog::Writer>>(const std::string& app)> open_app_log;
    // Asks the app's Backend to reload its database schema; may be unset.
    std::function<void(const std::string& app)> reload_schema;
    // The time limit; zero or less: kReleaseLimit.
    std::chrono::nanoseconds limit{0};
  };

  explicit ReleaseCommand(Uses u) : u_(std::move(u)) {}

  // Runs the release's command, if it has one: none when it exited 0 in
  // time; QV-START-009 when it failed or ran too long; the job's own end
  // when the job was cancelled. step: open the job's "starting" step here.
  base::Status RunRelease(const base::Context& ctx, jobs::Run& run, const std::string& app, const std::string& rel,
                          applog::Writer* build_log, bool step);

 private:
  Uses u_;
};

}  // namespace qv::daemon
