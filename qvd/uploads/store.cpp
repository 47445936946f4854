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

#include "base/random.h"
#include "base/fd.h"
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
    u.created = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    u.dir = path;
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
  return RemoveTree(dir);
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
  return RemoveTree(path);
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
  for (const auto& d : gone) RemoveAll(d);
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
