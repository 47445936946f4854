// App network indexes: each app that runs anything gets the lowest free
// index 0..252 on its first use and keeps it for as long as it exists, so
// its subnet, addresses and sandbox uid stay the same across restarts. The
// taken set is worked out from the store each time, so an app's removal
// frees its index.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/err.h"
#include "base/result.h"

namespace qv::net {

// The highest index handed out (253 in all).
inline constexpr int kMaxNetIndex = 252;

// "no free app network (253 apps on this host)".
extern const base::Err ErrNoFreeNetwork;
// "not found": the app is not in the store.
extern const base::Err ErrNoApp;

// Where indexes live. In the daemon this is the app records (their
// "net_index"); FileIndexStore below keeps them in a file of their own.
class IndexStore {
 public:
  virtual ~IndexStore() = default;
  // The index of every app that has one.
  virtual std::map<std::string, int> Taken() = 0;
  // Whether the app exists (else ErrNoApp), and its index when it has one.
  virtual base::Result<std::optional<int>> Lookup(const std::string& app) = 0;
  // Records the app's index and saves it. On a failed save the index stays
  // recorded in memory and the error is returned.
  virtual base::Status Put(const std::string& app, int index) = 0;
};

struct Allocation {
  int index = -1;
  bool fresh = false;  // allocated by this call
  base::Err err;       // the store's save failure travels with the index
};

// The allocator; its lock makes the reading of the taken set and the
// recording of the new index one step, so two apps never share an index.
class NetIndexes {
 public:
  // borrowed: an index lent meanwhile (a backup check's), -1 for none.
  explicit NetIndexes(IndexStore& store, std::function<int()> borrowed = {});
  Allocation Alloc(const std::string& app);

  // Lends the highest free index, counting down from kMaxNetIndex, to a
  // backup check until it is given back; apps take the lowest free one, so
  // the two meet only when the indexes run out. One loan at a time:
  // a second one while the first is out is refused. ErrNoCheckNetwork
  // when every index is taken.
  base::Result<int> Lend();
  void GiveBack(int index);
  // The index out on loan, -1 for none.
  int Lent();

 private:
  IndexStore& store_;
  std::function<int()> borrowed_;
  std::mutex mu_;
  int lent_ = -1;  // guarded by mu_
};

// "no free network for the check".
extern const base::Err ErrNoCheckNetwork;

// Indexes in a JSON file {"<app>": index, …}, written atomically. Every app
// exists for it; Forget frees an app's index.
class FileIndexStore : public IndexStore {
 public:
  // Reads the file; a missing file is an empty store.
  static base::Result<std::unique_ptr<FileIndexStore>> Open(std::string path);
  std::map<std::string, int> Taken() override;
  base::Result<std::optional<int>> Lookup(const std::string& app) override;
  base::Status Put(const std::string& app, int index) override;
  base::Status Forget(const std::string& app);

 private:
  explicit FileIndexStore(std::string path) : path_(std::move(path)) {}
  base::Status save();
  std::string path_;
  std::mutex mu_;
  std::map<std::string, int> idx_;
};

}  // namespace qv::net
