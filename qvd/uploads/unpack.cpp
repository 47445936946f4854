// What the unprivileged helper does with an upload: unpack the tar stream
// under strict rules for names, kinds and sizes, then decide whether it is
// a project folder, a page, loose files or a zip.

#include "qvd/uploads/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"
#include "core/pagetext/pagetext.h"
#include "qvd/uploads/confined.h"
#include "qvd/uploads/tar.h"
#include "qvd/uploads/zip.h"

namespace qv::uploads {
namespace {

// These limits count bytes, not characters: a name of 4096 bytes passes and one of 4097 is
// refused.
constexpr size_t kMaxName = 4096;
constexpr size_t kMaxPart = 255;
constexpr size_t kTitleWindow = 65536;

// kRuneError alone does not condemn a name. The size must be 1 too, so a properly encoded U+FFFD,
// which takes three bytes, gets through.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.r == base::kRuneError && r.size == 1) return false;
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return true;
}


// Only the name's end is lowered before the comparison, so ext must be given in lower case.
bool EndsWithFold(const std::string& name, std::string_view ext) {
  return name.size() >= ext.size() && base::Lower(name.substr(name.size() - ext.size())) == ext;
}

bool IsPage(const std::string& name) { return EndsWithFold(name, ".html") || EndsWithFold(name, ".htm"); }

// Remembers every name written, as a file or a folder.
class Unpacker {
 public:
  explicit Unpacker(int root) : root_(root) {}

  // Calls itself on the parent first: for "a/b/c" it makes "a", then "a/b", then "a/b/c". A folder
  // already known is fine, so archives may list one twice or after its contents; a known file of
  // that name is a conflict. Names come without a trailing slash and have passed CheckName, whose
  // length limit also bounds the recursion.
  base::Status Mkdirs(const std::string& name) {
    auto it = kinds_.find(name);
    if (it != kinds_.end()) {
      if (it->second == kDir) return base::Ok();
      return Reject("duplicate or conflicting entry", name);
    }
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) QV_TRY(Mkdirs(name.substr(0, slash)));
    if (!confined::Mkdir(root_, name, 0755)) return Reject("cannot create folder", name);
    kinds_[name] = kDir;
    return base::Ok();
  }

  // Makes the parents of a file, remembers it, and writes it.
  base::Status File(const std::string& name, int64_t size, bool exec, base::Reader& src, int64_t* written) {
    // Any known name is refused here, a folder too, even one made only as a parent: after "a/b", a
    // file "a" conflicts.
    if (kinds_.count(name)) return Reject("duplicate or conflicting entry", name);
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) QV_TRY(Mkdirs(name.substr(0, slash)));
    kinds_[name] = kFile;
    return WriteFile(name, size, exec, src, written);
  }

  bool Known(const std::string& name) const { return kinds_.count(name) > 0; }

 private:
  base::Status WriteFile(const std::string& name, int64_t size, bool exec, base::Reader& src, int64_t* written) {
    auto f = confined::Create(root_, name, exec ? 0755 : 0644);
    if (!f) return Reject("cannot create file", name);
    char buf[65536];
    int64_t left = size;
    *written = 0;
    // Never asks for more than the declared size, so whatever the source holds beyond it stays
    // unread. Unzip relies on that to look for surplus data afterwards.
    while (left > 0) {
      auto n = src.Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof(buf))));
      if (!n) return n.error();
      // The source ended early. What is missing stays in left and is reported once the file is
      // closed.
      if (*n == 0) break;
      QV_TRY(base::WriteAll(f->Get(), std::string_view(buf, *n)));
      left -= static_cast<int64_t>(*n);
      *written += static_cast<int64_t>(*n);
    }
    // Closed by hand because some write errors show up only at close, and a destructor could not
    // report them. Release gives up the descriptor, so it is not closed twice.
    if (::close(f->Release()) != 0) return base::SysErr("close " + name, errno);
    if (left > 0) return Reject("archive ended inside a file", name);
    return base::Ok();
  }

  enum Kind { kFile, kDir };
  // Borrowed: the caller's Fd must stay open for as long as the Unpacker is used.
  int root_;
  // Keyed by the path below the root, parents included. Keys compare byte by byte, so "A" and "a"
  // are two names here.
  std::map<std::string, Kind> kinds_;
};

