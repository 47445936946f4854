/*
 * Writes a backup as an encrypted tar stream and reads it back, with its files and links checked
 * against a list that comes last. Writing puts settings.json and keys.json first, then the
 * release, data and services folders, then manifest.json, whose tar header carries a MAC made from
 * the backup key. Reading is one pass in Scan, which decrypts, checks names and sizes, hashes
 * bodies and compares them with the list once the stream has ended. ReadManifest runs Scan alone,
 * while Extract also gives it an Extractor that unpacks into hidden folders. Extract's order is
 * Prepare, Scan, Links, Place, and a failure on the way removes the hidden folders.
 */
#include "qvd/backup/format.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/hex.h"
#include "base/random.h"
#include "base/tar.h"
#include "base/text.h"
#include "qvd/backup/errors.h"
#include "qvd/safefs/safefs.h"

namespace qv::backup {
namespace {

using ojson = nlohmann::ordered_json;

// The HKDF label of the manifest MAC: 24 bytes, the same in every build.
constexpr std::string_view kMacLabel = "quorvane backup list mac";
// The label feeds the MAC key, so a different one makes Scan refuse backups written with the old
// one.
static_assert(kMacLabel.size() == 24);
// Name of the PAX record in the list's own tar header. The MAC covers the exact bytes of the list,
// so it has to travel outside them.
constexpr std::string_view kMacRecord = "QUORVANE.mac";
// Scan falls back on this and the next value when the caller's limit is below 1: 4 GiB for the
// entry sizes added up, and 200000 entries, folders included.
constexpr int64_t kDefaultTotal = int64_t(4) << 30;
constexpr int64_t kDefaultFiles = 200000;
// Listed as the digest of a symbolic link. Scan hashes a link's zero body bytes like any file's
// and compares the result with the listed one, so the two must agree.
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One object makes one digest: HexSum finishes the context, so nothing may be added after it. The
// object owns the context and frees it, which is why it can't be copied.
class Sha {
 public:
  Sha() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(c_); }
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
  void Add(std::string_view d) { EVP_DigestUpdate(c_, d.data(), d.size()); }
  std::string HexSum() {
    uint8_t out[32];
    unsigned n = 32;
    EVP_DigestFinal_ex(c_, out, &n);
    return base::Hex(std::string_view(reinterpret_cast<const char*>(out), 32));
  }

