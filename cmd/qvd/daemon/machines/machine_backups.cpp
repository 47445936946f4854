// Backups across paired machines. The sending side is MachinePlace: every
// operation is a signed call to the other machine's machine-backup routes.
// The keeping side is the store in <data root>/machine-backups, whose
// objects belong to the machine named by their second name segment: only
// that machine writes or deletes them, every paired machine may list and
// read them (so that a machine paired here can restore another's backups
// with that machine's recovery key).
#include "cmd/qvd/daemon/machines/machine_backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/machines/machines.h"
#include "core/api/routes.h"
#include "core/api/route_list.h"
#include "core/api/server.h"
#include "qvd/backup/errors.h"
#include "qvd/backup/names.h"

namespace qv::daemon {

using api::Json;
using base::Err;
using base::Result;

namespace {

// The largest download Get accepts, 64 GiB (68,719,476,736 bytes). It is passed to Fetch as the
// limit on the answer's body, which goes to a spool file and not into memory.
constexpr int64_t kMaxObject = int64_t{64} << 30;
// The limit for answers that are held in memory and parsed as JSON. JSON() uses it for listing,
// deleting and the free space alike.
constexpr int64_t kListAnswer = int64_t{64} << 20;
// Bounds the answer to an upload, and also how much of a failed answer's body Call parses when it
// looks for an error id.
constexpr int64_t kErrorAnswer = 65536;
// Applies to the calls made through JSON() only. Put and Get pass on the caller's context as it
// is, since moving a large backup can take far longer than this.
constexpr auto kJSONLimit = std::chrono::seconds(30);
// The listing's path is also the base of the per-object routes: Put, Get and Delete append "/" and
// the object's name to it.
constexpr std::string_view kRoutes = api::route::ListMachineBackups.path;

// A machine's host id is exactly 64 lower-case hex digits. The pattern is compiled once, on first
// use, and the static's initialisation is thread-safe.
const re2::RE2& HostRE() {
  static const re2::RE2 re(R"(^[0-9a-f]{64}$)");
  return re;
}
// The form a machine name must have before it is taken from another machine's answer or from
// machine-backups.json: 1 to 40 letters, digits, dots, underscores or dashes.
const re2::RE2& NameRE() {
  static const re2::RE2 re(R"(^[A-Za-z0-9._-]{1,40}$)");
  return re;
}

std::string BadName(const std::string& name) { return "data: bad backup name " + base::Quote(name); }

// A file read from its start, closed with the reader; already gone from
// its folder.
class FileReader final : public base::Reader {
 public:
  // Takes ownership of fd. With the file's name already removed, closing this last descriptor is
  // what gives the disk space back.
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is tried again; any other failure ends the download's
      // reading. A result of 0 is the end of the file.
      if (errno != EINTR) return base::SysErr("read the downloaded backup", errno);
    }
  }

 private:
  int fd_;
};

