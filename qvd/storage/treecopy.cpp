#include "qvd/storage/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/io.h"
#include "qvd/safefs/safefs.h"
#include "qvd/storage/xattrs.h"

namespace qv::storage {

namespace {

constexpr const char* kLostFound = "lost+found";
constexpr size_t kChunk = 1 << 20;

enum class Kind { kDir, kRegular, kOther };

struct DirEntry {
  std::string name;
  Kind kind;
};

Kind KindOf(mode_t m) { return S_ISDIR(m) ? Kind::kDir : S_ISREG(m) ? Kind::kRegular : Kind::kOther; }

// The folder's entries in directory order; a folder removed while it was
// open lists as empty.
base::Result<std::vector<DirEntry>> ReadDir(int fd, const std::string& rel) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return base::SysErr("dup " + rel, errno);
  DIR* dir = ::fdopendir(d);
  if (dir == nullptr) {
    int e = errno;
    ::close(d);
    return base::SysErr("opendir " + rel, e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> hold(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno == ENOENT) break;
      if (errno != 0) return base::SysErr("readdir " + rel, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    Kind k = e->d_type == DT_DIR ? Kind::kDir : e->d_type == DT_REG ? Kind::kRegular : Kind::kOther;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return base::SysErr("lstat " + rel + "/" + e->d_name, errno);
      }
      k = KindOf(st.st_mode);
    }
    out.push_back({e->d_name, k});
  }
  return out;
}

// The source vanished, or is no longer a regular file: the file is not
// handled, and the next pass sees what it became.
const base::Err& ErrGone() {
  static const base::Err e = base::New("the source is gone");
  return e;
}

bool Vanished(const base::Err& e) {
  const int code = base::ErrnoOf(e);
  return code == ENOENT || code == ENOTDIR || code == ELOOP;
}

std::string Join(const std::string& rel, const std::string& name) { return rel == "." ? name : rel + "/" + name; }

// Opens the folder rel beneath top through no link. A path longer than the
// system takes at once (a deep tree) is opened a stretch at a time, each
// beneath the folder the last one reached.
base::Result<base::Fd> OpenRel(int top, const std::string& rel) {
  constexpr size_t kStretch = 2048;
  base::Fd at;
  std::string_view rest = rel;
  for (;;) {
    std::string_view part = rest;
    if (part.size() > kStretch) {
      size_t cut = part.rfind('/', kStretch);
      if (cut == std::string_view::npos || cut == 0) return base::SysErr("open " + rel, ENAMETOOLONG);
      part = part.substr(0, cut);
    }
    QV_ASSIGN(base::Fd next, safefs::OpenBeneath(at ? at.Get() : top, part, O_RDONLY | O_DIRECTORY));
    at = std::move(next);
    if (part.size() == rest.size()) return at;
    rest.remove_prefix(part.size() + 1);
  }
}

// What the tasks of one pass share.
struct Shared {
  std::counting_semaphore<7> slots{7};
  base::CancelFunc cancel;
  std::mutex mu;  // guards s, d, err and tasks
  TreeCount s, d;
  base::Err err;
  std::vector<std::thread> tasks;
};

// One walker: owned by one task, with its own handles and tallies.
class Walker {
 public:
  Walker(base::Context ctx, int src_top, int dst_top, const SyncOpts& o, uint32_t uid, Shared& sh, CopyTable& tbl)
      : ctx_(std::move(ctx)), src_top_(src_top), dst_top_(dst_top), o_(o), uid_(uid), sh_(sh), tbl_(tbl),
        buf_(kChunk) {}

  // The two open folders of one level, shared by the sub-folders of it
  // that wait in the task's list.
  struct Handles {
    base::Fd src, dst;
    int* live;
    Handles(base::Fd s, base::Fd d, int* l) : src(std::move(s)), dst(std::move(d)), live(l) { ++*live; }
    ~Handles() { --*live; }
    Handles(const Handles&) = delete;
    Handles& operator=(const Handles&) = delete;
  };
  // A folder still to walk: opened from its parent's handles when there
  // are some, given open already (a task's first), or else by its path.
  struct Pending {
    std::string rel, name;
    std::shared_ptr<Handles> parent;
    base::Fd src, dst;
  };
  // Walks rel and everything below it that no other task takes, depth
  // first. A folder is opened from its parent's handles while the task
  // holds few of them; past that, and in a task of its own, by its path
  // beneath the tops. So the handles a task holds stay bounded however
  // deep or wide the tree is.
  base::Status Walk(const std::string& rel) { return Walk(Pending{rel, "", nullptr, {}, {}}); }
  base::Status Walk(Pending first) {
    std::vector<Pending> pending;
    pending.push_back(std::move(first));
    while (!pending.empty()) {
      Pending p = std::move(pending.back());
      pending.pop_back();
      QV_TRY(Dir(p, pending));
    }
    return base::Ok();
  }

