/*
 * Copies state between the daemon's folders and the front's, building each copy under a temporary
 * name beside its target and renaming it once it is complete. CopyFrontState opens the front's
 * folder once, works below that descriptor and gives what it makes to the front's user.
 * UseFrontNodes goes the other way by plain paths and changes no owner. It stores the TreeHash of
 * the tree it took in a mark inside the daemon's copy, so a later call knows that tree again.
 * Links and special files met inside a tree are passed over in both directions.
 */
#include "cmd/qvd/daemon/serve/frontstate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <memory>

#include "base/fd.h"
#include "base/files.h"
#include "base/io.h"
#include "base/text.h"
#include "qvd/safefs/safefs.h"

namespace qv::daemon {

namespace {

constexpr std::string_view kTailscale = "tailscale";
// Lies in the same folder as the final name, so that the rename stays within one file system.
constexpr std::string_view kTailscaleCopy = ".tailscale.copy";
// Sits at the top of the daemon's tree, so it moves together with the tree when that is renamed.
constexpr std::string_view kMark = ".tailscale.from-front";
// No state file of a node comes near this.
constexpr uint64_t kMaxFile = uint64_t{256} << 20;

base::Err NotDir(const std::string& path) { return base::New("front state: " + path + " is not a directory"); }
base::Err NotRegular(const std::string& path) { return base::New("front state: " + path + " is not a regular file"); }

// Runs before the step it names, which lets a test put something in that step's way.
void Hook(const std::string& step) {
  if (const auto& h = FrontStateTestSeams().copy_hook) h(step);
}

// The front's folder itself: made for the front's user when missing, left
// as it is when there.
base::Status FrontDir(const std::string& dir, int64_t uid, std::optional<int64_t> gid) {
  // lstat looks at a link itself, so a link to a folder is refused here too.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return NotDir(dir);
    return base::Ok();
  }
  if (errno != ENOENT) return base::SysErr("front state: stat " + dir, errno);
  if (::mkdir(dir.c_str(), 0700) != 0) return base::SysErr("front state: make " + dir, errno);
  // A group of -1 tells lchown to leave the group as it is when no gid is given.
  if (::lchown(dir.c_str(), static_cast<uid_t>(uid), gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1)) != 0)
    return base::SysErr("front state: change the owner of " + dir, errno);
  return base::Ok();
}

