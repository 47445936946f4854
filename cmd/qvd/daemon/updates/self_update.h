// The daemon's self-update: one run at a time from the release site this
// computer was installed from, every step recorded in a state file, because
// the daemon that starts an install is gone when the install ends; the next
// daemon reads the file at start and settles how the update ended. The
// site's path is private: nothing this writes (answers, log lines, the state
// file, the installer's environment) shows more than SiteShown of it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/api/route_families.h"
#include "core/errors/errors.h"

namespace qv::base::json {
class Decoder;
}

namespace qv::daemon {

struct Config;
struct Hooks;

// The record of a self-update: what the update routes answer, what a
// paired machine reports and, less `version`, the state file.
struct UpdateState {
  std::string from;   // the version that ran when the update was asked for
  std::string to;     // the version asked for, then the one the site offers
  std::string state;  // "checking" … "installing", then "done", "failed" or "current"
  std::optional<errors::Error> error;
  std::chrono::system_clock::time_point time{};
  std::string version;             // the version running now; only in answers
  std::vector<std::string> notes;  // what the start that settled an install noted

  // The update has ended, well or not, or there was nothing to do.
  bool Finished() const { return state == "done" || state == "failed" || state == "current"; }
};
api::Json ToJSON(const UpdateState& s);
void DecodeFields(base::json::Decoder& d, UpdateState& s);

// The site file's address when updates may use it; empty when the file
// can't be read (silently) or holds something else (said in the log).
std::string ReadSite(const std::string& site_file, const base::Logger& log);

// The raw 32-byte key releases must be signed with: the hooks' (a test's),
// else the configuration's release_key, else the one this build was made
// with; empty when there is none, and then nothing can be installed.
std::string ReleaseKey(const Config& cfg, const Hooks& hooks);

class SelfUpdate final : public api::Updater {
 public:
  struct Uses {
    const base::Logger& log;
    std::function<std::chrono::system_clock::time_point()> now;
    const Config& cfg;
    const Hooks& hooks;
    // Runs a task of the daemon's, handed the daemon's context.
    std::function<void(std::function<void(const base::Context&)>)> go;
    // Whether the separate front process is connected.
    std::function<bool()> front_connected;
    // The lines of this start's one-time token sweep.
    std::function<std::vector<std::string>()> swept;
  };
  explicit SelfUpdate(Uses u);

  // The version this daemon runs.
  const std::string& Running() const { return running_; }

  // Starts a run to version (empty: the newest the site offers) and
  // returns at once with the new record; the run goes on with the daemon's
  // context, whatever becomes of the caller's.
  base::Result<UpdateState> Start(const std::string& version);
  // Settles a pending install first; never fails.
  UpdateState Status();

  api::R<api::Json> UpdateStatus(const api::Ctx& ctx) override;
  api::R<api::Json> UpdateTo(const api::Ctx& ctx, const std::string& version) override;

  // Once at start, before anything reads the state: takes in the state
  // file and settles what the restart interrupted.
  void Load();
  // Settles an install that waits for the separate front; cheap when no
  // wait is open.
  void Finish();

  // The usable site, or empty; the shown site, or "the download page".
  std::string Site() const;
  std::string SiteOr() const;

 private:
  void Run(const base::Context& ctx, const std::string& site, const std::string& wanted);
  // Records state (to when not empty, err none clears) and writes the file.
  // last: the run ends with this state, so a caller who sees it may
  // start the next run at once.
  void Set(const std::string& state, const std::string& to, std::optional<errors::Error> err, bool last = false);
  base::Status Save(const UpdateState& s) const;
  void CleanTmp() const;
  std::string Dir() const;

  Uses u_;
  std::string running_;
  // Guards busy_, cur_ and front_by_.
  std::mutex mu_;
  bool busy_ = false;
  UpdateState cur_;
  std::chrono::system_clock::time_point front_by_{};
};

}  // namespace qv::daemon