  // Adds the walker's tallies to the pass's and keeps its first error.
  void End(const base::Status& st) {
    std::lock_guard l(sh_.mu);
    sh_.s.files += s_.files;
    sh_.s.bytes += s_.bytes;
    sh_.d.files += d_.files;
    sh_.d.bytes += d_.bytes;
    if (!st && !sh_.err) {
      sh_.err = st.error();
      sh_.cancel();
    }
  }

 private:
  static constexpr int kHeld = 16;

  base::Status Dir(Pending& p, std::vector<Pending>& pending) {
    if (ctx_.Done()) return ctx_.Error();
    const std::string& rel = p.rel;
    base::Fd src_fd, dst_fd;
    int src = src_top_, dst = dst_top_;
    if (p.src) {
      src_fd = std::move(p.src);
      dst_fd = std::move(p.dst);
      src = src_fd.Get();
      dst = dst_fd.Get();
    } else if (rel != ".") {
      auto s = p.parent ? safefs::OpenBeneath(p.parent->src.Get(), p.name, O_RDONLY | O_DIRECTORY)
                        : OpenRel(src_top_, rel);
      if (!s) {
        if (Vanished(s.error())) return base::Ok();
        return s.error();
      }
      QV_ASSIGN(dst_fd, p.parent ? safefs::OpenBeneath(p.parent->dst.Get(), p.name, O_RDONLY | O_DIRECTORY)
                                 : OpenRel(dst_top_, rel));
      p.parent.reset();
      src_fd = std::move(*s);
      src = src_fd.Get();
      dst = dst_fd.Get();
    }
    std::vector<std::string> subs;
    QV_ASSIGN(auto from, ReadDir(src, rel));
    QV_ASSIGN(auto to, ReadDir(dst, rel));
    const bool top = rel == ".";
    std::map<std::string, Kind> index;
    for (auto& e : to)
      if (!(top && e.name == kLostFound)) index.emplace(std::move(e.name), e.kind);
    for (const DirEntry& e : from) {
      // The image's own lost+found at the top is not the storage's; one in
      // the source's top is left out alike.
      if (top && e.name == kLostFound) continue;
      const std::string child = Join(rel, e.name);
      if (e.kind == Kind::kDir) {
        std::optional<Kind> had;
        if (auto it = index.find(e.name); it != index.end()) {
          had = it->second;
          index.erase(it);
        }
        if (had && *had != Kind::kDir) {
          QV_TRY(Remove(dst, child, e.name));
          had.reset();
        }
        if (!had) {
          if (::mkdirat(dst, e.name.c_str(), 0755) != 0) return base::SysErr("mkdir " + child, errno);
          QV_TRY(Own(dst, e.name, child));
        }
        subs.push_back(e.name);
        continue;
      }
      if (e.kind != Kind::kRegular) continue;  // its name stays in the index: removed below
      std::optional<Kind> dst_kind;
      if (auto it = index.find(e.name); it != index.end()) dst_kind = it->second;
      QV_ASSIGN(bool handled, File(src, dst, e.name, child, dst_kind));
      if (handled) index.erase(e.name);
    }
    for (const auto& [name, kind] : index) QV_TRY(Remove(dst, Join(rel, name), name));
    // The first sub-folder stays with this task (a task of its own would
    // only have it wait); the others go to tasks of their own while a slot
    // is free at once, and wait in this task's list otherwise.
    std::shared_ptr<Handles> here;
    for (size_t i = subs.size(); i-- > 0;) {
      const std::string child = Join(rel, subs[i]);
      if (i > 0 && sh_.slots.try_acquire()) {
        QV_TRY(Spawn(src, dst, child, subs[i]));
        continue;
      }
      if (!here && live_ < kHeld) {
        if (rel == ".") {
          auto ds = Dup(src_top_), dd = Dup(dst_top_);
          if (ds && dd) here = std::make_shared<Handles>(std::move(*ds), std::move(*dd), &live_);
        } else {
          here = std::make_shared<Handles>(std::move(src_fd), std::move(dst_fd), &live_);
        }
      }
      pending.push_back({child, subs[i], here, {}, {}});
    }
    return base::Ok();
  }

  static base::Result<base::Fd> Dup(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return base::SysErr("dup", errno);
    return base::Fd(d);
  }

