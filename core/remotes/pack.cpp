#include "core/remotes/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/io.h"
#include "base/text.h"
#include "core/remotes/remotes.h"

namespace qv::remotes {

using base::Err;
using base::Result;
using base::Status;

namespace {

Err Refuse(std::string msg) { return Err::Make<Refused>(std::move(msg)); }
Err LinkRefusal(std::string_view name) {
  return Refuse(fmt::format("can't send {}: it's a link (shortcut links and junctions aren't supported)",
                            base::Quote(name)));
}

std::string Base(std::string_view cleaned) {
  size_t slash = cleaned.rfind('/');
  return std::string(slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1));
}

bool IsDirTarget(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Walk {
  std::vector<Entry> out;
  int64_t bytes = 0;

  Status Dir(const std::string& abs, const std::string& rel) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) return base::SysErr("open " + abs, errno);
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int read_errno = errno;
    ::closedir(d);
    if (read_errno != 0) return base::SysErr("read " + abs, read_errno);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string child_rel = rel.empty() ? n : rel + "/" + n;
      const std::string child_abs = abs + "/" + n;
      if (!SafeName(child_rel)) return Refuse(fmt::format("can't send {}: unsupported file name", base::Quote(child_rel)));
      struct stat st;
      if (::lstat(child_abs.c_str(), &st) != 0) return base::SysErr("lstat " + child_abs, errno);
      if (S_ISLNK(st.st_mode)) return LinkRefusal(child_rel);
      if (S_ISDIR(st.st_mode)) {
        if (n == "node_modules" || n == ".git") continue;
        out.push_back(Entry{child_rel, true, 0, ""});
        QV_TRY(Limits());
        QV_TRY(Dir(child_abs, child_rel));
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        return Refuse(fmt::format("can't send {}: it isn't a regular file", base::Quote(child_rel)));
      }
      bytes += st.st_size;
      out.push_back(Entry{child_rel, false, st.st_size, child_abs});
      QV_TRY(Limits());
    }
    return base::Ok();
  }

  Status Limits() const {
    if (static_cast<int64_t>(out.size()) > kMaxEntries) {
      return Refuse(fmt::format("this folder has more than {} files and folders", kMaxEntries));
    }
    if (bytes > kMaxBytes) return Refuse(fmt::format("this folder is bigger than {} GB", kMaxBytes >> 30));
    return base::Ok();
  }
};

// Opens p only when it is still the regular file it was a moment ago.
Result<base::Fd> OpenRegular(const std::string& p) {
  struct stat before;
  if (::lstat(p.c_str(), &before) != 0) return base::SysErr("lstat " + p, errno);
  if (!S_ISREG(before.st_mode)) {
    return Refuse(fmt::format("can't send {}: it changed into a link or special file", base::Quote(p)));
  }
  base::Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!f) return base::SysErr("open " + p, errno);
  struct stat now;
  if (::fstat(f.Get(), &now) != 0) return base::SysErr("fstat " + p, errno);
  if (now.st_dev != before.st_dev || now.st_ino != before.st_ino || !S_ISREG(now.st_mode)) {
    return Refuse(fmt::format("can't send {}: it changed while it was being sent", base::Quote(p)));
  }
  return f;
}

}  // namespace

bool SafeName(std::string_view name) {
  if (name.empty() || name.size() > 4096 || name.front() == '/') return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return base::CleanSlashPath(name) == name;
}

std::string ProjectName(std::string_view path) {
  std::string base = Base(base::CleanSlashPath(path));
  std::string out;
  for (char ch : base) {
    if (out.size() >= 40) break;
    unsigned char c = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(ch)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      continue;
    }
    // A multi-byte character adds one "-" for its first byte only.
    if (c >= 0x80 && c < 0xC0) continue;
    if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "app" : out;
}

Result<std::vector<Entry>> ScanFolder(const std::string& root) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::SysErr("stat " + root, errno);
  if (!S_ISDIR(st.st_mode)) return Refuse(root + " is not a folder");
  Walk w;
  QV_TRY(w.Dir(root, ""));
  return std::move(w.out);
}

Err Unreadable(const std::string& abs) {
  struct stat st;
  bool ok = ::stat(abs.c_str(), &st) == 0;
  if (ok && S_ISDIR(st.st_mode)) ok = ::access(abs.c_str(), R_OK | X_OK) == 0;
  if (ok && S_ISREG(st.st_mode)) ok = ::access(abs.c_str(), R_OK) == 0;
  if (ok) return {};
  const int why = errno;
  errors::Error e = CatalogErr("QV-BUILD-028", {{"path", abs}});
  e.evidence.log_lines = {base::SysErr("open " + abs, why).Message()};
  return AsErr(std::move(e));
}

