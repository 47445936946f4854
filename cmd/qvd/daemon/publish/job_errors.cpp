#include "cmd/qvd/daemon/publish/job_errors.h"

#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/run/app_start.h"
#include "cmd/qvd/daemon/run/crash.h"
#include "cmd/qvd/daemon/run/images.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/run/engine_down.h"
#include "cmd/qvd/daemon/apps/upload_intake.h"
#include "cmd/qvd/daemon/run/workers.h"
#include "qvd/build/base_image.h"
#include "qvd/build/builder.h"
#include "qvd/build/gitnet.h"
#include "qvd/detect/plan.h"
#include "qvd/net/hostfacts.h"
#include "qvd/publish/image_errors.h"
#include "qvd/publish/publish.h"
#include "qvd/runtime/apps.h"

namespace qv::daemon {
namespace {

// How many lines of a failed build's output are shown.
constexpr size_t kTailLines = 50;

errors::Error WithLines(errors::Error e, std::vector<std::string> lines) {
  e.evidence.log_lines = std::move(lines);
  return e;
}

}  // namespace

std::string JobErrors::NameOf(const std::string& app) const {
  if (!u_.record) return app;
  auto rec = u_.record(app);
  if (!rec || rec->name.empty()) return app;
  return rec->name;
}

errors::Error JobErrors::GitFetchErr(const std::string& app, const build::GitError& err) const {
  std::string ref = app;
  if (u_.record) {
    if (auto rec = u_.record(app)) ref = CmdName(*rec);
  }
  return publish::GitCatalogErr(err, ref);
}

std::optional<errors::Error> JobErrors::Raw(const std::string& app, const base::Err& err, const Mask& mask,
                                            std::string_view action) const {
  if (!err) return std::nullopt;
  auto masked = [&mask](const std::string& text) { return mask ? mask(text) : text; };
  auto crash_lines = [&] { return u_.crash_tail ? u_.crash_tail(app) : std::vector<std::string>{}; };

  if (const auto* e = base::As<errors::Error>(err)) return *e;
  if (const auto* img = base::As<build::ImageError>(err)) {
    // A refused Dockerfile needs no app facts and no log tail: the
    // refusal names the line to change.
    if (auto refused = publish::DockerfileCatalogErr(*img)) {
      u_.log.Logf("qvd: {} ({}): {}", action, app, masked(err.Message()));
      return refused;
    }
    if (u_.image_err) {
      u_.log.Logf("qvd: {} ({}): {}", action, app, masked(err.Message()));
      return u_.image_err(app, *img, publish::LastLines(img->tail, kTailLines));
    }
  }
  if (const auto* git = base::As<build::GitError>(err)) {
    u_.log.Logf("qvd: publish {}: {}", app, masked(err.Message()));
    return GitFetchErr(app, *git);
  }
  if (u_.upload_err) {
    if (auto refused = u_.upload_err(err)) return refused;
  }
  // A Procfile line the detection refused: what to add, in the owner's words.
  if (const auto* w = base::As<detect::WorkerError>(err)) {
    base::Err told = WorkersCatalogErr(u_.log, {w->name, w->why, w->fix, w->what});
    return *base::As<errors::Error>(told);
  }
  if (const auto* down = base::As<EngineDown>(err))
    return CatalogErr("QV-MACHINE-011", {{"reason", "Quorvane's sandbox service isn't running"}}, down->Message());
  if (const auto* rl = base::As<net::RouteLocalnetError>(err))
    return CatalogErr("QV-NETWORK-003",
                      {{"setting", "net.ipv4.conf." + rl->Iface() + ".route_localnet=" + rl->Value()}}, "");
  // The runtime's not-ready error also carries why: an app that stopped is
  // told as such.
  if (base::Is(err, runtime::ErrAppStopped)) return WithLines(CatalogErr("QV-START-010", {}, ""), crash_lines());
  if (base::Is(err, runtime::ErrNotReady)) return CatalogErr("QV-START-001", {{"port", "8080"}}, err.Message());
  if (const auto* na = base::As<NotAnswering>(err))
    return WithLines(CatalogErr("QV-START-007", {{"port", std::to_string(na->Port)}, {"what", na->What()}}, ""),
                     crash_lines());
  // Sizes, outputs and failed build steps; only the steps that name the
  // app need its record.
  const auto* step = base::As<build::Error>(err);
  auto built = publish::BuildCatalogErr(err, step != nullptr ? NameOf(app) : app);
  // A step the sandbox engine failed, not the script, is told as that
  // step's failure, and its tail may say nothing of it: the engine's words
  // go to the log, as an error with no answer of its own does.
  if (!built || (step != nullptr && step->err)) u_.log.Logf("qvd: {} ({}): {}", action, app, masked(err.Message()));
  if (built) return built;
  return CatalogErr("QV-MACHINE-004", {{"action", std::string(action)}}, err.Message());
}

std::optional<errors::Error> JobErrors::As(const std::string& app, const base::Err& err,
                                           std::string_view action) const {
  if (!err) return std::nullopt;
  const Mask mask = u_.mask ? u_.mask(app) : MaskValues({});
  auto e = Raw(app, err, mask, action);
  if (!e) return e;
  e->sentence = mask(e->sentence);
  for (std::string& line : e->evidence.log_lines) line = mask(line);
  return e;
}

std::function<std::optional<errors::Error>(const std::string& app, const base::Err& err)> JobErrors::Hook() const {
  return [this](const std::string& app, const base::Err& err) { return As(app, err, "publishing"); };
}

JobErrors::Uses DaemonJobErrorUses(base::Logger log, const std::string& data_root, AppRegistry& apps,
                                   const KeyStores& stores) {
  // The stores are opened at start: the keys are reached when a mask is
  // made, never before.
  auto mask = [&stores](const std::string& app) {
    SecretSources s;
    s.private_keys = PrivateKeys(&stores.keys());
    return LogMask(s, app);
  };
  JobErrors::Uses u;
  u.log = std::move(log);
  u.record = [&apps](const std::string& app) { return apps.Get(app); };
  u.mask = mask;
  u.crash_tail = [data_root, mask](const std::string& app) { return CrashTail(data_root, app, mask(app)); };
  u.upload_err = UploadIntake::CatalogErrOf;
  u.image_err = [&apps](const std::string& app, const build::ImageError& err, const std::string& tail) {
    auto rec = apps.Get(app);
    return AppImages::CatalogErr(rec && !rec->name.empty() ? rec->name : app, err, tail);
  };
  return u;
}

}  // namespace qv::daemon
