/*
 * Writes a storage folder out as a tar stream and reads such a stream back, into a folder or just
 * to check it. The writer sends an entry's header, body and padding to the sink in that order; the
 * reader takes one header at a time and tests it before its body is placed. Either way a body and
 * its padding must be used up exactly, or the next header would be read from the wrong place. One
 * buffer serves a whole run, so memory doesn't grow with file sizes.
 */
#include "qvd/storage/archive.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/split.h"
#include "base/tar.h"
#include "base/text.h"
#include "qvd/safefs/safefs.h"
#include "qvd/storage/image.h"
#include "qvd/storage/keyed_hash.h"
#include "qvd/storage/xattrs.h"

namespace qv::storage {

namespace {

constexpr std::string_view kXattrRecord = "SCHILY.xattr.";
constexpr size_t kChunk = 1 << 20;
// A PAX header of a copy holds a file's kept attributes, each at most
// kMaxAttrValue bytes; several of them fit.
constexpr size_t kMaxPax = 4 << 20;
// A new ext4 file system has this folder at its top, so copying it would make the restore's
// mkdirat fail on a name already there.
constexpr const char* kLostFound = "lost+found";

// The header has already promised size bytes, so exactly that many must follow: a file that grew
// is cut at size, and one that shrank is an error.
base::Status CopyExactly(int fd, int64_t size, std::vector<char>& buf, const TarSink& out) {
  for (int64_t left = size; left > 0;) {
    ssize_t n = ::read(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysErr("read", errno);
    if (n == 0) return base::New("unexpected end of file");
    QV_TRY(out(std::string_view(buf.data(), size_t(n))));
    left -= n;
  }
  return base::Ok();
}

// The parent of a checked name, lexically; "." for a top-level one.
std::string_view Parent(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
}

base::Status Discard(base::Reader& r, int64_t size, std::vector<char>& buf) {
  for (int64_t left = size; left > 0;) {
    size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
    QV_TRY(base::ReadTarFull(r, buf.data(), n));
    left -= int64_t(n);
  }
  return base::SkipTarPad(r, size);
}

// The open folder of name's parent below root, through no link.
base::Result<base::Fd> ParentDir(int root, std::string_view name) {
  std::string_view parent = Parent(name);
  if (parent == ".") {
    // A duplicate, because the caller's Fd closes what it holds and root must stay open for the
    // entries still to come.
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return base::SysErr("dup", errno);
    return base::Fd(fd);
  }
  return safefs::OpenBeneath(root, parent, O_RDONLY | O_DIRECTORY);
}

std::string BaseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

base::Status ExtractFile(int root, const std::string& name, const base::TarEntry& h, base::Reader& r,
                         std::vector<char>& buf) {
  QV_ASSIGN(base::Fd dir, ParentDir(root, name));
  const std::string base = BaseName(name);
  int fd;
  // The parent is already resolved, so only the last name is opened here; O_EXCL refuses one that
  // exists instead of overwriting it.
  do fd = ::openat(dir.Get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::SysErr("create " + name, errno);
  base::Fd file(fd);
  // The creation mask cuts openat's mode (077 would leave 0600), so it is set again.
  if (::fchmod(file.Get(), 0644) != 0) return base::SysErr("chmod " + name, errno);
  for (int64_t left = h.size; left > 0;) {
    size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size())));
    QV_TRY(base::ReadTarFull(r, buf.data(), n));
    QV_TRY(base::WriteAll(file.Get(), std::string_view(buf.data(), n)));
    left -= int64_t(n);
  }
  for (const auto& [key, value] : h.pax) {
    if (!key.starts_with(kXattrRecord)) continue;
    const std::string attr = key.substr(kXattrRecord.size());
    if (!attr.starts_with(kKeptAttrs)) continue;
    // A file system without such attributes still gets the file's bytes; other failures end the
    // read.
    if (::fsetxattr(file.Get(), attr.c_str(), value.data(), value.size(), 0) != 0 && errno != ENOTSUP) {
      base::Err cause = base::SysErr("setxattr " + attr, errno);
      return base::WrapWith(cause, name + ": its attributes: " + cause.Message());
    }
  }
  // Release first, so that the destructor doesn't close the same number again. On Linux the
  // descriptor is gone even after EINTR, so that counts as closed.
  if (::close(file.Release()) != 0 && errno != EINTR) return base::SysErr("close " + name, errno);
  return base::SkipTarPad(r, h.size);
}

}  // namespace

base::Status WriteStorageTar(const base::Context& ctx, const std::string& folder, const TarSink& out) {
  QV_ASSIGN(safefs::Tree tree, safefs::Open(folder));
  std::vector<char> buf(kChunk);
  QV_TRY(tree.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (ctx.Done()) return ctx.Error();
    if (err) return err;
    if (rel == ".") return base::Ok();
    if (rel == kLostFound && e.IsDir()) return safefs::SkipDir();
    if (e.IsDir()) return out(base::TarHeader(rel + "/", '5', 0755, e.info.st_mtime, 0, ""));
    if (!e.IsRegular()) return base::Ok();
    auto f = tree.OpenRegular(rel);
    if (!f) {
      if (base::Is(f.error(), safefs::ErrNotRegular())) return base::Ok();
      return f.error();
    }
    // From the opened file, not the walk's entry, so size and link count belong to the bytes that
    // are read.
    const struct stat& st = f->Info();
    // A second name of this file may lie outside the folder, so its bytes
    // are not the storage's to give away.
    if (st.st_nlink > 1) return base::Ok();
    QV_ASSIGN(Attrs attrs, FileAttrs(f->Fd(), rel));
    std::string pax;
    for (const auto& [k, v] : attrs) pax += base::TarPaxRecord(std::string(kXattrRecord) + k, v);
    QV_TRY(out(base::TarHeader(rel, '0', 0644, st.st_mtime, st.st_size, "", pax)));
    if (auto st2 = CopyExactly(f->Fd(), st.st_size, buf, out); !st2)
      return base::WrapWith(st2.error(), rel + " changed while it was copied: " + st2.error().Message());
    std::string_view pad = base::TarPad(st.st_size);
    if (!pad.empty()) QV_TRY(out(pad));
    return base::Ok();
  }));
  return out(base::TarEnd());
}