std::string TypeName(char flag) {
  switch (flag) {
    case '1': return "hard link";
    case '2': return "symbolic link";
    case '3':
    case '4': return "device";
    case '6': return "pipe";
    case '7': return "continued file";
    case 'S': return "sparse file";
    case 'g': return "global archive header";
  }
  // The flag as a quoted character literal: the byte as a code point,
  // escaped like a quoted string, with the single quote escaped instead of
  // the double one.
  std::string r;
  base::AppendRune(r, static_cast<unsigned char>(flag));
  std::string q = base::Quote(r);
  std::string inner = q.substr(1, q.size() - 2);
  // Quote escapes for double quotes, but the result stands in single ones, so the two quote
  // characters swap treatment: \" loses its backslash and ' gains one.
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "unsupported entry type '" + inner + "'";
}

base::Result<base::Fd> OpenRoot(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::SysErr("open " + dir, errno);
  return base::Fd(fd);
}

struct TopEntry {
  std::string name;
  bool dir = false;
  bool regular = false;
};

// Opens the folder anew instead of handing root to fdopendir: closedir closes the descriptor it
// was given, and root is still needed. A separate open also starts reading at the first entry, so
// Normalize can list the folder again after unzipping.
base::Result<std::vector<TopEntry>> ListTop(int root) {
  int fd = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::SysErr("open folder", errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return base::SysErr("list folder", errno);
  }
  std::vector<TopEntry> out;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    TopEntry t{n};
    // Links are not followed, so a link is neither dir nor regular. An entry whose stat fails is
    // likewise neither, yet still counts in the size of the list.
    if (::fstatat(root, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      t.dir = S_ISDIR(st.st_mode);
      t.regular = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(t));
    // A failed fstatat may have set errno, which would make a normal end of the listing look like
    // an error.
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err) return base::SysErr("list folder", err);
  return out;
}