// Whether n is a spool file's name as mkostemp makes it from a stem below.
bool SpoolName(std::string_view n) {
  // Ten characters are the four of the stem and the six that mkostemp fills in, as in
  // "put-a1B2c3". Other files in the folder don't match and are left alone by the sweep.
  if (n.size() != 10 || !(n.starts_with("put-") || n.starts_with("get-"))) return false;
  return std::all_of(n.begin() + 4, n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A spool file in <data root>/machine-out, open and already gone from the
// folder, so that nothing of it stays whatever becomes of the daemon. Any
// spool file still named there is a leftover of an earlier run and goes.
Result<int> SpoolFile(const std::string& data_root, const char* stem) {
  const std::string dir = data_root + "/machine-out";
  QV_TRY(base::MkdirAll(dir, 0700));
  std::error_code ec;
  // Spool files in use have no name, so the sweep can't find them. If it meets one that a parallel
  // call has just made and not yet unlinked, only the name goes: the open descriptor keeps the
  // file usable.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (SpoolName(e.path().filename().string()) && e.is_regular_file(ec)) ::unlink(e.path().c_str());
  // mkostemp writes the chosen name over the six X's in place, so the template has to be a
  // writable string. The same string then names the file to unlink.
  std::string tmpl = dir + "/" + stem + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::SysErr("make a spool file in " + dir, errno);
  ::unlink(tmpl.c_str());
  ::fchmod(fd, 0600);
  return fd;
}

}  // namespace

// The second segment of an object's name, which is the host id of the machine that owns it. With R
// for the root, "R/ab/x" has slashes at 1 and 4 and gives "ab"; "R/ab" has no second slash and
// gives "". The segment isn't checked to be a host id, so callers match it themselves.
std::string HostOf(const std::string& name) {
  const size_t a = name.find('/');
  if (a == std::string::npos || name.substr(0, a) != backup::kRoot) return "";
  const size_t b = name.find('/', a + 1);
  if (b == std::string::npos) return "";
  return name.substr(a + 1, b - a - 1);
}

// ---- the machine place ------------------------------------------------------------

std::string MachinePlace::NameOfMachine() const {
  // Looked up at each call, by host id, so a machine that was renamed or unpaired since this place
  // was made shows up correctly. The name is empty when there is no store or no such pairing.
  auto* s = m_.store();
  auto m = s ? s->ByHost(host_id_) : std::nullopt;
  return m ? m->name : "";
}

std::string MachinePlace::Label() const {
  const std::string n = NameOfMachine();
  return n.empty() ? "your paired machine" : "the machine " + n;
}

std::string MachinePlace::Title() const {
  const std::string n = NameOfMachine();
  return n.empty() ? "Paired machine" : "Machine " + n;
}

// Knows only the names that came with the latest List; before the first one the answer is empty
// for every host id.
std::string MachinePlace::MadeBy(const std::string& host_id) const {
  std::lock_guard l(mu_);
  auto it = names_.find(host_id);
  return it == names_.end() ? "" : it->second;
}

// The one way out to the other machine. A stream makes it an upload, a sink a download, and
// neither a plain call with an empty body. An answer comes back only for a status below 300 or for
// 404, which callers interpret themselves; everything else becomes an error worded for this place.
Result<pairing::Answer> MachinePlace::Call(const base::Context& ctx, const std::string& method,
                                           const std::string& target, const pairing::BodyRead* stream, int64_t size,
                                           const pairing::BodySink* sink, int64_t max_body) {
  auto* s = m_.store();
  auto m = s ? s->ByHost(host_id_) : std::nullopt;
  // The pairing is checked anew for each call, so a place that outlives its pairing fails here
  // before anything is sent.
  if (!m) return backup::PlaceErr(id_, "it isn't paired with this computer any more");
  // Routes are matched on the path alone, so the query is cut off. Without a '?' find gives npos
  // and substr keeps the whole target.
  const std::string path = target.substr(0, target.find('?'));
  const auto route = api::RouteOf(method, path);
  pairing::Client& c = m_.client();
  // A placeholder, replaced in whichever of the three branches runs.
  Result<pairing::Answer> a = base::New("unsent");
  if (stream) {
    a = c.Stream(ctx, *m, method, target, *stream, size, "application/octet-stream", kErrorAnswer);
  } else if (sink) {
    a = c.Fetch(ctx, *m, method, target, *sink, max_body);
  } else {
    a = c.Do(ctx, *m, method, target, "", pairing::BodySum(""), "", max_body);
  }
  // Recorded before the result is looked at, so failed calls are audited too: status 0 stands for
  // a call that got no answer. The route's pattern is logged, not the object's name.
  m_.AuditSent(*m, method, route ? std::string(route->path) : "(none)", a ? a->status : 0);
  if (!a) {
    if (base::As<pairing::Unreachable>(a.error())) return backup::PlaceErr(id_, "it is off or offline", a.error());
    return a.error();
  }
  // 404 isn't an error yet, because its meaning depends on the operation: Get reports that there
  // is no such backup, Delete counts it as done, and Put and List fail.
  if (a->status < 300 || a->status == 404) return a;
  if (a->status == 401) return backup::PlaceErr(id_, "it doesn't accept this machine any more");
  errors::Error e;
  if (base::json::Unmarshal(a->body.substr(0, kErrorAnswer), e, base::json::Mode::kLenient) &&
      e.id == errors::Id("QV-BACKUP-005")) {
    // The other machine is out of room. Its free space is asked for with a second call, so that
    // the message can give both figures; if that call fails, 0 is shown.
    return backup::NoSpace(Free(ctx).value_or(0), size);
  }
  return backup::PlaceErr(id_, "it answered " + std::to_string(a->status));
}

// Returns the status and fills out only on 200, so after any other status the caller's value is
// unchanged. Callers that need the content have to check the status first.
Result<int> MachinePlace::JSON(const base::Context& ctx, const std::string& method, const std::string& target,
                               Json* out) {
  auto [jctx, cancel] = base::Context::WithTimeout(ctx, kJSONLimit);
  auto a = Call(jctx, method, target, nullptr, 0, nullptr, kListAnswer);
  cancel();
  if (!a) return a.error();
  if (out && a->status == 200) {
    // An answer cut off at the limit is treated as unreadable, so a listing is never silently
    // shortened.
    auto v = a->truncated ? Result<Json>(base::New("too long")) : base::json::ParseLenient(a->body);
    if (!v) return backup::PlaceErr(id_, "its answer can't be read");
    *out = std::move(*v);
  }
  return a->status;
}

base::Status MachinePlace::Put(const base::Context& ctx, const std::string& name, base::Reader& r) {
  // The name becomes part of the request's path unescaped, so it has to pass NameOK before the
  // target is built.
  if (!backup::NameOK(name)) return base::New(BadName(name));
  QV_ASSIGN(int spool, SpoolFile(m_.DataRoot(), "put-"));
  base::Fd fd(spool);
  // The other machine learns the length before the first byte: the whole
  // backup is written here first, and its size is the file's.
  int64_t size = 0;
  std::string buf(64 << 10, '\0');
  for (;;) {
    QV_ASSIGN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) break;
    QV_TRY(base::WriteAll(fd.Get(), std::string_view(buf.data(), n)));
    size += static_cast<int64_t>(n);
  }
  // Writing left the file offset at the end. Without the rewind the upload would read 0 bytes at
  // once, although the announced size is that of the whole backup.
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return base::SysErr("rewind the spooled backup", errno);
  pairing::BodyRead read = [&fd](char* b, size_t n) -> Result<size_t> {
    ssize_t got = ::read(fd.Get(), b, n);
    if (got < 0) return base::SysErr("read the spooled backup", errno);
    return static_cast<size_t>(got);
  };
  QV_ASSIGN(pairing::Answer a, Call(ctx, "PUT", std::string(kRoutes) + "/" + name, &read, size, nullptr, 0));
  // Call has already turned other failures into errors, so the only status that gets past this
  // line is 404.
  if (a.status < 300) return base::Ok();
  return backup::PlaceErr(id_, "it answered " + std::to_string(a.status));
}

