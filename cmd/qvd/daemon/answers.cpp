#include "cmd/qvd/daemon/answers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace qv::daemon {

errors::Error CatalogErr(std::string_view id, const std::map<std::string, std::string>& values,
                         std::string_view evidence) {
  auto e = errors::New(id);
  if (!e) {
    // Ids are constants of this program: a missing one is our own fault,
    // and no answer made without it would be right.
    std::string line = base::FormatLogLine(std::chrono::system_clock::now(),
                                           "qvd: program fault: " + e.error().Message());
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  e->Fill(values);
  if (!evidence.empty()) e->evidence.log_lines = {std::string(evidence)};
  return std::move(*e);
}

base::Err Catalogued(errors::Error e) { return base::Err(std::make_shared<const errors::Error>(std::move(e))); }

base::Err Internal(const base::Logger& log, std::string_view action, const base::Err& err) {
  if (base::As<errors::Error>(err) != nullptr) return err;
  log.Logf("qvd: {}: {}", action, err.Message());
  return Catalogued(CatalogErr("QV-MACHINE-004", {{"action", std::string(action)}}, err.Message()));
}

}  // namespace qv::daemon