Result<std::vector<Entry>> ScanSource(const std::string& abs) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) return base::SysErr("lstat " + abs, errno);
  const std::string cleaned = base::CleanSlashPath(abs);
  const std::string b = Base(cleaned);
  if (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && IsDirTarget(abs))) {
    QV_ASSIGN(std::vector<Entry> below, ScanFolder(abs));
    const std::string top = SafeName(b) ? b : ProjectName(abs);
    std::vector<Entry> out;
    out.reserve(below.size() + 1);
    out.push_back(Entry{top, true, 0, ""});
    for (auto& e : below) {
      e.name = top + "/" + e.name;
      out.push_back(std::move(e));
    }
    return out;
  }
  if (S_ISLNK(st.st_mode)) return LinkRefusal(b);
  if (!S_ISREG(st.st_mode)) return Refuse(fmt::format("can't send {}: it isn't a regular file", base::Quote(b)));
  std::string ext;
  if (size_t dot = b.rfind('.'); dot != std::string::npos) ext = b.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".html" && ext != ".htm" && ext != ".zip") {
    return Refuse(fmt::format("can't publish {}: publish a folder, a page (.html) or a .zip", base::Quote(b)));
  }
  if (!SafeName(b)) return Refuse(fmt::format("can't send {}: unsupported file name", base::Quote(b)));
  if (st.st_size > kMaxBytes) return Refuse(fmt::format("this file is bigger than {} GB", kMaxBytes >> 30));
  return std::vector<Entry>{Entry{b, false, st.st_size, abs}};
}

namespace {

constexpr size_t kBlock = 512;

void Octal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL, as every tar reader expects.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

std::string Header(std::string_view name, std::string_view prefix, char type, int mode, int64_t size) {
  std::string h(kBlock, '\0');
  if (!name.empty()) std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  Octal(h.data() + 100, 8, static_cast<uint64_t>(mode));
  Octal(h.data() + 108, 8, 0);
  Octal(h.data() + 116, 8, 0);
  Octal(h.data() + 124, 12, static_cast<uint64_t>(size));
  Octal(h.data() + 136, 12, 0);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  Octal(h.data() + 329, 8, 0);
  Octal(h.data() + 337, 8, 0);
  if (!prefix.empty()) std::memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string ck = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, ck.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Splits a name into the ustar prefix and name fields; false when it does
// not fit them or is not plain ASCII.
bool Fits(std::string_view full, std::string_view* prefix, std::string_view* name) {
  for (unsigned char c : full)
    if (c >= 0x80) return false;
  if (full.size() <= 100) {
    *prefix = {};
    *name = full;
    return true;
  }
  for (size_t slash = full.find('/'); slash != std::string_view::npos; slash = full.find('/', slash + 1)) {
    if (slash <= 155 && full.size() - slash - 1 <= 100 && slash + 1 < full.size()) {
      *prefix = full.substr(0, slash);
      *name = full.substr(slash + 1);
      return true;
    }
  }
  return false;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts itself, so find the width that makes it true.
  size_t body = key.size() + value.size() + 3;  // " " "=" "\n"
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string Padding(int64_t size) {
  size_t rest = static_cast<size_t>(size) % kBlock;
  return std::string(rest ? kBlock - rest : 0, '\0');
}

}  // namespace

Status WriteTar(int fd, const std::vector<Entry>& entries) {
  auto put = [fd](std::string_view bytes) -> Status { return base::WriteAll(fd, bytes); };
  std::vector<char> buf(1 << 16);
  for (const auto& e : entries) {
    base::Fd src;
    if (!e.dir) {
      auto f = OpenRegular(e.src);
      if (!f) return base::Wrap(f.error(), e.name);
      src = std::move(*f);
    }
    const std::string full = e.dir ? e.name + "/" : e.name;
    std::string_view prefix, name;
    if (!Fits(full, &prefix, &name)) {
      const std::string rec = PaxRecord("path", full);
      std::string pax_name = "PaxHeader/" + std::string(std::string_view(full).substr(0, 90));
      QV_TRY(put(Header(pax_name, "", 'x', 0644, static_cast<int64_t>(rec.size()))));
      QV_TRY(put(rec + Padding(static_cast<int64_t>(rec.size()))));
      prefix = {};
      name = std::string_view(full).substr(0, 100);
    }
    QV_TRY(put(Header(name, prefix, e.dir ? '5' : '0', e.dir ? 0755 : 0644, e.dir ? 0 : e.size)));
    if (e.dir) continue;
    int64_t copied = 0;
    const Err changed = base::New(e.name + " changed while it was being sent; publish again");
    while (true) {
      ssize_t n = ::read(src.Get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Wrap(base::SysErr("read " + e.src, errno), e.name);
      }
      if (n == 0) break;
      if (copied + n > e.size) return changed;
      QV_TRY(put(std::string_view(buf.data(), static_cast<size_t>(n))));
      copied += n;
    }
    if (copied != e.size) return changed;
    QV_TRY(put(Padding(e.size)));
  }
  return put(std::string(2 * kBlock, '\0'));
}

Result<Packed> Pack(const std::string& source) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(source, ec).string();
  if (ec) return base::New("can't make " + source + " absolute: " + ec.message());
  QV_ASSIGN(std::vector<Entry> entries, ScanSource(abs));
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/quorvane-upload-XXXXXX.tar";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  Packed p;
  p.f = base::Fd(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (!p.f) return base::SysErr("create " + pattern, errno);
  ::unlink(name.data());  // the archive lives only while it is open
  if (Status st = WriteTar(p.f.Get(), entries); !st) return st.error();
  off_t end = ::lseek(p.f.Get(), 0, SEEK_CUR);
  if (end < 0 || ::lseek(p.f.Get(), 0, SEEK_SET) != 0) return base::SysErr("seek the archive", errno);
  p.size = end;
  p.entries = static_cast<int64_t>(entries.size());
  return p;
}

}  // namespace qv::remotes
