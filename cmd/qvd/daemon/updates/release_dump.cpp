// The database dump a release gets before it first starts: the app's
// Postgres as it was just before the new code could change it, kept beside
// the release until the release is removed. A dump that fails stops the
// release from starting, so nobody upgrades a database without its copy.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/backup/dump.h"
#include "qvd/backup/errors.h"

namespace qv::daemon {

std::string DumpReason(const std::function<std::string(std::string_view)>& mask, const base::Err& err) {
  if (const auto* full = base::As<backup::NoSpaceError>(err))
    return "this computer is out of free space (" + backup::Bytes(full->free) + " free)";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "the database didn't answer in time";
  return mask(base::CutCodePoints(err.Message(), 500));
}

base::Status AppBackups::BeforeNewRelease(const base::Context& ctx, jobs::Run* run, const std::string& app,
                                          const std::string& release) {
  BeforeUpdate(ctx, run, app);
  return DumpBeforeStart(ctx, app, release);
}

base::Status AppBackups::DumpBeforeStart(const base::Context& ctx, const std::string& app, const std::string& release) {
  auto rec = u_.apps.Get(app);
  const DatabaseConf* db = rec && rec->database ? &*rec->database : nullptr;
  if (!ServiceOn(db, "postgres")) return base::Ok();
  std::error_code ec;
  const std::string data = ServiceDataDir(u_.data_root, app, "postgres");
  if (!std::filesystem::is_directory(data, ec) || std::filesystem::is_empty(data, ec)) return base::Ok();
  if (!u_.releases) return base::Ok();
  const std::string path = u_.releases->DumpPath(app, release);
  // A release gets its dump the first time it starts, never again.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return base::Ok();
  if (base::Status made = base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0700); !made)
    return Internal("keep the database backup", made.error());
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());

  base::Status dumped = [&]() -> base::Status {
    bool started = false;
    std::optional<ServiceAddress> a = u_.runtime.address ? u_.runtime.address(ctx, app, "postgres") : std::nullopt;
    if (!a && u_.runtime.start_service) {
      QV_TRY(u_.runtime.start_service(ctx, app, "postgres"));
      started = true;
      a = u_.runtime.address(ctx, app, "postgres");
    }
    base::Status st = !a                   ? base::Status(base::New("Postgres isn't running"))
                      : !u_.runtime.pg_tools ? base::Status(base::New("its tools aren't here"))
                                             : backup::DumpPostgres(ctx, u_.runtime.pg_tools(*a), InSandbox(*a), tmp,
                                                                    backup::ComputerRoom(u_.data_root + "/backups"));
    // Only what was started for the dump stops again.
    if (started && u_.runtime.stop_services) {
      if (auto stopped = u_.runtime.stop_services(base::Context::WithoutCancel(ctx), app, {"postgres"}); !stopped)
        u_.log.Log("qvd: ERROR stopping " + app + "'s services after their backup: " + stopped.error().Message());
    }
    QV_TRY(st);
    if (std::rename(tmp.c_str(), path.c_str()) != 0) return base::SysErr("qvd: keep " + path, errno);
    return base::Ok();
  }();
  if (dumped) return base::Ok();
  ::unlink(tmp.c_str());
  if (ctx.Done()) return ctx.Error();
  u_.log.Logf("qvd: database backup of {} before release {}: {}", app, release, Mask(app, dumped.error().Message()));
  auto mask = [&](std::string_view text) { return Mask(app, text); };
  return Catalogued(CatalogErr("QV-DATABASE-001", {{"reason", DumpReason(mask, dumped.error())}}, ""));
}

}  // namespace qv::daemon