 private:
  EVP_MD_CTX* c_;
};

// Hashes on a thread of its own while the caller encrypts the same bytes:
// the two costs of a file's bytes are paid side by side, not one after the
// other. The thread starts with the first piece large enough to be worth it.
class SideHasher {
 public:
  SideHasher() = default;
  // Destroying a std::thread that is still joinable ends the process, so the loop is told to stop
  // and joined first. When no piece was ever large enough, there is no thread and nothing to do.
  ~SideHasher() {
    if (!t_.joinable()) return;
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  SideHasher(const SideHasher&) = delete;
  SideHasher& operator=(const SideHasher&) = delete;
  // The bytes stay the caller's, untouched, until Wait returns.
  void Start(Sha& s, std::string_view d) {
    // There is one slot, not a queue: each Start needs its Wait before the next Start, or the
    // earlier piece would be overwritten.
    if (!t_.joinable()) t_ = std::thread([this] { Loop(); });
    {
      std::lock_guard l(mu_);
      sha_ = &s;
      data_ = d;
      busy_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    // Returns at once when nothing was started. Once it returns, the digest includes the piece and
    // the caller may use both the Sha and the buffer again.
    cv_.wait(l, [&] { return !busy_; });
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      // The same condition variable serves both directions, work handed over and work done, so
      // each side waits on its own predicate and both notify with notify_all.
      cv_.wait(l, [&] { return busy_ || stop_; });
      if (stop_) return;
      Sha* s = sha_;
      std::string_view d = data_;
      // The pointer and the view were copied under the lock, so the hashing itself can run without
      // holding it.
      l.unlock();
      s->Add(d);
      l.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;  // guards sha_, data_, busy_, stop_
  std::condition_variable cv_;
  Sha* sha_ = nullptr;
  std::string_view data_;
  bool busy_ = false, stop_ = false;
  std::thread t_;
};

// Below this a piece is hashed where it is read: the hand-off would cost
// more than it saves.
constexpr size_t kSideHash = 64 * 1024;

std::string ShaOf(std::string_view d) {
  Sha s;
  s.Add(d);
  return s.HexSum();
}

// Tar headers take whole seconds; the fraction of a second is dropped.
int64_t UnixSeconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// ---- tar writing ----

// The backup's own tar stream over the encrypter; the layout is base's.
class TarOut {
 public:
  explicit TarOut(Encrypter& e) : e_(e) {}
  // An entry is Header, then exactly size bytes through Write, then Pad with the same size. Any
  // other count would shift the following headers off their 512-byte blocks.
  base::Status Header(const std::string& name, char type, uint32_t mode, int64_t mtime, int64_t size,
                      const std::string& link, const std::string& extra_pax = "") {
    return e_.Write(base::TarHeader(name, type, mode, mtime, size, link, extra_pax));
  }
  base::Status Write(std::string_view d) { return e_.Write(d); }
  base::Status Pad(int64_t size) {
    std::string_view pad = base::TarPad(size);
    if (pad.empty()) return base::Ok();
    return e_.Write(pad);
  }
  base::Status End() { return e_.Write(base::TarEnd()); }

 private:
  Encrypter& e_;
};

// Adapts the writer the caller gave to the one the encrypter takes, and
// keeps the caller's own error apart from ours.
struct Sink : Writer {
  explicit Sink(Writer& w) : w(w) {}
  Writer& w;
  base::Status Write(std::string_view d) override { return w.Write(d); }
};

// Whether a link's target stays inside its part.
bool LinkInside(const std::string& rel, const std::string& target) {
  // An absolute target leads out of the part wherever the link stands, and a NUL or backslash is
  // refused so that the text has one reading.
  if (target.empty() || target[0] == '/' || target.find('\0') != std::string::npos ||
      target.find('\\') != std::string::npos)
    return false;
  // Being clean means that ".." can stand only at the front, so the loop below may stop at the
  // first other component.
  if (base::CleanSlashPath(target) != target) return false;
  // Counts the folders between the part's root and the link. For rel "a/b/c" it is 2, so "../../x"
  // passes at depth 0 and "../../../x" fails; for a link at the root it is 0 and one ".." already
  // fails.
  int depth = 0;
  if (rel != "." && rel.find('/') != std::string::npos) {
    depth = 1;
    for (char c : rel.substr(0, rel.find_last_of('/')))
      if (c == '/') depth++;
  }
  size_t start = 0;
  while (start < target.size()) {
    size_t end = target.find('/', start);
    std::string comp = target.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (comp != "..") break;
    if (--depth < 0) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// Adds entries to the tar stream and, in step, to the list in m. It holds references to Write's
// locals and must not outlive them; Write encodes the list after the last call here.
struct Builder {
  const base::Context& ctx;
  TarOut& tar;
  Manifest& m;
  Time created;
  SideHasher side{};

  // Folders never come through here, so the list holds just files and links. The size total counts
  // file bytes; a link adds nothing.
  void Add(const std::string& path, int64_t size, const std::string& sha, uint32_t mode, const std::string& owner,
           const std::string& link = "") {
    m.files.push_back({path, size, sha, mode & 0777, owner, link});
    if (link.empty()) m.size += size;
  }

  // For bodies already in memory. They take the backup's creation time as their own and are
  // readable by the owner alone.
  base::Status Small(const std::string& name, const std::string& body) {
    QV_TRY(tar.Header(name, '0', 0600, UnixSeconds(created), int64_t(body.size()), ""));
    QV_TRY(tar.Write(body));
    QV_TRY(tar.Pad(int64_t(body.size())));
    Add(name, int64_t(body.size()), ShaOf(body), 0600, "system");
    return base::Ok();
  }

  // Walks the folder twice: first to count how many names of each hard-linked file lie inside it,
  // then to write the entries. What can't be stored faithfully goes to m.skipped by name, while a
  // read error ends the backup.
  base::Status Tree(const std::string& part, const std::string& dir) {
    QV_ASSIGN(auto tree, safefs::Open(dir));
    std::string owner = part == "data" ? "app" : "system";
    std::map<std::pair<dev_t, ino_t>, nlink_t> seen;
    QV_TRY(tree.Walk([&](const std::string&, const safefs::Entry& e, const base::Err& err) -> base::Status {
      if (err) return err;
      // Keyed by device and inode together, since inode numbers repeat across file systems.
      if ((e.IsRegular() || e.IsSymlink()) && e.info.st_nlink > 1) seen[{e.info.st_dev, e.info.st_ino}]++;
      return base::Ok();
    }));
    std::string buf(1 << 20, '\0');
    return tree.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
      if (err) return err;
      if (ctx.Done()) return ctx.Error();
      // The walk's root "." becomes the part's own name, so data's root is written as "data/" and
      // a file below it as "data/x".
      std::string name = rel == "." ? part : part + "/" + rel;
      if (e.IsDir()) {
        return tar.Header(name + "/", '5', e.info.st_mode & 0777, e.info.st_mtime, 0, "");
      }
      if (e.IsSymlink()) {
        // The reader takes nothing but three regular files below services, so a link written here
        // would make the whole backup unreadable.
        if (part == "services") {
          m.skipped.push_back(name);
          return base::Ok();
        }
        QV_ASSIGN(std::string target, tree.Readlink(rel));
        if (!LinkInside(rel, target)) {
          m.skipped.push_back(name);
          return base::Ok();
        }
        // The target goes in the header and the body is empty, so no Write or Pad follows.
        QV_TRY(tar.Header(name, '2', 0777, UnixSeconds(created), 0, target));
        Add(name, 0, kEmptySHA, 0777, owner, target);
        return base::Ok();
      }
      if (!e.IsRegular()) {
        m.skipped.push_back(name);
        return base::Ok();
      }
      auto f = tree.OpenRegular(rel);
      if (!f) {
        // The walk saw a regular file but the open found something else, so it is treated like the
        // other kinds that aren't stored.
        if (base::Is(f.error(), safefs::ErrNotRegular())) {
          m.skipped.push_back(name);
          return base::Ok();
        }
        return f.error();
      }
      const struct stat& st = f->Info();
      // With three links to a file and two of them in this tree, seen is 2, less than 3, and both
      // names are skipped. When all the names are inside, each is stored as a full file of its own
      // and the link between them is not kept.
      if (st.st_nlink > 1 && seen[{st.st_dev, st.st_ino}] < st.st_nlink) {
        m.skipped.push_back(name);  // a hard link leads out of the tree
        return base::Ok();
      }
      // The header fixes the size before the body is read. Bytes added to the file afterwards are
      // left out, and a file that shrinks ends in the error below, because the entry could no
      // longer be filled.
      int64_t size = st.st_size;
      QV_TRY(tar.Header(name, '0', st.st_mode & 0777, st.st_mtime, size, ""));
      Sha sha;
      int64_t left = size;
      while (left > 0) {
        ssize_t n = ::read(f->Fd(), buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
        // A read interrupted by a signal has moved nothing, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          base::Err cause = n < 0 ? base::New(std::strerror(errno)) : base::New("unexpected end of file");
          return base::WrapWith(cause, name + " changed while it was copied: " + cause.Message());
        }
        std::string_view chunk(buf.data(), size_t(n));
        if (chunk.size() < kSideHash) {
          sha.Add(chunk);
          QV_TRY(tar.Write(chunk));
        } else {
          side.Start(sha, chunk);
          base::Status st = tar.Write(chunk);
          // Wait comes before the status is looked at: returning early would destroy sha and buf
          // while the other thread still reads them.
          side.Wait();
          QV_TRY(st);
        }
        left -= n;
      }
      QV_TRY(tar.Pad(size));
      Add(name, size, sha.HexSum(), st.st_mode, owner);
      return base::Ok();
    });
  }
};

// ---- tar reading ----

// Every failure below the tar layer (a changed or cut age stream) reads as
// a backup that can't be opened.
struct OpenReader : base::Reader {
  explicit OpenReader(base::Reader& r) : r(r) {}
  base::Reader& r;
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto k = r.Read(buf, n);
    if (!k) return Open(k.error());
    return *k;
  }
};

// Every failure of the tar layer itself is one of a backup that can't be
// opened; the reader below it says so already.
base::Err OpenErr(const base::Err& e) { return base::As<OpenError>(e) ? e : Open(e); }

base::Status ReadFull(base::Reader& r, char* buf, size_t n) {
  if (auto st = base::ReadTarFull(r, buf, n); !st) return OpenErr(st.error());
  return base::Ok();
}

// One entry's header as the checks need it. has_mac tells an absent record from an empty one.
struct Hdr {
  std::string name, link, mac;
  char type = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  bool has_mac = false;
};

// The next entry header, PAX records applied; nullopt at the archive's end.
base::Result<std::optional<Hdr>> NextHeader(base::Reader& r) {
  auto next = base::ReadTarHeader(r, 1 << 20);
  if (!next) return OpenErr(next.error());
  if (!*next) return std::optional<Hdr>();
  base::TarEntry& e = **next;
  Hdr out;
  out.name = std::move(e.name);
  out.link = std::move(e.link);
  out.type = e.type;
  out.mode = e.mode;
  out.size = e.size;
  if (auto it = e.pax.find(std::string(kMacRecord)); it != e.pax.end()) {
    out.mac = it->second;
    out.has_mac = true;
  }
  // The record is picked up from whichever entry carries it, but Scan looks at it for
  // manifest.json alone.
  return std::optional<Hdr>(std::move(out));
}

// An entry name split by EntryPath. rel is "." for the part's own folder, and clean is the name
// without a folder's closing slash, which Scan uses as its key.
struct Path {
  std::string part, rel;  // part empty for a top-level file
  std::string clean;
};

// Old tar archives mark a regular file with a NUL type instead of '0'.
bool IsReg(char t) { return t == '0' || t == '\0'; }

// Accepts a name only if it is one this format can hold, and refuses it otherwise instead of
// repairing it. Scan calls it before any entry reaches the Unpacker, which relies on rel being
// relative, clean and free of "..".
base::Result<Path> EntryPath(const Hdr& h) {
  std::string name = h.name;
  bool dir = h.type == '5';
  const std::string& raw = h.name;
  if (!IsReg(h.type) && !dir && h.type != '2') return Unsafe(raw, "not a regular file or folder");
  if (dir && !name.empty() && name.back() == '/') name.pop_back();
  if (name.empty() || name[0] == '/') return Unsafe(raw, "absolute path");
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return Unsafe(raw, "bad name");
  // Compares whole components, so "data/../x" is refused while "data/..x" passes.
  for (size_t s = 0;;) {
    size_t e = name.find('/', s);
    if (name.compare(s, e == std::string::npos ? std::string::npos : e - s, "..") == 0 &&
        (e == std::string::npos ? name.size() - s : e - s) == 2)
      return Unsafe(raw, "leaves its folder");
    if (e == std::string::npos) break;
    s = e + 1;
  }
  // Names such as "data//x" or "data/./x" would give one file several spellings and slip past the
  // check for duplicates.
  if (base::CleanSlashPath(name) != name) return Unsafe(raw, "not a clean path");
  Path p;
  p.clean = name;
  size_t slash = name.find('/');
  std::string first = name.substr(0, slash);
  if (first == "release" || first == "data" || first == "services") {
    p.part = first;
    if (slash == std::string::npos) {
      if (!dir) return Unsafe(raw, "not a folder");
      p.rel = ".";
      return p;
    }
    p.rel = name.substr(slash + 1);
    if (first == "services") {
      if (!(IsReg(h.type) && (p.rel == "postgres.dump" || p.rel == "redis.rdb" || p.rel == "storage.tar")))
        return Unsafe(raw, "unknown entry");
    }
    // The same test as when writing, repeated because the archive's own word isn't enough.
    if (h.type == '2' && (h.size != 0 || !LinkInside(p.rel, h.link))) return Unsafe(raw, "a link that leaves its folder");
    return p;
  }
  if (slash == std::string::npos && !dir) {
    if (name == "settings.json" || name == "keys.json" || name == "manifest.json") return p;
  }
  return Unsafe(raw, "unknown entry");
}

// What Extract does with the entries the reader has checked so far.
class Unpacker {
 public:
  virtual ~Unpacker() = default;
  virtual base::Status Begin(const Path& p, const Hdr& h) = 0;
  virtual base::Status Data(std::string_view d) = 0;
  virtual base::Status End() = 0;
};

// What Scan itself measured for an entry, kept until the list can be compared with it.
struct Stored {
  int64_t size;
  std::string sha, link;
};

// Reads the whole stream once and returns its contents only if everything agrees. With u set,
// entries are handed over as they arrive, before the MAC and the list have been checked, so an
// Unpacker must keep them out of sight until Scan has succeeded.
base::Result<Restored> Scan(base::Reader& raw, Limits lim, const std::vector<Identity>& keys, Unpacker* u) {
  if (lim.max_total < 1) lim.max_total = kDefaultTotal;
  if (lim.max_files < 1) lim.max_files = kDefaultFiles;
  if (keys.empty()) return Open(base::New("no backup key"));
  auto dec = Decrypter::Open(raw, keys);
  if (!dec) {
    if (base::Is(dec.error(), ErrNoMatch())) return Open(ErrNoKeyOpens());
    return Open(dec.error());
  }
  // The MAC is later computed with the key that opened the stream, not with another one from the
  // list of keys.
  const Identity& opened = keys[(*dec)->Matched()];
  OpenReader r(**dec);
  Restored out;
  std::map<std::string, Stored> stored;
  std::string manifest, mac;
  bool has_mac = false, last_was_manifest = false;
  int64_t count = 0, total = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    QV_ASSIGN(auto next, NextHeader(r));
    if (!next) break;
    Hdr& h = *next;
    // The list must be the last entry; even a folder after it is refused.
    if (last_was_manifest) return Mismatch(h.name, "after the list");
    if (++count > lim.max_files) return TooLarge(h.name, lim.max_total);
    QV_ASSIGN(Path p, EntryPath(h));
    // total never exceeds max_total, so the subtraction can't go negative, and comparing this way
    // avoids the overflow that total + h.size could hit with a huge size.
    if (h.size < 0 || h.size > lim.max_total - total) return TooLarge(p.clean, lim.max_total);
    total += h.size;
    // Folders have no body, and they are neither recorded nor looked up in the list, so the same
    // folder may appear more than once.
    if (h.type == '5') {
      if (h.size != 0) return Unsafe(h.name, "not a regular file or folder");
      if (u && !p.part.empty()) {
        QV_TRY(u->Begin(p, h));
        QV_TRY(u->End());
      }
      continue;
    }
    // A second entry of the same name would replace the first one's digest, and the list would
    // then vouch for just one of them.
    if (stored.count(p.clean)) return Mismatch(p.clean, "twice");
    int64_t body = h.type == '2' ? 0 : h.size;
    // Bodies are filled up to 512-byte blocks: 700 bytes leave 188 in the last block and need 324
    // more, while 1024 need none, which the outer remainder turns from 512 into 0.
    int64_t pad = (512 - body % 512) % 512;
    if (!p.part.empty()) {
      if (u) QV_TRY(u->Begin(p, h));
      Sha sha;
      // Bodies of any size pass through the one 1 MiB buffer, hashed and handed on piece by piece.
      for (int64_t left = body; left > 0;) {
        size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
        QV_TRY(ReadFull(r, buf.data(), n));
        std::string_view chunk(buf.data(), n);
        sha.Add(chunk);
        if (u) QV_TRY(u->Data(chunk));
        left -= int64_t(n);
      }
      if (u) QV_TRY(u->End());
      stored[p.clean] = {body, sha.HexSum(), h.type == '2' ? h.link : ""};
    } else {
      // Top-level files are held in memory whole, so their size is bounded before the buffer is
      // made: 1 MiB for settings.json, 4 MiB for keys.json and 64 MiB for the list.
      int64_t limit = p.clean == "settings.json" ? (1 << 20) : p.clean == "keys.json" ? (4 << 20) : (64 << 20);
      if (h.size > limit) return TooLarge(p.clean, limit);
      std::string content(size_t(body), '\0');
      QV_TRY(ReadFull(r, content.data(), content.size()));
      if (p.clean == "manifest.json") {
        manifest = std::move(content);
        mac = h.mac;
        has_mac = h.has_mac;
        last_was_manifest = true;
      } else {
        if (p.clean == "keys.json") {
          try {
            // The json library throws on broken text, on an item that isn't an object and on a
            // field of the wrong type; the handler below turns each into the same refusal. Missing
            // fields come out as empty strings.
            auto j = nlohmann::json::parse(content);
            out.keys.clear();
            if (!j.is_array()) throw std::runtime_error("not a list");
            for (const auto& k : j) {
              Key key;
              key.name = k.value("name", "");
              key.scope = k.value("scope", "");
              key.value = k.value("value", "");
              out.keys.push_back(std::move(key));
            }
          } catch (const std::exception&) {
            return Mismatch(p.clean, "unreadable");
          }
        } else {
          out.settings = content;
        }
        stored[p.clean] = {body, ShaOf(content), ""};
      }
    }
    // The padding is read to stay aligned with the next header; its bytes are not looked at.
    if (pad) QV_TRY(ReadFull(r, buf.data(), size_t(pad)));
  }
  // Drain to the stream's end so that its last chunk is authenticated: an
  // archive cut after its end blocks is still a cut stream.
  for (;;) {
    QV_ASSIGN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) break;
  }
  if (!last_was_manifest) return Open(base::New("no list at the end"));
  // Encrypting takes only the public half of the key, so opening the stream doesn't prove who
  // wrote it. The MAC needs the private half and does. It is checked over the raw bytes, before
  // they are parsed.
  std::string want = ManifestMAC(opened, manifest);
  // The lengths are compared first because CRYPTO_memcmp reads the same count from both sides; its
  // time doesn't depend on where they differ.
  if (!has_mac || mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0)
    return Open(base::New("not made with this machine's backup key"));
  auto m = DecodeManifest(manifest);
  if (!m) return Open(m.error());
  if (m->format != 1) return Open(base::New("format " + std::to_string(m->format)));
  std::set<std::string> listed;
  // The comparison runs both ways: what is listed must have arrived with the same size, digest and
  // link target, and what arrived must be listed. The list never names itself and isn't in stored.
  for (const auto& f : m->files) {
    auto it = stored.find(f.path);
    if (it == stored.end()) return Mismatch(f.path, "missing");
    if (it->second.size != f.size || it->second.sha != f.sha256 || it->second.link != f.link)
      return Mismatch(f.path, "different content");
    listed.insert(f.path);
  }
  for (const auto& [name, _] : stored)
    if (!listed.count(name)) return Mismatch(name, "not in the list");
  out.manifest = std::move(*m);
  return out;
}

// ---- unpacking ----

base::Err Sys(const std::string& what) { return base::New("data: " + what + ": " + std::strerror(errno)); }

// Unpacks into staging folders, one per destination asked for. The caller runs Prepare, lets Scan
// drive Begin, Data and End, then runs Links and Place, or RemoveAll after a failure; the
// destructor closes descriptors but leaves the folders on disk.
class Extractor final : public Unpacker {
 public:
  explicit Extractor(const Dest& d) : dest_(d) {}
  ~Extractor() override { CloseAll(); }

