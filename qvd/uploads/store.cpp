#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "qvd/safefs/safefs.h"
#include "qvd/uploads/uploads.h"

namespace qv::uploads {

const base::Err& ErrRoot() {
  static const base::Err e = base::New("uploads: never for root");
  return e;
}
const base::Err& ErrNotFound() {
  static const base::Err e = base::New("uploads: no such upload");
  return e;
}
const base::Err& ErrLowDisk() {
  static const base::Err e = base::New("uploads: low on disk space");
  return e;
}
const base::Err& ErrStalled() {
  static const base::Err e = base::New("uploads: upload stopped arriving");
  return e;
}
const base::Err& ErrNoPage() {
  static const base::Err e = base::New("uploads: can't tell which page to show");
  return e;
}

std::string RejectError::Message() const { return "upload rejected: " + reason + ": " + base::Quote(name); }

std::string UnreachableError::Message() const {
  std::string m = "uploads: uid " + std::to_string(uid) + " can't pass through " + folder;
  if (cause) m += ": " + cause.Message();
  return m;
}
std::vector<base::Err> UnreachableError::Unwrap() const {
  if (cause) return {cause};
  return {};
}

std::optional<std::string> Unpassable(const std::string& path, int64_t uid, int64_t gid) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // "/", then each longer prefix, then path itself.
  std::vector<std::string> steps = {"/"};
  for (size_t i = 1; i <= path.size(); ++i)
    if ((i == path.size() || path[i] == '/') && path[i - 1] != '/') steps.push_back(path.substr(0, i));
  for (const std::string& p : steps) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    bool dir = S_ISDIR(st.st_mode);
    if (!dir && p != path) return std::nullopt;
    if (!dir && !S_ISREG(st.st_mode)) return std::nullopt;
    if (::getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) continue;
    mode_t bit = static_cast<int64_t>(st.st_uid) == uid   ? S_IXUSR
                 : static_cast<int64_t>(st.st_gid) == gid ? S_IXGRP
                                                           : S_IXOTH;
    if ((st.st_mode & bit) == 0) return p;
  }
  return std::nullopt;
}

base::Err TooBigFiles(int64_t entries) { return base::Err::Make<TooBigError>(std::to_string(entries) + " files"); }
base::Err TooBigBytes(int64_t bytes) { return base::Err::Make<TooBigError>(std::to_string(bytes) + " bytes"); }
base::Err Reject(std::string reason, std::string name) {
  return base::Err::Make<RejectError>(std::move(reason), std::move(name));
}

base::Result<DiskStat> Statfs(const std::string& path) {
  struct statfs s;
  if (::statfs(path.c_str(), &s) != 0) return base::SysErr("statfs " + path, errno);
  return DiskStat{static_cast<uint64_t>(s.f_blocks) * static_cast<uint64_t>(s.f_bsize),
                  static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_bsize)};
}

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

bool IsID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The uploader owns its folder and may change it while root removes it:
// the shared remover never follows a link out of it.
base::Status RemoveTree(const std::string& dir) {
  if (auto st = base::RemoveTree(dir); !st) return base::Wrap(st.error(), "uploads");
  return base::Ok();
}

