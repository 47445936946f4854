/*
 * Keeps each app's visitor blocks in memory under mu_ and mirrors them to one JSON file per app.
 * Changes mark the app in dirty_, and Flush turns that set into file writes or deletions. Add
 * leaves the write to Loop, while Remove and Clear flush before they return. Where both locks are
 * needed, wmu_ is taken before mu_.
 */
#include "cmd/qvd/daemon/serve/shield_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"

namespace qv::daemon {

namespace {

std::string FilePath(const std::string& projects, const std::string& app) {
  return projects + "/" + app + "/shield/blocks.json";
}

}  // namespace

// The caller must hold mu_ for as long as it uses the returned reference. An unknown app gets an
// empty entry here. A block whose until equals now already counts as expired, and dropping one
// marks the app dirty without waking Loop.
std::vector<ShieldStore::Stored>& ShieldStore::Live(const std::string& app, proxy::Time now) {
  auto& list = apps_[app];
  size_t before = list.size();
  std::erase_if(list, [&](const Stored& s) { return !(now < s.until); });
  if (list.size() != before) dirty_.insert(app);
  return list;
}

void ShieldStore::Kick() {
  {
    std::lock_guard lk(mu_);
    kicked_ = true;
  }
  cv_.notify_one();
}

// Unreadable or malformed files and entries are skipped one by one, so a bad entry doesn't cost
// the app its other blocks. Nothing is marked dirty, so entries dropped here stay on disk until a
// later change rewrites the file.
void ShieldStore::Load(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  proxy::Time now = now_();
  for (const auto& id : ids) {
    auto text = base::ReadFile(FilePath(projects_, id), 64 << 20);
    if (!text) continue;
    auto v = base::json::Parse(*text, base::json::Mode::kLenient);
    if (!v || !v->is_object() || !v->contains("blocks") || !(*v)["blocks"].is_array()) continue;
    std::vector<Stored> list;
    for (const auto& b : (*v)["blocks"]) {
      if (!b.is_object()) continue;
      Stored s;
      try {
        s.visitor = b.at("visitor").get<std::string>();
        s.rule = b.at("rule").get<std::string>();
        auto until = base::ParseRFC3339(b.at("until").get<std::string>());
        auto made = base::ParseRFC3339(b.at("made").get<std::string>());
        if (!until || !made) continue;
        s.until = *until;
        s.made = *made;
      } catch (const std::exception&) {
        continue;
      }
      if (!proxy::ValidBlock({id, s.visitor, s.rule, s.until}, s.made) || !(now < s.until)) continue;
      list.push_back(std::move(s));
    }
    // Oldest first is the order Add relies on when it evicts from the front. With kMax + 3
    // entries, the trim below drops the three oldest.
    std::stable_sort(list.begin(), list.end(), [](const Stored& a, const Stored& b) { return a.made < b.made; });
    if (list.size() > kMax) list.erase(list.begin(), list.end() - kMax);
    if (!list.empty()) apps_[id] = std::move(list);
  }
}

void ShieldStore::Add(const proxy::Block& b) {
  {
    std::lock_guard lk(mu_);
    proxy::Time now = now_();
    auto& list = Live(b.project, now);
    // A visitor's new block replaces the earlier one and moves to the back as the newest.
    std::erase_if(list, [&](const Stored& s) { return s.visitor == b.visitor; });
    list.push_back({b.visitor, b.rule, b.until, now});
    if (list.size() > kMax) list.erase(list.begin());
    dirty_.insert(b.project);
  }
  // Kick locks mu_ itself, so the scope above must have released it.
  Kick();
}

bool ShieldStore::Remove(const std::string& app, const std::string& visitor) {
  bool removed = false;
  {
    std::lock_guard lk(mu_);
    auto& list = Live(app, now_());
    auto it = std::find_if(list.begin(), list.end(), [&](const Stored& s) { return s.visitor == visitor; });
    if (it != list.end()) {
      list.erase(it);
      dirty_.insert(app);
      removed = true;
    }
  }
  if (removed) Flush();
  return removed;
}

void ShieldStore::Clear(const std::string& app) {
  {
    std::lock_guard lk(mu_);
    apps_.erase(app);
    // Marked even when the app had no list, so that Flush still deletes its file.
    dirty_.insert(app);
  }
  Flush();
}

void ShieldStore::Forget(const std::string& app) {
  // Waits out a Flush in progress, so no write from an earlier copy can follow the return.
  std::lock_guard wl(wmu_);
  std::lock_guard lk(mu_);
  apps_.erase(app);
  dirty_.erase(app);
}

std::vector<proxy::Block> ShieldStore::List(const std::string& app) {
  std::lock_guard lk(mu_);
  std::vector<proxy::Block> out;
  // Checked first because Live would create an entry for an unknown app.
  if (!apps_.contains(app)) return out;
  for (const auto& s : Live(app, now_())) out.push_back({app, s.visitor, s.rule, s.until});
  return out;
}

std::vector<proxy::Block> ShieldStore::Active() {
  // Ids are gathered first because List takes mu_ itself. An app erased in between simply adds
  // nothing.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, list] : apps_)
      if (!list.empty()) ids.push_back(id);
  }
  std::vector<proxy::Block> out;
  for (const auto& id : ids) {
    auto l = List(id);
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

void ShieldStore::Flush() {
  // Held through the writes so that two flushes can't overlap and leave an older copy on disk. mu_
  // covers just the copying, which keeps disk work from blocking Add or List.
  std::lock_guard wl(wmu_);
  std::map<std::string, std::vector<Stored>> copies;
  {
    std::lock_guard lk(mu_);
    proxy::Time now = now_();
    // Live may insert into dirty_, hence the loop over a copy.
    for (const auto& id : std::set<std::string>(dirty_)) copies[id] = apps_.contains(id) ? Live(id, now) : std::vector<Stored>{};
    dirty_.clear();
    std::erase_if(apps_, [](const auto& kv) { return kv.second.empty(); });
  }
  namespace fs = std::filesystem;
  for (const auto& [id, list] : copies) {
    const std::string path = FilePath(projects_, id);
    if (list.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      continue;
    }
    // A deleted app's folder is not made again.
    if (!fs::is_directory(projects_ + "/" + id)) continue;
    const std::string dir = projects_ + "/" + id + "/shield";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) continue;
    base::json::Value blocks = base::json::Value::array();
    for (const auto& s : list) {
      base::json::Value b = base::json::Value::object();
      b["visitor"] = s.visitor;
      b["rule"] = s.rule;
      b["until"] = base::FormatRFC3339(s.until);
      b["made"] = base::FormatRFC3339(s.made);
      blocks.push_back(std::move(b));
    }
    base::json::Value doc = base::json::Value::object();
    doc["blocks"] = std::move(blocks);
    (void)base::WriteFileAtomic(path, base::json::Marshal(doc), 0600);
  }
}

void ShieldStore::Loop(const base::Context& ctx) {
  while (!ctx.Done()) {
    bool go;
    {
      std::unique_lock lk(mu_);
      // The timeout lets ctx be checked about twice a second without a kick. Several kicks before
      // a wake-up merge into one Flush.
      cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return kicked_; });
      go = kicked_;
      kicked_ = false;
    }
    if (go) Flush();
  }
  // Saves what is still dirty at shutdown, including expiries that never kicked.
  Flush();
}

}  // namespace qv::daemon
