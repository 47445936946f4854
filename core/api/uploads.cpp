/*
 * Serves whole uploads, streamed straight to the configured intake, and uploads sent in parts. The
 * latter pass through Start, Put for each part, then Done, whose background Unpack reads the
 * finished file into the same intake; Get shows the progress and Delete drops the upload. An
 * entry's state goes from receiving to unpacking to ready or failed, never back. One mutex guards
 * the map of entries but is released while a part is written and while the file is unpacked, so
 * the busy count and the unpacking state keep the sweep and Delete off the entry meanwhile.
 */
#include "core/api/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_value.h"
#include "base/random.h"
#include "base/task_group.h"
#include "core/api/handler_kit.h"
#include "core/api/server.h"

namespace qv::api {

Json ToJSON(const UploadParts& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["size"] = v.size;
  j["part_size"] = v.part_size;
  j["parts"] = v.parts;
  j["received"] = Json::array();
  for (int64_t n : v.received) j["received"].push_back(n);
  j["state"] = v.state;
  if (v.state == "ready" && v.upload) j["upload"] = ToJSON(*v.upload);
  if (v.state == "failed" && v.error) j["error"] = errors::ToJSON(*v.error);
  return j;
}

std::string SizeText(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30;
  if (bytes >= kGiB) return std::to_string(bytes / kGiB) + " GB";
  if (bytes < kMiB) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes / kMiB) + " MB";
}

namespace {

using namespace kit;

constexpr auto kIdle = std::chrono::hours(1);

base::Err SysErr(const std::string& what, int e) { return base::New(what + ": " + std::strerror(e)); }

Answer TooBig(const Config& cfg) {
  return Server::Refuse(413, "QV-BUILD-005", {{"limit", SizeText(cfg.upload_max_body)}});
}

// Who may use uploads in parts: a caller with a session (an access token,
// a paired machine, the dashboard). Its owner text keeps one caller's
// uploads apart from every other's, also from the same user's other tokens.
std::optional<std::pair<Cred, std::string>> PartsOwner(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  if (CallerKind k = Classify(p); k == CallerKind::kNone || k == CallerKind::kSocket) return std::nullopt;
  std::string owner = std::to_string(p.cred.uid) + "/";
  // User 1000 with grant id t1 becomes "1000/t1"; without an id but named x, "1000/token-name:x".
  // The prefix stops a name from matching another grant's equal id.
  if (auto [g, has] = GrantFrom(r.ctx); has) owner += g.id.empty() ? "token-name:" + g.name : g.id;
  return std::pair{p.cred, owner};
}

R<std::pair<uint64_t, uint64_t>> DiskSize(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return SysErr("api: statfs " + dir, errno);
  return std::pair<uint64_t, uint64_t>{uint64_t{st.f_blocks} * st.f_frsize, uint64_t{st.f_bavail} * st.f_frsize};
}

// A part's number: decimal digits only, below parts.
std::optional<int64_t> PartNumber(const std::string& text, int64_t parts) {
  // Eighteen digits stay below 10^18, so n cannot overflow. With no sign allowed, n is never
  // negative and only the upper bound is left to check.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n >= parts) return std::nullopt;
  return n;
}

// Copies exactly len bytes of the body to the file at offset; a body that
// ends early is a failure.
St WritePart(const std::string& path, int64_t offset, int64_t len, BodyReader& body) {
  // No O_CREAT: Start has made the file at its full length, and a missing one is an error here.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return SysErr("api: open " + path, errno);
  char buf[64 << 10];
  int64_t left = len;
  St st = base::Ok();
  while (left > 0) {
    auto n = body.Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (!n) {
      st = n.error();
      break;
    }
    if (*n == 0) {
      st = base::New("api: part ended early");
      break;
    }
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::pwrite(fd, buf + done, *n - done, offset);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        st = SysErr("api: write " + path, errno);
        break;
      }
      done += static_cast<size_t>(w);
      offset += w;
    }
    if (!st) break;
    left -= static_cast<int64_t>(*n);
  }
  // A failed close can be the first sign of lost data, but it must not replace an earlier error.
  if (::close(fd) != 0 && st) st = SysErr("api: close " + path, errno);
  return st;
}

