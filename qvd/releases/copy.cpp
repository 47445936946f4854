/*
 * Fills a release folder from a user's folder or from a build's output. The copy and link variants
 * share their walks: takeTree serves source trees, takeWebsite serves websites, and both judge an
 * entry by its name and kind before handing it to a Taker, which copies or hard-links it.
 * CopyNodeOutput has a walk of its own, because it also recreates symbolic links. Nothing here
 * removes what was already written when a call fails, so dst can be left partly filled.
 * NextCacheFolder and Revalidate do no walk; they look only at the .next folder of an output.
 */
#include "qvd/releases/copy.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"

namespace qv::releases {

using base::Err;
using base::Status;
using safefs::Entry;
using safefs::Tree;

namespace {

constexpr mode_t kDirMode = 0755;
// Caps on the lists in a website's Safety summary: kExamples for the published examples,
// kSkippedExamples for the held-back ones, kListMax for the longer file lists. The counts beside
// them are not capped.
constexpr size_t kExamples = 5;
constexpr size_t kSkippedExamples = 10;
constexpr size_t kListMax = 2000;
constexpr size_t kEnvLineMax = 64 << 10;
constexpr uint64_t kManifestMax = 32ull << 20;

// Lowers ASCII letters only, whatever the locale; bytes of UTF-8 names pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first because the subtraction is unsigned and would wrap for a suffix
  // longer than s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view lastPart(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

Status mkdirs(const std::string& path) { return base::MkdirAll(path, kDirMode); }

// The lexical clean of a slash-separated path: no empty, "." or inner ".."
// parts; "" becomes ".".
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An inner ".." cancels the part before it. One with nothing left to cancel is kept for a
      // relative path and dropped at the root: "a/../../b" gives "../b", while "/../b" gives "/b".
      // Callers can therefore tell a path that climbs out by a leading "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// Matches ^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*= and gives the name.
bool envName(std::string_view line, std::string* name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
  size_t i = 0;
  while (i < line.size() && space(line[i])) i++;
  // Tries to read a name at the given offset, then optional spaces and "="; sets name only on
  // success, so a failed first try leaves nothing behind for the second.
  auto nameAt = [&](size_t at) -> bool {
    if (at >= line.size() || !head(line[at])) return false;
    size_t end = at + 1;
    while (end < line.size() && tail(line[end])) end++;
    size_t eq = end;
    while (eq < line.size() && space(line[eq])) eq++;
    if (eq >= line.size() || line[eq] != '=') return false;
    *name = std::string(line.substr(at, end - at));
    return true;
  };
  // "export" is a prefix only when a space follows it. If no name and "=" come after that, the
  // line is tried again from its start, so "export=3" and "export = 3" both set a variable called
  // export.
  if (line.substr(i, 6) == "export" && i + 6 < line.size() && space(line[i + 6])) {
    size_t at = i + 6;
    while (at < line.size() && space(line[at])) at++;
    if (nameAt(at)) return true;
  }
  return nameAt(i);
}

// Copies one file to the same relative path under dst. Its parent folder must exist already;
// extra, when given, is passed on to receive the bytes as they are copied.
Status copyFile(const Tree& tree, const std::string& rel, const std::string& dst,
                const safefs::Writer* extra = nullptr) {
  return tree.CopyFile(rel, dst + "/" + rel, safefs::kModeFromSource, extra ? *extra : safefs::Writer());
}

// Whether following the link rel of the tree (and every link its target
// passes through) would leave the tree. A target that does not exist does
// not leave it.
bool resolvesOutside(const Tree& tree, const std::string& rel) {
  struct open_how how {};
  // O_PATH resolves the name without opening the file for reading, so a pipe at the end of a link
  // can't block here.
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, tree.Fd(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return false;
    }
    // openat2 gives EAGAIN when a rename or mount elsewhere raced with a ".." step and the kernel
    // could not vouch for the result; the lookup is simply done again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EXDEV is how RESOLVE_BENEATH reports a step above the tree or an absolute link on the way.
    return errno == EXDEV;
  }
}

// A member of an object by its exact key, or else regardless of case.
const base::json::Value* member(const base::json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact key wins even when another spelling comes earlier in the object; among inexact
  // matches the first in iteration order is taken.
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (lower(it.key()) == lower(key)) return &*it;
  }
  return nullptr;
}

}  // namespace