  // Starts a task on a sub-folder, its slot taken already: its handles
  // are opened here, from this folder's, and handed over.
  base::Status Spawn(int src, int dst, const std::string& child, const std::string& name) {
    auto s = safefs::OpenBeneath(src, name, O_RDONLY | O_DIRECTORY);
    if (!s) {
      sh_.slots.release();
      if (Vanished(s.error())) return base::Ok();
      return s.error();
    }
    auto d = safefs::OpenBeneath(dst, name, O_RDONLY | O_DIRECTORY);
    if (!d) {
      sh_.slots.release();
      return d.error();
    }
    auto first = std::make_shared<Pending>(Pending{child, "", nullptr, std::move(*s), std::move(*d)});
    std::lock_guard l(sh_.mu);
    try {
      sh_.tasks.emplace_back([ctx = ctx_, src = src_top_, dst = dst_top_, o = o_, uid = uid_, &sh = sh_, &tbl = tbl_,
                              first] {
        Walker w(ctx, src, dst, o, uid, sh, tbl);
        base::Status st = w.Walk(std::move(*first));
        w.End(st);
        sh.slots.release();
      });
    } catch (const std::system_error&) {
      sh_.slots.release();
      return base::New("start a task for " + child);
    }
    return base::Ok();
  }

  base::Result<bool> File(int src, int dst, const std::string& name, const std::string& rel,
                          std::optional<Kind> dst_kind) {
    struct stat st {};
    if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return base::SysErr("lstat " + rel, errno);
    }
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_nlink > 1) return false;
    s_.files++;
    s_.bytes += st.st_size;
    const uint64_t key = tbl_.Key(rel);
    const uint64_t state = tbl_.State(st);
    const std::optional<uint64_t> stored = tbl_.Get(key);
    std::optional<struct stat> have;
    if (dst_kind == Kind::kRegular) {
      struct stat dt {};
      if (::fstatat(dst, name.c_str(), &dt, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(dt.st_mode)) {
          have = dt;
        } else {
          QV_TRY(Remove(dst, rel, name));
        }
      } else if (errno != ENOENT) {
        return base::SysErr("lstat " + rel, errno);
      }
    } else if (dst_kind) {
      QV_TRY(Remove(dst, rel, name));
    }
    bool differs = !(have && have->st_size == st.st_size && stored && (*stored & ~uint64_t{1}) == state &&
                     have->st_mtim.tv_sec == st.st_mtim.tv_sec && have->st_mtim.tv_nsec == st.st_mtim.tv_nsec);
    if (!differs && (o_.attrs || (o_.verify && !(*stored & 1)))) {
      QV_ASSIGN(bool unlike, AttrsDiffer(src, dst, name));
      if (unlike) {
        differs = true;
      } else {
        tbl_.Set(key, state | 1);
      }
    }
    if (differs) {
      if (base::Status c = CopyFile(src, dst, name, rel); !c) {
        if (c.error() == ErrGone()) return false;
        return c.error();
      }
      tbl_.Set(key, state);
      if (o_.verify) {
        QV_ASSIGN(int64_t size, VerifyCopy(src, dst, name, rel));
        tbl_.Set(key, state | 1);
        d_.files++;
        d_.bytes += size;
      }
    } else if (have) {
      d_.files++;
      d_.bytes += have->st_size;
    }
    return true;
  }

  base::Status CopyFile(int src, int dst, const std::string& name, const std::string& rel) {
    auto in = safefs::OpenRegularAt(src, name);
    if (!in) {
      if (base::Is(in.error(), safefs::ErrNotRegular()) || base::ErrnoOf(in.error()) == ENOENT) return ErrGone();
      return in.error();
    }
    const struct stat& st = in->Info();
    QV_TRY(Remove(dst, rel, name));
    int fd;
    do fd = ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return base::SysErr("create " + rel, errno);
    base::Fd out(fd);
    base::Status result = [&]() -> base::Status {
      QV_ASSIGN(Attrs attrs, FileAttrs(in->Fd(), rel));
      for (;;) {
        ssize_t n = ::read(in->Fd(), buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::SysErr("read " + rel, errno);
        if (n == 0) break;
        if (auto w = base::WriteAll(out.Get(), std::string_view(buf_.data(), size_t(n))); !w)
          return base::Wrap(w.error(), "write " + rel);
      }
      for (const auto& [k, v] : attrs) {
        if (::fsetxattr(out.Get(), k.c_str(), v.data(), v.size(), 0) != 0)
          return base::SysErr("setxattr " + k + " " + rel, errno);
      }
      return base::Ok();
    }();
    if (::close(out.Release()) != 0 && errno != EINTR && result) result = base::SysErr("close " + rel, errno);
    QV_TRY(result);
    const struct timespec times[2] = {st.st_mtim, st.st_mtim};
    if (::utimensat(dst, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return base::SysErr("utimes " + rel, errno);
    return Own(dst, name, rel);
  }

  base::Result<int64_t> VerifyCopy(int src, int dst, const std::string& name, const std::string& rel) {
    auto a = safefs::OpenRegularAt(src, name);
    if (!a) return base::WrapWith(a.error(), "the copy of " + rel + ": " + a.error().Message());
    auto b = safefs::OpenRegularAt(dst, name);
    if (!b) return base::WrapWith(b.error(), "the copy of " + rel + ": " + b.error().Message());
    QV_ASSIGN(Attrs aa, FileAttrs(a->Fd(), rel));
    QV_ASSIGN(Attrs ba, FileAttrs(b->Fd(), rel));
    if (a->Info().st_size != b->Info().st_size || !SameAttrs(aa, ba))
      return base::New("the copy of " + rel + " doesn't match the folder's file");
    return int64_t(b->Info().st_size);
  }

  base::Result<bool> AttrsDiffer(int src, int dst, const std::string& name) {
    auto a = safefs::OpenRegularAt(src, name);
    auto b = safefs::OpenRegularAt(dst, name);
    if (!a || !b) return true;
    QV_ASSIGN(Attrs aa, FileAttrs(a->Fd(), name));
    QV_ASSIGN(Attrs ba, FileAttrs(b->Fd(), name));
    return !SameAttrs(aa, ba);
  }

  base::Status Own(int dir, const std::string& name, const std::string& rel) {
    if (::geteuid() != 0) return base::Ok();
    if (::fchownat(dir, name.c_str(), uid_, uid_, AT_SYMLINK_NOFOLLOW) != 0) return base::SysErr("chown " + rel, errno);
    return base::Ok();
  }

  base::Status Remove(int dir, const std::string& rel, const std::string& name) {
    if (auto st = base::RemoveTreeAt(dir, name); !st) return base::Wrap(st.error(), "remove " + rel);
    return base::Ok();
  }

  base::Context ctx_;
  int src_top_, dst_top_;
  SyncOpts o_;
  uint32_t uid_;
  Shared& sh_;
  CopyTable& tbl_;
  TreeCount s_, d_;
  std::vector<char> buf_;
  int live_ = 0;  // Handles this walker keeps for its waiting sub-folders
};

void Put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

CopyTable::CopyTable() : seed_(HashKey::Random()) {}

uint64_t CopyTable::Key(std::string_view rel) const { return KeyedHash(seed_, rel); }

uint64_t CopyTable::State(const struct stat& st) const {
  unsigned char b[16];
  Put64(b, uint64_t(st.st_ino));
  Put64(b + 8, uint64_t(st.st_ctim.tv_sec) * 1000000000ULL + uint64_t(st.st_ctim.tv_nsec));
  return KeyedHash(seed_, std::string_view(reinterpret_cast<const char*>(b), sizeof b)) & ~uint64_t{1};
}

std::optional<uint64_t> CopyTable::Get(uint64_t key) {
  Part& p = parts_[key & 63];
  std::lock_guard l(p.mu);
  auto it = p.m.find(key);
  if (it == p.m.end()) return std::nullopt;
  return it->second;
}

void CopyTable::Set(uint64_t key, uint64_t value) {
  Part& p = parts_[key & 63];
  std::lock_guard l(p.mu);
  p.m[key] = value;
}

SyncResult Sync(const base::Context& ctx, const std::string& src, const std::string& dst, const SyncOpts& o,
                uint32_t uid, CopyTable& tbl) {
  SyncResult out;
  base::Fd s(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s) {
    out.err = base::SysErr("open " + src, errno);
    return out;
  }
  base::Fd d(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) {
    out.err = base::SysErr("open " + dst, errno);
    return out;
  }
  auto [pass, cancel] = base::Context::WithCancel(ctx);
  Shared sh;
  sh.cancel = cancel;
  {
    Walker w(pass, s.Get(), d.Get(), o, uid, sh, tbl);
    base::Status st = w.Walk(".");
    w.End(st);
  }
  // Tasks start tasks: a joined one has handed its own over already.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard l(sh.mu);
      tasks.swap(sh.tasks);
    }
    if (tasks.empty()) break;
    for (auto& t : tasks) t.join();
  }
  cancel();
  out.src = sh.s;
  out.dst = sh.d;
  out.err = sh.err;
  return out;
}

}  // namespace qv::storage