Result<std::vector<backup::Object>> MachinePlace::List(const base::Context& ctx, const std::string& prefix) {
  Json v;
  QV_ASSIGN(int status, JSON(ctx, "GET", std::string(kRoutes) + "?prefix=" + base::PercentEscape(prefix), &v));
  if (status != 200) return backup::PlaceErr(id_, "it answered " + std::to_string(status));
  std::vector<backup::Object> out;
  if (v.is_object() && v.contains("objects") && v["objects"].is_array()) {
    for (const Json& o : v["objects"]) {
      if (!o.is_object()) continue;
      const std::string name = o.value("name", std::string());
      const auto size = o.contains("size") && o["size"].is_number_integer() ? o["size"].get<int64_t>() : int64_t{-1};
      // The answer comes from another machine, so each entry is checked again. Entries with a
      // malformed name, a name outside the asked prefix, or a missing or negative size are
      // dropped, and the rest of the list is still used. A missing size was set to -1 above for
      // this test.
      if (!backup::NameOK(name) || !name.starts_with(prefix) || size < 0) continue;
      backup::Object obj{name, size, {}};
      // A time that can't be parsed leaves the object's time at its default; the object is still
      // listed.
      if (auto t = base::ParseRFC3339(o.value("time", std::string()))) obj.time = *t;
      out.push_back(std::move(obj));
    }
  }
  std::map<std::string, std::string> names;
  if (v.is_object() && v.contains("names") && v["names"].is_object()) {
    for (const auto& [host, n] : v["names"].items()) {
      if (!n.is_string()) continue;
      const std::string name = n.get<std::string>();
      if (re2::RE2::FullMatch(host, HostRE()) && re2::RE2::FullMatch(name, NameRE())) names[host] = name;
    }
  }
  {
    // The map is built before the lock is taken and replaces the old one whole, so MadeBy sees
    // either the former names or the new ones, never a mixture. Names missing from this answer are
    // forgotten.
    std::lock_guard l(mu_);
    names_ = std::move(names);
  }
  return out;
}

