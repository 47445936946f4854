// Following a publish, or an app put back online, on its server: the job is
// read until it ends, then the app until it has its address, reports an
// error or is offline, for 30 minutes at most.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/err.h"
#include "base/json.h"
#include "core/remotes/remotes.h"

namespace qv::remotes {

// The endings of a follow that are no failure of the call itself.
// The publish waits for the owner's OK; a is the approval record.
class WaitingForOK : public base::ErrorBase {
 public:
  explicit WaitingForOK(base::json::Value a) : a(std::move(a)) {}
  std::string Message() const override { return "waiting for the user's OK"; }
  base::json::Value a;
};
// Published, but the app was taken offline and stays so.
class StillOffline : public base::ErrorBase {
 public:
  std::string Message() const override { return "still offline"; }
};
// The job ended and the app has no public address but an error of its own,
// which it unwraps to.
class NoAddress : public base::ErrorBase {
 public:
  explicit NoAddress(base::Err cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_ ? cause_.Message() : "no public address"; }
  std::vector<base::Err> Unwrap() const override {
    if (cause_) return {cause_};
    return {};
  }

 private:
  base::Err cause_;
};

struct Followed {
  base::json::Value app;  // as last read
  base::json::Value job;  // null when there was no job or it was never read
  base::Err err;          // nil once the app has its address
};

// Follows job_id ("" for none: the app alone, as after online) and then the
// app until it has its address, for 30 minutes at most. seen gets each job
// record as it is read; sleep makes the pauses between reads (a real sleep
// when null); now is the clock of the 30 minutes (the steady clock when
// null).
Followed Follow(API& api, const std::string& job_id, base::json::Value app,
                const std::function<void(const base::json::Value& job)>& seen,
                const std::function<void(std::chrono::milliseconds)>& sleep,
                const std::function<std::chrono::steady_clock::time_point()>& now = {});

// A job still queued or running when the wait ran out.
class StillRunning : public base::ErrorBase {
 public:
  std::string Message() const override { return "still running"; }
};

struct Waited {
  base::json::Value job;  // as last read
  base::Err err;
};

// Reads a job's record ({"job_id", "state", ...}) again every 2 seconds
// until it is neither queued nor running, for limit at most (StillRunning
// then); a record without a job id is taken as it is. A failed or cancelled
// job ends with its own error, else QV-MACHINE-004 naming action. sleep and
// now default to the real ones.
Waited WaitForJob(API& api, const std::string& action, base::json::Value job, std::chrono::steady_clock::duration limit,
                  const std::function<void(std::chrono::milliseconds)>& sleep,
                  const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace qv::remotes