// Lets the intake read a finished file through the same interface as a request body. It owns fd_;
// Close sets it to -1, so Unpack's explicit Close and the destructor's do not close the same
// number twice, which might be in use again by then.
class FileBody final : public BodyReader {
 public:
  explicit FileBody(int fd) : fd_(fd) {}
  ~FileBody() override { Close(); }
  R<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno != EINTR) return SysErr("api: read an upload in parts", errno);
    }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct StartBody {
  int64_t size = 0;
};
void DecodeFields(base::json::Decoder& d, StartBody& b) { d.Field("size", b.size); }

errors::Error UnpackFailed() {
  auto e = *errors::New("QV-MACHINE-004");
  e.Fill({{"action", "unpack the upload"}});
  return e;
}

}  // namespace

// Zero or a negative setting means the default, which also keeps the divisor in Start above zero.
int64_t PartsStore::PartSize() const {
  int64_t n = s_.config().upload_part_size;
  return n > 0 ? n : kDefaultPartSize;
}

// Needs mu_ held. No timer calls it: Start and Find do, so an idle upload stays on disk until a
// later request comes in.
void PartsStore::SweepLocked(Time now) {
  for (auto it = by_.begin(); it != by_.end();) {
    const Entry& e = it->second;
    // Finished and failed records expire after the hour too. An unpacking file or one with a write
    // under way must stay, as its path is in use and Put looks its entry up again.
    if (now - e.last > kIdle && e.view.state != "unpacking" && e.busy == 0) {
      ::unlink(e.path.c_str());
      it = by_.erase(it);
    } else {
      ++it;
    }
  }
}

PartsStore::Entry* PartsStore::Find(Req& r, const std::string& id, std::unique_lock<std::mutex>& lock) {
  auto owner = PartsOwner(r);
  lock = std::unique_lock(mu_);
  Time now = s_.config().now();
  // Sweeping before the lookup means a late request cannot revive an upload idle for over an hour.
  SweepLocked(now);
  auto it = by_.find(id);
  if (!owner || it == by_.end() || it->second.owner != owner->second) {
    lock.unlock();
    return nullptr;
  }
  it->second.last = now;
  return &it->second;
}

Answer PartsStore::Start(Req& r) {
  const Config& cfg = s_.config();
  if (!cfg.upload || cfg.upload_parts_dir.empty()) return NotFound();
  auto owner = PartsOwner(r);
  if (!owner) return Forbidden();
  StartBody in;
  if (!r.Decode(in)) return BadRequest();
  if (in.size <= 0) return BadRequest();
  if (cfg.upload_max_body > 0 && in.size > cfg.upload_max_body) return TooBig(cfg);

  std::string id = base::RandomHex(16);
  // Held until the entry is in the map, so two starts at once cannot both pass the quota and disk
  // checks on the same counts.
  std::unique_lock lock(mu_);
  Time now = cfg.now();
  SweepLocked(now);
  int mine = 0;
  uint64_t reserved = 0;
  for (const auto& [_, e] : by_) {
    if (e.owner == owner->second && (e.view.state == "receiving" || e.view.state == "unpacking")) ++mine;
    if (e.view.state != "receiving") continue;
    uint64_t left = static_cast<uint64_t>(e.view.size);
    // Received parts already occupy the disk and count as used. With size 10, part size 4 and
    // parts 1 and 2 in, left is 10 - 4 - 2 = 4; min gives the last part its 2 bytes.
    for (size_t n = 0; n < e.got.size(); ++n)
      if (e.got[n]) left -= static_cast<uint64_t>(std::min(e.view.part_size, e.view.size - int64_t(n) * e.view.part_size));
    reserved += left;
  }
  if (mine >= kPartsPerOwner) return Refuse(429, "QV-BUILD-027");

  auto disk = cfg.disk_size ? cfg.disk_size(cfg.upload_parts_dir) : DiskSize(cfg.upload_parts_dir);
  // The check is skipped when the disk cannot be measured.
  if (disk && disk->first > 0) {
    // The disk must stay under 85 % full with this and every unfinished
    // upload complete: sparse files take their room only as parts arrive.
    using U = unsigned __int128;
    // 128 bits hold the products by 100 and 85 without overflow; min keeps used from wrapping when
    // free exceeds total.
    U total = disk->first, used = disk->first - std::min(disk->first, disk->second);
    if (!((used + reserved + static_cast<uint64_t>(in.size)) * 100 < total * 85)) return Refuse(422, "QV-BUILD-007");
  }

  std::string path = cfg.upload_parts_dir + "/" + id;
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return r.s.Fail(SysErr("api: create " + path, errno));
  int rc = ::ftruncate(fd, in.size);
  // close may change errno, so it is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    ::unlink(path.c_str());
    return r.s.Fail(SysErr("api: size " + path, err));
  }

  Entry e;
  e.owner = owner->second;
  e.path = path;
  e.view.id = id;
  e.view.size = in.size;
  e.view.part_size = PartSize();
  // Rounds up: 10 bytes in parts of 4 make (10 + 3) / 4 = 3 parts. The part size is stored in the
  // view, so offsets stay the same for the upload's life.
  e.view.parts = (in.size + e.view.part_size - 1) / e.view.part_size;
  e.view.state = "receiving";
  e.got.assign(static_cast<size_t>(e.view.parts), false);
  e.last = now;
  Json view = ToJSON(e.view);
  by_.emplace(id, std::move(e));
  return Answer::Value(201, std::move(view));
}

