// What the loops that keep an app's copies running (the supervisor, the
// automatic copies) and the room rules ask of the parts around them, one
// small interface per part that does the work: the apps as their records
// say they should run, their copies one at a time, the room rules, the
// copies as the room pauses and puts them back, the automatic copies' one
// more or fewer, what the room tells, and the notes to the owners. Each
// holds a pointer to what it asks; a null pointer is a daemon (or a test)
// without that part, and the step that needs it is left out: no app is
// selected or should run, no copy is live or starts, nothing holds an app
// back, every start is admitted, nobody is told.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/done.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"
#include "qvd/runtime/description.h"

namespace qv::daemon {

// The apps as their records and the release store say they should run.
// Implemented by RecordedApps over the registry and the store.
class RunnableApps {
 public:
  virtual ~RunnableApps() = default;
  // The node and image apps that are online, not paused and have a current
  // release, in the registry's order.
  virtual std::vector<std::string> Selected() = 0;
  // Whether the app should run now (its record reads, online, not paused,
  // a current release).
  virtual bool ShouldRun(const std::string& app) = 0;
  virtual std::optional<Project> Record(const std::string& app) = 0;
  // Whether the app's record holds a stored crash record.
  virtual bool HasCrash(const std::string& app) = 0;
  // The app's current release id; "" when it has none.
  virtual std::string CurrentRelease(const std::string& app) = 0;
};

// An app's copies one at a time, as the loops that mind them start, check,
// promote and stop them. Implemented by AppStarts.
class CopySteps {
 public:
  virtual ~CopySteps() = default;
  // The app's live copies.
  virtual std::vector<runtime::Instance> CopiesOf(const std::string& app) = 0;
  // Starts the whole app from its current release (its lock held).
  virtual base::Status StartAppLocked(const base::Context& ctx, const std::string& app) = 0;
  // Starts copy k of the current release, checks it and promotes it beside
  // the other live copies (the app's lock held).
  virtual base::Status StartCopy(const base::Context& ctx, const std::string& app, int k) = 0;
  // Starts copy k of the current release staged (not live).
  virtual base::Result<runtime::Instance> StageCopy(const base::Context& ctx, const std::string& app, int k) = 0;
  // Checks a new copy alone.
  virtual base::Status CheckCopy(const base::Context& ctx, const runtime::Instance& copy) = 0;
  // Removes a staged copy that will not go live; a failure is logged.
  virtual void DiscardCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) = 0;
  // Makes the list the app's live set; the signal closes when the copies it
  // replaced are gone.
  virtual base::Done PromoteApp(const base::Context& ctx, const std::string& app,
                                const std::vector<runtime::Instance>& copies) = 0;
  virtual base::Status StopCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) = 0;
  // Takes a copy out of the app's upstreams, so visitors go to the others.
  virtual void DropCopy(const std::string& app, const runtime::Instance& copy) = 0;
};

// The room rules another app's growth asks. Implemented by AppRoom.
class RoomRules {
 public:
  virtual ~RoomRules() = default;
  // Whether the host has less than a tenth of its memory free.
  virtual bool MemoryLow() const = 0;
  // Whether making room for another app holds this one back.
  virtual bool RoomHolds(const Project& p) const = 0;
  // Room made for the app, which holds the others back until fits passes.
  virtual bool MakeRoomFor(const std::string& app, const std::function<bool()>& fits) = 0;
};

// An app's copies as the room rules weigh, pause and put them back, and the
// admission and start of a paused app. Implemented by the sandbox part;
// the daemon's room reaches it at each call, since the room is made before
// the sandbox part.
class RoomCopies {
 public:
  virtual ~RoomCopies() = default;
  // Whether the sandbox engine has answered.
  virtual bool Up() = 0;
  // Whether the app has a current release.
  virtual bool HasRelease(const std::string& app) = 0;
  // The app's live copies.
  virtual std::vector<runtime::Instance> CopiesOf(const std::string& app) = 0;
  virtual base::Status SetWeight(const base::Context& ctx, const std::string& app, int weight) = 0;
  // Makes the list the app's live set; the signal closes once the copies it
  // replaced are gone.
  virtual base::Done PromoteApp(const base::Context& ctx, const std::string& app,
                                const std::vector<runtime::Instance>& copies) = 0;
  // Stops the app's copies and workers; starts it (taking its lock).
  virtual base::Status StopApp(const base::Context& ctx, const std::string& app) = 0;
  virtual base::Status StartApp(const base::Context& ctx, const std::string& app) = 0;
  // Memory admission of the app's copies with its workers and services.
  virtual base::Status Admit(const std::string& app) = 0;
  // Hides the app's secrets in an error's text.
  virtual base::Err Mask(const std::string& app, const base::Err& err) = 0;
};

// One copy more or fewer, as the automatic copies add and remove them,
// the owner told the line; the caller holds the app's lock. Implemented by
// AutoCopies.
class CopyGrowth {
 public:
  virtual ~CopyGrowth() = default;
  // False when none was tried.
  virtual bool AddCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                       const std::string& line) = 0;
  // The copy with the highest number taken out, the line for the copies
  // left; false when the app runs no more than its set number.
  virtual bool RemoveCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                          const std::function<std::string(int)>& line) = 0;
};

// What the room rules tell the parts around them: the owner's note, the
// audit line of a make room whose time ran out, and a change of the routes
// (an app paused or put back). Implemented by the daemon over its events,
// its API server and its routes.
class RoomNotices {
 public:
  virtual ~RoomNotices() = default;
  virtual void Note(const std::string& app, const std::string& text) = 0;
  virtual void AuditEnded(const std::string& app) = 0;
  virtual void RefreshRoutes() = 0;
};

// The notes to an app's owner: a line of its events log and a "progress"
// event. Implemented by CrashRecords, which keeps the note sink.
class OwnerNotes {
 public:
  virtual ~OwnerNotes() = default;
  virtual void Tell(const std::string& app, std::string_view title, std::string_view text) = 0;
};

}  // namespace qv::daemon
