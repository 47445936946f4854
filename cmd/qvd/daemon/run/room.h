// Priority and making room. An app that runs copies has a rank ("priority",
// "normal", "background") that sets its copies' CPU weight. The owner can
// give one app at a time "make room" for 1, 6 or 24 hours: that app gets the
// top weight, background apps lose their extra automatic copies and add
// none, and when the app needs a copy that does not fit, background apps are
// paused (stopped, and left stopped by supervision) one at a time, largest
// memory use first. When the time runs out or the owner ends it, paused
// apps start again and the stopped copies come back.
//
// The make-room lock orders all of it. It is a semaphore, not a mutex: the
// end of a make room holds it until its background put-back has finished,
// on another thread. MakeRoom and the end wait for it; the room tick and
// the automatic copies only try it. Record changes go through the
// registry's lock, copy changes through each app's own lock.
//
// AppRoom stands on its own: the daemon hands it the parts it asks
// (run_seams.h), so its tests drive it over recording fakes and a test
// clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/err.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/run/run_seams.h"
#include "core/api/route_families.h"
#include "core/api/records.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {

class AppRegistry;
class ProjectViews;
struct Project;

// "Back to 1 copy: Make room ended", "Back to 2 copies: Make room ended".
std::string RoomBackLine(int copies);

// One host memory reading; seq tells readings apart.
struct HostMemory {
  int64_t seq = 0;
  int64_t total_mb = 0;
  int64_t used_mb = 0;
};

class AppRoom final : public api::PriorityBackend, public RoomRules {
 public:
  using Time = std::chrono::system_clock::time_point;
  using Unlock = std::function<void()>;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    AppRegistry& apps;
    const ProjectViews& views;
    // The apps' own locks, each waited for. Null: nothing is locked.
    AppLocks* locks = nullptr;
    // The apps' copies: whether the engine answered, their release, their
    // weight, their pause and put-back, the admission and start of a paused
    // app. Null: no copy runs and every start is admitted.
    RoomCopies* copies = nullptr;
    // The automatic copies' one more or fewer. Null: none is added or
    // taken away.
    CopyGrowth* growth = nullptr;
    // The owner's notes, the audit line of a make room that ran out, the
    // routes. Null: nobody is told.
    RoomNotices* notices = nullptr;
    // Runs a task in the background. Empty: on the caller's thread.
    std::function<void(std::function<void()>)> go;
    // The daemon's context. Empty: one that never ends.
    std::function<base::Context()> ctx;
  };

  explicit AppRoom(Uses u);
  AppRoom(const AppRoom&) = delete;
  AppRoom& operator=(const AppRoom&) = delete;

  api::R<api::Project> SetPriority(const api::Ctx& ctx, const std::string& id, const std::string& rank) override;
  api::R<api::Project> MakeRoom(const api::Ctx& ctx, const std::string& id, int64_t hours) override;
  api::R<api::Project> EndMakeRoom(const api::Ctx& ctx, const std::string& id) override;

  // Whether the app may not add copies now: another app has make room on
  // and this one is a background app.
  bool RoomHolds(const Project& p) const override;
  // For the app that holds make room: pauses background apps until fits
  // passes (true), or none is left to pause (false). While memory is short
  // it pauses at most one app per host reading and gives false. Gives false
  // at once when the make-room lock is busy.
  bool MakeRoomFor(const std::string& app, const std::function<bool()>& fits) override;
  // After every usage sample: ends a make room whose time has passed, and
  // starts again apps paused for one that is over.
  void RoomTick();

  // The last usage sample: measured memory in MB of each app with copies.
  void SetUsage(std::map<std::string, int64_t> ram_mb);
  // The latest host memory reading.
  void SetHostMemory(HostMemory m);
  // Less than a tenth of the memory is available in the latest reading.
  bool MemoryLow() const override;

 private:
  void ApplyWeight(const base::Context& ctx, const std::string& app);
  std::optional<Project> RoomOn() const;
  std::vector<Project> Background(const std::string& except) const;
  bool PauseOne(const Project& t, const std::string& why);
  void DropExtraCopies(const std::string& app, const std::string& line);
  // Called holding the make-room lock; always releases it.
  void EndRoomLocked(const std::string& app, bool ended);
  void PutBack(const std::string& target, const std::vector<api::RoomChange>& changes);
  bool DropNewest(const std::string& target);
  void StartPaused(const std::string& app);
  base::Result<api::Project> View(const std::string& id) const;
  void Go(std::function<void()> task);
  void Note(const std::string& app, const std::string& text) const;
  bool Admits(const std::string& app) const;
  bool Up() const;
  std::vector<runtime::Instance> Copies(const std::string& app) const;
  // The app's lock, waited for.
  Unlock LockApp(const std::string& app) const;
  void RefreshRoutes() const;
  base::Context Ctx() const { return u_.ctx ? u_.ctx() : base::Context::Background(); }

  Uses u_;
  std::binary_semaphore room_{1};  // the make-room lock
  // Guarded by the make-room lock.
  std::optional<int64_t> seen_;  // the host reading of the last pause for short memory
  std::set<std::string> waiting_;
  mutable std::mutex usage_mu_;  // guards the two below
  std::map<std::string, int64_t> usage_;
  std::optional<HostMemory> host_;
};

}  // namespace qv::daemon
