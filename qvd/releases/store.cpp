/*
 * Builds each release of an app in a hidden staging folder, renames it into place under its id,
 * and makes it live by renaming a fresh symbolic link over "current". Stage makes the folder and
 * Switch moves the link and prunes older releases; publish runs the two in that order, while Undo
 * moves the link back by one. The methods that change the disk take mu_ once at the top, and the
 * private helpers under them (fit, remove, retire, prune, switchTo, writeMeta) rely on it being
 * held. Folder names carry the truth: List takes ids and order from them, and a name that ParseID
 * refuses is not a release. Two caches spare repeated work, one for decoded records with its own
 * lock and one for folder sizes under mu_.
 */
#include "qvd/releases/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/text.h"
#include "qvd/releases/copy.h"
#include "qvd/releases/quote.h"
#include "qvd/releases/settings.h"
#include "qvd/safefs/safefs.h"

namespace qv::releases {

using base::Err;
using base::Status;

namespace {

// Guards switch_hook alone and is separate from a store's mu_, which is already held when a switch
// reports its steps.
std::mutex hook_mu;
std::function<void(std::string_view)> switch_hook;

// Copies the hook under the lock and calls the copy after releasing it, so a hook may itself call
// SetSwitchHook without deadlock.
void step(std::string_view name) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(hook_mu);
    h = switch_hook;
  }
  if (h) h(name);
}

Err sysErr(const std::string& what, int code) { return base::SysErr("releases: " + what, code); }

Err badID(const std::string& id) { return base::New("releases: bad id " + base::Quote(id)); }

bool isNodeOrImage(const std::string& kind) { return kind == "node" || kind == "image"; }

// Fills the whole buffer or fails. getrandom may return fewer bytes than asked or be interrupted
// by a signal, so the loop carries on from what it has got.
Status randomBytes(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysErr("random", errno);
    }
    got += static_cast<size_t>(r);
  }
  return base::Ok();
}


// A private staging folder <dir>/.new-<random digits>, mode 0700.
base::Result<std::string> makeStaging(const std::string& dir) {
  // mkdir creates the folder or fails in one step, so a returned path was made by this call. A
  // taken name draws another number, up to 100 times; another error ends the search at once.
  for (int tries = 0; tries < 100; tries++) {
    uint32_t r;
    QV_TRY(randomBytes(reinterpret_cast<unsigned char*>(&r), sizeof r));
    std::string path = dir + "/.new-" + std::to_string(r);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return sysErr("mkdir " + path, errno);
  }
  return base::New("releases: no free staging folder name in " + dir);
}

// Removes a path and everything below it; a missing path is no error.
Status removeAll(const std::string& path) {
  if (Status st = base::RemoveTree(path); !st) return base::Wrap(st.error(), "releases");
  return base::Ok();
}

