// The per-copy folders of Next.js releases. A release's output is mounted
// read-only in every copy; a Next.js server rewrites pages below
// .next/server when it revalidates them, so each copy gets a private,
// writable copy of that folder (its "copies folder"), seeded fresh at each
// start and removed with the copy.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "qvd/runtime/apps.h"
#include "qvd/safefs/safefs.h"

namespace qv::runtime {
namespace {

bool RealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NextHas(const std::string& output, const char* inner) {
  return RealDir(output + "/.next") && RealDir(output + "/.next/" + inner);
}

}  // namespace

bool NextCacheOK(const std::string& output) { return NextHas(output, "cache"); }
bool NextServerOK(const std::string& output) { return NextHas(output, "server"); }

std::string Apps::CopiesDir(const std::string& project) const { return Root + "/" + project + "/copies"; }

base::Status Apps::RemoveCopy(const std::string& project, const std::string& id) const {
  return base::RemoveTree(CopiesDir(project) + "/" + id);
}

base::Result<std::string> Apps::SeedNextServer(const std::string& output, const std::string& project,
                                               const std::string& id, uint32_t uid) {
  std::string dir = CopiesDir(project) + "/" + id;
  // Never a merge with what an earlier copy of this id left.
  QV_TRY(base::RemoveTree(dir));
  QV_TRY(base::MkdirAll(CopiesDir(project), 0711));
  // MkdirAll is subject to the umask; the copies folder must let the
  // sandbox's uid pass through to its own folder.
  if (::chmod(CopiesDir(project).c_str(), 0711) != 0) return base::SysErr("chmod " + CopiesDir(project), errno);
  QV_ASSIGN(safefs::Tree tree, safefs::Open(output + "/.next/server"));

  std::function<base::Status(const std::string&)> owner;
  if (Chown) {
    owner = [&](const std::string& path) { return Chown(path, uid, uid); };
  } else if (::geteuid() == 0) {
    owner = [&](const std::string& path) -> base::Status {
      if (::lchown(path.c_str(), uid, uid) != 0) return base::SysErr("lchown " + path, errno);
      return base::Ok();
    };
  }

  base::Status walked = tree.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return base::Status(err);
    std::string dst = rel == "." ? dir : dir + "/" + rel;
    if (e.IsDir()) {
      if (::mkdir(dst.c_str(), 0700) != 0) return base::Status(base::SysErr("mkdir " + dst, errno));
      if (::chmod(dst.c_str(), 0755) != 0) return base::Status(base::SysErr("chmod " + dst, errno));
    } else if (e.IsSymlink()) {
      QV_ASSIGN(std::string target, tree.Readlink(rel));
      if (::symlink(target.c_str(), dst.c_str()) != 0) return base::Status(base::SysErr("symlink " + dst, errno));
    } else if (e.IsRegular()) {
      mode_t mode = (e.info.st_mode & 0111) != 0 ? 0755 : 0644;
      QV_TRY(tree.CopyFile(rel, dst, mode));
    } else {
      // Pipes, sockets and devices have no place in a server folder.
      return base::Ok();
    }
    if (owner) return owner(dst);
    return base::Ok();
  });
  (void)tree.Close();
  if (!walked) {
    base::Status removed = base::RemoveTree(dir);
    return base::Join({base::Wrap(walked.error(), fmt::format("runtime: seed {}'s .next/server", id)),
                       removed ? base::Err() : removed.error()});
  }
  return dir;
}

base::Status Apps::SweepCopies() {
  DIR* d = ::opendir(Root.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return base::Ok();
    return base::SysErr("open " + Root, errno);
  }
  std::vector<std::string> found;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string copies = Root + "/" + name + "/copies";
    if (RealDir(copies)) found.push_back(copies);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<base::Err> errs;
  for (const auto& f : found) {
    if (auto st = base::RemoveTree(f); !st) errs.push_back(st.error());
  }
  base::Err joined = base::Join(std::move(errs));
  if (joined) return joined;
  return base::Ok();
}

}  // namespace qv::runtime
