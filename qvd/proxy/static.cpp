#include "qvd/proxy/static.h"
#include "base/hex.h"
#include "base/text.h"
#include "qvd/proxy/static_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include "base/random.h"
#include "qvd/safefs/safefs.h"

namespace qv::proxy {

namespace {

constexpr std::string_view kNotFoundText = "404 page not found";

// ---- ranges -------------------------------------------------------------------------

struct Range {
  uint64_t start = 0, length = 0;
};

// The ranges of a "bytes=" header for a file of size bytes. nullopt: the
// header is malformed or no range overlaps the file (416).
std::optional<std::vector<Range>> ParseRanges(std::string_view h, uint64_t size, bool* ignore) {
  *ignore = false;
  constexpr std::string_view unit = "bytes=";
  if (h.substr(0, unit.size()) != unit) {
    *ignore = true;  // another unit: serve the whole file
    return std::vector<Range>{};
  }
  h.remove_prefix(unit.size());
  std::vector<Range> out;
  bool overlap = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s) -> std::optional<uint64_t> {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint64_t(c - '0');
    }
    return v;
  };
  for (size_t start = 0; start <= h.size();) {
    size_t comma = h.find(',', start);
    std::string_view part = trim(h.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? h.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
    Range r;
    if (a.empty()) {
      // The last b bytes.
      auto n = number(b);
      if (!n || *n == 0) return std::nullopt;
      uint64_t len = std::min(*n, size);
      r.start = size - len;
      r.length = len;
    } else {
      auto first = number(a);
      if (!first) return std::nullopt;
      if (*first >= size) continue;  // does not overlap; others may
      r.start = *first;
      if (b.empty()) {
        r.length = size - r.start;
      } else {
        auto last = number(b);
        if (!last || *last < *first) return std::nullopt;
        r.length = std::min(*last, size - 1) - r.start + 1;
      }
    }
    if (r.length > 0) overlap = true;
    out.push_back(r);
  }
  if (!overlap) return std::nullopt;
  return out;
}

// ---- types --------------------------------------------------------------------------

bool HasPrefixFold(std::string_view data, std::string_view pre) {
  if (data.size() < pre.size()) return false;
  for (size_t i = 0; i < pre.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(pre[i])) return false;
  return true;
}

bool Starts(std::string_view data, std::string_view pre) { return data.substr(0, pre.size()) == pre; }

}  // namespace

std::string TypeByExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext = base::Lower(name.substr(dot));
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (auto [e, t] : types)
    if (e == ext) return std::string(t);
  return "";
}