Result<std::unique_ptr<base::Reader>> MachinePlace::Get(const base::Context& ctx, const std::string& name) {
  if (!backup::NameOK(name)) return base::New(BadName(name));
  // A download is written to a spool file, so that a large backup is never
  // held in memory.
  QV_ASSIGN(int spool, SpoolFile(m_.DataRoot(), "get-"));
  base::Fd fd(spool);
  pairing::BodySink sink = [&fd](std::string_view chunk) { return base::WriteAll(fd.Get(), chunk); };
  QV_ASSIGN(pairing::Answer a, Call(ctx, "GET", std::string(kRoutes) + "/" + name, nullptr, 0, &sink, kMaxObject));
  if (a.status == 404) return backup::ErrNoBackup();
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return base::SysErr("rewind the downloaded backup", errno);
  // Release hands the descriptor over to the reader. Until here fd owned it, so each earlier
  // return closes the file and frees its space.
  return std::unique_ptr<base::Reader>(new FileReader(fd.Release()));
}

base::Status MachinePlace::Delete(const base::Context& ctx, const std::string& name) {
  if (!backup::NameOK(name)) return base::New(BadName(name));
  // The status isn't looked at: JSON yields only one below 300 or 404, so deleting a backup that
  // is already gone succeeds.
  QV_TRY(JSON(ctx, "DELETE", std::string(kRoutes) + "/" + name, nullptr));
  return base::Ok();
}

// Gives nothing when the call fails or the answer has no whole number in free_bytes. That means
// "unknown", which callers have to keep apart from a full disk.
std::optional<int64_t> MachinePlace::Free(const base::Context& ctx) {
  Json v;
  const api::Route& free = api::route::MachineBackupsFree;
  auto status = JSON(ctx, std::string(free.method), std::string(free.path), &v);
  if (!status || *status != 200 || !v.is_object() || !v.contains("free_bytes") || !v["free_bytes"].is_number_integer())
    return std::nullopt;
  return v["free_bytes"].get<int64_t>();
}

// ---- the kept place ---------------------------------------------------------------

namespace {
const char* kReadOnly = "the copies kept for other machines are read-only here";
}

// Changes to kept copies go through PairedMachines instead: PutBackup and DeleteBackup, which
// check the owner, and DeleteStored, which removes all of one machine's copies.
base::Status KeptPlace::Delete(const base::Context&, const std::string&) { return base::New(kReadOnly); }
base::Status KeptPlace::Put(const base::Context&, const std::string&, base::Reader&) { return base::New(kReadOnly); }