base::Result<std::string> StorageTarName(std::string_view raw, bool folder) {
  std::string name(raw);
  if (folder && !name.empty() && name.back() == '/') name.pop_back();
  auto bad = [&] { return base::New("bad name " + base::Quote(raw)); };
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
    return bad();
  // Refused rather than cleaned, since names are compared by hash: "a//b" and "a/b" would pass as
  // two entries. A leading ".." survives cleaning, hence the loop below.
  if (base::CleanSlashPath(name) != name) return bad();
  for (std::string_view part : base::SplitOn(name, '/'))
    if (part == "." || part == "..") return bad();
  return name;
}

uint64_t StorageTarEntries(int64_t disk_mb, const std::string& target) {
  // MakeImage asks for one inode per 4096 bytes: 1024 MB gives an image of 1170 MiB and 299520
  // entries.
  uint64_t most = uint64_t(ImageSize(disk_mb)) / 4096;
  if (target.empty()) return most;
  struct statvfs s {};
  if (::statvfs(target.c_str(), &s) != 0 || s.f_files == 0) return most;
  const uint64_t reserve = s.f_files / 20;
  // With 100000 inodes the reserve is 5000: 20000 free leave room for 15000, and 3000 free leave 0
  // instead of wrapping round.
  const uint64_t room = s.f_ffree > reserve ? s.f_ffree - reserve : 0;
  return std::min(most, room);
}

base::Result<int64_t> ExtractStorageTar(base::Reader& r, const std::string& target, int64_t byte_limit,
                                        uint64_t entry_limit, const TarOwner& owner) {
  std::optional<safefs::Tree> root;
  if (!target.empty()) {
    QV_ASSIGN(safefs::Tree t, safefs::Open(target));
    root = std::move(t);
  }
  // The names seen, as keyed hashes: true for a folder.
  const HashKey key = HashKey::Random();
  std::unordered_map<uint64_t, bool> seen;
  // The root counts as seen, so top-level names find their parent ".".
  seen[KeyedHash(key, ".")] = true;
  std::vector<char> buf(kChunk);
  int64_t files = 0, bytes = 0;
  for (uint64_t n = 1;; n++) {
    QV_ASSIGN(auto next, base::ReadTarHeader(r, kMaxPax));
    if (!next) return files;
    base::TarEntry& h = *next;
    // Tested after the end of the stream, so exactly entry_limit entries pass; skipped ones count
    // too, as continue still raises n.
    if (n > entry_limit)
      return base::New("it holds more than the " + std::to_string(entry_limit) +
                       " entries this app's storage can hold");
    QV_ASSIGN(std::string name, StorageTarName(h.name, h.type == '5'));
    if (name == kLostFound || name.starts_with(std::string(kLostFound) + "/")) {
      QV_TRY(Discard(r, h.size, buf));
      continue;
    }
    auto parent = seen.find(KeyedHash(key, Parent(name)));
    // A parent seen as a file is refused as well: "f" and then "f/x" gives this error.
    if (parent == seen.end() || !parent->second) return base::New(name + " comes before its folder");
    const uint64_t id = KeyedHash(key, name);
    if (seen.count(id)) return base::New(name + " is in it twice");
    if (h.type == '0') {
      // Subtracting can't overflow as bytes + h.size could. With a limit of 10000 and 9000 taken,
      // 1000 more passes and 1001 doesn't.
      if (h.size < 0 || h.size > byte_limit - bytes)
        return base::New("its files are larger than the copy itself (" + std::to_string(byte_limit) + " bytes)");
      bytes += h.size;
      for (const auto& [k, v] : h.pax) {
        if (k.starts_with(std::string(kXattrRecord) + std::string(kKeptAttrs)) && v.size() > kMaxAttrValue)
          return base::New(name + ": an attribute larger than " + std::to_string(kMaxAttrValue) + " bytes");
      }
      if (root) {
        QV_TRY(ExtractFile(root->Fd(), name, h, r, buf));
      } else {
        QV_TRY(Discard(r, h.size, buf));
      }
      seen[id] = false;
      files++;
    } else if (h.type == '5') {
      if (root) {
        QV_ASSIGN(base::Fd dir, ParentDir(root->Fd(), name));
        if (::mkdirat(dir.Get(), BaseName(name).c_str(), 0755) != 0) return base::SysErr("mkdir " + name, errno);
        QV_ASSIGN(base::Fd made, safefs::OpenBeneath(root->Fd(), name, O_RDONLY | O_DIRECTORY));
        if (::fchmod(made.Get(), 0755) != 0) return base::SysErr("chmod " + name, errno);
      }
      QV_TRY(Discard(r, h.size, buf));
      seen[id] = true;
    } else {
      return base::New(name + " is not a folder or a file");
    }
    // Comes after the mode and attributes are set and, for a folder, before anything is put in it.
    if (root && owner) QV_TRY(owner(root->Fd(), name));
  }
}

}  // namespace qv::storage