  base::Status Prepare() {
    for (auto [part, dir] : {std::pair{"release", &dest_.release_dir}, std::pair{"data", &dest_.data_dir},
                             std::pair{"services", &dest_.services_dir}}) {
      // An empty path means the part isn't wanted. It gets no root, and Begin then skips its
      // entries, though Scan still checks them.
      if (dir->empty()) continue;
      if (auto st = EmptyRoot(part, *dir); !st) {
        RemoveAll();
        return st;
      }
    }
    return base::Ok();
  }

  base::Status Begin(const Path& p, const Hdr& h) override {
    auto it = roots_.find(p.part);
    if (it == roots_.end()) {
      skip_ = true;
      return base::Ok();
    }
    skip_ = false;
    // Nothing goes at or under a path that the archive made a link.
    for (std::string a = p.rel;;) {
      // For "a/b/c" this looks up "a/b/c", "a/b" and "a". Links are made later, so the file system
      // couldn't reveal the conflict yet.
      if (links_.count({p.part, a})) return Unsafe(h.name, "at or under a link");
      size_t s = a.find_last_of('/');
      if (s == std::string::npos) break;
      a = a.substr(0, s);
    }
    int root = it->second;
    bool data = p.part == "data";
    if (h.type == '5') {
      if (p.rel == ".") return Own(data, root, "");
      QV_ASSIGN(int fd, Dirs(root, p.rel, true));
      base::Fd hold(fd);
      // Dirs makes folders with 0700, so the archived mode is set here. The owner's bits stay on,
      // or the entries that follow might not be creatable inside.
      if (::fchmod(fd, (h.mode & 0777) | 0700) != 0) return Sys("set the mode of " + p.clean);
      return Own(data, fd, "");
    }
    if (h.type == '2') {
      links_.insert({p.part, p.rel});
      // Only noted for now: with no link on disk while files are written, none of them can be
      // written through one.
      queued_.push_back({p.part, p.rel, h.link, p.clean});
      return base::Ok();
    }
    size_t s = p.rel.find_last_of('/');
    int parent = root;
    base::Fd hold;
    if (s != std::string::npos) {
      // Parents are made when missing, so a file doesn't depend on its folder's entry coming
      // first. hold keeps the descriptor open until the file is created.
      QV_ASSIGN(int fd, Dirs(root, p.rel.substr(0, s), true));
      hold = base::Fd(fd);
      parent = fd;
    }
    std::string base = s == std::string::npos ? p.rel : p.rel.substr(s + 1);
    // O_EXCL refuses a name that already exists, so no entry can overwrite an earlier one.
    int fd = ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, h.mode & 0777);
    if (fd < 0) return Sys("create " + p.clean);
    file_ = base::Fd(fd);
    file_name_ = p.clean;
    file_data_ = data;
    return base::Ok();
  }