// ---- the store of backups kept for other machines ---------------------------------

namespace {

std::mutex storeNamesMu;  // every load-change-save of machine-backups.json

// Reads exactly size bytes of the request body, never beyond.
class ExactReader final : public base::Reader {
 public:
  // Borrows r, which has to outlive this reader. left is the length the sender announced.
  ExactReader(base::Reader& r, int64_t left) : r_(r), left_(left) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // After the announced length the reader reports the end without touching the body again. With
    // 100 bytes left and a 65536-byte buffer, the read below asks for 100, and the next call ends
    // here.
    if (left_ == 0) return size_t{0};
    QV_ASSIGN(size_t got, r_.Read(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_))));
    if (got == 0) {
      // An early end has to be an error and not a normal end, or the store would keep a cut-off
      // backup as complete. The flag lets PutBackup tell this fault of the sender from a failure
      // of its own disk.
      short_ = true;
      return base::New("data: the backup ended before its length");
    }
    left_ -= static_cast<int64_t>(got);
    return got;
  }
  bool Short() const { return short_; }

 private:
  base::Reader& r_;
  int64_t left_;
  bool short_ = false;
};

// Lets a backup's reader serve as an API body. Close destroys the reader, and with it whatever it
// holds open, so Read must not be called afterwards.
class ReaderBody final : public api::BodyReader {
 public:
  explicit ReaderBody(std::unique_ptr<base::Reader> r) : r_(std::move(r)) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  void Close() override { r_.reset(); }

 private:
  std::unique_ptr<base::Reader> r_;
};

// Removes the tree at name inside the folder dir, never following a link.
base::Status RemoveTreeAt(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    // The name is there but isn't a directory: a plain file or a symbolic link. It is unlinked
    // itself, so a link's target stays untouched.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return base::SysErr("remove " + name, errno);
      return base::Ok();
    }
    return base::SysErr("open " + name, errno);
  }
  // On success the stream owns fd, and closedir closes it; only when this fails must fd be closed
  // by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return base::SysErr("read " + name, errno);
  }
  // The entries are collected before any is removed, because POSIX leaves open what readdir
  // returns for a directory that changes while it is read.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The stat above doesn't follow links, so a link to a directory counts as a non-directory here
    // and is unlinked, not descended into.
    entries.emplace_back(n, S_ISDIR(st.st_mode));
  }
  base::Status out = base::Ok();
  for (const auto& [n, is_dir] : entries) {
    base::Status st = is_dir ? RemoveTreeAt(::dirfd(d), n)
                             : (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT
                                    ? base::Ok()
                                    : base::Status(base::SysErr("remove " + n, errno)));
    // The first error is kept, and the loop goes on, so one entry that can't be removed doesn't
    // keep the others from going.
    if (!st && out) out = st;
  }
  ::closedir(d);
  if (!out) return out;
  // The directory itself goes last, since it has to be empty. An entry that vanished in the
  // meantime counts as removed.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return base::SysErr("remove " + name, errno);
  return base::Ok();
}

}  // namespace

std::string PairedMachines::DataRoot() const { return u_->cfg.data_root; }

void PairedMachines::AuditSent(const pairing::Machine& m, const std::string& method, const std::string& route,
                               int status) {
  // The path is left empty, so the audit entry doesn't name the object; there are no local
  // credentials to record either.
  Audit("machine_sent", m.name, m.host_id, method, route, "", status, "machine", api::Cred{}, "");
}

// Creates the folder if needed. StoredFor and KeptStore check for the folder themselves instead,
// so that merely looking doesn't create it.
Result<std::unique_ptr<backup::Folder>> PairedMachines::BackupStore() {
  const std::string dir = DataRoot() + "/machine-backups";
  QV_TRY(base::MkdirAll(dir, 0700));
  return backup::NewLocal("kept", "machine", dir);
}

