// The answer to a cancel of a job that had ended before it.
#pragma once

#include <string>
#include <utility>

#include "base/err.h"
#include "core/api/records.h"

namespace qv::api {

// "api: job already finished", with the job as it ended: the cancel route
// answers 409 with that record, not with an error's.
class JobFinished : public base::ErrorBase {
 public:
  explicit JobFinished(Job job) : job_(std::move(job)) {}
  std::string Message() const override { return "api: job already finished"; }
  const Job& job() const { return job_; }

 private:
  Job job_;
};

}  // namespace qv::api