  base::Status Data(std::string_view d) override {
    if (skip_ || !file_) return base::Ok();
    return base::WriteAll(file_.Get(), d);
  }

  base::Status End() override {
    // Folders, links and skipped parts open no file, so there is nothing to finish for them.
    if (!file_) return base::Ok();
    base::Status st = Own(file_data_, file_.Get(), "");
    // close can report a write error that came late, so its result counts, unless an earlier error
    // is already held. Release hands the descriptor over so that it isn't closed twice.
    if (::close(file_.Release()) != 0 && st) st = Sys("write " + file_name_);
    return st;
  }

  // Runs after Scan has accepted the whole stream and before Place, while the staging folders are
  // still open.
  base::Status Links() {
    for (const auto& q : queued_) {
      int root = roots_.at(q.part);
      size_t s = q.rel.find_last_of('/');
      int parent = root;
      base::Fd hold;
      if (s != std::string::npos) {
        QV_ASSIGN(int fd, Dirs(root, q.rel.substr(0, s), true));
        hold = base::Fd(fd);
        parent = fd;
      }
      std::string base = s == std::string::npos ? q.rel : q.rel.substr(s + 1);
      if (::symlinkat(q.target.c_str(), parent, base.c_str()) != 0) {
        // Something was unpacked at this path, for instance "a/b" before a link named "a".
        if (errno == EEXIST) return Unsafe(q.part + "/" + q.rel, "a link over a folder");
        return Sys("create " + q.clean);
      }
      // The flag gives the owner to the link itself, not to what it points at.
      if (q.part == "data" && dest_.data_owner &&
          ::fchownat(parent, base.c_str(), dest_.data_owner->uid, dest_.data_owner->gid, AT_SYMLINK_NOFOLLOW) != 0)
        return Sys("give " + q.clean + " its owner");
    }
    return base::Ok();
  }

