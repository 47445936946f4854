#include "base/random.h"
#include "qvd/build/source.h"
#include "qvd/build/sent_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/io.h"
#include "base/text.h"
#include "qvd/safefs/safefs.h"
#include "qvd/uploads/unpack.h"

namespace qv::build {
namespace {

constexpr size_t kCapture = 4096;

bool SkipVCS(const std::string&, const safefs::Entry& e) {
  return e.IsDir() && sent::SkippedFolder(e.name);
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

base::Status CopyFile(const std::string& from, const std::string& to, const uploads::StatfsFunc& statfs) {
  std::string kind = FileKind(from);
  if (kind.empty()) return uploads::ErrNoPage();
  struct stat st;
  QV_ASSIGN(base::Fd in, OpenRegular(from, &st));
  if (kind == "zip") {
    QV_TRY(uploads::Unzip(to, in.Get(), static_cast<uint64_t>(st.st_size), uploads::kDefaultLimits.entries,
                          uploads::kDefaultLimits.bytes, statfs));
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


// The requester's folder handed over file by file: the helper, as the
// requester, walks it (no link followed, only folders and regular files,
// without version-control and dependency folders) and sends each folder's
// name, and each file's name with a descriptor it opened for reading, over
// a socket; the daemon writes the copy. So the folder is read with the
// requester's rights alone, a file they can't read (a hard link to one
// included) fails the copy as theirs would, and the copy is the daemon's
// own: one copy that the release may link, not a copy of the requester's
// to copy again. The messages are sent_folder.h's; this side sends one file
// a message, the quorvane-copy program several.
constexpr char kSentDir = sent::kDir;
constexpr char kSentFile = sent::kFile;
constexpr size_t kSentMax = 4096;

base::Status SendOne(int sock, char kind, const std::string& rel, int fd) {
  std::string msg(1, kind);
  msg += rel;
  if (msg.size() > kSentMax) return base::New("source: path too long: " + rel);
  struct iovec iov {msg.data(), msg.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr mh {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (fd >= 0) {
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (int waits = 0;; ++waits) {
    if (::sendmsg(sock, &mh, MSG_NOSIGNAL) >= 0) return base::Ok();
    if (errno == EINTR) continue;
    // Descriptors in flight count against ours until the daemon takes
    // them: a short wait lets it catch up.
    if (errno == ETOOMANYREFS && waits < 1000) {
      ::usleep(1000);
      continue;
    }
    return base::SysErr("source: send " + rel, errno);
  }
}

// A path the helper may name: relative, with no empty, "." or ".." part.
bool SentPathOK(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  for (;;) {
    size_t slash = rel.find('/', i);
    std::string_view part = rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

// Gives the bytes written, which are the copy's size.
base::Result<uint64_t> WriteSent(int root, const std::string& rel, int in) {
  struct stat st;
  if (::fstat(in, &st) != 0) return base::SysErr("source: stat " + rel, errno);
  if (!S_ISREG(st.st_mode)) return base::New("source: " + rel + " is not a regular file");
  const mode_t mode = safefs::KeptMode(st.st_mode);
  QV_ASSIGN(base::Fd out, safefs::OpenBeneath(root, rel, O_WRONLY | O_CREAT | O_EXCL, mode));
  // The creation mask must not decide the copy's mode.
  if (::fchmod(out.Get(), mode) != 0) return base::SysErr("source: chmod " + rel, errno);
  // The kernel copies without the bytes passing through here; where it
  // can't between these two files, they are read and written.
  bool by_hand = false;
  uint64_t wrote = 0;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out.Get(), nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
      by_hand = true;
      break;
    }
    if (n < 0) return base::SysErr("source: copy " + rel, errno);
    if (n == 0) break;
    wrote += static_cast<uint64_t>(n);
  }
  if (by_hand) {
    // Whatever the kernel wrote before it gave up is written again.
    if (::ftruncate(out.Get(), 0) != 0 || ::lseek(out.Get(), 0, SEEK_SET) != 0)
      return base::SysErr("source: truncate " + rel, errno);
    off_t at = 0;
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::pread(in, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SysErr("source: read " + rel, errno);
      if (n == 0) break;
      QV_TRY(base::WriteAll(out.Get(), std::string_view(buf, static_cast<size_t>(n))));
      at += n;
    }
    wrote = static_cast<uint64_t>(at);
  }
  if (::close(out.Release()) != 0) return base::SysErr("source: close " + rel, errno);
  return wrote;
}

}  // namespace

base::Status SendFolder(const std::string& from, int sock) {
  QV_ASSIGN(safefs::Tree t, safefs::Open(from));
  return t.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    if (rel == ".") return base::Ok();
    if (SkipVCS(rel, e)) return safefs::SkipDir();
    if (e.IsDir()) return SendOne(sock, kSentDir, rel, -1);
    if (!e.IsRegular()) return base::Ok();  // links, pipes, sockets and devices stay behind
    QV_ASSIGN(safefs::File f, t.OpenRegular(rel));
    return SendOne(sock, kSentFile, rel, f.Fd());
  });
}

base::Result<uint64_t> ReceiveFolder(int sock, const std::string& to) {
  base::Fd root(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::SysErr("source: open " + to, errno);
  uint64_t bytes = 0;
  std::string buf(sent::kMaxMessage + 1, '\0');
  for (;;) {
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * (sent::kMaxFiles + 1))];
    struct iovec iov {buf.data(), buf.size()};
    struct msghdr mh {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysErr("source: receive", errno);
    // Every descriptor that came is closed, however the message is judged.
    std::vector<base::Fd> fds;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t k = 0; k < count; ++k) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
        fds.emplace_back(fd);
      }
    }
    // The helper ended (its exit status tells how).
    if (n == 0) return bytes;
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return base::New("source: a message from the copy was cut");
    std::string_view body(buf.data() + 1, static_cast<size_t>(n) - 1);
    if (buf[0] == kSentDir && fds.empty()) {
      std::string rel(body);
      if (!SentPathOK(rel)) return base::New("source: the copy sent a bad path " + base::Quote(rel));
      if (::mkdirat(root.Get(), rel.c_str(), 0755) != 0 && errno != EEXIST)
        return base::SysErr("source: mkdir " + to + "/" + rel, errno);
      continue;
    }
    // A file message: its paths, split at zero bytes, one for each
    // descriptor in the order they came.
    std::vector<std::string> rels;
    for (size_t at = 0;;) {
      size_t end = body.find('\0', at);
      rels.emplace_back(body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    for (const auto& rel : rels)
      if (!SentPathOK(rel)) return base::New("source: the copy sent a bad path " + base::Quote(rel));
    if (buf[0] == kSentFile && fds.size() == rels.size()) {
      for (size_t k = 0; k < rels.size(); ++k) {
        QV_ASSIGN(uint64_t wrote, WriteSent(root.Get(), rels[k], fds[k].Get()));
        bytes += wrote;
      }
      continue;
    }
    return base::New("source: the copy sent a bad message for " + base::Quote(rels.front()));
  }
}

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

base::Status CopySource(const std::string& from, const std::string& to, const uploads::StatfsFunc& statfs) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    base::Err e = base::SysErr("lstat " + from, errno);
    return base::WrapWith(e, "source " + base::Quote(from) + ": " + e.Message());
  }
  if (S_ISDIR(st.st_mode)) return safefs::CopyTree(from, to, SkipVCS);
  if (S_ISREG(st.st_mode)) return CopyFile(from, to, statfs);
  return base::New("source " + base::Quote(from) + " is not a folder or a file");
}

int CopyMain(const std::vector<std::string>& args, int out_fd, int err_fd) {
  auto say = [](int fd, std::string_view s) { (void)base::WriteAll(fd, s); };
  if (::geteuid() == 0) {
    say(err_fd, "quorvane-daemon internal-copy: refusing to run as root\n");
    return 2;
  }
  // "--send <from>": the folder goes to the socket on standard input.
  const bool send = args.size() == 2 && args[0] == "--send";
  if (args.size() != 2 || (!send && args[0].rfind("--", 0) == 0)) {
    say(err_fd, "usage: quorvane-daemon internal-copy <from> <to> | --send <folder>\n");
    return 2;
  }
  base::Status st = send ? SendFolder(args[1], 0) : CopySource(args[0], args[1]);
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

namespace {

// The small sending program installed beside the daemon's own, when it is
// one only root may change; "" otherwise, and the daemon's own program
// sends (the same messages, one file at a time, after loading every library
// the daemon has: tens of milliseconds of each publish).
std::string SenderBeside(const std::string& self) {
  auto slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  std::string path = self.substr(0, slash) + "/quorvane-copy";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 ||
      (::geteuid() == 0 && st.st_uid != 0))
    return "";
  return path;
}

}  // namespace

base::Status Builder::CopyAs(const base::Context& ctx, const Source& src, const std::string& from,
                             const std::string& to, const Journal& journal, int64_t* received) const {
  if (received) *received = -1;
  if (static_cast<int64_t>(::geteuid()) == src.uid) return CopySource(from, to);
  // A folder is sent to the daemon to write (SendFolder); a page or a zip is
  // written by the helper itself, as the requester.
  struct stat st;
  const bool folder = ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  base::Fd mine, theirs;
  if (folder) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return base::SysErr("source: socketpair", errno);
    mine.Reset(sv[0]);
    theirs.Reset(sv[1]);
  }
  std::vector<std::string> argv = {self, "internal-copy", from, to};
  if (folder) {
    std::string sender = SenderBeside(self);
    argv = sender.empty() ? std::vector<std::string>{self, "internal-copy", "--send", from}
                          : std::vector<std::string>{sender, "--send", from};
  }
  QV_ASSIGN(base::Command c, Command(src.uid, src.gid, std::move(argv)));
  c.env = {"PATH=/usr/bin:/bin"};
  c.out = base::Output::Capture(kCapture);
  // Its complaints go to the build log; they are read after it ends.
  c.err = base::Output::Capture(64 << 10);
  if (folder) c.in = base::Input::FromFd(theirs.Get());
  base::Result<base::RunResult> r = base::New("source: copy not started");
  if (folder) {
    auto p = c.Start(ctx);
    theirs.Reset();
    if (!p) return p.error();
    // The helper is stopped with the context, which ends the stream; a
    // failed write stops it too, as its sends then fail.
    base::Result<uint64_t> got = ReceiveFolder(mine.Get(), to);
    mine.Reset();
    r = (*p)->Wait();
    // A write that failed here fails the helper's next send: the cause is
    // this side's.
    if (!got) return got.error();
    if (received && r && r->exit.Success()) *received = static_cast<int64_t>(*got);
  } else {
    r = c.Run(ctx);
  }
  if (r && !r->err.empty() && journal) journal(r->err);
  if (r && r->exit.Success()) return base::Ok();
  if (r)
    if (base::Err refusal = uploads::ParseHelperResult(r->out)) return refusal;
  base::Err cause = r ? base::New(r->exit.String()) : r.error();
  base::Err failed =
      base::WrapWith(cause, "copy " + from + " as uid " + std::to_string(src.uid) + ": " + cause.Message());
  // A data root the requester can't pass through fails every copy they
  // write: say so. A folder sent to the daemon never enters it.
  if (!ctx.Done() && !folder)
    if (auto where = uploads::Unpassable(to, src.uid, src.gid))
      return base::Err::Make<uploads::UnreachableError>(*where, src.uid, failed);
  return failed;
}

base::Status Builder::Fetch(const base::Context& ctx, const Source& src, Result& result, const Journal& user) const {
  if (src.uid == 0 || src.gid == 0) return base::New("refusing to fetch as root: the requester's uid is needed");
  result.source = result.dir + "/src";
  // The copy is the requester's alone: it holds their .env files too. A
  // folder the daemon writes from what the helper sends stays root's, shut
  // to everyone (SendFolder); what the requester's own programs write is
  // given to them first.
  if (::mkdir(result.source.c_str(), 0700) != 0) return base::SysErr("mkdir " + result.source, errno);
  struct stat st;
  const bool sent = !src.git && static_cast<int64_t>(::geteuid()) != src.uid && ::lstat(src.repo.c_str(), &st) == 0 &&
                    S_ISDIR(st.st_mode);
  if (sent) {
  } else if (chown) {
    QV_TRY(chown(result.source, src.uid, src.gid));
  } else if (::fchownat(AT_FDCWD, result.source.c_str(), static_cast<uid_t>(src.uid), static_cast<gid_t>(src.gid),
                        AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SysErr("chown " + result.source, errno);
  }
  if (src.git) return FetchGit(ctx, src, result.source, result, user, journal);
  if (src.repo.empty() || src.repo[0] != '/') return base::New("source " + base::Quote(src.repo) + " is not an absolute path");
  base::Status copied = CopyAs(ctx, src, src.repo, result.source, journal, &result.source_bytes);
  // A root-owned folder shut to others that a copy as the requester filled
  // is one the daemon wrote: the requester's own programs could not.
  result.own_source = copied && sent;
  return copied;
}

}  // namespace qv::build