bool allDigits(std::string_view s) {
  // An empty string is refused, so a bare ".new-" or ".old-" does not pass for a name made here.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool allHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The names in the folder entry name of dirfd, which is opened without
// following a link; a missing or other entry holds none.
std::vector<std::string> namesIn(int dirfd, const char* name, base::Fd* opened) {
  std::vector<std::string> out;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  // The caller gets this descriptor and can act on the entries relative to it, without walking the
  // path again. On a failed open it is left as it was, which Sweep tests for.
  opened->Reset(fd);
  // closedir closes the descriptor it was given, so the listing runs on a second one and the
  // caller's stays open.
  int lfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = lfd < 0 ? nullptr : ::fdopendir(lfd);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after a failure it still has to
    // be closed here.
    if (lfd >= 0) ::close(lfd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    // Copied at once, since the next readdir may overwrite the entry.
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

// A running SHA-256 over the pieces passed to Write. Hex finishes the digest, so it is called
// once, after the last Write.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Write(std::string_view b) { EVP_DigestUpdate(ctx_.get(), b.data(), b.size()); }
  std::string Hex() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    // Set by the final call to the digest's length, 32 bytes for SHA-256, which gives 64 hex
    // digits.
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), sum, &n);
    return base::Hex(std::string_view(reinterpret_cast<const char*>(sum), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

base::Result<int64_t> treeBytes(const std::string& dir) {
  safefs::Usage u = safefs::Size(dir);
  if (u.err) return u.err;
  return static_cast<int64_t>(u.bytes);
}

// Makes a rename durable: the folder that holds the entry is flushed.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Flushing is best effort: the rename has already happened, so a failure here is not reported.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Decoded records by the path and identity of the file they came from. A
// record is written by a rename of a new file over release.json (writeMeta),
// so a changed record is another file, and an edit in place changes its size
// or times: a read of the same path whose file has the same device, inode,
// size, modification and change times as a cached one is that record (the
// path is in the key since a removed file's inode comes back for new ones;
// an edit in place that keeps the size within one tick of the file clock
// would go unseen, and only the store writes records). A site's record lists its
// public files, so decoding one of 10,000 files took about a millisecond,
// and an undo, a publish and the route refresh after each read the same
// records again and again.
class RecordCache {
 public:
  struct Key {
    std::string path;
    dev_t dev;
    ino_t ino;
    off_t size;
    int64_t mtime_ns, ctime_ns;
    bool operator==(const Key&) const = default;
  };
  // Gives no key for a missing file or one that isn't a regular file; Read then goes past the
  // cache.
  static std::optional<Key> KeyOf(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Key{path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  }
  // Returns a copy, so a caller such as update can change the record without touching the cached
  // one.
  std::optional<Release> Find(const Key& k) {
    std::lock_guard lock(mu_);
    for (const auto& [key, rel] : kept_)
      if (key == k) return *rel;
    return std::nullopt;
  }
  void Keep(const Key& k, const Release& rel) {
    std::lock_guard lock(mu_);
    // Drops an equal key first, so a record read by two threads at once is held one time. When
    // full, the entry added longest ago goes; Find does not reorder, so use does not prolong a
    // stay.
    std::erase_if(kept_, [&](const auto& e) { return e.first == k; });
    if (kept_.size() >= kSize) kept_.erase(kept_.begin());
    kept_.emplace_back(k, std::make_shared<const Release>(rel));
  }

 private:
  // Enough for the live and the earlier release of a few apps at once.
  static constexpr size_t kSize = 16;
  std::mutex mu_;
  std::vector<std::pair<Key, std::shared_ptr<const Release>>> kept_;
};

RecordCache& records() {
  // Never deleted, so threads still running while the process exits don't meet a destroyed cache.
  static RecordCache* c = new RecordCache;
  return *c;
}

}  // namespace

namespace testing {
void SetSwitchHook(std::function<void(std::string_view step)> hook) {
  std::lock_guard lock(hook_mu);
  switch_hook = std::move(hook);
}
}  // namespace testing

const Err& ErrNoRelease() {
  // One shared value, which callers recognise with base::Is, as LiveSize does.
  static const Err e = base::New("releases: no release");
  return e;
}

std::string TooBigError::Message() const {
  return "releases: " + std::to_string(size_) + " bytes with the live release, over the " + std::to_string(limit_) +
         " byte limit";
}

bool ParseID(std::string_view name, int64_t* seq) {
  size_t dash = name.find('-');
  // Both sides of the first dash must be non-empty: "12-ab3" has its dash at 2 and goes on, while
  // "-ab3", "12-" and "12" fail here.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 >= name.size()) return false;
  for (size_t i = 0; i < dash; i++) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  for (size_t i = dash + 1; i < name.size(); i++) {
    char c = name[i];
    // Just digits, one dash and a to f get through, so an accepted id has no slash or dot and
    // names a direct entry of the releases folder.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + dash, v);
  // from_chars reports a number beyond int64_t, so 9223372036854775808-a is refused. *seq is
  // written only on success.
  if (ec != std::errc() || p != name.data() + dash) return false;
  *seq = v;
  return true;
}

Store::Store(std::string root, NowFunc now) : root_(std::move(root)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::string Store::appDir(const std::string& app) const { return root_ + "/" + app; }

// Joins the parts without checking them; Switch, Discard and FitImage put the id through ParseID
// before they use the path.
std::string Store::Dir(const std::string& app, const std::string& id) const {
  return appDir(app) + "/releases/" + id;
}

std::string Store::DumpPath(const std::string& app, const std::string& id) const {
  return appDir(app) + "/dumps/" + id + ".dump";
}

// Reads the link's text without looking at its target, so it names a release even if the folder is
// gone. Current is the one that needs the target to exist.
std::string Store::CurrentID(const std::string& app) const {
  std::string link = appDir(app) + "/current";
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error and adds no terminator. A completely filled
  // buffer may be cut, so it counts as unreadable.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string target(buf, static_cast<size_t>(n));
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  size_t slash = target.rfind('/');
  // The last part of the target is the id: "releases/12-ab3" gives "12-ab3".
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

base::Result<std::string> Store::Current(const std::string& app) const {
  std::string link = appDir(app) + "/current";
  char* real = ::realpath(link.c_str(), nullptr);
  if (!real) {
    // realpath gives ENOENT for a missing link as well as for a missing target; both mean that
    // nothing is live.
    if (errno == ENOENT) return ErrNoRelease();
    return sysErr("resolve " + link, errno);
  }
  std::string out(real);
  // realpath allocated the buffer, since it was given none.
  std::free(real);
  return out;
}

ReadResult Store::Read(const std::string& folder) {
  ReadResult r;
  const std::string path = folder + "/release.json";
  // The key is taken before the read and compared again after it. Without the second look, a
  // record replaced in between could be cached under the wrong file's key.
  const auto before = RecordCache::KeyOf(path);
  if (before) {
    if (auto kept = records().Find(*before)) {
      r.release = std::move(*kept);
      return r;
    }
  }
  auto text = base::ReadFile(path, 64u << 20);
  if (!text) {
    r.err = text.error();
    return r;
  }
  Status s = DecodeRelease(*text, &r.release);
  if (!s) {
    r.err = s.error();
    return r;
  }
  // Kept only when the file stayed the same while it was read.
  if (before && RecordCache::KeyOf(path) == before) records().Keep(*before, r.release);
  return r;
}

base::Result<std::vector<Release>> Store::List(const std::string& app) const {
  std::vector<Release> out;
  std::string dir = appDir(app) + "/releases";
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // An app with no releases folder yet has an empty list, which lets Stage start at 1.
    if (errno == ENOENT) return out;
    return sysErr("read " + dir, errno);
  }
  std::vector<std::pair<std::string, int64_t>> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    int64_t seq;
    // Also passes over ".", ".." and the .new-* and .old-* folders, since none of them starts with
    // a digit.
    if (!ParseID(e->d_name, &seq)) continue;
    struct stat st;
    // Looks at the entry itself, so a symbolic link with a release's name is not listed.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.emplace_back(e->d_name, seq);
  }
  ::closedir(d);
  for (auto& [name, seq] : names) {
    ReadResult r = Read(dir + "/" + name);
    // A folder whose record can't be read stays in the list with an empty record. It still takes
    // up its number, counts against the limit and can be pruned.
    Release rel = r.err ? Release{} : std::move(r.release);
    rel.id = name;
    rel.seq = seq;
    out.push_back(std::move(rel));
  }
  // readdir gives no useful order. Stage, fit, prune and Undo all depend on oldest first.
  std::stable_sort(out.begin(), out.end(), [](const Release& a, const Release& b) { return a.seq < b.seq; });
  return out;
}

base::Result<int64_t> Store::LiveSize(const std::string& app) const {
  auto cur = Current(app);
  if (!cur) {
    if (base::Is(cur.error(), ErrNoRelease())) return int64_t{0};
    return cur.error();
  }
  return treeBytes(*cur);
}

int64_t Store::limit(const std::string& app) const {
  if (limit_for) {
    int64_t l = limit_for(app);
    if (l > 0) return l;
  }
  return max_bytes;
}

// Removes the oldest releases until the rest and new_size fit, passing over the live one. With a
// limit of 100, 40 new bytes and releases of 30, 20 and a live 50, the total is 140; removing the
// first two gives 110, then 90. Removals already made stay made when it ends in TooBigError.
Status Store::fit(const std::string& app, const std::vector<Release>& releases, int64_t new_size) {
  int64_t lim = limit(app);
  if (lim <= 0) return base::Ok();
  std::vector<int64_t> sizes;
  int64_t total = new_size;
  for (const Release& r : releases) {
    QV_ASSIGN(int64_t bytes, releaseBytes(app, r.id));
    // An image is counted by the size in its record, on top of the folder's own files.
    sizes.push_back(bytes + r.ImageSize());
    total += sizes.back();
  }
  std::string live = CurrentID(app);
  for (size_t i = 0; i < releases.size(); i++) {
    if (total <= lim) return base::Ok();
    if (releases[i].id == live) continue;
    QV_TRY(remove(app, releases[i].id));
    total -= sizes[i];
  }
  // Reached once the list is used up, so the removal in the last round is judged here.
  if (total > lim) return Err::Make<TooBigError>(total, lim);
  return base::Ok();
}

// Keeps the folder's size without release.json and adds the record's present size at each call. A
// walk that finds 1000 bytes with a 200-byte record stores 800; once the record has 250 bytes the
// answer is 1050. The stored figure counts only while device, inode and change time match.
base::Result<int64_t> Store::releaseBytes(const std::string& app, const std::string& id) {
  const std::string dir = Dir(app, id);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return sysErr("stat " + dir, errno);
  // The record changes with its setters; the rest never does.
  struct stat rec;
  const int64_t record = ::lstat((dir + "/release.json").c_str(), &rec) == 0 && S_ISREG(rec.st_mode) ? rec.st_size : 0;
  const std::string key = app + "/" + id;
  if (auto it = sizes_.find(key); it != sizes_.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
                                  it->second.ctime_s == st.st_ctim.tv_sec && it->second.ctime_ns == st.st_ctim.tv_nsec)
    return it->second.bytes + record;
  QV_ASSIGN(int64_t bytes, treeBytes(dir));
  sizes_[key] = Measured{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, bytes - record};
  return bytes;
}

Status Store::Sweep() {
  std::lock_guard lock(mu_);
  Status first = base::Ok();
  // Keeps the first error and lets the sweep go on, so one stubborn folder doesn't stop the
  // cleaning of the others.
  auto note = [&first](Status st) {
    if (!st && first) first = std::move(st);
  };
  // Splits the root so that its last part can be opened without following a link: "/srv/apps"
  // becomes "/srv" and "apps", "/apps" becomes "/" and "apps", and plain "apps" is looked up in
  // ".".
  std::string parent = ".", base_name = root_;
  if (size_t slash = root_.rfind('/'); slash != std::string::npos) {
    parent = slash == 0 ? "/" : root_.substr(0, slash);
    base_name = root_.substr(slash + 1);
  }
  base::Fd up(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up) return base::Ok();
  base::Fd top;
  for (const std::string& app : namesIn(up.Get(), base_name.c_str(), &top)) {
    base::Fd app_fd;
    for (const std::string& n : namesIn(top.Get(), app.c_str(), &app_fd)) {
      // A new link for "current" that was never renamed over it.
      if (n.rfind(".current-", 0) == 0 && allHex(std::string_view(n).substr(9))) {
        struct stat st;
        // Only a symbolic link is unlinked; another kind of entry with such a name is left alone.
        // One that has vanished meanwhile is no error.
        if (::fstatat(app_fd.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            ::unlinkat(app_fd.Get(), n.c_str(), 0) != 0 && errno != ENOENT)
          note(sysErr("remove " + appDir(app) + "/" + n, errno));
      }
    }
    // Still unset when the entry is not a folder, such as a stray file in the root.
    if (!app_fd) continue;
    base::Fd rel_fd;
    for (const std::string& n : namesIn(app_fd.Get(), "releases", &rel_fd)) {
      // The prefix has five characters and the rest must be digits, the form that makeStaging and
      // retire give their names.
      const bool staging = n.rfind(".new-", 0) == 0 && allDigits(std::string_view(n).substr(5));
      const bool left = n.rfind(".old-", 0) == 0 && allDigits(std::string_view(n).substr(5));
      if (!staging && !left) continue;
      if (Status st = base::RemoveTreeAt(rel_fd.Get(), n); !st)
        note(base::Wrap(st.error(), "releases: " + appDir(app) + "/releases"));
    }
  }
  return first;
}

Status Store::remove(const std::string& app, const std::string& id) {
  // The size is forgotten before anything is deleted, so a removal that fails halfway leaves no
  // stale figure behind.
  sizes_.erase(app + "/" + id);
  QV_TRY(removeAll(Dir(app, id)));
  std::string dump = DumpPath(app, id);
  // A release need not have a dump. With missing folders accepted too, a removal that failed can
  // simply be repeated.
  if (::unlink(dump.c_str()) != 0 && errno != ENOENT) return sysErr("remove " + dump, errno);
  return base::Ok();
}

Status Store::retire(const std::string& app, const std::string& id) {
  // Without later there is nobody to hand the work to, so the folder is removed before returning.
  if (!later) return remove(app, id);
  sizes_.erase(app + "/" + id);
  std::string dir = appDir(app) + "/releases";
  std::string from = Dir(app, id);
  std::string to;
  for (int tries = 0;; tries++) {
    uint32_t r;
    QV_TRY(randomBytes(reinterpret_cast<unsigned char*>(&r), sizeof r));
    to = dir + "/.old-" + std::to_string(r);
    // A plain rename could replace an empty folder of that name; RENAME_NOREPLACE fails with
    // EEXIST instead and another number is drawn. After the rename the release is out of List,
    // however long its removal takes.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == ENOENT) return base::Ok();
    if (errno != EEXIST || tries >= 100) return sysErr("rename " + from, errno);
  }
  std::string dump = DumpPath(app, id);
  if (::unlink(dump.c_str()) != 0 && errno != ENOENT) return sysErr("remove " + dump, errno);
  // The name is this removal's alone: nothing else looks at .old-* but the
  // start's sweep.
  later([to] { (void)removeAll(to); });
  return base::Ok();
}

// The path comes from r.id, so r must carry its folder's name, as the records from List do.
Status Store::writeMeta(const std::string& app, const Release& r) {
  return base::WriteFileAtomic(Dir(app, r.id) + "/release.json", EncodeRelease(r), 0644);
}

// Builds a release without making it live: source first, then the app file's checks, the output,
// the limit, the record, and last the rename to the final name. An early return leaves no new
// release, though fit may have removed old ones by then.
base::Result<Release> Store::Stage(const std::string& app, const std::string& src, const std::string& out,
                                   const std::string& kind, Taking take) {
  std::lock_guard lock(mu_);
  QV_ASSIGN(std::vector<Release> releases, List(app));
  // List is sorted, so the last entry has the highest number: releases 3 and 5 are followed by 6.
  int64_t seq = releases.empty() ? 1 : releases.back().seq + 1;

  std::string dir = appDir(app) + "/releases";
  QV_TRY(base::MkdirAll(dir, 0755));
  // Made inside the releases folder, so the final rename stays within one directory and moves no
  // data.
  QV_ASSIGN(std::string staging, makeStaging(dir));
  // Whatever happens below, the staging name is gone when Stage returns.
  struct Cleanup {
    std::string path;
    // After a successful rename the staging path no longer exists, and removing a missing path
    // does nothing.
    ~Cleanup() { (void)removeAll(path); }
  } cleanup{staging};

  Sha256 sha;
  // The source's bytes pass through here while the tree is made, so the hash needs no second read.
  safefs::Writer hash = [&sha](std::string_view b) {
    sha.Write(b);
    return base::Ok();
  };
  std::vector<std::string> key_names;
  // Only a website's output is taken by links: a server's is its own
  // build's, and a source taken from out must be the website's whole folder.
  const bool link_output = take.own_output && kind == "static";
  // A staging made by links alone is measured as it is made.
  const bool counted = link_output && take.source_in_output;
  int64_t made = 0;
  if (counted) {
    QV_TRY(LinkTree(out, staging + "/source", true, &hash, &key_names, &made));
  } else {
    QV_TRY(CopyTree(src, staging + "/source", true, &hash, &key_names));
  }

  // Read from the staged source, not from src, so the settings belong to the tree that was hashed
  // even if src changes meanwhile.
  QV_ASSIGN(AppFileDoc doc, ReadAppFile(staging + "/source"));
  if (!doc.jobs.empty() && !isNodeOrImage(kind)) {
    return BadJob(Quoted(doc.jobs.front().name), "a website has no app to run it in");
  }
  if (!doc.rewrites.empty() && isNodeOrImage(kind)) {
    return BadHeaders("rewrite " + Quoted(doc.rewrites.front().source),
                      "rewrites apply to websites; an app answers its own paths");
  }

  std::string output = staging + "/output";
  std::optional<Safety> safety;
  if (kind == "node") {
    QV_TRY(CopyNodeOutput(out, output));
    QV_TRY(NextCacheFolder(output));
  } else if (kind == "image") {
    if (::mkdir(output.c_str(), 0755) != 0) return sysErr("mkdir " + output, errno);
  } else {
    // Filled before its address is taken below; for node and image releases it stays empty in the
    // record.
    safety.emplace();
    QV_TRY(link_output ? LinkWebsite(out, output, &*safety, &made) : CopyWebsite(out, output, &*safety));
    QV_TRY(RewriteFiles(output, doc.rewrites));
  }

  // Without a limit nothing is measured.
  int64_t size = -1;
  if (limit(app) > 0) {
    if (counted) {
      size = made;
    } else {
      QV_ASSIGN(size, treeBytes(staging));
    }
    QV_TRY(fit(app, releases, size));
  }
  std::string source_hash = sha.Hex();

  // The releases list may still name folders that fit just removed. The loop below acts on the
  // live one alone, which fit leaves in place.
  std::string live = CurrentID(app);
  for (Release& r : releases) {
    if (r.id != live) continue;
    // The same source is already live, but marked as preview only. Clearing the mark publishes it
    // without a new folder, and the staging is thrown away on return.
    if (r.preview_only && r.source_hash == source_hash && r.kind == kind && r.format == 1) {
      r.preview_only = false;
      QV_TRY(writeMeta(app, r));
      // Set after the record is written, so it tells the caller about this call and is not part of
      // that write.
      r.reused = true;
      return r;
    }
    break;
  }

  Release rel;
  // The number and the first 12 hex digits of the source hash, joined by a dash; ParseID accepts
  // this form.
  rel.id = std::to_string(seq) + "-" + source_hash.substr(0, 12);
  rel.seq = seq;
  rel.source_hash = source_hash;
  rel.created = now_();
  rel.kind = kind;
  rel.key_names = std::move(key_names);
  // The doc's parts are moved out here, after the checks and RewriteFiles have used them.
  rel.required_keys = std::move(doc.required);
  rel.jobs = std::move(doc.jobs);
  rel.headers = std::move(doc.headers);
  rel.rewrites = std::move(doc.rewrites);
  rel.result = "ok";
  rel.safety = std::move(safety);
  rel.format = 1;
  // Written while the folder still has its staging name, so a release appears in List with its
  // record in place.
  QV_TRY(base::WriteFileAtomic(staging + "/release.json", EncodeRelease(rel), 0644));
  std::string final_dir = Dir(app, rel.id);
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) return sysErr("rename " + staging, errno);
  syncDir(dir);
  // Measured above, before the record was written: the next fit needs
  // not walk it again.
  struct stat st;
  // Taken after the record's write and the rename, since both can alter the folder's change time
  // and the stored entry would then not match.
  if (size >= 0 && ::lstat(final_dir.c_str(), &st) == 0)
    sizes_[app + "/" + rel.id] = Measured{st.st_dev, st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, size};
  return rel;
}

// symlink can't replace an existing entry, so the new link is made under a temporary name and
// renamed over "current". Until that rename the old release stays live.
Status Store::switchTo(const std::string& app, const std::string& id) {
  unsigned char rnd[6];
  QV_TRY(randomBytes(rnd, sizeof rnd));
  std::string tmp =
      appDir(app) + "/.current-" + base::Hex(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  // Relative to the app's folder, so the link still holds when the whole root is moved.
  std::string target = "releases/" + id;
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return sysErr("symlink " + tmp, errno);
  step("link");
  std::string cur = appDir(app) + "/current";
  if (::rename(tmp.c_str(), cur.c_str()) != 0) {
    // Saved first, because the unlink may change errno.
    int code = errno;
    ::unlink(tmp.c_str());
    return sysErr("rename " + tmp, code);
  }
  // After the rename: a reader that took the old number and then read the
  // new link keeps it under the old number and reads it again at the next.
  switches_.fetch_add(1, std::memory_order_acq_rel);
  syncDir(appDir(app));
  step("renamed");
  return base::Ok();
}

// Retires the releases older than the live one, except the one that was live before. Going from 3
// to 4 with 1 to 4 on disk removes 1 and 2. Going back from 4 to 2 removes 1 and keeps 3 and 4.
void Store::prune(const std::string& app, const std::vector<Release>& releases, const std::string& was) {
  std::string live = CurrentID(app);
  auto pos = std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.id == live; });
  // Without a known live release there is no telling which are older, so nothing is removed.
  if (pos == releases.end()) return;
  for (auto it = releases.begin(); it != pos; ++it) {
    if (it->id == was) continue;
    // A release that won't go now goes at a later switch.
    (void)retire(app, it->id);
    step("pruned");
  }
}

Status Store::Switch(const std::string& app, const std::string& id) {
  std::lock_guard lock(mu_);
  int64_t seq;
  if (!ParseID(id, &seq)) return badID(id);
  std::string dir = Dir(app, id);
  struct stat st;
  // Checked before the link moves, so "current" is not pointed at a folder that doesn't exist.
  if (::stat(dir.c_str(), &st) != 0) return sysErr("stat " + dir, errno);
  // Read before the link moves; afterwards the earlier release could not be told.
  std::string was = CurrentID(app);
  QV_TRY(switchTo(app, id));
  // A switch to the release that is already live (a restore of the live
  // release, a publish that reused it) leaves the releases as they were:
  // pruning around it would take the one undo goes back to.
  if (was == id) return base::Ok();
  // The switch stands from here on: an error from List is returned, but the link is not moved
  // back.
  QV_ASSIGN(std::vector<Release> releases, List(app));
  prune(app, releases, was);
  return base::Ok();
}

// Goes to the next older release by number, not to the one that was live before. Nothing is
// pruned, so the newer release stays and Switch can return to it.
base::Result<Release> Store::Undo(const std::string& app) {
  std::lock_guard lock(mu_);
  QV_ASSIGN(std::vector<Release> releases, List(app));
  std::string live = CurrentID(app);
  auto pos = std::find_if(releases.begin(), releases.end(), [&](const Release& r) { return r.id == live; });
  // No live release in the list, or the live one is the oldest: there is nothing to go back to.
  if (pos == releases.end() || pos == releases.begin()) return ErrNoRelease();
  const Release& prev = *(pos - 1);
  QV_TRY(switchTo(app, prev.id));
  return prev;
}

Status Store::Discard(const std::string& app, const std::string& id) {
  std::lock_guard lock(mu_);
  int64_t seq;
  if (!ParseID(id, &seq)) return badID(id);
  // Tested under the same lock as the removal, so no switch can make the release live in between.
  if (id == CurrentID(app)) return base::New("releases: refusing to discard the live release");
  return remove(app, id);
}

// Takes no lock itself, since Stage and Switch each lock mu_ and a std::mutex can't be locked
// twice by one thread. If Switch fails, the staged release stays on disk.
base::Result<Release> Store::publish(const std::string& app, const std::string& source, const std::string& output,
                                     const std::string& kind, Taking take) {
  QV_ASSIGN(Release rel, Stage(app, source, output, kind, take));
  QV_TRY(Switch(app, rel.id));
  return rel;
}

base::Result<Release> Store::Publish(const std::string& app, const std::string& folder) {
  // One folder serves as both source and output, and the empty Taking means that both are copied.
  return publish(app, folder, folder, "static", {});
}

base::Result<Release> Store::PublishBuilt(const std::string& app, const std::string& source,
                                          const std::string& output, const std::string& kind, Taking take) {
  return publish(app, source, output, kind, take);
}

// Reads, changes and rewrites the record under one lock, so two setters can't lose each other's
// change. change runs with mu_ held and must not call a method that locks it.
Status Store::update(const std::string& app, const std::string& id, const std::function<void(Release&)>& change,
                     bool quote_id_in_error) {
  std::lock_guard lock(mu_);
  QV_ASSIGN(std::vector<Release> releases, List(app));
  for (Release& r : releases) {
    if (r.id != id) continue;
    change(r);
    return writeMeta(app, r);
  }
  if (quote_id_in_error) return base::New("releases: no release " + base::Quote(id));
  return ErrNoRelease();
}

Status Store::SetCommit(const std::string& app, const std::string& id, const std::string& commit,
                        const std::string& message) {
  return update(app, id, [&](Release& r) {
    r.commit = commit;
    r.message = message;
  });
}

Status Store::SetWorkers(const std::string& app, const std::string& id, const std::vector<Worker>& workers) {
  return update(app, id, [&](Release& r) { r.workers = workers; });
}

Status Store::SetReleaseCommand(const std::string& app, const std::string& id, const std::string& command) {
  return update(app, id, [&](Release& r) { r.release_command = command; });
}

Status Store::SetRevalidate(const std::string& app, const std::string& id, int64_t seconds) {
  return update(app, id, [&](Release& r) { r.revalidate_s = seconds; });
}

Status Store::SetImage(const std::string& app, const std::string& id, const Image& image) {
  return update(app, id, [&](Release& r) { r.image = image; });
}

Status Store::MarkPreviewOnly(const std::string& app, const std::string& id) {
  // The last argument makes an unknown id give an error that quotes it, in place of ErrNoRelease.
  return update(app, id, [](Release& r) { r.preview_only = true; }, true);
}

// The release itself is kept out of the list given to fit, so it can't be removed to make room for
// its own image. An image size already in its record is not counted either: a folder of 10 bytes
// and a new image of 50 ask for 60.
Status Store::FitImage(const std::string& app, const std::string& id, int64_t image_size) {
  std::lock_guard lock(mu_);
  int64_t seq;
  // The id names a folder that is measured: only a release id may.
  if (!ParseID(id, &seq)) return badID(id);
  QV_ASSIGN(std::vector<Release> releases, List(app));
  std::vector<Release> others;
  for (Release& r : releases) {
    if (r.id != id) others.push_back(std::move(r));
  }
  QV_ASSIGN(int64_t own, releaseBytes(app, id));
  return fit(app, others, image_size + own);
}

}  // namespace qv::releases