// Free and total bytes, in that order. A store_space hook, when set, replaces the real
// measurement.
Result<std::pair<int64_t, int64_t>> PairedMachines::StoreSpace(const backup::Folder& f) {
  if (u_->hooks.store_space) return u_->hooks.store_space(f.Dir());
  QV_ASSIGN(auto s, f.GetSpace());
  return std::pair{s.free, s.total};
}

// A malformed name is a bad request; a well-formed one under another machine's host id is
// ErrNotYours. An empty owner skips the second test, which is how GetBackup lets any machine read.
// The slash after the owner makes the whole segment match: owner "ab" doesn't cover "abc/x".
base::Status PairedMachines::StoreName(const std::string& name, const std::string& owner) {
  const std::string root = std::string(backup::kRoot) + "/";
  if (!backup::NameOK(name) || !name.starts_with(root)) return api::ErrBadRequest;
  if (!owner.empty() && !name.starts_with(root + owner + "/")) return api::ErrNotYours;
  return base::Ok();
}

// Takes no lock; callers hold storeNamesMu. A file that is missing, unreadable or not a JSON
// object gives an empty map, and single entries with a bad host id or name are skipped, so damage
// here costs names and not backups.
std::map<std::string, std::string> PairedMachines::LoadStorers() {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(DataRoot() + "/machine-backups.json", 1 << 20);
  if (!text) return out;
  auto v = base::json::ParseLenient(*text);
  if (!v || !v->is_object()) return out;
  for (const auto& [host, n] : v->items()) {
    if (!n.is_string()) continue;
    const std::string name = n.get<std::string>();
    if (re2::RE2::FullMatch(host, HostRE()) && re2::RE2::FullMatch(name, NameRE())) out[host] = name;
  }
  return out;
}

// Called with storeNamesMu held, with the whole map, since the file is replaced in one step. A
// failure is only logged: the stored backups don't depend on this file.
void PairedMachines::SaveStorers(const std::map<std::string, std::string>& names) {
  Json v = Json::object();
  for (const auto& [h, n] : names) v[h] = n;
  if (base::Status st = base::WriteFileAtomic(DataRoot() + "/machine-backups.json", base::json::MarshalIndent(v), 0600);
      !st)
    u_->log.Logf("qvd: backups kept for other machines: {}", st.error().Message());
}

std::map<std::string, std::string> PairedMachines::StorerNames() {
  std::map<std::string, std::string> names;
  {
    std::lock_guard l(storeNamesMu);
    names = LoadStorers();
  }
  // Runs after the file's names are loaded, so a current pairing overwrites them: "old" in the
  // file and "new" in the store give "new". Machines no longer paired keep their remembered name.
  if (store_)
    for (const pairing::Machine& m : store_->List()) names[m.host_id] = m.name;
  return names;
}

void PairedMachines::RememberStorer(const std::string& host_id, const std::string& name) {
  std::lock_guard l(storeNamesMu);
  auto names = LoadStorers();
  // Runs after each stored backup, so an unchanged name returns without rewriting the file.
  if (auto it = names.find(host_id); it != names.end() && it->second == name) return;
  names[host_id] = name;
  SaveStorers(names);
}

