// The app registry: every app's record in memory under the registry's own
// lock, each also on disk as projects/<id>/project.json written atomically.
// Readers get copies; every change goes through Update/UpdateIf, or through
// a Locked view for the few steps that must read and change several records
// at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/record.h"

namespace qv::api {
struct Grant;
}

namespace qv::daemon {

class AppRegistry {
 public:
  // dir is <data_root>/projects.
  AppRegistry(std::string dir, base::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}
  AppRegistry(const AppRegistry&) = delete;
  AppRegistry& operator=(const AppRegistry&) = delete;

  // The records while the registry's lock is held, for as long as the view
  // lives. A function that needs the lock held takes one of these, so the
  // compiler checks what a comment used to say. Nothing that takes the
  // lock may be called while a view lives.
  class Locked {
   public:
    // The records by id, ids in ascending order.
    const std::map<std::string, Project>& apps() const { return r_.projects_; }
    // The live record, null for an unknown id; a change is written with Save.
    Project* Find(const std::string& id);
    base::Status Save(const Project& p) const { return r_.Save(p); }
    // Puts a new record into the registry after saving it.
    base::Status Insert(Project p);

    // A view may have changed any record.
    ~Locked() { r_.changes_.fetch_add(1, std::memory_order_release); }
    Locked(Locked&&) = default;

   private:
    friend class AppRegistry;
    explicit Locked(AppRegistry& r) : r_(r), lk_(r.mu_) {}
    AppRegistry& r_;
    std::unique_lock<std::mutex> lk_;
  };
  Locked Lock() { return Locked(*this); }

  // Fills the registry from the folder at start. A record file that can't
  // be read or names another app is skipped with its path in the log and
  // left on disk as it is; records without a slug get one.
  base::Status Load();
  // A copy of the record; api::ErrNotFound for an unknown id.
  base::Result<Project> Get(const std::string& id) const;
  bool Has(const std::string& id) const;
  // The record's kind, without a copy of the rest (asked per request by
  // the previews); nullopt for an unknown id.
  std::optional<std::string> Kind(const std::string& id) const;
  // Copies of every record, in id order.
  std::vector<Project> All() const;
  size_t Count() const;
  // Changes the live record under the lock and saves it. The change must not
  // call back into anything that takes the registry's lock.
  base::Status Update(const std::string& id, const std::function<void(Project&)>& change);
  // The same; the file is written only when change says it changed.
  base::Status UpdateIf(const std::string& id, const std::function<bool(Project&)>& change);
  // The same over every record, in id order; stops at the first failed write.
  base::Status UpdateEach(const std::function<bool(Project&)>& change);
  // Drops the record; its file stays for the caller to remove.
  void Remove(const std::string& id);
  // The ids of the apps a co-developer access made, ascending.
  std::vector<std::string> CodevApps(const std::string& codev) const;
  // The app's folder.
  std::string Dir(const std::string& id) const { return dir_ + "/" + id; }
  // A count that moves after every change of the records (and every
  // locked view, which may have made one), for callers that keep what a
  // record said for as long as it stays: read before the record.
  uint64_t Changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  base::Status Save(const Project& p) const;

  const std::string dir_;
  const base::Logger log_;
  mutable std::mutex mu_;  // guards projects_
  std::map<std::string, Project> projects_;
  std::atomic<uint64_t> changes_{0};
  void Changed() { changes_.fetch_add(1, std::memory_order_release); }
};

// Whether a co-developer grant has room for new_apps more apps and `more`
// MB more memory beside what its apps hold, the app `except` counted with
// `held` MB when that is not negative: QV-TOKENS-015 when it has not.
base::Status CodevRoom(const AppRegistry::Locked& apps, const std::string& except, int64_t more, int64_t new_apps,
                       int64_t held, const api::Grant& g);

}  // namespace qv::daemon
