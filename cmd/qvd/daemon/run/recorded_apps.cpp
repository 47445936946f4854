// The apps' records and current releases for the loops that keep them
// running.
#include "cmd/qvd/daemon/run/recorded_apps.h"

#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/releases/store.h"

namespace qv::daemon {

// Keeps the registry's order. The store is looked up once for the whole pass, and without one the
// list comes out empty.
std::vector<std::string> RecordedApps::Selected() {
  std::vector<std::string> ids;
  for (const Project& p : apps_.All())
    if (IsApp(p.kind) && !p.offline && !p.paused_by) ids.push_back(p.id);
  releases::Store* store = store_ ? store_() : nullptr;
  std::erase_if(ids, [&](const std::string& id) { return store == nullptr || store->CurrentID(id).empty(); });
  return ids;
}

// The rule of Selected for one app, read anew at each call; the kind is not looked at here.
bool RecordedApps::ShouldRun(const std::string& app) {
  auto rec = apps_.Get(app);
  if (!rec || rec->offline || rec->paused_by) return false;
  return !CurrentRelease(app).empty();
}

// Hands out a copy, so the caller keeps its values when the registry changes.
std::optional<Project> RecordedApps::Record(const std::string& app) {
  auto rec = apps_.Get(app);
  if (!rec) return std::nullopt;
  return *rec;
}

bool RecordedApps::HasCrash(const std::string& app) {
  auto rec = apps_.Get(app);
  return rec && rec->crash.has_value();
}

// An empty string stands for no current release and for no store alike; ShouldRun turns both into
// false.
std::string RecordedApps::CurrentRelease(const std::string& app) {
  releases::Store* store = store_ ? store_() : nullptr;
  return store != nullptr ? store->CurrentID(app) : std::string();
}

}  // namespace qv::daemon