std::string Parent(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Each finished upload has a record beside its folder, <Dir>/<ID>.json,
// saying who made it and what it holds, so that it can still be used after
// the daemon restarts. The uploader owns the folder but not the store
// folder (root's, 0711), so it can neither write nor replace the record.
std::string RecordPath(const std::string& upload_dir) { return upload_dir + ".json"; }

// <Dir>/<ID>.incomplete, root's like the record, says that the folder beside
// it is being made or removed: it is made before the folder and goes only
// once the record is written (or the folder is gone). A folder found with
// it at start and without a record is what a crash left, and goes; a folder
// with neither is kept as the store always kept folders it found.
std::string MarkerPath(const std::string& upload_dir) { return upload_dir + ".incomplete"; }

base::Status Mark(const std::string& upload_dir) {
  std::string p = MarkerPath(upload_dir);
  base::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::SysErr("uploads: create " + p, errno);
  // The marker reaches the disk before the folder it stands for.
  base::Fd dir(::open(Parent(upload_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.Get()) != 0) return base::SysErr("uploads: sync " + Parent(upload_dir), errno);
  return base::Ok();
}

void Unmark(const std::string& upload_dir) { (void)::unlink(MarkerPath(upload_dir).c_str()); }

// A marker the store made: a plain file of ours, in a folder only we write.
bool Marked(const std::string& upload_dir) {
  struct stat st;
  return ::lstat(MarkerPath(upload_dir).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

constexpr size_t kMaxRecord = 64 * 1024;

struct Record {
  std::string id;
  int64_t uid = -1;
  int64_t gid = -1;
  std::string maker;
  int64_t bytes = -1;
  int64_t created_unix_ns = 0;
  Info info;
};

void DecodeFields(base::json::Decoder& d, Record& r) {
  d.Field("id", r.id).Field("uid", r.uid).Field("gid", r.gid).Field("maker", r.maker);
  d.Field("bytes", r.bytes).Field("created_unix_ns", r.created_unix_ns).Field("info", r.info);
}

base::Status WriteRecord(const Upload& u) {
  base::json::Value info{{"kind", u.info.kind}, {"source_name", u.info.source_name}, {"title", u.info.title}};
  base::json::Value v{{"id", u.id},
                      {"uid", u.uid},
                      {"gid", u.gid},
                      {"maker", u.maker},
                      {"bytes", u.bytes},
                      {"created_unix_ns", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                  u.created.time_since_epoch())
                                                                  .count())},
                      {"info", info}};
  if (auto st = base::WriteFileAtomic(RecordPath(u.dir), base::json::Marshal(v) + "\n", 0600); !st)
    return base::Wrap(st.error(), "uploads: record of " + u.id);
  return base::Ok();
}

bool KnownKind(std::string_view k) { return k == "folder" || k == "page" || k == "files" || k == "zip"; }

// The upload's record, if it is one the store itself wrote: a regular file
// of ours that nobody else may write, naming this upload and the owner of
// its folder (folder is the folder's lstat). Anything else counts as no
// record at all.
std::optional<Record> LoadRecord(const std::string& upload_dir, const std::string& id, const struct stat& folder) {
  base::Fd fd(::open(RecordPath(upload_dir).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      st.st_nlink != 1 || st.st_size > static_cast<off_t>(kMaxRecord))
    return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxRecord) return std::nullopt;
  }
  Record r;
  if (!base::json::Unmarshal(text, r, base::json::Mode::kStrict)) return std::nullopt;
  if (r.id != id || r.uid != static_cast<int64_t>(folder.st_uid) || r.gid != static_cast<int64_t>(folder.st_gid) ||
      r.bytes < 0 || !KnownKind(r.info.kind))
    return std::nullopt;
  return r;
}

// Marks the folder, then drops the record before the folder: a crash
// anywhere in between leaves a marked folder without a record, which the
// next start removes.
base::Status RemoveUpload(const std::string& dir) {
  base::Status mark = Mark(dir);
  base::Status rec = base::Ok();
  if (::unlink(RecordPath(dir).c_str()) != 0 && errno != ENOENT)
    rec = base::SysErr("uploads: remove " + RecordPath(dir), errno);
  auto tree = RemoveTree(dir);
  // Without the marker a crash here would leave the folder until GC.
  if (tree && mark) Unmark(dir);
  if (!rec) return rec;
  return tree;
}

// Reads the body, noting when bytes last arrived; ends with the context's
// error once the context has ended.
class StallReader final : public base::Reader {
 public:
  StallReader(base::Reader& in, const base::Context& ctx, std::atomic<int64_t>& last,
              const std::function<system_clock::time_point()>& now)
      : in_(in), ctx_(ctx), last_(last), now_(now) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (ctx_.Done()) return ctx_.Error();
    auto r = in_.Read(buf, n);
    if (r && *r > 0) last_ = now_().time_since_epoch().count();
    return r;
  }

 private:
  base::Reader& in_;
  const base::Context& ctx_;
  std::atomic<int64_t>& last_;
  const std::function<system_clock::time_point()>& now_;
};

}  // namespace

