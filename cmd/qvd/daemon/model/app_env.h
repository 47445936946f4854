// What sits between an app's record and its sandboxes: its data folder (the
// one persistent folder a single-copy app gets mounted) and its keys as
// environment lines, for its copies and, filtered, for its builds. Keeps no
// state and no files besides the data folders.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/start_seams.h"

namespace qv::daemon {

class AppRegistry;
class KeyStores;
struct Project;

// The names the daemon sets itself in every copy's environment; an app key
// of one of these names never reaches a copy or a build.
inline constexpr std::array<std::string_view, 5> kReservedKeys = {"PORT", "HOST", "DATA_DIR", "HOME", "PATH"};
bool ReservedKey(std::string_view name);

// The names under which the app's switched-on services hand it their
// addresses, in service order (DATABASE_URL with its Postgres on,
// REDIS_URL with its Redis on); none without a record.
std::vector<std::string> ServiceKeys(const Project* p);

// Gives a folder to a user and group id; the change must not follow a
// link.
using ChownFunc = std::function<base::Status(const std::string& path, int64_t id)>;

// Makes sure folder exists as a folder (never through a link) with mode
// 0700; with chown given, user and group become id when either differs.
// A path that is not a folder fails with "app data folder %s is not a
// directory".
base::Result<std::string> EnsureOwnedDir(const std::string& folder, int64_t id, const ChownFunc& chown);

// The change of owner production uses: lchown of user and group.
base::Status ChownNoFollow(const std::string& path, int64_t id);

class AppEnvironment final : public AppFiles {
 public:
  struct Uses {
    base::Logger log;
    std::string projects;  // <data root>/projects
    const AppRegistry& apps;
    const KeyStores& keys;
    // The change of owner of data and service folders; empty: none (a
    // test whose files can't change owner).
    ChownFunc chown;
  };
  explicit AppEnvironment(Uses u) : u_(std::move(u)) {}
  AppEnvironment(const AppEnvironment&) = delete;
  AppEnvironment& operator=(const AppEnvironment&) = delete;

  // <data root>/projects/<id>/data.
  std::string DataDir(const std::string& id) const;
  // The app's data folder, made or mended to mode 0700 and owner uid.
  base::Result<std::string> EnsureDataDir(const std::string& id, int64_t uid) const override;
  // The same for any folder (service folders, dump checks).
  base::Result<std::string> EnsureOwnedDir(const std::string& folder, int64_t uid) const;
  // Whether the data folder is missing or holds no entry; one that can't
  // be read counts as not empty.
  bool DataEmpty(const std::string& id) const override;

  // The app's keys as NAME=value lines for its copies, private then
  // public, without reserved and service names, in byte order. The daemon
  // adds its own variables and the services' after these.
  base::Result<std::vector<std::string>> AppEnv(const std::string& id) const override;
  // The app's public keys that a build may see, in byte order; none
  // without a record or when the store refuses them (logged).
  std::vector<std::string> PublicBuildKeys(const Project* p) const;

 private:
  Uses u_;
};

}  // namespace qv::daemon