Answer PartsStore::Put(Req& r) {
  std::unique_lock<std::mutex> lock;
  Entry* e = Find(r, r.Param("id"), lock);
  if (!e) return NotFound();
  auto n = PartNumber(r.Param("n"), e->view.parts);
  if (!n || e->view.state != "receiving") return BadRequest();
  // With size 10 and part size 4, part 2 starts at 8 and has min(4, 10 - 8) = 2 bytes.
  int64_t offset = *n * e->view.part_size;
  int64_t len = std::min(e->view.part_size, e->view.size - offset);
  if (!r.http.content_length || *r.http.content_length != static_cast<uint64_t>(len)) return BadRequest();
  // Raised before the lock goes, so that the sweep, Done and Delete see the write. The body may be
  // slow, and other requests must not wait for it.
  ++e->busy;
  std::string path = e->path;
  std::string id = e->view.id;
  lock.unlock();

  St st = WritePart(path, offset, len, r.body);

  lock.lock();
  // The sweep and delete leave an upload alone while a part is written.
  Entry& after = by_.at(id);
  // Lowered before the error check, or a failed write would block Done and Delete for good.
  --after.busy;
  if (!st) {
    s_.log().Logf("api: upload in parts {}: part {}: {}", id, *n, st.error().Message());
    return BadRequest();
  }
  // A part sent twice is listed once; upper_bound keeps received ascending whatever order the
  // parts came in.
  if (!after.got[static_cast<size_t>(*n)]) {
    after.got[static_cast<size_t>(*n)] = true;
    auto& rec = after.view.received;
    rec.insert(std::upper_bound(rec.begin(), rec.end(), *n), *n);
  }
  return Answer::Value(200, ToJSON(after.view));
}

Answer PartsStore::Get(Req& r) {
  std::unique_lock<std::mutex> lock;
  Entry* e = Find(r, r.Param("id"), lock);
  if (!e) return NotFound();
  return Answer::Value(200, ToJSON(e->view));
}

Answer PartsStore::Done(Req& r) {
  std::unique_lock<std::mutex> lock;
  Entry* e = Find(r, r.Param("id"), lock);
  if (!e) return NotFound();
  if (e->view.state != "receiving") return Answer::Value(202, ToJSON(e->view));
  bool all = std::all_of(e->got.begin(), e->got.end(), [](bool b) { return b; });
  // busy matters even with every part marked, since one may be being overwritten just then.
  if (!all || e->busy > 0) return Answer::Value(409, ToJSON(e->view));
  // Set under the lock before the task exists: from here Put is refused and a repeated Done starts
  // no second unpack.
  e->view.state = "unpacking";
  Json view = ToJSON(e->view);
  // The unpack outlives the request but not the server, and keeps the
  // caller's identity for the intake to store the upload as.
  Cred cred = PeerFrom(r.ctx).cred;
  base::Context values = base::Context::WithoutCancel(r.ctx);
  std::string id = e->view.id, path = e->path;
  int64_t size = e->view.size;
  lock.unlock();
  // The task captures copies because the request and the entry pointer are not its to use. Request
  // cancellation is cut off, while the end of the task's own context cancels the intake.
  s_.tasks().Go([this, values, cred, id, path, size](const base::Context& task) {
    auto [ctx, cancel] = base::Context::WithCancel(values);
    auto reg = task.OnDone(cancel);
    Unpack(ctx, cred, id, path, size);
    cancel();
  });
  return Answer::Value(202, std::move(view));
}