base::Result<std::unique_ptr<Manager>> Manager::New(Config cfg) {
  if (cfg.dir.empty() || !cfg.run) return base::New("uploads: Dir and Run are required");
  if (cfg.limits.entries == 0 && cfg.limits.bytes == 0) cfg.limits = kDefaultLimits;
  if (cfg.per_uid_bytes == 0) cfg.per_uid_bytes = int64_t{4} << 30;
  if (cfg.per_uid_count == 0) cfg.per_uid_count = 10;
  if (cfg.max_disk_use == 0) cfg.max_disk_use = 0.85;
  if (cfg.stall.count() == 0) cfg.stall = std::chrono::seconds(60);
  if (cfg.ttl.count() == 0) cfg.ttl = std::chrono::hours(24);
  if (!cfg.now) cfg.now = [] { return system_clock::now(); };
  if (!cfg.statfs) cfg.statfs = Statfs;
  if (!cfg.chown)
    cfg.chown = [](const std::string& p, int64_t uid, int64_t gid) -> base::Status {
      if (::fchownat(AT_FDCWD, p.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0)
        return base::SysErr("chown " + p, errno);
      return base::Ok();
    };
  std::error_code ec;
  fs::create_directories(cfg.dir, ec);
  if (ec) return base::New("uploads: mkdir " + cfg.dir + ": " + ec.message());
  // Others may pass through to the folder they own, but not list the rest.
  if (::chmod(cfg.dir.c_str(), 0711) != 0) return base::SysErr("uploads: chmod " + cfg.dir, errno);

  std::unique_ptr<Manager> m(new Manager(std::move(cfg)));
  DIR* d = ::opendir(m->cfg_.dir.c_str());
  if (!d) return base::SysErr("uploads: list " + m->cfg_.dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    // A marker whose folder is gone (or never came): what a crash left.
    static constexpr std::string_view kMarker = ".incomplete";
    if (name.size() == 32 + kMarker.size() && name.substr(32) == kMarker && IsID(name.substr(0, 32))) {
      std::string folder = m->cfg_.dir + "/" + name.substr(0, 32);
      struct stat st;
      if (Marked(folder) && (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) Unmark(folder);
      continue;
    }
    if (!IsID(name)) continue;
    std::string path = m->cfg_.dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::optional<Record> rec = LoadRecord(path, name, st);
    if (Marked(path)) {
      // Written whole and recorded: only the marker's removal was missed.
      if (rec) {
        Unmark(path);
      } else {
        (void)RemoveUpload(path);
        continue;
      }
    }
    Upload u;
    u.id = name;
    u.uid = st.st_uid;
    u.gid = st.st_gid;
    u.dir = path;
    if (const auto& r = rec) {
      u.maker = r->maker;
      u.bytes = r->bytes;
      u.created = system_clock::time_point(
          std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(r->created_unix_ns)));
      u.info = r->info;
    } else {
      // No record of ours (never finished, or lost or unreadable): keep the
      // folder for the apps whose source it is, invisible to Get and Remove,
      // aging from its modification time until GC sweeps it.
      u.created = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    m->uploads_.emplace(name, std::move(u));
  }
  return m;
}

base::Result<Manager::Created> Manager::Create(const base::Context& ctx, int64_t uid, int64_t gid,
                                               const std::string& maker, int64_t declared, base::Reader& body) {
  if (uid < 1 || gid < 0) return ErrRoot();
  // The headers of every permitted entry plus the archive's end.
  int64_t slack = cfg_.limits.entries * 1536 + cfg_.limits.bytes + 1024;
  if (declared < 0 || declared > slack) return TooBigBytes(cfg_.limits.bytes);
  QV_ASSIGN(DiskStat ds, cfg_.statfs(cfg_.dir));
  if (ds.total == 0 || static_cast<double>(ds.total - ds.available + static_cast<uint64_t>(declared)) /
                               static_cast<double>(ds.total) >=
                           cfg_.max_disk_use)
    return ErrLowDisk();

  Upload u;
  u.id = base::RandomHex(16);
  u.uid = uid;
  u.gid = gid;
  u.maker = maker;
  u.bytes = declared;
  u.created = cfg_.now();
  u.dir = cfg_.dir + "/" + u.id;
  Held held;
  {
    std::lock_guard lk(mu_);
    held = HeldBy(uid, maker, "");
    if (held.n >= cfg_.per_uid_count || declared + held.bytes > cfg_.per_uid_bytes)
      return base::Err::Make<QuotaError>(held.n);
    uploads_.emplace(u.id, u);
  }
  auto fail = [&](base::Err err) -> base::Err {
    (void)RemoveTree(u.dir);
    Unmark(u.dir);
    std::lock_guard lk(mu_);
    uploads_.erase(u.id);
    return err;
  };
  if (auto st = Mark(u.dir); !st) return fail(st.error());

  // The quota bounds what an upload puts on disk, and a zip can hold far
  // more than its declared size (entries of up to 1 MiB pass the expansion
  // test at any ratio, and several entries may share one stored copy). So
  // the helper may write no more than the room left, and what it wrote is
  // what counts.
  Limits limits = cfg_.limits;
  const int64_t room = std::max<int64_t>(cfg_.per_uid_bytes - held.bytes, 1);
  const bool narrowed = room < limits.bytes;
  if (narrowed) limits.bytes = room;
  auto info = Extract(ctx, u, limits, body);
  if (!info) {
    base::Err err = info.error();
    const auto* big = base::As<TooBigError>(err);
    if (narrowed && big != nullptr && big->limit == std::to_string(limits.bytes) + " bytes") {
      err = base::Err::Make<QuotaError>(held.n);
    } else if (!base::As<RejectError>(err) && !big && !base::Is(err, ErrNoPage()) && !base::Is(err, ErrLowDisk()) &&
               !base::Is(err, ErrStalled()) && !ctx.Done()) {
      if (auto where = Unpassable(u.dir, uid, gid)) err = base::Err::Make<UnreachableError>(*where, uid, err);
    }
    return fail(err);
  }
  // A tree that can't be measured whole counts as the most it may hold.
  safefs::Usage on_disk = safefs::Size(u.dir);
  int64_t unpacked = on_disk.err ? limits.bytes : static_cast<int64_t>(std::min<uint64_t>(on_disk.bytes, INT64_MAX));
  u.bytes = std::max(declared, unpacked);
  base::Err over;
  {
    std::lock_guard lk(mu_);
    Held others = HeldBy(uid, maker, u.id);
    if (others.bytes + u.bytes > cfg_.per_uid_bytes)
      over = base::Err::Make<QuotaError>(others.n);
    else
      uploads_[u.id].bytes = u.bytes;
  }
  if (over) return fail(over);
  // An upload that would be lost at the next restart is not reported as made.
  u.info = *info;
  if (auto st = WriteRecord(u); !st) {
    (void)RemoveUpload(u.dir);
    std::lock_guard lk(mu_);
    uploads_.erase(u.id);
    return st.error();
  }
  Unmark(u.dir);
  std::lock_guard lk(mu_);
  uploads_[u.id].info = *info;
  return Created{u.id, *info};
}

Manager::Held Manager::HeldBy(int64_t uid, const std::string& maker, const std::string& except) const {
  Held h;
  for (const auto& [id, x] : uploads_)
    if (x.uid == uid && x.maker == maker && id != except) {
      ++h.n;
      h.bytes += x.bytes;
    }
  return h;
}

base::Result<Info> Manager::Extract(const base::Context& ctx, const Upload& u, Limits limits, base::Reader& body) {
  if (::mkdir(u.dir.c_str(), 0700) != 0) return base::SysErr("mkdir " + u.dir, errno);
  if (::chmod(u.dir.c_str(), 0700) != 0) return base::SysErr("chmod " + u.dir, errno);
  QV_TRY(cfg_.chown(u.dir, u.uid, u.gid));

  auto run_ctx = base::Context::WithCancel(ctx);
  std::atomic<int64_t> last{cfg_.now().time_since_epoch().count()};
  std::atomic<bool> stalled{false};
  StallReader reader(body, run_ctx.ctx, last, cfg_.now);

  // The watchdog measures the pause since bytes last arrived, also once the
  // body has ended: a run still busy long after is stopped the same way.
  std::mutex wmu;
  std::condition_variable wcv;
  bool done = false;
  auto period = cfg_.stall / 20;
  if (period.count() <= 0) period = std::chrono::nanoseconds(1);
  std::thread watchdog([&] {
    std::unique_lock lk(wmu);
    while (!done) {
      wcv.wait_for(lk, period, [&] { return done; });
      if (done) return;
      auto since = cfg_.now().time_since_epoch().count() - last.load();
      if (since > cfg_.stall.count()) {
        stalled = true;
        run_ctx.cancel();
        return;
      }
    }
  });
  auto r = cfg_.run(run_ctx.ctx, u.uid, u.gid, u.dir, limits, reader);
  {
    std::lock_guard lk(wmu);
    done = true;
  }
  wcv.notify_all();
  watchdog.join();
  run_ctx.cancel();
  if (stalled) return ErrStalled();
  return r;
}

base::Result<Upload> Manager::Get(int64_t uid, const std::string& maker, const std::string& id) const {
  if (!IsID(id)) return ErrNotFound();
  std::lock_guard lk(mu_);
  auto it = uploads_.find(id);
  if (it == uploads_.end() || it->second.uid != uid || it->second.maker != maker || it->second.info.kind.empty())
    return ErrNotFound();
  return it->second;
}

base::Status Manager::Remove(int64_t uid, const std::string& maker, const std::string& id, const InUse& in_use) {
  if (!IsID(id)) return ErrNotFound();
  std::string dir;
  {
    std::lock_guard lk(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.uid != uid || it->second.maker != maker || it->second.info.kind.empty() ||
        (in_use && in_use(it->second.dir)))
      return ErrNotFound();
    dir = it->second.dir;
    uploads_.erase(it);
  }
  return RemoveUpload(dir);
}

const Upload* Manager::FindByFolder(const std::string& dir) const {
  std::string parent = Parent(dir);
  for (auto& [id, u] : uploads_)
    if (u.dir == dir || u.dir == parent) return &u;
  return nullptr;
}

base::Status Manager::Release(const std::string& dir, const InUse& in_use) {
  std::string path;
  {
    std::lock_guard lk(mu_);
    const Upload* u = FindByFolder(dir);
    if (!u || (in_use && in_use(u->dir))) return ErrNotFound();
    path = u->dir;
    uploads_.erase(std::string(u->id));
  }
  return RemoveUpload(path);
}

std::optional<int64_t> Manager::Owner(const std::string& dir) const {
  std::lock_guard lk(mu_);
  const Upload* u = FindByFolder(dir);
  if (!u) return std::nullopt;
  return u->uid;
}

void Manager::GC(const InUse& in_use) {
  auto now = cfg_.now();
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = uploads_.begin(); it != uploads_.end();) {
      if (now - it->second.created > cfg_.ttl && !(in_use && in_use(it->second.dir))) {
        gone.push_back(it->second.dir);
        it = uploads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& d : gone) (void)RemoveUpload(d);
}

std::string ProjectDir(const std::string& upload_dir) {
  DIR* d = ::opendir(upload_dir.c_str());
  if (!d) return upload_dir;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  if (names.size() != 1) return upload_dir;
  std::string inner = upload_dir + "/" + names[0];
  struct stat st;
  if (::lstat(inner.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return upload_dir;
  return inner;
}

}  // namespace qv::uploads