  // Can run again without harm: roots_ is emptied, so no descriptor number is closed twice.
  void CloseAll() {
    file_.Reset();
    for (auto& [_, fd] : roots_) ::close(fd);
    roots_.clear();
  }

  void RemoveAll() {
    CloseAll();
    std::error_code ec;
    for (const auto& s : staged_) std::filesystem::remove_all(s.staging, ec);
  }

  // Every check has passed: each staged part takes its destination's
  // place. When one can't, those already moved go back, so a destination
  // holds either nothing of the backup or its whole part.
  base::Status Place() {
    CloseAll();
    for (size_t i = 0; i < staged_.size(); i++) {
      const Staged& s = staged_[i];
      // rename puts a folder over an empty one in a single step and fails if the target has been
      // filled since Prepare looked at it.
      if (::rename(s.staging.c_str(), s.dir.c_str()) == 0) continue;
      base::Err err = Sys("put " + s.dir + " in place");
      // If the third part fails, the second and then the first are moved back to their staging
      // names, and a destination that existed before is made again as an empty folder. RemoveAll
      // then finds every part under its staging name.
      for (size_t j = i; j-- > 0;) {
        if (::rename(staged_[j].dir.c_str(), staged_[j].staging.c_str()) == 0 && staged_[j].existed)
          (void)::mkdir(staged_[j].dir.c_str(), staged_[j].mode);
      }
      RemoveAll();
      return err;
    }
    return base::Ok();
  }

