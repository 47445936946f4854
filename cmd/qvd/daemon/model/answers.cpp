/*
 * Turns service failures into catalogued errors.
 */
#include "cmd/qvd/daemon/model/answers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/log.h"

namespace qv::daemon {

base::Err Catalogued(errors::Error e) { return base::Err(std::make_shared<const errors::Error>(std::move(e))); }

base::Err Internal(const base::Logger& log, std::string_view action, const base::Err& err) {
  // Tested before logging, so a catalogued error adds no log line here and can pass through
  // several callers without being wrapped again.
  if (base::As<errors::Error>(err) != nullptr) return err;
  log.Logf("qvd: {}: {}", action, err.Message());
  return Catalogued(CatalogErr("QV-MACHINE-004", {{"action", std::string(action)}}, err.Message()));
}

}  // namespace qv::daemon
