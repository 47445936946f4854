#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

void RemoveAll(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

base::Status RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return base::New("uploads: remove " + dir + ": " + ec.message());
  return base::Ok();
}

// Each finished upload has a record beside its folder, <Dir>/<ID>.json,
// saying who made it and what it holds, so that it can still be used after
// the daemon restarts. The uploader owns the folder but not the store
// folder (root's, 0711), so it can neither write nor replace the record.
std::string RecordPath(const std::string& upload_dir) { return upload_dir + ".json"; }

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

// Drops the record before the folder: a crash in between leaves a folder
// without a record, which the next start treats as unfinished and GC sweeps.
base::Status RemoveUpload(const std::string& dir) {
  base::Status rec = base::Ok();
  if (::unlink(RecordPath(dir).c_str()) != 0 && errno != ENOENT)
    rec = base::SysErr("uploads: remove " + RecordPath(dir), errno);
  auto tree = RemoveTree(dir);
  if (!rec) return rec;
  return tree;
}

std::string Parent(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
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
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!IsID(name)) continue;
    std::string path = m->cfg_.dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Upload u;
    u.id = name;
    u.uid = st.st_uid;
    u.gid = st.st_gid;
    u.dir = path;
    if (auto r = LoadRecord(path, name, st)) {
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
  ::closedir(d);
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
  {
    std::lock_guard lk(mu_);
    int64_t n = 0, used = 0;
    for (const auto& [id, x] : uploads_)
      if (x.uid == uid && x.maker == maker) {
        ++n;
        used += x.bytes;
      }
    if (n >= cfg_.per_uid_count || declared + used > cfg_.per_uid_bytes) return base::Err::Make<QuotaError>(n);
    uploads_.emplace(u.id, u);
  }
  auto info = Extract(ctx, u, body);
  if (!info) {
    RemoveAll(u.dir);
    std::lock_guard lk(mu_);
    uploads_.erase(u.id);
    return info.error();
  }
  // An upload that would be lost at the next restart is not reported as made.
  u.info = *info;
  if (auto st = WriteRecord(u); !st) {
    (void)RemoveUpload(u.dir);
    std::lock_guard lk(mu_);
    uploads_.erase(u.id);
    return st.error();
  }
  std::lock_guard lk(mu_);
  uploads_[u.id].info = *info;
  return Created{u.id, *info};
}

base::Result<Info> Manager::Extract(const base::Context& ctx, const Upload& u, base::Reader& body) {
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
  auto r = cfg_.run(run_ctx.ctx, u.uid, u.gid, u.dir, cfg_.limits, reader);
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