// The title of a page beneath root, from its first 64 KiB; "" on any failure.
std::string PageTitle(int root, const std::string& rel) {
  // O_NONBLOCK keeps the open from hanging on a pipe. The kind is then checked on the open
  // descriptor, so the file checked is the file read.
  auto f = confined::Open(root, rel, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!f) return "";
  struct stat st;
  if (::fstat(f->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string buf(kTitleWindow, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(f->Get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file does: the title is sought in whatever
    // has arrived.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return pagetext::Title(buf);
}

// Without a title, falls back to the source name up to its last dot: "Report.HTM" gives "Report",
// and "a.b.html" gives "a.b". The folder "site.old" becomes "site" in the same way.
Info MakeInfo(std::string kind, const std::string& source, const std::string& title) {
  Info i;
  i.kind = std::move(kind);
  i.source_name = pagetext::Clean(source);
  i.title = pagetext::Clean(title);
  if (i.title.empty()) {
    std::string base = i.source_name;
    if (size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
    i.title = pagetext::Clean(base);
  }
  return i;
}

// "__MACOSX" counts only at the top of the zip, ".DS_Store" at any depth: "site/.DS_Store" is
// junk, "site/__MACOSX/x" is not.
bool FinderJunk(const std::string& name) {
  if (name == "__MACOSX" || name.rfind("__MACOSX/", 0) == 0) return true;
  size_t slash = name.rfind('/');
  return (slash == std::string::npos ? name : name.substr(slash + 1)) == ".DS_Store";
}

// An entry's path below the archive's root. `tar -C dir -cf x.tar .`
// writes the root itself as "./" and puts "./" before every name below
// it: neither is part of a name.
struct EntryPath {
  std::string name;     // below the root, one trailing "/" and the "./" taken off
  bool dotted = false;  // the archive wrote "./" before it
  bool Root() const { return name == "."; }
};

// The slash must go first: "./" then becomes ".", which Root() recognises, and not an empty name.
// "./css/" gives "css" with dotted set. Just one of each is taken off, so "././a" leaves "./a",
// which CheckName refuses as not clean.
EntryPath PathOf(std::string raw) {
  if (!raw.empty() && raw.back() == '/') raw.pop_back();
  EntryPath p{std::move(raw)};
  p.dotted = p.name.starts_with("./");
  if (p.dotted) p.name.erase(0, 2);
  return p;
}

}  // namespace

// The first rule broken gives the reason, so the order of the checks shows in the refusals. *shown
// is set on every path, also when the name passes.
std::string CheckName(std::string_view name, std::string* shown) {
  *shown = std::string(name);
  if (name.empty() || name == ".") return "empty name";
  if (!ValidUTF8(name)) return "name is not valid text";
  if (name.size() > kMaxName) {
    *shown = std::string(name.substr(0, 64)) + "…";
    return "name too long";
  }
  if (name.find('\\') != std::string_view::npos) return "backslash in name";
  // Needs its own check because "/etc/x" is already in clean form and would pass the next one.
  if (name[0] == '/') return "absolute path";
  // Catches doubled slashes, "." parts, a trailing slash and a ".." after another part, as in
  // "a/../b". A leading ".." is clean for a relative path, so "../a" gets past this line and is
  // stopped by the dots-only check below.
  if (base::CleanSlashPath(name) != name) return "name is not clean";
  // The unsigned type matters: where char is signed, the bytes of non-ASCII letters would be
  // negative and count as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "control character in name";
  size_t i = 0;
  // Runs up to and including size() so that the last part is checked as well. "css/a.css" has 9
  // bytes: the parts are 0 to 3 and 4 to 9, then i is 10 and the loop ends.
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (part.size() > kMaxPart) return "name part too long";
    if (!part.empty() && part.find_first_not_of('.') == std::string_view::npos) return "dots-only name part";
    i = j + 1;
  }
  return "";
}

namespace {

// CheckName of the path, a refusal naming it as the archive wrote it.
base::Status CheckPath(const EntryPath& p) {
  std::string shown;
  if (std::string why = CheckName(p.name, &shown); !why.empty()) return Reject(why, (p.dotted ? "./" : "") + shown);
  return base::Ok();
}

}  // namespace

// Handles each entry before asking for the next, so a refusal can leave earlier files in dir.
// Nothing here removes them.
base::Status Extract(const std::string& dir, base::Reader& in, int64_t entries, int64_t bytes) {
  QV_ASSIGN(base::Fd root, OpenRoot(dir));
  Unpacker up(root.Get());
  TarReader tr(in);
  int64_t count = 0, total = 0;
  for (;;) {
    auto next = tr.Next();
    if (!next) {
      // A malformed archive is a refusal to tell the uploader; other errors, such as a failed
      // read, are passed on as they are.
      if (base::Is(next.error(), ErrBadArchive)) return Reject("not a valid archive");
      return next.error();
    }
    if (!*next) return base::Ok();
    TarHeader& h = **next;
    // Counted before any other check, so folders and the root entry "./" use up the limit too.
    if (++count > entries) return TooBigFiles(entries);
    if (h.type != '0' && h.type != '5') return Reject(TypeName(h.type), h.name);
    // A list of what is allowed, so an unknown record refuses the entry. A "path" record is
    // already in h.name; the times are accepted but not applied to the files.
    for (const auto& [k, v] : h.pax)
      if (k != "path" && k != "mtime" && k != "atime" && k != "ctime")
        return Reject("unsupported archive record " + k, h.name);
    if (!h.linkname.empty()) return Reject("link target on a file", h.name);
    const EntryPath path = PathOf(h.name);
    // Only a folder may be the root. A file called "./" goes on to CheckPath and is refused as an
    // empty name.
    if (h.type == '5' && path.Root()) continue;  // the folder unpacked into
    QV_TRY(CheckPath(path));
    const std::string& name = path.name;
    if (h.type == '5') {
      QV_TRY(up.Mkdirs(name));
      continue;
    }
    // Compared by subtraction because total + h.size could overflow. total never exceeds bytes, so
    // the difference is not negative: with a limit of 10 and 5 bytes written, a size of 5 passes
    // and 6 is refused.
    if (h.size < 0 || h.size > bytes - total) return TooBigBytes(bytes);
    int64_t written = 0;
    // An execute bit for owner, group or others is enough. tr itself is the source, since its Read
    // stops where the entry's data ends.
    base::Status st = up.File(name, h.size, (h.mode & 0111) != 0, tr, &written);
    total += written;
    QV_TRY(st);
  }
}

// Works in two passes: the first judges counts, sizes and disk space from the directory alone, the
// second checks each name and kind and writes the data.
base::Status Unzip(const std::string& dir, int fd, uint64_t size, int64_t entries, int64_t bytes,
                   const StatfsFunc& statfs) {
  auto list = ReadZipDirectory(fd, size);
  if (!list) return Reject("not a valid zip file");
  if (static_cast<int64_t>(list->size()) > entries) return TooBigFiles(entries);
  uint64_t sum = 0;
  for (const auto& e : *list) {
    // The sum cannot wrap unnoticed: before each addition it is at most bytes, and an e.size large
    // enough to wrap it is itself over the limit.
    sum += e.size;
    if (e.size > static_cast<uint64_t>(bytes) || sum > static_cast<uint64_t>(bytes)) return TooBigBytes(bytes);
  }
  QV_ASSIGN(DiskStat ds, statfs(dir));
  // A total of 0 would divide by zero, so it counts as a full disk. The sum is what the zip
  // declares, skipped junk included.
  if (ds.total == 0 ||
      static_cast<double>(ds.total - ds.available + sum) / static_cast<double>(ds.total) >= 0.85)
    return ErrLowDisk();

  QV_ASSIGN(base::Fd root, OpenRoot(dir));
  Unpacker up(root.Get());
  for (const auto& e : *list) {
    const EntryPath path = PathOf(e.name);
    const std::string& name = path.name;
    // Comes before the checks, so junk is passed over whatever its name, kind or encryption.
    if (FinderJunk(name)) continue;
    uint32_t type = e.mode & S_IFMT;
    if (type == S_IFDIR && path.Root()) continue;  // the folder unpacked into
    QV_TRY(CheckPath(path));
    if (e.Encrypted()) return Reject("encrypted file", name);
    if (type == S_IFLNK) return Reject("symbolic link", name);
    if (type == S_IFDIR) {
      QV_TRY(up.Mkdirs(name));
      continue;
    }
    if (type != S_IFREG) return Reject("unsupported entry type", name);
    // File would refuse this name as well. Asking first lets this reason win over the checks on
    // the data that follow.
    if (up.Known(name)) return Reject("duplicate or conflicting entry", name);
    // Allows about a hundredfold, and files up to 1 MiB any ratio. For 10 MiB the quotient is
    // 104857, so anything packed smaller than that is refused.
    if (e.size > (1u << 20) && e.compressed < e.size / 100) return Reject("file expands too much", name);
    auto data = OpenZipEntry(fd, size, e);
    if (!data) return Reject("cannot read file in zip", name);
    // Remembers a failure of the zip data itself, as opposed to a failure
    // to write what it gave.
    struct Recorder : base::Reader {
      base::Reader& in;
      base::Err err;
      explicit Recorder(base::Reader& r) : in(r) {}
      base::Result<size_t> Read(char* buf, size_t n) override {
        auto r = in.Read(buf, n);
        if (!r) err = r.error();
        return r;
      }
    } rec(**data);
    int64_t written = 0;
    base::Status st = up.File(name, static_cast<int64_t>(e.size), (e.mode & 0111) != 0, rec, &written);
    if (!st) {
      if (rec.err) return Reject("damaged file in zip", name);
      return st.error();
    }
    // File stops at the declared size, so one more read is needed to find data beyond it, or an
    // error that the reader reports only at the end. For an empty file this is the only read.
    char extra;
    auto more = (*data)->Read(&extra, 1);
    if (!more || *more != 0) return Reject("damaged file in zip", name);
  }
  return base::Ok();
}

// The cases go from narrow to wide: a lone folder, a lone zip, then loose files. A lone folder is
// accepted without looking inside, and its title comes from its name.
base::Result<Info> Normalize(const std::string& dir, int64_t entries, int64_t bytes, const StatfsFunc& statfs) {
  QV_ASSIGN(base::Fd root, OpenRoot(dir));
  QV_ASSIGN(std::vector<TopEntry> top, ListTop(root.Get()));
  if (top.size() == 1 && top[0].dir) return MakeInfo("folder", top[0].name, "");
  if (top.size() == 1 && top[0].regular && EndsWithFold(top[0].name, ".zip")) {
    const std::string zip = top[0].name;
    // Opened before the name is removed, because the contents stay readable through the descriptor
    // after the unlink.
    auto f = confined::Open(root.Get(), zip, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    struct stat st;
    if (!f || ::fstat(f->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return Reject("not a regular file", zip);
    // Removed before unpacking, so the zip may hold an entry of its own name and the second
    // listing shows only what came out of it.
    if (::unlinkat(root.Get(), zip.c_str(), 0) != 0) return base::SysErr("remove " + zip, errno);
    QV_TRY(Unzip(dir, f->Get(), static_cast<uint64_t>(st.st_size), entries, bytes, statfs));
    auto again = ListTop(root.Get());
    if (!again || again->empty()) return ErrNoPage();
    // Looks one level down when the zip held a single folder. A missing index.html costs only the
    // title: the kind is still "zip", and the title falls back to the zip's name.
    std::string title = (again->size() == 1 && (*again)[0].dir) ? PageTitle(root.Get(), (*again)[0].name + "/index.html")
                                                                 : PageTitle(root.Get(), "index.html");
    return MakeInfo("zip", zip, title);
  }
  bool index = false;
  std::vector<std::string> pages;
  for (const auto& e : top) {
    if (!e.regular) continue;
    if (e.name == "index.html") index = true;
    if (IsPage(e.name)) pages.push_back(e.name);
  }
  // Counts everything at the top, folders too: one page beside a "css" folder is "files", not
  // "page".
  std::string kind = top.size() == 1 ? "page" : "files";
  if (index) return MakeInfo(kind, "index.html", PageTitle(root.Get(), "index.html"));
  // With a single page there is no doubt which one to serve, so it becomes index.html, while
  // source_name keeps the name it was uploaded under. Two pages without an index are refused.
  if (pages.size() == 1) {
    if (::renameat(root.Get(), pages[0].c_str(), root.Get(), "index.html") != 0)
      return base::SysErr("rename " + pages[0], errno);
    return MakeInfo(kind, pages[0], PageTitle(root.Get(), "index.html"));
  }
  return ErrNoPage();
}

base::Result<Info> Unpack(const std::string& dir, base::Reader& tar, int64_t entries, int64_t bytes,
                          const StatfsFunc& statfs) {
  QV_TRY(Extract(dir, tar, entries, bytes));
  return Normalize(dir, entries, bytes, statfs);
}

bool KnownKind(std::string_view k) { return k == "folder" || k == "page" || k == "files" || k == "zip"; }

// Shares no key with the refusal lines, which is why ParseHelperResult finds no refusal in a
// success line.
std::string InfoLine(const Info& info) {
  base::json::Value o = base::json::Value::object();
  o["kind"] = info.kind;
  o["source_name"] = info.source_name;
  o["title"] = info.title;
  return base::json::Marshal(o) + "\n";
}

// Each kind of refusal has its own key, which ParseHelperResult turns back into the same kind. A
// key changed here must change in DecodeFields too.
std::optional<std::string> RefusalLine(const base::Err& err) {
  base::json::Value o = base::json::Value::object();
  if (auto* t = base::As<TooBigError>(err)) {
    o["too_big"] = t->limit;
  } else if (auto* r = base::As<RejectError>(err)) {
    o["reason"] = r->reason;
    base::json::SetIf(o, "name", r->name);
  } else if (base::Is(err, ErrNoPage())) {
    o["no_page"] = true;
  } else if (base::Is(err, ErrLowDisk())) {
    o["low_disk"] = true;
  } else {
    return std::nullopt;
  }
  return base::json::Marshal(o) + "\n";
}

namespace {
struct HelperResult {
  std::string too_big, reason, name;
  bool no_page = false, low_disk = false;
};
void DecodeFields(base::json::Decoder& d, HelperResult& r) {
  d.Field("too_big", r.too_big).Field("reason", r.reason).Field("name", r.name);
  d.Field("no_page", r.no_page).Field("low_disk", r.low_disk);
}
}  // namespace

// An empty result covers both a success line and unreadable output, so it does not by itself mean
// that the helper succeeded.
base::Err ParseHelperResult(std::string_view out) {
  auto v = base::json::ParseStrict(base::TrimSpace(out));
  if (!v || !v->is_object()) return {};
  HelperResult r;
  if (!base::json::Decoder::Decode(*v, r, base::json::Mode::kLenient)) return {};
  if (!r.too_big.empty()) return base::Err::Make<TooBigError>(r.too_big);
  if (!r.reason.empty()) return Reject(r.reason, r.name);
  if (r.no_page) return ErrNoPage();
  if (r.low_disk) return ErrLowDisk();
  return {};
}

// Returns 0 with the info line on out_fd, 1 for a refusal on out_fd or another failure on err_fd,
// and 2 for wrong use, found before any input is read.
int HelperMain(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  auto say = [](int fd, std::string_view s) { (void)base::WriteAll(fd, s); };
  if (::geteuid() == 0) {
    say(err_fd, "qvd internal-extract: refusing to run as root\n");
    return 2;
  }
  if (args.size() != 3) {
    say(err_fd, "usage: qvd internal-extract <dir> <max entries> <max bytes>\n");
    return 2;
  }
  // A decimal number with an optional sign that fits 64 bits.
  auto num = [](const std::string& s, int64_t* out) {
    std::string_view digits = s;
    // from_chars takes a minus sign but no plus, so one plus is removed by hand.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits[0] == '+') return false;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
    // Both conditions are needed: overflow is reported in ec, while "10x" parses as 10 and only
    // the end pointer shows the leftover.
    return ec == std::errc() && end == digits.data() + digits.size();
  };
  int64_t entries = 0, bytes = 0;
  if (!num(args[1], &entries) || !num(args[2], &bytes) || entries <= 0 || bytes <= 0 || entries > INT32_MAX) {
    say(err_fd, "qvd internal-extract: bad limits\n");
    return 2;
  }
  base::FdReader in(in_fd);
  auto info = Unpack(args[0], in, entries, bytes);
  if (!info) {
    if (auto line = RefusalLine(info.error())) {
      say(out_fd, *line);
      return 1;
    }
    say(err_fd, info.error().Message() + "\n");
    return 1;
  }
  say(out_fd, InfoLine(*info));
  return 0;
}

}  // namespace qv::uploads