std::string SniffType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view ws = data;
  while (!ws.empty() && (ws.front() == '\t' || ws.front() == '\n' || ws.front() == '\x0c' || ws.front() == '\r' ||
                         ws.front() == ' '))
    ws.remove_prefix(1);
  // Markup, recognised after leading white space; a tag must end there.
  static constexpr std::string_view html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                              "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                              "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (auto pre : html) {
    if (!HasPrefixFold(ws, pre) || ws.size() == pre.size()) continue;
    char next = ws[pre.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (Starts(ws, "<?xml")) return "text/xml; charset=utf-8";
  static constexpr std::pair<std::string_view, std::string_view> magic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {{"\x00\x00\x01\x00", 4}, "image/x-icon"},
      {{"\x00\x00\x02\x00", 4}, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"OggS", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {{"\x00" "asm", 4}, "application/wasm"},
  };
  for (auto [pre, type] : magic)
    if (Starts(data, pre)) return std::string(type);
  if (Starts(data, "RIFF") && data.size() >= 14 && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                   (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
    if (box % 4 == 0 && box <= data.size() && data.substr(8, 3) != "qt ") return "video/mp4";
  }
  for (unsigned char c : data)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

namespace {

// A site's file as this thread opened it, with what every answer from it
// shares worked out once: its tag, its type and its lines.
struct SiteFile {
  safefs::File file;
  std::string etag;
  std::string type;
  // Accept-Ranges, ETag and Last-Modified, then Content-Type: a whole
  // file's lines; the first validators bytes are those of a 304.
  std::string lines;
  size_t validators = 0;
  // The file's bytes, read when it was opened, for a file of up to
  // kKeptBytesUpTo whose reading gave as many bytes as its size.
  std::string bytes;
  bool has_bytes = false;
};

// The file a path named when it was opened still sits there: the same
// regular file, not changed since (a write moves the change time, a
// replacement gives another inode, a link has its own).
bool StillThere(const struct stat& opened, const struct stat& now) {
  return S_ISREG(now.st_mode) && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino &&
         now.st_mode == opened.st_mode && now.st_size == opened.st_size &&
         now.st_mtim.tv_sec == opened.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == opened.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// The types sniffed lately on this thread, by the file they were read
// from: a file whose inode, size and change time are the same still begins
// with the same bytes (a release's files never change; a rewrite in place
// moves the change time), so a file too large to be kept open has its
// first bytes read once, not per request.
struct Sniffed {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec ctime, mtime;
  std::string type;
};

bool SameFile(const Sniffed& s, const struct stat& st) {
  return s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size && s.ctime.tv_sec == st.st_ctim.tv_sec &&
         s.ctime.tv_nsec == st.st_ctim.tv_nsec && s.mtime.tv_sec == st.st_mtim.tv_sec &&
         s.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

std::vector<Sniffed>& SniffedFiles() {
  thread_local std::vector<Sniffed> files;
  return files;
}

const std::string* SniffedBefore(const struct stat& st) {
  for (const Sniffed& s : SniffedFiles())
    if (SameFile(s, st)) return &s.type;
  return nullptr;
}

void RememberSniffed(const struct stat& st, const std::string& type) {
  constexpr size_t kKept = 64;
  auto& files = SniffedFiles();
  if (files.size() == kKept) files.erase(files.begin());
  files.push_back(Sniffed{st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim, type});
}

void AddLine(std::string& to, std::string_view name, std::string_view value) {
  to.append(name);
  to += ": ";
  to.append(value);
  to += "\r\n";
}

// The file opened at rel, with its tag, type and lines; null when its
// first bytes, which give the type of a name without a known extension,
// can't be read.
std::shared_ptr<const SiteFile> Prepare(safefs::File opened, std::string_view rel) {
  auto f = std::make_shared<SiteFile>();
  f->file = std::move(opened);
  const struct stat& st = f->file.Info();
  uint64_t size = uint64_t(st.st_size);

  // "<modification time in ns>-<size>", both in hex.
  auto hex = [](std::string& to, unsigned long long v) {
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, v, 16);
    to.append(digits, size_t(r.ptr - digits));
  };
  std::string& etag = f->etag;
  etag.reserve(36);
  etag += '"';
  hex(etag, static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  etag += '-';
  hex(etag, static_cast<unsigned long long>(size));
  etag += '"';

  if (size <= kKeptBytesUpTo) {
    f->bytes.resize(size);
    size_t at = 0, got = 1;
    while (at < size && got > 0 && ReadAt(f->file.Fd(), f->bytes.data() + at, size - at, at, &got)) at += got;
    // A file that gave fewer bytes is changing under the reading: it is
    // read anew for each answer, which then sees what it got to.
    f->has_bytes = at == size;
    if (!f->has_bytes) f->bytes.clear();
  }

  std::string_view name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  f->type = TypeByExtension(name);
  if (f->type.empty() && f->has_bytes) {
    f->type = SniffType(f->bytes);
  } else if (f->type.empty()) {
    if (const std::string* known = SniffedBefore(st)) {
      f->type = *known;
    } else {
      std::string first(std::min<uint64_t>(size, 512), '\0');
      size_t got = 0;
      if (!ReadAt(f->file.Fd(), first.data(), first.size(), 0, &got)) return nullptr;
      f->type = SniffType(std::string_view(first.data(), got));
      RememberSniffed(st, f->type);
    }
  }

  AddLine(f->lines, "Accept-Ranges", "bytes");
  AddLine(f->lines, "ETag", etag);
  if (st.st_mtime > 0) AddLine(f->lines, "Last-Modified", http::HTTPDate(st.st_mtime));
  f->validators = f->lines.size();
  AddLine(f->lines, "Content-Type", f->type);
  return f;
}

// What opening a site's file gives: the file, or why there is none.
struct Opened {
  std::shared_ptr<const SiteFile> file;
  bool unreadable = false;  // a regular file whose first bytes could not be read
};

// The files this thread served lately, kept open by the folder they were
// opened beneath and their path in it, with what their answers share:
// opening, examining and closing a file, and working out its lines, were
// most of a small answer's cost. A kept file is served only while a look
// at its path, without following a link at the last step, finds the very
// file it is (StillThere); anything else opens the path anew, with every
// refusal of the first opening. A release switch gives another folder, and
// so other entries. Only small files are kept, so that what is kept of a
// removed release holds little disk space until it ages out.
Opened OpenKept(const std::string& dir, const safefs::Tree& root, const std::string& rel) {
  constexpr size_t kKept = 64;
  constexpr off_t kKeepUpTo = 256 << 10;
  struct Kept {
    std::string dir, rel;
    std::shared_ptr<const SiteFile> file;
  };
  thread_local std::vector<Kept> kept;
  // A path from the root would not be looked at beneath the folder.
  bool keepable = !rel.empty() && rel.front() != '/';
  for (size_t i = 0; keepable && i < kept.size(); ++i) {
    if (kept[i].rel != rel || kept[i].dir != dir) continue;
    struct stat now {};
    if (::fstatat(root.Fd(), rel.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && StillThere(kept[i].file->file.Info(), now))
      return Opened{kept[i].file};
    kept.erase(kept.begin() + ptrdiff_t(i));
    break;
  }
  auto f = root.OpenOwnRegular(rel);
  if (!f) return {};
  auto file = Prepare(std::move(*f), rel);
  if (!file) return Opened{nullptr, true};
  if (keepable && file->file.Info().st_size <= kKeepUpTo) {
    if (kept.size() == kKept) kept.erase(kept.begin());
    kept.push_back(Kept{dir, rel, file});
  }
  return Opened{std::move(file)};
}

// The file a relative path names inside the tree: a folder's index.html
// for "" and a path ending in "/"; only a regular file.
Opened OpenFile(const std::string& dir, const safefs::Tree& root, std::string rel) {
  if (rel.empty() || rel.back() == '/') rel += "index.html";
  // A site's folder is a release's output, which the release store copies
  // into the daemon's own tree (folders 0755 and files without group or
  // other write, owned by the daemon's user, under a data root no other
  // user may write): only folders and regular files, and for a built app
  // links that stay inside. No device or pipe can be there, so the entry
  // is opened directly, in one call, with the same refusal of a link at the
  // last step and of anything but a regular file. The descriptor stays
  // non-blocking, which reads of a regular file ignore.
  return OpenKept(dir, root, rel);
}

// The site folders this thread opened last, newest last. A live release's
// folder is never changed or reused once published, so its descriptor
// serves every request for it, and each request spares the two walks of a
// long path that opening it again would take. A folder the site lookup no
// longer gives simply ages out.
const safefs::Tree* OpenedTree(const std::string& dir) {
  constexpr size_t kKept = 8;
  thread_local std::vector<std::pair<std::string, safefs::Tree>> opened;
  for (auto& [path, tree] : opened)
    if (path == dir) return &tree;
  auto root = safefs::Open(dir);
  if (!root) return nullptr;
  if (opened.size() == kKept) opened.erase(opened.begin());
  opened.emplace_back(dir, std::move(*root));
  return &opened.back().second;
}

constexpr std::string_view kPlainLines = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";

// lines: any before the plain answer's own.
StaticAnswer Plain(int status, std::string_view msg, std::string lines = {}) {
  StaticAnswer a;
  a.status = status;
  a.own = std::move(lines);
  a.own += kPlainLines;
  a.body.text.reserve(msg.size() + 1);
  a.body.text = msg;
  a.body.text += '\n';
  a.length = a.body.text.size();
  return a;
}

StaticAnswer NotFound() { return Plain(404, kNotFoundText); }

// The platform's file answer: type, validators, conditional requests and
// ranges, HEAD without a body.
StaticAnswer FileAnswer(const StaticAsk& ask, std::shared_ptr<const SiteFile> f) {
  const struct stat& st = f->file.Info();
  uint64_t size = uint64_t(st.st_size);
  time_t mtime = st.st_mtime;
  bool head = ask.method == "HEAD";
  const std::string& etag = f->etag;

  // Preconditions, in the order HTTP gives them.
  if (!ask.if_match.empty()) {
    if (!http::ETagListHas(ask.if_match, etag, false)) return Plain(412, "412 Precondition Failed");
  } else if (auto since = http::ParseHTTPDate(ask.if_unmodified_since); since && mtime > *since) {
    return Plain(412, "412 Precondition Failed");
  }
  bool not_modified = false;
  if (!ask.if_none_match.empty()) {
    not_modified = http::ETagListHas(ask.if_none_match, etag, true);
  } else if (auto since = http::ParseHTTPDate(ask.if_modified_since); since && mtime <= *since) {
    not_modified = true;
  }
  StaticAnswer a;
  // The file's lines and the file itself go together: a's hold on the file
  // keeps them.
  a.file = std::shared_ptr<const safefs::File>(f, &f->file);
  if (f->has_bytes) a.bytes = &f->bytes;
  if (not_modified) {
    a.status = 304;
    a.bodiless = true;
    a.kept = std::string_view(f->lines).substr(0, f->validators);
    return a;
  }

  std::string_view range = ask.range;
  if (!range.empty() && !ask.if_range.empty()) {
    std::string_view if_range = ask.if_range;
    bool still = if_range.front() == '"' ? if_range == etag : http::ParseHTTPDate(if_range).value_or(-1) == mtime;
    if (!still) range = {};
  }
  a.bodiless = head;
  if (!range.empty()) {
    bool ignore = false;
    auto ranges = ParseRanges(range, size, &ignore);
    if (!ranges) {
      std::string lines;
      AddLine(lines, "Content-Range", "bytes */" + std::to_string(size));
      return Plain(416, "invalid range: failed to overlap", std::move(lines));
    }
    uint64_t sum = 0;
    for (auto& r : *ranges) sum += r.length;
    if (!ignore && ranges->size() == 1) {
      const Range& r = ranges->front();
      a.own = f->lines;
      AddLine(a.own, "Content-Range",
              "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                  std::to_string(size));
      a.status = 206;
      a.length = r.length;
      if (!head) a.body = StaticPiece{"", r.start, r.length};
      return a;
    }
    if (!ignore && ranges->size() > 1 && sum <= size) {
      // Several parts, each with its own head, between boundaries.
      std::string boundary = base::RandomHex(15);
      uint64_t total = 0;
      for (auto& r : *ranges) {
        std::string part = "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                           std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                           "\r\nContent-Type: " + f->type + "\r\n\r\n";
        total += part.size() + r.length;
        if (!head) a.parts.push_back(StaticPiece{std::move(part), r.start, r.length});
      }
      std::string tail = "\r\n--" + boundary + "--\r\n";
      total += tail.size();
      if (!head) a.parts.push_back(StaticPiece{std::move(tail), 0, 0});
      a.own = std::string_view(f->lines).substr(0, f->validators);
      AddLine(a.own, "Content-Type", "multipart/byteranges; boundary=" + boundary);
      a.status = 206;
      a.length = total;
      return a;
    }
  }
  a.kept = f->lines;
  a.length = size;
  if (!head) a.body = StaticPiece{"", 0, size};
  return a;
}

// The answers given before the site is asked for: another method, a path
// that can't name a file of the site. Otherwise rel is set to the path in
// the site's folder.
std::optional<StaticAnswer> Refused(const StaticAsk& ask, std::string& rel) {
  if (ask.method != "GET" && ask.method != "HEAD") return Plain(405, "Method not allowed", "Allow: GET, HEAD\r\n");
  auto clean = CleanPath(ask.path);
  if (!clean) return NotFound();
  rel = std::move(*clean);
  return std::nullopt;
}

// The answer from the folder dir with its rewrites, for rel (Refused).
StaticAnswer AnswerIn(const StaticAsk& ask, const std::string& rel, const std::string& dir,
                      const std::vector<Rewrite>& rewrites) {
  const safefs::Tree* root = OpenedTree(dir);
  if (!root) return NotFound();
  Opened file = OpenFile(dir, *root, rel);
  if (!file.file && !file.unreadable) {
    std::string decoded = base::PercentUnescape(ask.path).value_or(std::string(ask.path));
    for (const auto& rw : rewrites) {
      if (!MatchPath(rw.source, decoded)) continue;
      if (auto dest = CleanPath(rw.destination)) file = OpenFile(dir, *root, *dest);
      break;  // only the first matching rewrite is tried
    }
  }
  if (file.unreadable) return Plain(500, "500 Internal Server Error");
  if (!file.file) return NotFound();
  return FileAnswer(ask, std::move(file.file));
}

// The request's lines by name; the views are into req, which outlives the
// answer's making.
StaticAsk AskOf(const http::Request& req, std::vector<std::string>& held) {
  held.clear();
  held.reserve(6);
  auto line = [&](std::string_view name) -> std::string_view {
    if (!req.headers.Has(name)) return {};
    return held.emplace_back(req.headers.Get(name));
  };
  StaticAsk a;
  a.method = req.method;
  a.path = req.path;
  a.if_match = line("If-Match");
  a.if_unmodified_since = line("If-Unmodified-Since");
  a.if_none_match = line("If-None-Match");
  a.if_modified_since = line("If-Modified-Since");
  a.range = line("Range");
  a.if_range = line("If-Range");
  return a;
}

// Sends length bytes of the file from offset. The server sends them once
// the handler returned: a visitor who reads slowly, or not at all, then
// holds none of the handler threads that every other visitor needs.
void SendRange(http::Exchange& ex, int fd, uint64_t off, uint64_t length) {
  (void)ex.SendFile(fd, off, length);
}

void Send(http::Exchange& ex, const StaticAnswer& a) {
  http::Headers h;
  ForEachLine(a.Lines(), [&](std::string_view name, std::string_view value) { h.Add(std::string(name), std::string(value)); });
  if (a.length) h.Add("Content-Length", std::to_string(*a.length));
  if (!ex.WriteHeader(a.status, h)) return;
  for (const auto& p : a.Pieces()) {
    if (!p.text.empty() && !ex.Write(p.text)) return;
    if (p.length > 0) SendRange(ex, a.file->Fd(), p.offset, p.length);
  }
}

}  // namespace

void ForEachLine(std::string_view lines, const std::function<void(std::string_view, std::string_view)>& f) {
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    f(line.substr(0, colon), line.substr(colon + 2));
  }
}

bool ReadAt(int fd, char* buf, size_t n, uint64_t off, size_t* got) {
  for (;;) {
    ssize_t r = pread(fd, buf, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    *got = size_t(r);
    return true;
  }
}

StaticAnswer AnswerSite(const StaticAsk& ask, const SiteFunc& site) {
  // The site is asked once per request, and only for a request it could
  // answer; its folder and rewrites belong together.
  std::string rel;
  if (auto refused = Refused(ask, rel)) return std::move(*refused);
  auto s = site();
  if (!s) return NotFound();
  return AnswerIn(ask, rel, s->folder, s->rewrites);
}

StaticAnswer AnswerSite(const StaticAsk& ask, const Site& site) {
  std::string rel;
  if (auto refused = Refused(ask, rel)) return std::move(*refused);
  return AnswerIn(ask, rel, site.folder, site.rewrites);
}

StaticAnswer AnswerSites(const StaticAsk& ask, const SiteLookup& lookup) {
  std::string_view p = ask.path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  size_t slash = p.find('/');
  if (slash == std::string_view::npos) return NotFound();
  std::string app(p.substr(0, slash));
  std::string_view rest = p.substr(slash + 1);
  if (app.empty() || app.front() == '.' || app.find('%') != std::string::npos) return NotFound();
  std::string path = "/" + std::string(rest);
  if (!base::PercentUnescape(path)) return NotFound();
  StaticAsk inner = ask;
  inner.path = path;
  return AnswerSite(inner, [&lookup, &app] { return lookup(app); });
}

http::StreamHandler Static(FolderFunc folder, std::vector<Rewrite> rewrites) {
  return [folder = std::move(folder), rewrites = std::move(rewrites)](const http::Request& req, http::Exchange& ex) {
    std::vector<std::string> held;
    StaticAsk ask = AskOf(req, held);
    std::string rel;
    if (auto refused = Refused(ask, rel)) return Send(ex, *refused);
    auto dir = folder();
    if (!dir) return Send(ex, NotFound());
    Send(ex, AnswerIn(ask, rel, *dir, rewrites));
  };
}

http::StreamHandler StaticSite(SiteFunc site) {
  return [site = std::move(site)](const http::Request& req, http::Exchange& ex) {
    std::vector<std::string> held;
    Send(ex, AnswerSite(AskOf(req, held), site));
  };
}

http::StreamHandler StaticSites(SiteLookup lookup) {
  return [lookup = std::move(lookup)](const http::Request& req, http::Exchange& ex) {
    std::vector<std::string> held;
    Send(ex, AnswerSites(AskOf(req, held), lookup));
  };
}

}  // namespace qv::proxy
