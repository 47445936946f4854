/*
 * Wires a job registry to the daemon by giving it hooks for emitting events, handling endings and
 * mapping errors, each bound to this object. A change in a job reaches Emit, which turns it into
 * API events. An ending reaches Ending, which sorts it by final state and, for a publish, updates
 * the app record, the build log and the commit callbacks. GetJob and CancelJob go the other way:
 * they ask the registry and convert its record with ToAPIJob. The optional callbacks in u_ are
 * tested before each call, so an unset one skips its step or selects a fallback.
 */
#include "cmd/qvd/daemon/publish/publish_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/io.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/api/events.h"
#include "core/api/job_finished.h"
#include "core/api/server.h"
#include "qvd/applog/applog.h"
#include "qvd/jobs/jobs.h"

namespace qv::daemon {

PublishJobs::PublishJobs(Uses u) : u_(std::move(u)) {
  jobs::Hooks h;
  h.emit = [this](const jobs::Event& e) { Emit(e); };
  h.ending = [this](const jobs::Job& j) { Ending(j); };
  h.map_error = [this](const std::string& app, const base::Err& err) { return MapError(app, err); };
  if (u_.now) h.now = u_.now;
  // The hooks hold this, so the object must stay at one address while the registry lives. reg_ is
  // declared after u_ and is therefore destroyed first, while the callbacks its hooks use still
  // exist.
  reg_ = std::make_unique<jobs::Registry>(std::move(h));
}

// Defined here because unique_ptr needs the complete jobs::Registry to delete it, and the header
// only forward-declares that type.
PublishJobs::~PublishJobs() = default;

std::string PublishJobs::Active(const std::string& app) const { return reg_->Active(app); }

std::string PublishJobs::Project(const std::string& job) const {
  auto j = reg_->Get(job);
  return j ? j->project : "";
}

std::vector<std::string> PublishJobs::Close(std::chrono::milliseconds limit) { return reg_->Close(limit); }

api::Job PublishJobs::ToAPIJob(const jobs::Job& j) {
  api::Job out;
  out.job_id = j.id;
  out.project = j.project;
  out.state = j.state;
  out.step = j.step;
  out.started_at = j.started_at;
  if (j.ended_at) out.ended_at = *j.ended_at;
  out.first_time = j.first_time;
  // A step that has not ended carries a default api::Time, just as out.ended_at keeps its default
  // for an unfinished job.
  for (const jobs::StepRec& s : j.steps)
    out.steps.push_back(api::JobStep{s.step, s.started_at, s.ended_at.value_or(api::Time{}), s.detail});
  out.release_id = j.release_id;
  out.error = j.error;
  if (j.safety) {
    // The skipped paths stay with the release: the job shows the counts
    // and the named files only.
    const releases::Safety& s = *j.safety;
    out.safety = api::Safety{s.public_count,  s.examples,  s.skipped_count, s.public_files,
                             s.skipped_files, s.truncated, s.archive_count, s.archives};
  }
  return out;
}

api::R<api::Job> PublishJobs::GetJob(const api::Ctx&, const std::string& id) {
  auto j = reg_->Get(id);
  if (!j) return api::ErrNotFound;
  api::Job out = ToAPIJob(*j);
  if (u_.held) {
    if (auto approval = u_.held(id)) {
      const auto& ask = *approval;
      // A missing or non-string id becomes "", which can't count as pending, so such an approval
      // is forgotten below instead of shown.
      std::string ask_id = ask.is_object() && ask.contains("id") && ask["id"].is_string() ? ask["id"].get<std::string>() : "";
      if (u_.ask_pending && !ask_id.empty() && u_.ask_pending(ask_id)) {
        out.approval_required = std::make_shared<const api::Json>(ask);
      } else if (u_.forget_held) {
        u_.forget_held(id);
      }
    }
  }
  return out;
}

api::R<api::Job> PublishJobs::CancelJob(const api::Ctx&, const std::string& id) {
  jobs::Cancelled c = reg_->Cancel(id);
  if (base::Is(c.err, jobs::ErrNotFound())) return api::ErrNotFound;
  // A job that had ended is answered with its record beside the error, so
  // that a cancel of one that ended cancelled is not taken for this one's.
  if (base::Is(c.err, jobs::ErrFinished())) return base::Err::Make<api::JobFinished>(ToAPIJob(c.job));
  return ToAPIJob(c.job);
}

void PublishJobs::Emit(const jobs::Event& e) {
  api::Event ev;
  ev.type = "project_progress";
  ev.project = e.job.project;
  ev.job_id = e.job.id;
  ev.step = e.job.step;
  ev.state = e.job.state;
  ev.detail = e.detail;
  ev.error = e.job.error;
  u_.events.Emit(ev);
  // The second event carries no job id, step or state, and follows the progress event that reports
  // the same failure.
  if (e.job.state == "failed" && e.job.error) {
    api::Event err;
    err.type = "project_error";
    err.project = e.job.project;
    err.error = e.job.error;
    u_.events.Emit(err);
  }
}

std::optional<errors::Error> PublishJobs::MapError(const std::string& app, const base::Err& err) {
  if (u_.error_as) return u_.error_as(app, err);
  // An error that already carries a catalogue entry passes unchanged; only others go through
  // Internal with the log.
  if (const auto* e = base::As<errors::Error>(err)) return *e;
  base::Err internal = Internal(u_.log, "publish", err);
  if (const auto* e = base::As<errors::Error>(internal)) return *e;
  return std::nullopt;
}

void PublishJobs::Ending(const jobs::Job& j) {
  // A backup, check or restore leaves the app's publish state as it was.
  if (u_.not_publish && u_.not_publish(j.id)) return;
  if (j.state == "done") {
    PublishResult(j.project, std::nullopt);
    if (u_.failed_commit) u_.failed_commit(j.id, j.project, false);
    return;
  }
  // A cancelled publish stops here: the app keeps its earlier last error and the build log gets no
  // stop note.
  if (j.state == "cancelled" && u_.forget_commit) u_.forget_commit(j.id, j.project);
  if (j.state != "failed") return;
  errors::Error err;
  if (j.error) {
    err = *j.error;
  } else {
    err = CatalogErr("QV-MACHINE-004", {{"action", "publish"}}, "the job failed without an error");
  }
  LogPublishStopped(j.project, j.id, err);
  // The release is live when only the doors failed: the app has no error
  // of its own to show.
  const bool doors_only = err.step == "frontdoor" || (err.step == "domain" && j.step == "going-online");
  PublishResult(j.project, doors_only ? std::nullopt : std::optional<errors::Error>(err));
  if (u_.failed_commit) u_.failed_commit(j.id, j.project, !doors_only);
}

void PublishJobs::LogPublishStopped(const std::string& app, const std::string& job, const errors::Error& err) {
  const std::string path = applog::BuildPath(u_.data_root, app, job);
  // Without O_CREAT, a job that never made a build log gets no file and no note. O_APPEND puts the
  // note after the existing output, and O_NOFOLLOW refuses a symlink as the last path component.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  base::Fd f(fd);
  std::string text = "Publish stopped: " + err.sentence + " (" + err.id + ")";
  // Keeps the note to a single stamped line: "a\nb" becomes "a b".
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  const std::string line = applog::Stamp(u_.now ? u_.now() : std::chrono::system_clock::now()) + " " + text + "\n";
  base::Status w = base::WriteAll(f.Get(), line);
  // Release gives up ownership so the descriptor is closed once, and closing by hand lets a close
  // failure be logged along with a write failure.
  int closed = ::close(f.Release());
  base::Err failed = base::Join({w ? base::Err() : w.error(),
                                 closed == 0 ? base::Err() : base::SysErr("close " + path, errno)});
  if (failed) u_.log.Logf("qvd: build log of {}: {}", job, failed.Message());
}

void PublishJobs::PublishResult(const std::string& app, const std::optional<errors::Error>& err) {
  // Trims a copy, so the caller's error keeps its log lines. An empty value overwrites, and so
  // clears, the error of an earlier publish.
  std::optional<errors::Error> last = err;
  if (last) last->evidence.log_lines.clear();
  if (base::Status st = u_.apps.Update(app, [&](daemon::Project& p) { p.last_error = last; }); !st)
    u_.log.Logf("qvd: record publish result for {}: {}", app, st.error().Message());
}

}  // namespace qv::daemon
