// The backup runtime of a daemon under test whose apps have nothing live:
// a backup holds no copy and dumps no service.
#pragma once

#include <memory>
#include <optional>

#include "cmd/qvd/daemon/backups/backups.h"

namespace qv::daemon::fixture {

inline std::shared_ptr<BackupRuntime> IdleBackupRuntime() {
  auto rt = std::make_shared<BackupRuntime>();
  rt->running = [](const std::string&) { return false; };
  auto ok = [](const base::Context&, const std::string&) { return base::Ok(); };
  rt->pause = ok;
  rt->resume = ok;
  rt->stop = ok;
  rt->start_again = ok;
  rt->address = [](const base::Context&, const std::string&, const std::string&) {
    return std::optional<ServiceAddress>();
  };
  return rt;
}

}  // namespace qv::daemon::fixture
