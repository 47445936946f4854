// Moving older storage folders into disk images. An app whose storage
// already holds files in a plain folder keeps them there (an image is only
// made for an empty folder); at every start the daemon moves each such
// folder into an image of its own, one app at a time, smallest first,
// while the app keeps serving: a temporary image is made and mounted beside
// the app, filled by two live passes of the tree copy engine, then, under
// the app's own lock, writes are held for a third pass, the storage
// services stop for a fourth that checks every copy and compares tallies,
// the image is swapped in for the folder and the services start again.
//
// The old folder stays aside as "storage.migrated" until the image is in
// place, so a stop of the daemon at any moment is rolled back or finished
// by Recover at the next start, before anything uses the storage:
//
//   state      on disk                                          after a crash
//   copying    folder; "storage-migrate.img" mounted beside it   half image removed
//   switching  "storage.migrated"; no "storage.img" yet          folder renamed back
//   switched   "storage.img" in place; "storage.migrated"        old folder removed
//
// The app's owner reads how it went in the app's log ("File storage").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "qvd/storage/treecopy.h"

namespace qv::daemon {

class AppRegistry;
class StorageFreeze;
class StorageImages;

class StorageMoves {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Uses {
    base::Logger log;
    std::function<Time()> now;
    std::string data_root;
    AppRegistry& apps;
    StorageImages& images;
    StorageFreeze& freeze;
    // Where the owner's notes go.
    NoteSink notes;
    // The app's own lock; the function unlocks it.
    std::function<std::function<void()>(const std::string& app)> lock_app;
    std::function<base::Result<int>(const std::string& app)> net_index;
    // The app's storage services: whether one runs, stopping some (in
    // the order given), starting one again with the app's settings.
    std::function<bool(const base::Context&, const std::string& app, const std::string& service)> running;
    std::function<base::Status(const base::Context&, const std::string& app, std::vector<std::string> services)>
        stop;
    std::function<base::Status(const base::Context&, const std::string& app, int index, const std::string& service)>
        start;
    // Hides the app's secrets in a text.
    std::function<std::string(const std::string& app, std::string_view text)> mask;
    // The free bytes of a folder's file system; empty: its own figures.
    std::function<base::Result<int64_t>(const std::string& dir)> free;
    // Called as a move reaches each of its steps, by name: a test's points
    // to stop it at.
    std::function<void(std::string_view step)> at;
  };

  // The services that use the storage folder, in their order.
  static const std::vector<std::string>& Kinds();

  explicit StorageMoves(Uses u) : u_(std::move(u)) {}
  StorageMoves(const StorageMoves&) = delete;
  StorageMoves& operator=(const StorageMoves&) = delete;

  // Finishes or rolls back the moves a stop cut short. At start, once the
  // sandbox engine answers and before any storage service can start.
  void Recover();
  // Moves every remaining plain storage folder, smallest first, one after
  // another, until ctx ends. A background task, after the apps restarted.
  void MigrateAll(const base::Context& ctx);
  // One move, with its notes; files and bytes are the folder's.
  void MigrateApp(const base::Context& ctx, const std::string& app, int64_t files, int64_t bytes);

  // How long writes waited, and storage was stopped, for a switch.
  struct Pause {
    std::chrono::nanoseconds writes{0}, stopped{0};
  };

 private:
  struct Move;
  base::Result<std::pair<Pause, storage::TreeCount>> Switch(const base::Context& ctx, const std::string& app,
                                                            int index, Move& m);
  void StartAgain(const base::Context& ctx, const std::string& app, int index, const std::vector<std::string>& ran);
  void Failed(const std::string& app, const base::Err& err);
  void Note(const std::string& app, const std::string& text);
  void At(std::string_view step) const {
    if (u_.at) u_.at(step);
  }
  Time Now() const { return u_.now ? u_.now() : std::chrono::system_clock::now(); }
  std::string Mask(const std::string& app, std::string_view text) const;

  Uses u_;
};

}  // namespace qv::daemon