Json PairedMachines::StoredFor(const base::Context& ctx) {
  Json out = Json::array();
  const std::string dir = DataRoot() + "/machine-backups";
  struct stat st{};
  // lstat doesn't follow links, so a link in place of the folder counts as no folder, and the
  // result is an empty list.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  auto f = backup::NewLocal("kept", "machine", dir);
  if (!f) return out;
  auto objs = (*f)->List(ctx, std::string(backup::kRoot) + "/");
  if (!objs) {
    u_->log.Logf("qvd: list the backups kept for other machines: {}", objs.error().Message());
    return out;
  }
  std::map<std::string, int64_t> bytes;
  for (const auto& o : *objs) {
    const std::string h = HostOf(o.name);
    // Sizes are added up per owner: objects of 3 and 5 bytes under one host id give 8. Objects
    // whose second segment isn't a host id are left out.
    if (re2::RE2::FullMatch(h, HostRE())) bytes[h] += o.size;
  }
  const auto names = StorerNames();
  for (const auto& [h, n] : bytes) {
    Json e = {{"host_id", h}, {"bytes", n}};
    if (auto it = names.find(h); it != names.end() && !it->second.empty()) e["name"] = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

api::St PairedMachines::PutBackup(const api::Ctx& ctx, const std::string& from, const std::string& name, int64_t size,
                                  api::BodyReader& body) {
  auto m = store_ ? store_->Get(from) : std::nullopt;
  if (!m) return api::ErrNotFound;
  // Ownership is tied to the host id of the pairing, not to the name the caller came with, so a
  // renamed machine keeps access to its earlier backups.
  QV_TRY(StoreName(name, m->host_id));
  auto f = BackupStore();
  if (!f) return Internal(u_->log, "keep the backup", f.error());
  auto space = StoreSpace(**f);
  if (!space) return Internal(u_->log, "keep the backup", space.error());
  const auto [free, total] = *space;
  // A tenth of the disk is kept free. With a total of 1000 and 250 free the reserve is 100: a
  // backup of 150 leaves exactly 100 and is taken, one of 160 leaves 90 and is refused. The
  // message then gives 150 as free, the room above the reserve.
  const int64_t reserve = total * 10 / 100;
  if (free - size < reserve) {
    return Catalogued(CatalogErr("QV-BACKUP-005",
                                 {{"place", Name()},
                                  {"free", backup::Bytes(std::max<int64_t>(0, free - reserve))},
                                  {"size", backup::Bytes(size)}},
                                 ""));
  }
  ExactReader exact(body, size);
  if (base::Status st = (*f)->Put(ctx, name, exact); !st) {
    if (exact.Short()) return api::ErrBadRequest;
    return Internal(u_->log, "keep the backup", st.error());
  }
  // Only after the backup is stored, so a refused or failed upload leaves no name behind.
  RememberStorer(m->host_id, m->name);
  return base::Ok();
}

api::R<api::MachineBackupStore::Got> PairedMachines::GetBackup(const api::Ctx& ctx, const std::string&,
                                                              const std::string& name) {
  QV_TRY(StoreName(name, ""));
  auto f = BackupStore();
  if (!f) return Internal(u_->log, "read the backup", f.error());
  auto r = (*f)->Get(ctx, name);
  if (!r) {
    if (base::Is(r.error(), backup::ErrNoBackup())) return api::ErrNotFound;
    return Internal(u_->log, "read the backup", r.error());
  }
  Got g;
  std::error_code ec;
  const auto n = std::filesystem::file_size((*f)->Dir() + "/" + name, ec);
  // -1 tells the API that the size couldn't be read; the body is still served.
  g.size = ec ? -1 : static_cast<int64_t>(n);
  g.body = std::make_unique<ReaderBody>(std::move(*r));
  return g;
}

// The same ownership test as in PutBackup, made before the store is opened. The owner's remembered
// name stays even when its last backup goes; DeleteStored is what removes it.
api::St PairedMachines::DeleteBackup(const api::Ctx& ctx, const std::string& from, const std::string& name) {
  auto m = store_ ? store_->Get(from) : std::nullopt;
  if (!m) return api::ErrNotFound;
  QV_TRY(StoreName(name, m->host_id));
  auto f = BackupStore();
  if (!f) return Internal(u_->log, "delete the backup", f.error());
  if (base::Status st = (*f)->Delete(ctx, name); !st) return Internal(u_->log, "delete the backup", st.error());
  return base::Ok();
}

api::R<Json> PairedMachines::ListBackups(const api::Ctx& ctx, const std::string&, const std::string& prefix_in) {
  const std::string root = std::string(backup::kRoot) + "/";
  const std::string prefix = prefix_in.empty() ? root : prefix_in;
  // NameOK judges a name without its closing slash, so one is taken off for the check only; the
  // listing uses the prefix as given. The bare root is exempt from that check, and an empty prefix
  // means the root.
  std::string bare = prefix;
  if (bare.ends_with('/')) bare.pop_back();
  if (prefix.size() >= 1025 || !prefix.starts_with(root) || prefix.find("..") != std::string::npos ||
      prefix.find("//") != std::string::npos || (prefix != root && !backup::NameOK(bare)))
    return api::ErrBadRequest;
  auto f = BackupStore();
  if (!f) return Internal(u_->log, "list the backups", f.error());
  auto objs = (*f)->List(ctx, prefix);
  if (!objs) return Internal(u_->log, "list the backups", objs.error());
  const auto known = StorerNames();
  Json list = Json::array();
  Json names = Json::object();
  for (const auto& o : *objs) {
    list.push_back({{"name", o.name}, {"size", o.size}, {"time", base::FormatRFC3339(o.time)}});
    const std::string h = HostOf(o.name);
    // Only owners of objects in this listing are named, so the answer doesn't reveal the other
    // machines known here.
    if (auto it = known.find(h); it != known.end() && !it->second.empty()) names[h] = it->second;
  }
  Json out = {{"objects", std::move(list)}};
  if (!names.empty()) out["names"] = std::move(names);
  return out;
}

api::R<Json> PairedMachines::BackupsFree(const api::Ctx&, const std::string&) {
  auto f = BackupStore();
  if (!f) return Internal(u_->log, "read the free space", f.error());
  auto space = StoreSpace(**f);
  if (!space) return Internal(u_->log, "read the free space", space.error());
  // The same reserve as in PutBackup, so this is the largest backup it would take now. With 50
  // free of 1000 the difference is -50, and 0 is reported.
  const int64_t left = space->first - space->second * 10 / 100;
  return Json{{"free_bytes", std::max<int64_t>(0, left)}};
}

api::St PairedMachines::DeleteStored(const api::Ctx&, const std::string& host_id) {
  auto f = BackupStore();
  if (!f) return Internal(u_->log, "delete the backups", f.error());
  // The folders are opened one below the other, each without following a link at its last step, so
  // the removal works from open directories and not from a path that could change meanwhile.
  int root = ::open((*f)->Dir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return Internal(u_->log, "delete the backups", base::SysErr("open " + (*f)->Dir(), errno));
  base::Fd hold(root);
  base::Status removed = base::Ok();
  int tree = ::openat(root, std::string(backup::kRoot).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (tree >= 0) {
    base::Fd t(tree);
    removed = RemoveTreeAt(tree, host_id);
  } else if (errno != ENOENT) {
    removed = base::SysErr("open " + std::string(backup::kRoot), errno);
  }
  if (!removed) return Internal(u_->log, "delete the backups", removed.error());
  {
    std::lock_guard l(storeNamesMu);
    auto names = LoadStorers();
    // The name is forgotten only once the tree is gone: after a failed removal the remaining
    // backups still show whose they are. Nothing is written if no name was remembered.
    if (names.erase(host_id) > 0) SaveStorers(names);
  }
  u_->log.Logf("qvd: deleted the backups kept for machine {}", host_id.substr(0, 8));
  return base::Ok();
}

std::unique_ptr<backup::Place> PairedMachines::KeptStore() {
  const std::string dir = DataRoot() + "/machine-backups";
  struct stat st{};
  // No folder means no kept copies, so callers get null and have to check for it.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto f = backup::NewLocal("kept", "machine", dir);
  if (!f) return nullptr;
  return std::make_unique<KeptPlace>(std::move(*f));
}

}  // namespace qv::daemon
