// The app registry: every record in memory under the registry's lock, each
// also on disk as projects/<id>/project.json.

#include "cmd/qvd/daemon/model/registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "core/api/grants.h"
#include "core/api/server.h"

namespace qv::daemon {

namespace {
constexpr size_t kMaxProjectFile = 16 << 20;
}

// The pointer leads into the map itself, so it may be used only while the view holds the lock.
// Inserting other records does not move it.
Project* AppRegistry::Locked::Find(const std::string& id) {
  auto it = r_.projects_.find(id);
  return it == r_.projects_.end() ? nullptr : &it->second;
}

base::Status AppRegistry::Locked::Insert(Project p) {
  // Saving comes first, so a failed write leaves the map as it was. A record already held under
  // the same id is replaced.
  QV_TRY(r_.Save(p));
  std::string id = p.id;
  r_.projects_[id] = std::move(p);
  return base::Ok();
}

base::Status AppRegistry::Load() {
  DIR* dp = ::opendir(dir_.c_str());
  if (dp == nullptr) {
    if (errno == ENOENT) return base::Ok();
    return base::SysErr("qvd: list " + dir_, errno);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dp)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dp);
  std::sort(names.begin(), names.end());

  std::map<std::string, Project> loaded;
  for (const std::string& name : names) {
    const std::string path = dir_ + "/" + name + "/project.json";
    auto text = base::ReadFile(path, kMaxProjectFile);
    if (!text) {
      // A folder without a record (an app being made, a stray folder) is
      // not an app; anything else is said, and the file is left as it is
      // so that nothing is lost.
      struct stat st{};
      // A plain file lying among the folders makes stat fail with ENOTDIR, not ENOENT, so it is
      // logged too.
      if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
        log_.Logf("qvd: app record {} skipped: {}", path, text.error().Message());
      continue;
    }
    auto rec = DecodeProject(*text);
    if (!rec) {
      log_.Logf("qvd: app record {} skipped: {}", path, rec.error().Message());
      continue;
    }
    // Save derives the folder from the record's id, so a record accepted under another name would
    // be written to a different folder than it came from.
    if (rec->id != name) {
      log_.Logf("qvd: app record {} skipped: it names the app {}", path, base::Quote(rec->id));
      continue;
    }
    loaded.emplace(name, std::move(*rec));
  }

  // The files were read without the lock; from here the new map replaces the whole old one in one
  // step.
  std::lock_guard lk(mu_);
  projects_ = std::move(loaded);
  Changed();
  base::Status first = base::Ok();
  for (auto& [id, p] : projects_) {
    if (!p.slug.empty()) continue;
    // Runs once all records are in, so slugs already given are seen. Two apps named "Shop" without
    // slugs get "shop" and "shop-2", the lower id first.
    p.slug = SlugFor(p.name, [&](const std::string& s) {
      for (const auto& [oid, o] : projects_)
        if (oid != id && o.slug == s) return true;
      return false;
    });
    // A failed write does not stop the loop: the slug stays in memory, and the first error is
    // returned at the end.
    if (base::Status st = Save(p); !st && first) first = st;
  }
  return first;
}

// Takes no lock itself; callers hold it, which keeps two writes of one record from crossing.
base::Status AppRegistry::Save(const Project& p) const {
  const std::string dir = Dir(p.id);
  QV_TRY(base::MkdirAll(dir, 0755));
  return base::WriteFileAtomic(dir + "/project.json", EncodeProject(p), 0644);
}

base::Result<Project> AppRegistry::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end()) return api::ErrNotFound;
  return it->second;
}

std::optional<std::string> AppRegistry::Kind(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end()) return std::nullopt;
  return it->second.kind;
}

bool AppRegistry::Has(const std::string& id) const {
  std::lock_guard lk(mu_);
  return projects_.count(id) != 0;
}

std::vector<Project> AppRegistry::All() const {
  std::lock_guard lk(mu_);
  std::vector<Project> out;
  out.reserve(projects_.size());
  for (const auto& [id, p] : projects_) out.push_back(p);
  return out;
}

size_t AppRegistry::Count() const {
  std::lock_guard lk(mu_);
  return projects_.size();
}

base::Status AppRegistry::Update(const std::string& id, const std::function<void(Project&)>& change) {
  std::lock_guard lk(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end()) return api::ErrNotFound;
  change(it->second);
  Changed();
  // The change is already in memory here, so after a failed write readers still see the new
  // values.
  return Save(it->second);
}

base::Status AppRegistry::UpdateIf(const std::string& id, const std::function<bool(Project&)>& change) {
  std::lock_guard lk(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end()) return api::ErrNotFound;
  // A change that returns false must have left the record alone, or memory would differ from the
  // file without the count moving.
  if (!change(it->second)) return base::Ok();
  Changed();
  return Save(it->second);
}

base::Status AppRegistry::UpdateEach(const std::function<bool(Project&)>& change) {
  std::lock_guard lk(mu_);
  for (auto& [id, p] : projects_) {
    if (!change(p)) continue;
    Changed();
    // On a failed write, earlier records are changed and saved, this one is changed in memory
    // only, and later ones are not visited.
    QV_TRY(Save(p));
  }
  return base::Ok();
}

void AppRegistry::Remove(const std::string& id) {
  std::lock_guard lk(mu_);
  // An unknown id is ignored, though the count still moves. A file left on disk would bring the
  // app back at the next Load.
  projects_.erase(id);
  Changed();
}

std::vector<std::string> AppRegistry::CodevApps(const std::string& codev) const {
  std::vector<std::string> out;
  if (codev.empty()) return out;
  std::lock_guard lk(mu_);
  for (const auto& [id, p] : projects_)
    if (p.made_by && p.made_by->id == codev) out.push_back(id);
  return out;  // the map keeps ids in ascending order
}

// Taking a Locked view lets a caller check the room and insert the app under one lock, so no other
// app can come in between.
base::Status CodevRoom(const AppRegistry::Locked& apps, const std::string& except, int64_t more, int64_t new_apps,
                       int64_t held, const api::Grant& g) {
  int64_t count = 0, sum = 0, current = 0;
  for (const auto& [id, p] : apps.apps()) {
    if (!p.made_by || p.made_by->id != g.codev || g.codev.empty()) continue;
    // Workers of the live release are counted by the sandbox once it
    // reports them; without it, an app holds its copies.
    int64_t mem = CopiesTop(p) * ResourcesOf(p).ram_mb;
    if (id == except) {
      current = mem;
      continue;
    }
    ++count;
    sum += mem;
  }
  if (!except.empty()) ++count;
  if (held >= 0) current = held;
  auto apps_text = [](int64_t n) { return n == 1 ? std::string("1 app") : std::to_string(n) + " apps"; };
  // A limit of 0 means none. With max_apps 3 and a count of 3, one new app gives 3 < 4 and is
  // refused; reaching the limit exactly is allowed.
  if (g.max_apps > 0 && g.max_apps < new_apps + count) {
    return Catalogued(
        CatalogErr("QV-TOKENS-015", {{"limit", apps_text(g.max_apps)}, {"used", apps_text(count)}}, ""));
  }
  if (g.max_memory_mb > 0 && g.max_memory_mb < more + sum) {
    return Catalogued(CatalogErr(
        "QV-TOKENS-015",
        {{"limit", MBText(g.max_memory_mb) + " of memory"}, {"used", MBText(sum + current) + " of memory"}}, ""));
  }
  return base::Ok();
}

}  // namespace qv::daemon