void PartsStore::Unpack(const base::Context& ctx, const Cred& cred, const std::string& id, const std::string& path,
                        int64_t size) {
  std::optional<Upload> got;
  std::optional<errors::Error> failed;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    s_.log().Logf("api: upload in parts: {}", SysErr("open " + path, errno).Message());
    failed = UnpackFailed();
  } else {
    FileBody body(fd);
    auto res = s_.config().upload(ctx, cred, size, body);
    body.Close();
    if (res) {
      got = std::move(*res);
    } else if (const auto* ce = base::As<errors::Error>(res.error())) {
      failed = *ce;
    } else {
      // A catalogued error reaches the caller unchanged; others are replaced by the general one
      // and logged, except not found.
      if (!base::Is(res.error(), ErrNotFound)) s_.log().Logf("api: upload in parts: {}", res.error().Message());
      failed = UnpackFailed();
    }
  }
  ::unlink(path.c_str());
  std::lock_guard lock(mu_);
  auto it = by_.find(id);
  if (it == by_.end()) return;
  // The idle hour restarts here, so a long unpack leaves the caller time to fetch the result.
  it->second.last = s_.config().now();
  if (failed) {
    it->second.view.state = "failed";
    it->second.view.error = std::move(failed);
  } else {
    it->second.view.state = "ready";
    it->second.view.upload = std::move(got);
  }
}

Answer PartsStore::Delete(Req& r) {
  std::unique_lock<std::mutex> lock;
  Entry* e = Find(r, r.Param("id"), lock);
  if (!e) return NotFound();
  if (e->view.state == "unpacking") return Answer::Value(409, ToJSON(e->view));
  if (e->busy > 0) return Answer::Value(409, ToJSON(e->view));
  ::unlink(e->path.c_str());
  by_.erase(e->view.id);
  return Answer::Value(200, Json::object());
}

// ---- the routes ---------------------------------------------------------------

namespace kit {

// Whole uploads: any identified caller, except a token grant that came
// without a session.
std::optional<Cred> UploadCaller(const Req& r) {
  PeerInfo p = PeerFrom(r.ctx);
  if (!p.present) return std::nullopt;
  if (HasGrant(r) && Classify(p) == CallerKind::kSocket) return std::nullopt;
  return p.cred;
}

Answer hUpload(Req& r) {
  const Config& cfg = r.s.config();
  if (!cfg.upload) return NotFound();
  auto cred = UploadCaller(r);
  if (!cred) return Forbidden();
  // The size limit and the intake both work from the declared length, so a body without one gets
  // 411.
  auto len = DeclaredLength(r);
  if (!len) return Refuse(411);
  if (cfg.upload_max_body > 0 && *len > cfg.upload_max_body) return TooBig(cfg);
  auto up = cfg.upload(r.ctx, *cred, *len, r.body);
  if (!up) return r.s.Fail(up.error());
  return Answer::Value(201, ToJSON(*up));
}

Answer hUploadRemove(Req& r) {
  const Config& cfg = r.s.config();
  if (!cfg.upload_remove) return NotFound();
  auto cred = UploadCaller(r);
  if (!cred) return Forbidden();
  if (St st = cfg.upload_remove(r.ctx, *cred, r.Param("id")); !st) return r.s.Fail(st.error());
  return Answer::None(204);
}

Answer hPartsStart(Req& r) { return r.s.parts().Start(r); }
Answer hPartsPut(Req& r) { return r.s.parts().Put(r); }
Answer hPartsGet(Req& r) { return r.s.parts().Get(r); }
Answer hPartsDone(Req& r) { return r.s.parts().Done(r); }
Answer hPartsDelete(Req& r) { return r.s.parts().Delete(r); }

}  // namespace kit
}  // namespace qv::api