 private:
  // A destination must be an empty real folder, or missing in a folder
  // that exists. Nothing is written into it while the stream is read: the
  // part is unpacked into a hidden folder beside it, on the same file
  // system, which takes its place by one rename once the whole stream has
  // passed every check. So a backup that is refused at its end (a forged
  // list, a cut stream) never shows in the destination, and its hidden
  // folder goes with it.
  base::Status EmptyRoot(const std::string& part, const std::string& dir) {
    Staged s;
    // Closing slashes go, since "/srv/data/" would otherwise give an empty leaf name below.
    s.dir = dir;
    while (s.dir.size() > 1 && s.dir.back() == '/') s.dir.pop_back();
    struct stat st {};
    // lstat doesn't follow links, so a link to a folder is refused as not being a folder.
    if (::lstat(s.dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::New("data: " + dir + " is not a folder");
      std::error_code ec;
      if (!std::filesystem::is_empty(s.dir, ec) || ec) return base::New("data: " + dir + " is not empty");
      s.existed = true;
      s.mode = st.st_mode & 0777;
    } else if (errno != ENOENT) {
      return Sys("examine " + dir);
    }
    const size_t slash = s.dir.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : s.dir.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? s.dir : s.dir.substr(slash + 1);
    // "/srv/data" is staged as "/srv/.data-" plus random digits, and "data" as "./.data-" plus
    // digits. Being in the same parent is what lets one rename finish the job.
    s.staging = (parent == "/" ? "" : parent) + "/." + leaf + "-" + base::RandomHex(8);
    if (::mkdir(s.staging.c_str(), 0700) != 0) {
      if (errno == ENOENT) return Sys("make " + dir);
      return Sys("make a folder beside " + dir);
    }
    int fd = ::open(s.staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      base::Err err = Sys("open a folder beside " + dir);
      (void)::rmdir(s.staging.c_str());
      return err;
    }
    // An existing destination keeps its own mode.
    if (s.existed && ::fchmod(fd, s.mode) != 0) {
      base::Err err = Sys("set the mode of " + dir);
      ::close(fd);
      (void)::rmdir(s.staging.c_str());
      return err;
    }
    // Recorded only once all the steps have worked; the failures above remove their own folder,
    // because RemoveAll doesn't know of it yet.
    roots_[part] = fd;
    staged_.push_back(std::move(s));
    return base::Ok();
  }

  // Opens (making when asked) every folder of rel below root, never through
  // a link.
  base::Result<int> Dirs(int root, const std::string& rel, bool make) {
    // Works on a duplicate, so that closing each folder on the way down never closes the root,
    // which later entries still need.
    int cur = ::dup(root);
    if (cur < 0) return Sys("open a folder");
    base::Fd hold(cur);
    size_t s = 0;
    while (s <= rel.size()) {
      size_t e = rel.find('/', s);
      std::string comp = rel.substr(s, e == std::string::npos ? std::string::npos : e - s);
      // An existing name is fine here, whatever it is: the open below accepts a real folder and
      // fails on a file or a link.
      if (make && ::mkdirat(hold.Get(), comp.c_str(), 0700) != 0 && errno != EEXIST) return Sys("make " + rel);
      int next = ::openat(hold.Get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return Sys("open " + rel);
      hold = base::Fd(next);
      if (e == std::string::npos) break;
      s = e + 1;
    }
    // The descriptor now belongs to the caller, who has to close it.
    return hold.Release();
  }

  // Ownership is changed for the data part alone, and only when the destination names an owner.
  base::Status Own(bool data, int fd, const char*) {
    if (!data || !dest_.data_owner) return base::Ok();
    if (::fchown(fd, dest_.data_owner->uid, dest_.data_owner->gid) != 0) return Sys("give a file its owner");
    return base::Ok();
  }

  struct Queued {
    std::string part, rel, target, clean;
  };
  // One destination and the folder that stands in for it. existed and mode let Place restore an
  // empty destination when it has to go back.
  struct Staged {
    std::string dir, staging;
    bool existed = false;
    mode_t mode = 0700;
  };
  const Dest& dest_;
  // Part name to the open descriptor of its staging folder. These are plain numbers, closed by
  // CloseAll.
  std::map<std::string, int> roots_;
  std::vector<Staged> staged_;
  std::set<std::pair<std::string, std::string>> links_;
  std::vector<Queued> queued_;
  base::Fd file_;
  std::string file_name_;
  bool file_data_ = false;
  bool skip_ = false;
};

}  // namespace

// Goes by the list alone: "redis.rdb" is present if "services/redis.rdb" is listed.
bool Manifest::HasService(std::string_view file) const {
  std::string p = "services/" + std::string(file);
  for (const auto& f : files)
    if (f.path == p) return true;
  return false;
}

base::Result<Identity> ParseKey(std::string_view text) {
  auto id = Identity::Parse(base::TrimSpace(text));
  // The parser's own error is replaced by a fixed text.
  if (!id) return base::New("data: not a backup key");
  return *id;
}

Identity NewKey() { return Identity::Generate(); }

// Derives a MAC key from the private key's text with HKDF, then returns the HMAC of the list in
// hex. Write and Scan both call it, so they agree only on the same bytes. The copy of the key's
// text is wiped after use.
std::string ManifestMAC(const Identity& key, std::string_view manifest) {
  std::string text = key.String();
  auto k = HKDF(text, "", kMacLabel);
  auto mac = HMAC256(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), manifest);
  OPENSSL_cleanse(text.data(), text.size());
  return base::Hex(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// The ordered json type keeps the fields in the order set here. Empty or absent link, skipped and
// owner_uid are left out, and DecodeManifest gives them the same defaults back.
std::string EncodeManifest(const Manifest& m) {
  ojson j;
  j["format"] = m.format;
  j["app"] = m.app;
  j["name"] = m.name;
  j["created"] = base::FormatRFC3339(m.created);
  j["reason"] = m.reason;
  j["release"] = m.release;
  ojson files = ojson::array();
  for (const auto& f : m.files) {
    ojson o;
    o["path"] = f.path;
    o["size"] = f.size;
    o["sha256"] = f.sha256;
    o["mode"] = f.mode;
    o["owner"] = f.owner;
    if (!f.link.empty()) o["link"] = f.link;
    files.push_back(std::move(o));
  }
  j["files"] = std::move(files);
  j["size"] = m.size;
  if (!m.skipped.empty()) j["skipped"] = m.skipped;
  if (m.owner_uid) j["owner_uid"] = *m.owner_uid;
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Missing fields take defaults, so this alone doesn't prove a list complete; Scan checks the MAC
// before and the format and files after.
base::Result<Manifest> DecodeManifest(std::string_view text) {
  return base::Catch("data: the list can't be read", [&] {
    auto j = nlohmann::json::parse(text);
    Manifest m;
    m.format = j.value("format", 0);
    m.app = j.value("app", "");
    m.name = j.value("name", "");
    if (auto c = j.value("created", ""); !c.empty()) {
      auto t = base::ParseRFC3339(c);
      // A time that can't be parsed leaves created as it was and isn't an error.
      if (t) m.created = *t;
    }
    m.reason = j.value("reason", "");
    m.release = j.value("release", "");
    if (j.contains("files"))
      for (const auto& f : j.at("files")) {
        File x;
        x.path = f.value("path", "");
        x.size = f.value("size", int64_t{0});
        x.sha256 = f.value("sha256", "");
        x.mode = f.value("mode", uint32_t{0});
        x.owner = f.value("owner", "");
        x.link = f.value("link", "");
        m.files.push_back(std::move(x));
      }
    m.size = j.value("size", int64_t{0});
    if (j.contains("skipped")) m.skipped = j.at("skipped").get<std::vector<std::string>>();
    if (auto it = j.find("owner_uid"); it != j.end() && it->is_number_integer()) m.owner_uid = it->get<int64_t>();
    return m;
  });
}

// Nothing is taken back from out on an error, so the caller has to discard what was written. The
// returned Manifest is the one that went into the stream.
base::Result<Manifest> Write(const base::Context& ctx, Writer& out, const Identity& key, const Input& in) {
  Manifest m;
  m.app = in.app;
  m.name = in.name;
  m.created = in.created;
  m.reason = in.reason;
  m.release = in.release;
  m.owner_uid = in.owner_uid;
  std::string settings = in.settings.empty() ? "{}" : in.settings;
  // Checked before the encrypter exists, so bad settings fail with nothing written.
  if (!nlohmann::json::accept(settings)) return base::New("data: settings are not JSON");
  ojson keys = ojson::array();
  for (const auto& k : in.keys) keys.push_back({{"name", k.name}, {"scope", k.scope}, {"value", k.value}});
  std::string keys_json = keys.dump(-1, ' ', false, ojson::error_handler_t::replace);

  Sink sink(out);
  Encrypter enc(sink, key.Public());
  TarOut tar(enc);
  Builder b{ctx, tar, m, in.created};
  QV_TRY(b.Small("settings.json", settings));
  QV_TRY(b.Small("keys.json", keys_json));
  for (auto [part, dir] : {std::pair{"release", &in.release_dir}, std::pair{"data", &in.data_dir},
                           std::pair{"services", &in.services_dir}}) {
    if (!dir->empty()) QV_TRY(b.Tree(part, *dir));
  }
  // Encoded after the last entry has been added. manifest.json goes in through tar directly, not
  // through Small, so it appears neither in its own files nor in its size.
  std::string body = EncodeManifest(m);
  QV_TRY(tar.Header("manifest.json", '0', 0600, UnixSeconds(in.created), int64_t(body.size()), "",
                    base::TarPaxRecord(kMacRecord, ManifestMAC(key, body))));
  QV_TRY(tar.Write(body));
  QV_TRY(tar.Pad(int64_t(body.size())));
  QV_TRY(tar.End());
  // Close ends the encrypted stream, and its failure fails the backup: the reader drains to the
  // end and would refuse a stream that was cut short.
  QV_TRY(enc.Close());
  return m;
}

base::Result<Manifest> ReadManifest(base::Reader& in, Limits lim, const std::vector<Identity>& keys) {
  // Reads and checks the entire backup, not just the list, but unpacks nothing.
  QV_ASSIGN(auto r, Scan(in, lim, keys, nullptr));
  return r.manifest;
}

base::Result<Restored> Extract(base::Reader& in, const Dest& dest, Limits lim, const std::vector<Identity>& keys) {
  Extractor x(dest);
  QV_TRY(x.Prepare());
  auto r = Scan(in, lim, keys, &x);
  // Links are made only for a stream that passed; otherwise Scan's error is kept and returned
  // after the clean-up.
  base::Status st = r ? x.Links() : base::Status(r.error());
  if (!st) {
    x.RemoveAll();
    return st.error();
  }
  // Place removes the staging folders itself when it fails, so no RemoveAll is needed here.
  QV_TRY(x.Place());
  return std::move(*r);
}

}  // namespace qv::backup
