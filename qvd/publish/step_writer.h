// What a publish puts around the output of its builds. The step writer is
// the output of every build of a publish: it keeps the build log free of
// the build script's marker lines, turns them into the job's steps and
// friendly lines, and reports how many packages an install added. The
// journal writer passes the builder's own journal lines to the daemon's
// log.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/log.h"
#include "base/result.h"
#include "qvd/build/image_build.h"
#include "qvd/build/source.h"

namespace qv::jobs {
class Run;
}
namespace qv::applog {
class Writer;
}

namespace qv::publish {

// Where the build log's bytes go: the count taken, or the write's error.
using LogSink = std::function<base::Result<size_t>(std::string_view bytes)>;

// The sink of a build log writer; the writer must outlive it.
LogSink SinkOf(applog::Writer& w);

// The longest line the step writer keeps; the rest of a longer one is
// dropped.
inline constexpr size_t kStepLineBytes = 65536;

// The output of one build at a time (it has no lock). run may be null (an
// image rebuild outside a job): then no step or detail is reported.
class StepWriter {
 public:
  StepWriter(jobs::Run* run, LogSink w) : run_(run), w_(std::move(w)) {}
  StepWriter(const StepWriter&) = delete;
  StepWriter& operator=(const StepWriter&) = delete;

  // Takes any bytes and handles every line they complete. The count given,
  // or the first failed write to the log.
  base::Result<size_t> Write(std::string_view bytes);
  // Handles the unfinished line, if any, and lets the buffer go. The step
  // last seen stays.
  base::Status Flush();

  // This writer as a builder's output. The builder's output can't refuse
  // bytes, so the first failed write is kept for Failed, and the build's
  // caller fails the build with it.
  build::Journal Journal();
  base::Err Failed() const { return failed_; }
  // An image build's steps, each the detail of the job's step as it
  // begins (api::BuildStepDetail).
  build::StepFeed Steps();

 private:
  base::Status Line(std::string_view text);

  jobs::Run* run_;
  LogSink w_;
  std::string buf_;  // the line being gathered; room made on the first write
  bool skipping_ = false;  // the rest of an over-long line is dropped
  std::string last_;       // the step of the last step marker
  base::Err failed_;
};

// The builder's journal into the daemon's log: every non-empty line one log
// line. It never refuses bytes.
class JournalWriter {
 public:
  explicit JournalWriter(base::Logger l) : l_(std::move(l)) {}
  size_t Write(std::string_view bytes) const;
  // As the builder's journal; it keeps its own copy of the logger.
  build::Journal Journal() const;

 private:
  base::Logger l_;
};

}  // namespace qv::publish
