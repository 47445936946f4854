// What an app's services ask of the parts around them, one small interface
// per part that does the work: the app's copies as a switch needs them, the
// Backend's parts that give their services' settings and their parts of its
// view, the parts told when a service comes and goes, and a website's
// Backend. AppServices holds a pointer to each; a null pointer is a daemon
// (or a test) without that part, and the step that needs it is left out: no
// lock is taken and no copy is live, an on-demand service doesn't start,
// nobody is told, a website's Backend is refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "qvd/runtime/services.h"

namespace qv::daemon {

struct DatabaseConf;
struct Project;

// The app's live copies as a switch of its services needs them: its lock,
// whether they run, the memory admission with a new record, their restart
// and stop (the lock held), the environment they run with and whether a
// job of the app is on. Implemented by the sandbox, which runs them.
class LiveCopies {
 public:
  virtual ~LiveCopies() = default;
  // Takes the app's lock; the returned call releases it.
  virtual std::function<void()> Lock(const std::string& app) = 0;
  // Whether the app's copies are live.
  virtual bool Live(const Project& p) = 0;
  // The app's copies and services with db in place of its record's.
  virtual base::Status Admit(const std::string& app, const DatabaseConf& db) = 0;
  virtual base::Status RestartLive(const base::Context& ctx, const std::string& app, const std::string& reason) = 0;
  // The app's copies and workers stopped (a database move).
  virtual base::Status StopCopies(const base::Context& ctx, const std::string& app) = 0;
  // The environment the live copies were started with; none when they
  // have none or it isn't known.
  virtual std::optional<std::vector<std::string>> LiveEnv(const std::string& app) = 0;
  // Whether the app has a job queued or running.
  virtual bool Busy(const std::string& app) = 0;
};

// What the Backend's parts give the services: the settings of the services
// each owns for a start, and their parts of a Backend's view. Implemented
// by the daemon over its Backend parts (sign-in, file storage and its
// images, live updates, functions, Studio).
class BackendParts {
 public:
  virtual ~BackendParts() = default;
  // The sign-in service's settings and its site text.
  virtual base::Result<std::pair<runtime::AuthRun, std::string>> AuthRun(const std::string& app, int index) = 0;
  // The storage folder (its image mounted) storage and image resizing
  // serve.
  virtual base::Result<std::string> StorageDir(const std::string& app, int index) = 0;
  virtual base::Result<runtime::StorageRun> StorageRun(const std::string& app, const std::string& jwt) = 0;
  // Live updates' settings, its schema made.
  virtual base::Result<runtime::RealtimeRun> RealtimeRun(const base::Context& ctx, const std::string& app) = 0;
  // The functions' settings, their folder dir filled from the live release.
  virtual base::Result<runtime::FunctionsRun> FunctionsRun(const std::string& app, const std::string& dir) = 0;
  virtual base::Result<runtime::StudioRun> StudioRun(const std::string& app) = 0;
  // The parts of a Backend that is on, added to its view.
  virtual void AddViews(const Project& p, base::json::Value& view) = 0;
};

// The parts told when an app's services come and go. Implemented by the
// daemon over the parts that keep something of a running service (the
// front's routes, the gateway's cache, sign-in's listeners, database and
// Studio streams).
class ServiceNotices {
 public:
  virtual ~ServiceNotices() = default;
  // A service is tracked after its start, or no longer (started false;
  // not at shut-down).
  virtual void Tracked(const std::string& app, const std::string& service, bool started) = 0;
  // A service stopped being tracked: its Postgres's streams end, its file
  // storage's cached answers go.
  virtual void Untracked(const std::string& app, const std::string& service) = 0;
  // A stop took the service's container away (not at shut-down).
  virtual void Stopped(const std::string& app, const std::string& service) = 0;
  // The sign-in service runs for the site.
  virtual void AuthStarted(const std::string& app, const std::string& site) = 0;
  // The apps whose Backend is on changed: the front is handed them.
  virtual void RefreshRoutes() = 0;
};

// A website's Backend, whose services run without an app of its own.
// Implemented by SiteBackends.
class WebsiteBackend {
 public:
  virtual ~WebsiteBackend() = default;
  // The switch (the app's lock held).
  virtual base::Status BackendLocked(const base::Context& ctx, const Project& p, bool on) = 0;
  // The variables the site's build sees.
  virtual std::vector<std::string> BuildEnv(const Project& p) const = 0;
};

}  // namespace qv::daemon
