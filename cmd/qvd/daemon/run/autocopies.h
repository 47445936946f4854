// Automatic copies: an app whose owner lets it run more copies than its set
// number ("copies_max" above "copies") gets one more copy while its copies
// are busy (0.8 of what they could use, over 2 minutes) and loses an added
// one again when the last 10 minutes would fit into one copy fewer at 0.6.
// At least 180 s lie between two attempts for one app. The measurements come
// from the usage tick, one sample per app every 10 s; each change runs in a
// task of its own under the app's lock, taken by trying, so publishes,
// restarts and backups always win. At shut-down the added copies stop, so
// the app runs its set number again.
//
// AutoCopies stands on its own: the daemon hands it the parts it asks
// (run_seams.h, start_seams.h), so its tests feed it samples on a fake
// clock with fake starts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/model/start_seams.h"
#include "cmd/qvd/daemon/run/run_seams.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {

struct Project;

// One usage interval of an app's copies.
struct AutoSample {
  std::chrono::system_clock::time_point from;
  std::chrono::system_clock::time_point at;
  double used = 0;  // CPU microseconds the measured copies used
  double room = 0;  // CPU microseconds they could have used
};

// What the usage tick hands in for one app.
struct UsageSample {
  std::chrono::system_clock::time_point at;
  std::chrono::system_clock::time_point from;  // the previous sample's time
  double used = 0;                             // CPU microseconds since then, over the copies
  int both = 0;                                // copies measured in both samples
};

// "Back to 1 copy: quiet", "Back to 3 copies: quiet".
std::string AutoBackLine(int count);

class AutoCopies final : public CopyGrowth {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Unlock = std::function<void()>;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    // The app's record and whether it should run now. Null: no app runs.
    RunnableApps* apps = nullptr;
    // The apps' locks, each taken only when it is free at once. Null:
    // nothing is locked.
    AppLocks* locks = nullptr;
    // Whether the job registry has a queued or running job of the app.
    // Empty: none.
    std::function<bool(const std::string& app)> active_job;
    // The app's live copies; a new one started staged, checked alone and
    // discarded; the live set promoted; an added copy stopped. Null: no
    // copy is live and none starts.
    CopySteps* copies = nullptr;
    // Memory admission of the app with n copies. Null: every number fits.
    CopyAdmission* admission = nullptr;
    // Whether memory is short, whether make room for another app holds this
    // one back, and room made for the app that holds make room until the
    // test passes. Null: none of them.
    RoomRules* room = nullptr;
    // Hides the app's secrets in an error's text. Null: nothing is hidden.
    StartErrors* errors = nullptr;
    // The "Copies" notes to the owner. Null: none.
    OwnerNotes* notes = nullptr;
    // Runs a change task. Empty: on the caller's thread (tests).
    std::function<void(std::function<void(const base::Context&)>)> go;
    base::Context ctx = base::Context::Background();  // the daemon's
  };

  explicit AutoCopies(Uses u);
  AutoCopies(const AutoCopies&) = delete;
  AutoCopies& operator=(const AutoCopies&) = delete;

  // Records one sample of the app and may start one change.
  void Sample(const Project& p, const UsageSample& s);
  // Drops the records of apps that run no copies and change nothing.
  void Forget();
  // At shut-down: stops every copy beyond the set number of each app that
  // allows automatic copies, within ctx.
  void StopAdded(const base::Context& ctx, const std::vector<std::string>& apps);

  // The change task.
  void Change(const std::string& app, bool add);
  // Tries to add one copy; true when it tried to start one.
  bool AddCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
               const std::string& note) override;
  // Removes the copy with the highest number; true when it did.
  bool RemoveCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                  const std::function<std::string(int)>& note) override;

 private:
  struct App {
    std::vector<AutoSample> samples;
    Time changed{};
    bool busy = false;
    bool full = false;
    bool Record(const AutoSample& s, int live);
    bool Covers(Time now, std::chrono::nanoseconds window) const;
    std::optional<double> AddShare(Time now) const;
    bool Fits(Time now, int n, double share) const;
  };
  void Run(std::function<void(const base::Context&)> task);
  bool ShouldRun(const std::string& app) const;
  // The app's lock when it is free at once; nullopt when it is held.
  std::optional<Unlock> TryLock(const std::string& app) const;
  void Tell(const std::string& app, const std::string& text) const;

  Uses u_;
  std::mutex mu_;  // guards apps_
  std::map<std::string, App> apps_;
};

// The set number of copies (clamped to 1..4) and the most the app may run.
int SetCopies(const Project& p);

}  // namespace qv::daemon
