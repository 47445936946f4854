/*
 * Prepares what an app runs and builds with: a private data folder under its own id, and its
 * stored keys as NAME=value lines. The folder work goes through the free EnsureOwnedDir, which the
 * class calls with its configured chown. AppEnv gives the running app both key scopes, while
 * PublicBuildKeys gives a build the public scope only; both drop reserved names and those a
 * database service supplies, then sort the lines.
 */
#include "cmd/qvd/daemon/model/app_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "cmd/qvd/daemon/model/key_stores.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "qvd/build/builder.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

bool ReservedKey(std::string_view name) {
  return std::find(kReservedKeys.begin(), kReservedKeys.end(), name) != kReservedKeys.end();
}

std::vector<std::string> ServiceKeys(const Project* p) {
  std::vector<std::string> out;
  if (p == nullptr || !p->database) return out;
  // Of the service table only Postgres and Redis hand an app an address.
  if (p->database->postgres) out.emplace_back("DATABASE_URL");
  if (p->database->redis) out.emplace_back("REDIS_URL");
  return out;
}

// id serves as both user and group. lchown changes a link itself, not what it points to.
base::Status ChownNoFollow(const std::string& path, int64_t id) {
  if (::lchown(path.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)) != 0)
    return base::SysErr("chown " + path, errno);
  return base::Ok();
}

// Safe to repeat: an existing folder is accepted and has its mode and owner put right.
base::Result<std::string> EnsureOwnedDir(const std::string& folder, int64_t id, const ChownFunc& chown) {
  int rc;
  do {
    rc = ::mkdir(folder.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EEXIST) return base::SysErr("mkdir " + folder, errno);
  auto not_dir = [&] { return base::New("app data folder " + folder + " is not a directory"); };
  // lstat doesn't follow links, so a link to a directory is refused here too.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return base::SysErr("lstat " + folder, errno);
  if (!S_ISDIR(st.st_mode)) return not_dir();
  // The mode is set through a handle on the folder itself, so a link put in
  // its place after the check is not followed.
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return not_dir();
    return base::SysErr("open " + folder, errno);
  }
  // mkdir's mode is cut by the umask and an existing folder keeps its old one, so 0700 is set
  // explicitly.
  if (::fchmod(dir.Get(), 0700) != 0) return base::SysErr("chmod " + folder, errno);
  if (!chown) return folder;
  // A failed fstat counts as a difference, and the short circuit keeps st from being read after
  // it. A folder already owned by id skips the chown.
  bool differs = ::fstat(dir.Get(), &st) != 0 || st.st_uid != static_cast<uid_t>(id) ||
                 st.st_gid != static_cast<gid_t>(id);
  if (differs) QV_TRY(chown(folder, id));
  return folder;
}

std::string AppEnvironment::DataDir(const std::string& id) const { return u_.projects + "/" + id + "/data"; }

base::Result<std::string> AppEnvironment::EnsureDataDir(const std::string& id, int64_t uid) const {
  return EnsureOwnedDir(DataDir(id), uid);
}

base::Result<std::string> AppEnvironment::EnsureOwnedDir(const std::string& folder, int64_t uid) const {
  // The qualifier is needed: the member of the same name hides the free function.
  return daemon::EnsureOwnedDir(folder, uid, u_.chown);
}

bool AppEnvironment::DataEmpty(const std::string& id) const {
  DIR* d = ::opendir(DataDir(id).c_str());
  // A folder not made yet counts as empty; one that can't be opened for another reason doesn't.
  if (d == nullptr) return errno == ENOENT;
  bool empty = true;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    empty = false;
    break;
  }
  // A read that failed is not the end of the folder.
  if (empty && errno != 0) empty = false;
  ::closedir(d);
  return empty;
}

namespace {

bool Skipped(const std::string& name, const std::vector<std::string>& service) {
  return ReservedKey(name) || std::find(service.begin(), service.end(), name) != service.end();
}

}  // namespace

// A scope that can't be read fails the whole call, so an app never gets a partial set of keys.
base::Result<std::vector<std::string>> AppEnvironment::AppEnv(const std::string& id) const {
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::string_view scope : {keys::kPrivate, keys::kPublic}) {
    auto values = u_.keys.keys().Values(id, scope);
    if (!values) return base::Wrap(values.error(), "read the app's keys");
    for (auto& [name, value] : *values) keys.emplace_back(name, std::move(value));
  }
  auto rec = u_.apps.Get(id);
  // With no record, only the reserved names are held back. With Postgres on, a stored DATABASE_URL
  // is left out.
  std::vector<std::string> service = ServiceKeys(rec ? &*rec : nullptr);
  std::vector<std::string> out;
  for (const auto& [name, value] : keys)
    if (!Skipped(name, service)) out.push_back(name + "=" + value);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> AppEnvironment::PublicBuildKeys(const Project* p) const {
  std::vector<std::string> out;
  if (p == nullptr) return out;
  auto values = u_.keys.keys().Values(p->id, keys::kPublic);
  // Unlike AppEnv, a failed read is logged and the build goes on without keys.
  if (!values) {
    u_.log.Logf("qvd: {}'s public keys for its build: the key store refused them", p->id);
    return out;
  }
  std::vector<std::string> service = ServiceKeys(p);
  for (const auto& [name, value] : *values) {
    if (Skipped(name, service)) continue;
    std::string line = name + "=" + value;
    // The finished line is tested, value included, and a refused key is dropped alone; the log
    // names it without its value.
    if (!build::KeyBuildVar(line)) {
      u_.log.Logf("qvd: {}'s public key {} isn't passed to its build: it holds a Backend secret key", p->id, name);
      continue;
    }
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::daemon