// Splits at the last slash: "cloudflare/bin" gives "cloudflare" and "bin", while "cloudflare"
// gives "." and "cloudflare", with "." meaning the root folder itself.
std::pair<std::string, std::string> Split(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// Reports a step's failure together with a failing close.
base::Status WithClose(base::Status st, base::Fd& fd, const std::string& name) {
  // Released first so that the Fd's destructor doesn't close the same number again. A close can
  // bring a late write error, so it counts even when the step itself went well.
  int raw = fd.Release();
  base::Err closed = ::close(raw) == 0 ? base::Err() : base::SysErr("front state: close " + name, errno);
  if (!st) return base::Join({st.error(), closed});
  if (closed) return closed;
  return base::Ok();
}

// Tries both changes and reports both failures. The owner goes first because changing it can clear
// the set-user and set-group bits, which the 07777 mask carries over.
base::Status Own(int fd, mode_t mode, int64_t uid, std::optional<int64_t> gid, const std::string& name) {
  std::vector<base::Err> errs;
  if (::fchown(fd, static_cast<uid_t>(uid), gid ? static_cast<gid_t>(*gid) : static_cast<gid_t>(-1)) != 0)
    errs.push_back(base::SysErr("front state: change the owner of " + name, errno));
  if (::fchmod(fd, mode & 07777) != 0) errs.push_back(base::SysErr("front state: change the mode of " + name, errno));
  if (base::Err e = base::Join(errs)) return e;
  return base::Ok();
}

base::Status RootDir(int root, const std::string& name, mode_t mode, int64_t uid, std::optional<int64_t> gid) {
  auto [parent, leaf] = Split(name);
  QV_ASSIGN(base::Fd at, safefs::OpenBeneath(root, parent, O_PATH | O_DIRECTORY));
  if (::mkdirat(at.Get(), leaf.c_str(), 0700) != 0) return base::SysErr("front state: make " + name, errno);
  // Opened a second time, for reading, because fchown and fchmod refuse an O_PATH descriptor. Own
  // then sets the exact mode, whatever the umask left of 0700.
  QV_ASSIGN(base::Fd dir, safefs::OpenBeneath(root, name, O_RDONLY | O_DIRECTORY));
  return WithClose(Own(dir.Get(), mode, uid, gid, name), dir, name);
}

// in: the source, opened without following a link.
base::Status CopyFile(base::Fd in, const std::string& source, int root, const std::string& name, mode_t mode,
                      int64_t uid, std::optional<int64_t> gid) {
  struct stat st {};
  // Asks the open descriptor and not the path, which may name something else since the caller
  // looked.
  if (::fstat(in.Get(), &st) != 0) return base::Join({NotRegular(source), base::SysErr("stat " + source, errno)});
  if (!S_ISREG(st.st_mode)) return NotRegular(source);
  // O_EXCL fails on a name that exists, so callers clear leftovers beforehand. The file stays at
  // 0600 until Own runs after the last byte.
  QV_ASSIGN(base::Fd out, safefs::OpenBeneath(root, name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  base::Status st_copy = [&]() -> base::Status {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(in.Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::SysErr("front state: read " + source, errno);
      if (n == 0) break;
      QV_TRY(base::WriteAll(out.Get(), std::string_view(buf, static_cast<size_t>(n))));
    }
    QV_TRY(Own(out.Get(), mode, uid, gid, name));
    // Flushed before the caller renames, so that the final name doesn't lead to contents that a
    // crash has lost.
    if (::fsync(out.Get()) != 0) return base::SysErr("front state: flush " + name, errno);
    return base::Ok();
  }();
  return WithClose(st_copy, out, name);
}

// With "." as the name this flushes the front's folder itself; fsync takes a folder opened for
// reading.
base::Status SyncRoot(int root, const std::string& name) {
  QV_ASSIGN(base::Fd fd, safefs::OpenBeneath(root, name, O_RDONLY));
  base::Status st = ::fsync(fd.Get()) == 0 ? base::Ok() : base::Status(base::SysErr("front state: flush " + name, errno));
  return WithClose(st, fd, name);
}

// Whether name exists in the folder (a link counts); a missing name is no
// failure.
base::Result<bool> Exists(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return base::SysErr("front state: stat " + shown, errno);
}

base::Status SeedTailscale(const std::string& from, int root, int64_t uid, std::optional<int64_t> gid,
                           FrontCopy& out) {
  // Whatever has the name counts, a link or a file too, and the front's state then stays however
  // old it is.
  QV_ASSIGN(bool there, Exists(root, std::string(kTailscale), std::string(kTailscale)));
  if (there) return base::Ok();
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::SysErr("front state: stat " + from, errno);
  }
  // A link or a file in place of the daemon's folder means there is nothing to copy, not a
  // failure.
  if (!S_ISDIR(st.st_mode)) return base::Ok();
  // A run that stopped part-way leaves its copy behind, and mkdirat in RootDir would fail on it.
  QV_TRY(base::RemoveTreeAt(root, std::string(kTailscaleCopy)));
  QV_ASSIGN(safefs::Tree src, safefs::Open(from));
  QV_TRY(src.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    // The walk's "." becomes ".tailscale.copy" and "nodes/app1" becomes
    // ".tailscale.copy/nodes/app1". A folder has to come before its contents, as RootDir makes a
    // single level.
    const std::string name = rel == "." ? std::string(kTailscaleCopy) : std::string(kTailscaleCopy) + "/" + rel;
    if (e.IsDir()) {
      Hook("dir " + name);
      return RootDir(root, name, e.info.st_mode & 07777, uid, gid);
    }
    if (!e.IsRegular()) return base::Ok();
    Hook("file " + name);
    auto in = src.OpenRegular(rel);
    // The entry was regular when the walk saw it but may have been replaced before this open.
    if (!in) return base::Is(in.error(), safefs::ErrNotRegular()) ? NotRegular(from + "/" + rel) : in.error();
    return CopyFile(base::Fd(in->Release()), from + "/" + rel, root, name, e.info.st_mode & 07777, uid, gid);
  }));
  QV_TRY(SyncRoot(root, "."));
  Hook("rename " + std::string(kTailscaleCopy));
  if (::renameat(root, std::string(kTailscaleCopy).c_str(), root, std::string(kTailscale).c_str()) != 0)
    return base::SysErr("front state: rename " + std::string(kTailscaleCopy), errno);
  // Added after the rename, so a failure at any earlier step leaves the name off the list.
  out.copied.emplace_back("tailscale");
  return base::Ok();
}

