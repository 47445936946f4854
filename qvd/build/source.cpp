#include "base/random.h"
#include "qvd/build/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/io.h"
#include "base/text.h"
#include "qvd/safefs/safefs.h"
#include "qvd/uploads/unpack.h"

namespace qv::build {
namespace {

constexpr size_t kCapture = 4096;

bool SkipVCS(const std::string&, const safefs::Entry& e) {
  return e.IsDir() && (e.name == ".git" || e.name == "node_modules");
}

base::Result<base::Fd> OpenRegular(const std::string& path, struct stat* info) {
  struct stat before;
  if (::lstat(path.c_str(), &before) != 0) return base::SysErr("lstat " + path, errno);
  if (!S_ISREG(before.st_mode)) return base::New("source " + base::Quote(path) + " is not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::SysErr("open " + path, errno);
  base::Fd f(fd);
  if (::fstat(fd, info) != 0) return base::SysErr("stat " + path, errno);
  if (!S_ISREG(info->st_mode) || info->st_dev != before.st_dev || info->st_ino != before.st_ino)
    return base::New("source " + base::Quote(path) + " changed while it was opened");
  return f;
}

base::Status CopyFile(const std::string& from, const std::string& to) {
  std::string kind = FileKind(from);
  if (kind.empty()) return uploads::ErrNoPage();
  struct stat st;
  QV_ASSIGN(base::Fd in, OpenRegular(from, &st));
  if (kind == "zip") {
    QV_TRY(uploads::Unzip(to, in.Get(), static_cast<uint64_t>(st.st_size), uploads::kDefaultLimits.entries,
                          uploads::kDefaultLimits.bytes));
    return LiftTopFolder(to);
  }
  if (st.st_size > uploads::kDefaultLimits.bytes) return uploads::TooBigBytes(uploads::kDefaultLimits.bytes);
  int dir = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::SysErr("open " + to, errno);
  base::Fd d(dir);
  int out = ::openat(dir, "index.html", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return base::SysErr("create " + to + "/index.html", errno);
  base::Fd o(out);
  char buf[65536];
  int64_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(in.Get(), buf, static_cast<size_t>(std::min<int64_t>(left, sizeof(buf))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysErr("read " + from, errno);
    if (n == 0) break;
    QV_TRY(base::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))));
    left -= n;
  }
  if (::close(o.Release()) != 0) return base::SysErr("close " + to + "/index.html", errno);
  return base::Ok();
}

std::vector<std::string> ReadDir(int dirfd) {
  std::vector<std::string> names;
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

}  // namespace

std::string FileKind(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".htm" || ext == ".html") return "page";
  if (ext == ".zip") return "zip";
  return "";
}

base::Status LiftTopFolder(const std::string& folder) {
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return base::SysErr("open " + folder, errno);
  base::Fd r(root);
  auto top = ReadDir(root);
  if (top.size() != 1) return base::Ok();
  struct stat st;
  if (::fstatat(root, top[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  std::string tmp = ".lift-" + base::RandomHex(8);
  // Renaming first lets the folder hold an entry with its own name.
  if (::renameat(root, top[0].c_str(), root, tmp.c_str()) != 0) return base::SysErr("rename " + top[0], errno);
  int inner = ::openat(root, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return base::SysErr("open " + tmp, errno);
  base::Fd in(inner);
  for (const auto& name : ReadDir(inner))
    if (::renameat(inner, name.c_str(), root, name.c_str()) != 0) return base::SysErr("move " + name, errno);
  if (::unlinkat(root, tmp.c_str(), AT_REMOVEDIR) != 0) return base::SysErr("remove " + tmp, errno);
  return base::Ok();
}

base::Status CopySource(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    base::Err e = base::SysErr("lstat " + from, errno);
    return base::WrapWith(e, "source " + base::Quote(from) + ": " + e.Message());
  }
  if (S_ISDIR(st.st_mode)) return safefs::CopyTree(from, to, SkipVCS);
  if (S_ISREG(st.st_mode)) return CopyFile(from, to);
  return base::New("source " + base::Quote(from) + " is not a folder or a file");
}

int CopyMain(const std::vector<std::string>& args, int out_fd, int err_fd) {
  auto say = [](int fd, std::string_view s) { (void)base::WriteAll(fd, s); };
  if (::geteuid() == 0) {
    say(err_fd, "quorvane-daemon internal-copy: refusing to run as root\n");
    return 2;
  }
  if (args.size() != 2) {
    say(err_fd, "usage: quorvane-daemon internal-copy <from> <to>\n");
    return 2;
  }
  base::Status st = CopySource(args[0], args[1]);
  if (st) return 0;
  if (auto line = uploads::RefusalLine(st.error())) {
    say(out_fd, *line);
    return 1;
  }
  say(err_fd, st.error().Message() + "\n");
  return 1;
}

base::Result<base::Command> Builder::Command(int64_t uid, int64_t gid, std::vector<std::string> argv) const {
  base::Command c;
  c.end_with_parent = true;
  if (uid == static_cast<int64_t>(::geteuid())) {
    c.argv = std::move(argv);
    return c;
  }
  if (uid <= 0 || gid <= 0) return base::New("refusing to run as root: the requester's uid and gid are needed");
  // The child changes its credentials itself between fork and exec: a hop
  // through a helper of ours would load the daemon's program once more,
  // tens of milliseconds of every publish.
  c.argv = std::move(argv);
  c.uid = static_cast<uid_t>(uid);
  c.gid = static_cast<gid_t>(gid);
  return c;
}

base::Status Builder::CopyAs(const base::Context& ctx, const Source& src, const std::string& from,
                             const std::string& to, const Journal& journal) const {
  if (static_cast<int64_t>(::geteuid()) == src.uid) return CopySource(from, to);
  QV_ASSIGN(base::Command c, Command(src.uid, src.gid, {self, "internal-copy", from, to}));
  c.env = {"PATH=/usr/bin:/bin"};
  c.out = base::Output::Capture(kCapture);
  // Its complaints go to the build log; they are read after it ends.
  c.err = base::Output::Capture(64 << 10);
  auto r = c.Run(ctx);
  if (r && !r->err.empty() && journal) journal(r->err);
  if (r && r->exit.Success()) return base::Ok();
  if (r)
    if (base::Err refusal = uploads::ParseHelperResult(r->out)) return refusal;
  base::Err cause = r ? base::New(r->exit.String()) : r.error();
  base::Err failed =
      base::WrapWith(cause, "copy " + from + " as uid " + std::to_string(src.uid) + ": " + cause.Message());
  // A data root the requester can't pass through fails every copy: say so.
  if (!ctx.Done())
    if (auto where = uploads::Unpassable(to, src.uid, src.gid))
      return base::Err::Make<uploads::UnreachableError>(*where, src.uid, failed);
  return failed;
}

base::Status Builder::Fetch(const base::Context& ctx, const Source& src, Result& result, const Journal& user) const {
  if (src.uid == 0 || src.gid == 0) return base::New("refusing to fetch as root: the requester's uid is needed");
  result.source = result.dir + "/src";
  // The copy is the requester's alone: it holds their .env files too.
  if (::mkdir(result.source.c_str(), 0700) != 0) return base::SysErr("mkdir " + result.source, errno);
  if (chown) {
    QV_TRY(chown(result.source, src.uid, src.gid));
  } else if (::fchownat(AT_FDCWD, result.source.c_str(), static_cast<uid_t>(src.uid), static_cast<gid_t>(src.gid),
                        AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SysErr("chown " + result.source, errno);
  }
  if (src.git) return FetchGit(ctx, src, result.source, result, user, journal);
  if (src.repo.empty() || src.repo[0] != '/') return base::New("source " + base::Quote(src.repo) + " is not an absolute path");
  return CopyAs(ctx, src, src.repo, result.source, journal);
}

}  // namespace qv::build