// One shared value, made on first use, so callers can recognise the error with base::Is even after
// a path has been added to its message.
const Err& ErrSymlinkEscapes() {
  static const Err e = base::New("releases: symlink points outside the release");
  return e;
}

bool IsExcluded(std::string_view name) { return name == ".git" || name == "node_modules"; }

bool IsBuildOutput(std::string_view name) {
  for (std::string_view n : {"dist", "build", ".next", ".nuxt", ".svelte-kit", ".output", "out"}) {
    if (name == n) return true;
  }
  return false;
}

// The second dot matters: ".env.local" matches, ".environment" does not.
bool IsEnvFile(std::string_view name) { return name == ".env" || name.substr(0, 5) == ".env."; }

// Checks every part for a leading dot but only the last part for telling names and endings. That
// is enough for a walk that asks about each folder as well: a folder "old.bak" is denied by its
// own path, and takeWebsite then holds back all that lies in it.
bool Denied(std::string_view rel) {
  size_t i = 0, index = 0;
  for (;;) {
    size_t slash = rel.find('/', i);
    std::string_view part = rel.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // ".well-known" is let through only as the first part, where web clients look for it;
    // "docs/.well-known/x" is denied.
    if (!part.empty() && part.front() == '.' && !(index == 0 && part == ".well-known")) return true;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
    index++;
  }
  std::string last = lower(lastPart(rel));
  if (last.size() > 2 && last.substr(0, 3) == "id_") return true;
  // Looked for anywhere in the name, not just at its end, so "config.env.js" and "data.sqlite3"
  // are caught too.
  if (last.find(".env") != std::string::npos || last.find(".sqlite") != std::string::npos) return true;
  for (std::string_view ext : {".db", ".pem", ".key", ".p12", ".bak", ".log", ".kdbx"}) {
    if (endsWith(last, ext)) return true;
  }
  return false;
}

bool IsArchive(std::string_view rel) {
  std::string last = lower(lastPart(rel));
  for (std::string_view ext : {".zip", ".tar", ".tgz", ".tbz2", ".txz", ".7z", ".gz", ".xz", ".bz2", ".zst"}) {
    if (endsWith(last, ext)) return true;
  }
  return false;
}