base::Status SeedConnector(const std::string& from_dir, const std::string& front_dir, int root, int64_t uid,
                           std::optional<int64_t> gid, FrontCopy& out) {
  const std::string program(kCloudflaredProgram);
  const std::string source = from_dir + "/" + program;
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::SysErr("front state: stat " + source, errno);
  }
  // Settled before any folder is made: without a regular program the front gets no cloudflare
  // folder either.
  if (!S_ISREG(st.st_mode)) return base::Ok();
  // Already there (anything by its name counts); a part of its way that
  // is no folder is a failure.
  for (const std::string& name : {std::string("cloudflare"), std::string("cloudflare/bin")}) {
    // The outer folder comes first because RootDir needs the parent. One that is already there
    // keeps its owner and mode.
    auto dir = safefs::OpenBeneath(root, name, O_PATH | O_DIRECTORY);
    if (dir) continue;
    int code = base::ErrnoOf(dir.error());
    if (code == ENOENT) {
      QV_TRY(RootDir(root, name, 0700, uid, gid));
      continue;
    }
    // A file in the way gives ENOTDIR and a link can give ELOOP; both are told with the full path.
    if (code == ENOTDIR || code == ELOOP) return NotDir(front_dir + "/" + name);
    return dir.error();
  }
  QV_ASSIGN(base::Fd bin, safefs::OpenBeneath(root, "cloudflare/bin", O_PATH | O_DIRECTORY));
  QV_ASSIGN(bool there, Exists(bin.Get(), program, "cloudflare/bin/" + program));
  if (there) return base::Ok();
  // A leftover from an earlier run is unlinked first, since CopyFile creates with O_EXCL. Usually
  // there is none, so the result of unlinkat is ignored.
  const std::string tmp = "." + program + ".copy";
  (void)::unlinkat(bin.Get(), tmp.c_str(), 0);
  // O_NOFOLLOW refuses a link put there after the lstat, and O_NONBLOCK keeps the open from
  // waiting on a pipe, which CopyFile then turns down.
  base::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) return base::SysErr("front state: open " + source, errno);
  QV_TRY(CopyFile(std::move(in), source, root, "cloudflare/bin/" + tmp, st.st_mode & 07777, uid, gid));
  Hook("rename " + tmp);
  if (::renameat(bin.Get(), tmp.c_str(), bin.Get(), program.c_str()) != 0)
    return base::SysErr("front state: rename " + tmp, errno);
  out.copied.emplace_back("cloudflared");
  return base::Ok();
}

// Copies the folders and regular files of the tree into target, a folder
// of the daemon's that does not exist yet.
base::Status CopyFromRoot(const safefs::Tree& tree, const std::string& target) {
  return tree.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    const std::string path = rel == "." ? target : target + "/" + rel;
    const mode_t mode = e.info.st_mode & 07777;
    if (e.IsDir()) {
      if (::mkdir(path.c_str(), 0700) != 0) return base::SysErr("front state: make " + path, errno);
      // The umask cuts the mode given to mkdir, so the source's exact mode is set in a second
      // step.
      if (::chmod(path.c_str(), mode) != 0) return base::SysErr("front state: change the mode of " + path, errno);
      return base::Ok();
    }
    if (!e.IsRegular()) return base::Ok();
    auto data = tree.ReadRegular(rel, kMaxFile);
    if (!data) return base::Is(data.error(), safefs::ErrNotRegular()) ? NotRegular(rel) : data.error();
    base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return base::SysErr("front state: create " + path, errno);
    base::Status st = [&]() -> base::Status {
      QV_TRY(base::WriteAll(out.Get(), *data));
      if (::fchmod(out.Get(), mode) != 0) return base::SysErr("front state: change the mode of " + path, errno);
      if (::fsync(out.Get()) != 0) return base::SysErr("front state: flush " + path, errno);
      return base::Ok();
    }();
    return WithClose(st, out, path);
  });
}

base::Status WriteMark(const std::string& path, std::string_view data, mode_t mode) {
  if (const auto& w = FrontStateTestSeams().write_mark) return w(path, data, mode);
  // A front's tree may carry an old mark, because SeedTailscale copies it along with the rest and
  // CopyFromRoot brings it back. O_TRUNC lets the new hash replace it; the mode counts only when
  // the file is created.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return base::SysErr("front state: write " + path, errno);
  base::Status st = base::WriteAll(fd.Get(), data);
  return WithClose(st, fd, path);
}

// Keeps the failure that matters in front and adds the clean-up's own when it had one.
base::Err Both(base::Err first, base::Status second) { return base::Join({first, second ? base::Err() : second.error()}); }

}  // namespace

// One object for the whole process, made on first use and guarded by no lock. A test that sets a
// seam has to reset it.
FrontStateSeams& FrontStateTestSeams() {
  static FrontStateSeams seams;
  return seams;
}

FrontCopy CopyFrontState(const std::string& daemon_tailscale, const std::string& daemon_cloudflared,
                         const std::string& front_dir, int64_t uid, std::optional<int64_t> gid) {
  FrontCopy out;
  if (base::Status st = FrontDir(front_dir, uid, gid); !st) {
    out.err = st.error();
    return out;
  }
  auto root = safefs::Open(front_dir);
  if (!root) {
    out.err = root.error();
    return out;
  }
  if (base::Status st = SeedTailscale(daemon_tailscale, root->Fd(), uid, gid, out); !st) {
    out.err = st.error();
    return out;
  }
  // A Tailscale tree seeded just before stays in place and listed when the connector fails.
  if (base::Status st = SeedConnector(daemon_cloudflared, front_dir, root->Fd(), uid, gid, out); !st)
    out.err = st.error();
  return out;
}