// Keeps what list already holds and adds only new names, so one list can gather the names of
// several files. Values are never stored.
void EnvNames(const Tree& tree, std::string_view rel, std::vector<std::string>* list) {
  auto f = tree.OpenRegular(rel);
  if (f) {
    std::string line;
    char buf[8192];
    bool too_long = false;
    auto take = [&](std::string_view l) {
      // Drops the carriage return of a CRLF line end.
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      std::string name;
      if (envName(l, &name) && std::find(list->begin(), list->end(), name) == list->end()) {
        list->push_back(std::move(name));
      }
    };
    for (;;) {
      ssize_t n = ::read(f->Fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view data(buf, static_cast<size_t>(n));
      while (!data.empty()) {
        size_t lf = data.find('\n');
        line.append(data.substr(0, lf));
        // Bounds the memory a file without line breaks can take. Reading ends at the first line
        // over 64 KiB; names found before it stay in the list, later lines are not looked at.
        if (line.size() > kEnvLineMax) {
          too_long = true;
          break;
        }
        if (lf == std::string_view::npos) break;
        take(line);
        line.clear();
        data.remove_prefix(lf + 1);
      }
      if (too_long) break;
    }
    // The last line may lack a line feed. An overlong one is left out, since only its beginning
    // was read.
    if (!too_long && !line.empty()) take(line);
  }
  std::sort(list->begin(), list->end());
}

namespace {

// Where a walk puts what it takes: a copy of each file, or, from a tree of
// the daemon's own, a second name of it. A file of that tree that is not
// the daemon's (none should be) is copied all the same.
class Taker {
 public:
  // bytes, when given, adds up the sizes of the files it takes.
  Taker(const Tree& tree, const std::string& dst, bool link, int64_t* bytes = nullptr)
      : tree_(tree), dst_(dst), link_(link), bytes_(bytes) {}

  // Must succeed before Dir or File: in link mode both work relative to the descriptor opened
  // here. O_NOFOLLOW refuses a dst that is itself a symbolic link.
  Status Open() {
    QV_TRY(mkdirs(dst_));
    if (!link_) return base::Ok();
    int fd = ::open(dst_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::SysErr("releases: open " + dst_, errno);
    dfd_.Reset(fd);
    return base::Ok();
  }

  // The walk meets a folder before what it holds, so its parent is there.
  Status Dir(const std::string& rel) {
    if (!link_) return mkdirs(dst_ + "/" + rel);
    if (::mkdirat(dfd_.Get(), rel.c_str(), kDirMode) == 0) return base::Ok();
    // A folder that is already there is fine, but a link or a file under that name is not;
    // lstat-like flags keep a link to a folder from passing as one.
    if (errno == EEXIST) {
      struct stat st;
      if (::fstatat(dfd_.Get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
      return base::SysErr("releases: mkdir " + dst_ + "/" + rel, ENOTDIR);
    }
    return base::SysErr("releases: mkdir " + dst_ + "/" + rel, errno);
  }

  // Adds to bytes only after the file has arrived. A hard link needs src and dst on one filesystem
  // and a free name in dst; if either is missing, linkat's error is returned rather than falling
  // back to a copy.
  Status File(const std::string& rel, const Entry& e, const safefs::Writer* extra = nullptr) {
    if (!link_ || e.info.st_uid != ::geteuid()) {
      QV_TRY(copyFile(tree_, rel, dst_, extra));
      if (bytes_ == nullptr) return base::Ok();
      // The copy is what was read, which may differ from what the walk saw.
      struct stat st;
      if (::lstat((dst_ + "/" + rel).c_str(), &st) != 0) return base::SysErr("releases: stat " + dst_ + "/" + rel, errno);
      *bytes_ += st.st_size;
      return base::Ok();
    }
    // A link moves no bytes, so the file is read once just for extra, which then gets the same
    // content as it would from a copy.
    if (extra) QV_TRY(feed(rel, *extra));
    // No flag: a link at the last step would be linked itself, never
    // followed; the tree holds none.
    if (::linkat(tree_.Fd(), rel.c_str(), dfd_.Get(), rel.c_str(), 0) != 0)
      return base::SysErr("releases: link " + dst_ + "/" + rel, errno);
    // The same file: nothing that is not the daemon's changes it.
    if (bytes_ != nullptr) *bytes_ += e.info.st_size;
    return base::Ok();
  }

 private:
  // Passes the file to extra in pieces of at most 64 KiB; an error from extra ends the reading.
  Status feed(const std::string& rel, const safefs::Writer& extra) {
    QV_ASSIGN(safefs::File f, tree_.OpenOwnRegular(rel));
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(f.Fd(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SysErr("releases: read " + rel, errno);
      }
      if (n == 0) return base::Ok();
      QV_TRY(extra(std::string_view(buf, static_cast<size_t>(n))));
    }
  }

  // tree_ and dst_ are references, so both must outlive the Taker.
  const Tree& tree_;
  const std::string& dst_;
  bool link_;
  int64_t* bytes_;
  base::Fd dfd_;
};

// The common walk of CopyTree and LinkTree. Links, pipes and other special files are passed over
// without an error.
Status takeTree(const std::string& src, const std::string& dst, bool source, const safefs::Writer* hash,
                std::vector<std::string>* key_names, bool link, int64_t* bytes = nullptr) {
  QV_ASSIGN(Tree tree, safefs::Open(src));
  Taker take(tree, dst, link, bytes);
  QV_TRY(take.Open());
  return tree.Walk([&](const std::string& rel, const Entry& e, const Err& err) -> Status {
    if (err) return err;
    if (rel == ".") return base::Ok();
    if (e.IsDir()) {
      // Returning SkipDir keeps the walk out of the folder altogether, so nothing below it is
      // copied, hashed or searched for variable names.
      if (IsExcluded(e.name) || (source && IsBuildOutput(e.name))) return safefs::SkipDir();
      return take.Dir(rel);
    }
    // Comes after the folder test, so a folder called ".env.d" is copied like any other. It comes
    // before the hash, so a change in a .env file leaves the hash as it was.
    if (IsEnvFile(e.name)) {
      if (key_names && e.IsRegular()) EnvNames(tree, rel, key_names);
      return base::Ok();
    }
    if (!e.IsRegular()) return base::Ok();
    if (hash) {
      // The zero byte can't occur in a file name, so it marks where the path ends and the content
      // begins.
      std::string head = rel;
      head.push_back('\0');
      QV_TRY((*hash)(head));
    }
    return take.File(rel, e, hash);
  });
}

}  // namespace

Status CopyTree(const std::string& src, const std::string& dst, bool source, const safefs::Writer* hash,
                std::vector<std::string>* key_names) {
  return takeTree(src, dst, source, hash, key_names, false);
}

Status LinkTree(const std::string& src, const std::string& dst, bool source, const safefs::Writer* hash,
                std::vector<std::string>* key_names, int64_t* bytes) {
  return takeTree(src, dst, source, hash, key_names, true, bytes);
}

namespace {

// The common walk of CopyWebsite and LinkWebsite. skipped and skipped_count are added to while the
// other fields are overwritten, so safety should come in fresh.
Status takeWebsite(const std::string& src, const std::string& dst, Safety* safety, bool link,
                   int64_t* bytes = nullptr) {
  std::vector<std::string> published, held;
  std::string prefix;
  // The walk sits in a lambda so that an early return from QV_ASSIGN or QV_TRY leaves only the
  // lambda, and the summary below is still filled.
  Status walked = [&]() -> Status {
    QV_ASSIGN(Tree tree, safefs::Open(src));
    Taker take(tree, dst, link, bytes);
    QV_TRY(take.Open());
    return tree.Walk([&](const std::string& rel, const Entry& e, const Err& err) -> Status {
      if (err) return err;
      if (rel == ".") return base::Ok();
      // prefix is the denied folder the walk is in. Such a folder is not skipped, because its
      // files have to be counted and listed. The test for "/" keeps ".secret2/a" from counting as
      // part of ".secret"; the first path outside the folder clears prefix and is then judged
      // normally.
      if (!prefix.empty()) {
        if (rel.size() > prefix.size() && rel.compare(0, prefix.size(), prefix) == 0 && rel[prefix.size()] == '/') {
          if (e.IsRegular()) {
            safety->skipped_count++;
            held.push_back(rel);
          }
          return base::Ok();
        }
        prefix.clear();
      }
      if (e.IsDir() && IsExcluded(e.name)) return safefs::SkipDir();
      if (Denied(rel)) {
        if (e.IsDir()) {
          // Stands for the whole folder in the examples, while skipped_count counts only regular
          // files.
          if (safety->skipped.size() < kSkippedExamples) safety->skipped.push_back(rel + "/");
          prefix = rel;
        } else if (e.IsRegular()) {
          safety->skipped_count++;
          if (safety->skipped.size() < kSkippedExamples) safety->skipped.push_back(rel);
          held.push_back(rel);
        }
        return base::Ok();
      }
      if (e.IsDir()) return take.Dir(rel);
      if (!e.IsRegular()) return base::Ok();
      QV_TRY(take.File(rel, e));
      // Recorded only after the file has reached dst, so after a failure the summary doesn't claim
      // the file that failed.
      published.push_back(rel);
      return base::Ok();
    });
  }();

  // Sorted before cutting, so the shortened lists hold the first names in byte order, not the
  // first ones walked.
  std::sort(published.begin(), published.end());
  std::sort(held.begin(), held.end());
  auto cut = [](const std::vector<std::string>& v, size_t n) {
    return std::vector<std::string>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size())));
  };
  std::vector<std::string> archives;
  for (const auto& p : published) {
    if (IsArchive(p)) archives.push_back(p);
  }
  safety->public_count = static_cast<int>(published.size());
  safety->examples = cut(published, kExamples);
  safety->archive_count = static_cast<int>(archives.size());
  safety->archives = cut(archives, kListMax);
  safety->public_files = cut(published, kListMax);
  safety->skipped_files = cut(held, kListMax);
  safety->truncated = published.size() > kListMax || held.size() > kListMax;
  return walked;
}

}  // namespace

Status CopyWebsite(const std::string& src, const std::string& dst, Safety* safety) {
  return takeWebsite(src, dst, safety, false);
}

Status LinkWebsite(const std::string& src, const std::string& dst, Safety* safety, int64_t* bytes) {
  return takeWebsite(src, dst, safety, true, bytes);
}

// Unlike a source copy, this keeps node_modules, build folders and .env files; only .git folders
// stay out.
Status CopyNodeOutput(const std::string& src, const std::string& dst) {
  QV_ASSIGN(Tree tree, safefs::Open(src));
  QV_TRY(mkdirs(dst));
  return tree.Walk([&](const std::string& rel, const Entry& e, const Err& err) -> Status {
    if (err) return err;
    if (rel == ".") return base::Ok();
    if (e.IsDir()) {
      if (e.name == ".git") return safefs::SkipDir();
      return mkdirs(dst + "/" + rel);
    }
    if (e.IsSymlink()) {
      QV_ASSIGN(std::string target, tree.Readlink(rel));
      auto escapes = [&] { return base::WrapWith(ErrSymlinkEscapes(), ErrSymlinkEscapes().Message() + ": " + rel + " -> " + target); };
      if (!target.empty() && target.front() == '/') return escapes();
      size_t slash = rel.rfind('/');
      std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
      // A relative target starts from the link's own folder: "dist/up" -> "../server.js" becomes
      // "server.js" and stays, "dist/out" -> "../../x" becomes "../x" and leaves. This check also
      // catches targets that don't exist, such as "gone/../../x", where the kernel's lookup would
      // stop at the missing part.
      std::string joined = cleanPath(dir.empty() ? target : dir + "/" + target);
      if (joined == ".." || joined.compare(0, 3, "../") == 0) return escapes();
      // A target that stays inside on paper can still leave through
      // another link on its way ("up" -> "sub/..", then "x" ->
      // "up/../etc"), so the real resolution has the last word.
      if (resolvesOutside(tree, rel)) return escapes();
      std::string at = dst + "/" + rel;
      // The target text is kept as it was; being relative, it points to the same place within dst.
      if (::symlink(target.c_str(), at.c_str()) != 0) return base::SysErr("releases: symlink " + at, errno);
      return base::Ok();
    }
    if (!e.IsRegular()) return base::Ok();
    return copyFile(tree, rel, dst);
  });
}

Status NextCacheFolder(const std::string& output) {
  std::string next = output + "/.next";
  struct stat st;
  // lstat, so a .next that is a link counts as no folder and nothing is made behind it.
  if (::lstat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  std::string cache = next + "/cache";
  if (::mkdir(cache.c_str(), kDirMode) != 0 && errno != EEXIST) return base::SysErr("releases: mkdir " + cache, errno);
  return base::Ok();
}

// A missing, oversized or malformed manifest gives 0, the same as one without revalidation times.
int64_t Revalidate(const std::string& output) {
  auto tree = safefs::Open(output);
  if (!tree) return 0;
  struct stat st;
  if (::fstatat(tree->Fd(), ".next", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return 0;
  auto text = tree->ReadRegular(".next/prerender-manifest.json", kManifestMax);
  if (!text) return 0;
  auto doc = base::json::ParseStrict(*text);
  if (!doc || !doc->is_object()) return 0;
  double best = 0;
  // Every route must be an object; a value that is not a number is skipped.
  auto scan = [&](std::string_view map_key, std::string_view value_key) -> bool {
    const base::json::Value* routes = member(*doc, map_key);
    if (!routes || routes->is_null()) return true;
    if (!routes->is_object()) return false;
    for (const auto& route : *routes) {
      if (route.is_null()) continue;
      if (!route.is_object()) return false;
      const base::json::Value* v = member(route, value_key);
      // best starts at 0, so negative times have no effect; a fallbackRevalidate of false is no
      // number and is passed over.
      if (v && v->is_number()) best = std::max(best, v->get<double>());
    }
    return true;
  };
  if (!scan("routes", "initialRevalidateSeconds") || !scan("dynamicRoutes", "fallbackRevalidate")) return 0;
  // Capped before the conversion, since turning a double too large for int64_t into one is
  // undefined. 1e12 becomes 2147483647, and 0.5 is rounded up to 1 rather than down to 0.
  best = std::min(best, 2147483647.0);
  return static_cast<int64_t>(std::ceil(best));
}

}  // namespace qv::releases