base::Result<std::string> TreeHash(const safefs::Tree& tree) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::New("front state: no SHA-256");
  auto add = [&](std::string_view s) { EVP_DigestUpdate(md.get(), s.data(), s.size()); };
  QV_TRY(tree.Walk([&](const std::string& rel, const safefs::Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    // The mark holds this very hash, so counting it would change the result it records.
    if (rel == kMark) return base::Ok();
    const unsigned mode = e.info.st_mode & 07777;
    if (e.IsDir()) {
      add(fmt::format("d {} {:o}\n", rel, mode));
      return base::Ok();
    }
    if (!e.IsRegular()) return base::Ok();
    auto data = tree.ReadRegular(rel, kMaxFile);
    if (!data) return base::Is(data.error(), safefs::ErrNotRegular()) ? NotRegular(rel) : data.error();
    // A file state.json of mode 0600 with 11 bytes adds "f state.json 600 11", a newline and then
    // the bytes. The size tells where the contents end and the next entry begins.
    add(fmt::format("f {} {:o} {}\n", rel, mode, data->size()));
    add(*data);
    return base::Ok();
  }));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), sum, &n);
  std::string hex;
  // Two digits a byte, so the 32 bytes of SHA-256 become 64 characters.
  for (unsigned i = 0; i < n; i++) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

base::Result<bool> UseFrontNodes(const std::string& front_dir, const std::string& daemon_tailscale) {
  struct stat st {};
  if (::lstat(front_dir.c_str(), &st) != 0 && errno == ENOENT) return false;
  QV_ASSIGN(safefs::Tree root, safefs::Open(front_dir));
  // A front that never set Tailscale up left nothing to take.
  auto state = root.ReadRegular("tailscale/state.json", kMaxFile);
  if (!state) {
    if (base::ErrnoOf(state.error()) == ENOENT) return false;
    if (base::Is(state.error(), safefs::ErrNotRegular())) return NotRegular("tailscale/state.json");
    return state.error();
  }
  QV_ASSIGN(safefs::Tree nodes, root.OpenDir(kTailscale));
  QV_ASSIGN(std::string hash, TreeHash(nodes));
  // The front's tree is compared with the mark, not with the daemon's tree, which may change in
  // use. A mark that is missing or can't be read means the tree is taken again.
  const std::string mark = daemon_tailscale + "/" + std::string(kMark);
  // This very tree was taken before.
  if (auto had = base::ReadFile(mark, 4096); had && base::TrimSpace(*had) == hash) return false;
  // For "data/frontdoor/tailscale" this is "data/frontdoor"; the copy and the kept tree both lie
  // there, so each rename stays among neighbours.
  const std::string parent = daemon_tailscale.substr(0, daemon_tailscale.rfind('/'));
  QV_TRY(base::MkdirAll(parent, 0700));
  const std::string tmp = parent + "/.tailscale.from-front.copy";
  const std::string before = parent + "/.tailscale.before-fallback";
  QV_TRY(base::RemoveTree(tmp));
  if (base::Status c = CopyFromRoot(nodes, tmp); !c) return Both(c.error(), base::RemoveTree(tmp));
  // Written into the copy before the swap, so that the tree and its mark appear under the final
  // name together.
  if (base::Status w = WriteMark(tmp + "/" + std::string(kMark), hash + "\n", 0600); !w)
    return Both(w.error(), base::RemoveTree(tmp));
  bool moved = false;
  if (::lstat(daemon_tailscale.c_str(), &st) == 0) {
    // A rename onto a folder that isn't empty fails, so the tree kept last time goes first. If it
    // can't be removed, the daemon's tree isn't touched.
    base::Status gone = base::RemoveTree(before);
    if (gone && ::rename(daemon_tailscale.c_str(), before.c_str()) != 0)
      gone = base::SysErr("front state: rename " + daemon_tailscale, errno);
    if (!gone) return Both(gone.error(), base::RemoveTree(tmp));
    moved = true;
  }
  if (::rename(tmp.c_str(), daemon_tailscale.c_str()) != 0) {
    std::vector<base::Err> errs{base::SysErr("front state: rename " + tmp, errno)};
    // Puts the daemon's own tree back when the new one couldn't take its place, so that it doesn't
    // start without its nodes.
    if (moved && ::rename(before.c_str(), daemon_tailscale.c_str()) != 0)
      errs.push_back(base::SysErr("front state: rename " + before, errno));
    if (base::Status r = base::RemoveTree(tmp); !r) errs.push_back(r.error());
    return base::Join(errs);
  }
  return true;
}

}  // namespace qv::daemon
