/*
 * Installs the pinned program into a folder. EnsureTailscaled reuses an installed copy whose
 * SHA-256 matches the digest file beside it; otherwise it streams the tarball to a hidden
 * temporary file, compares its digest with the pin, and only then lets Extract read it through
 * GzReader. The program is unpacked under a second temporary name, hashed by FileSHA and renamed
 * into place, with the digest file written last. Unlink guards remove the temporaries on the way
 * out.
 */
#include "qvd/frontdoor/tailscale/fetch.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/hex.h"
#include "base/io.h"
#include "base/random.h"
#include "base/tar.h"
#include "qvd/front/cloudflare_connector.h"

namespace qv::tailscale {

namespace {

constexpr const char* kTarballBase = "https://pkgs.tailscale.com/stable";

base::Err Errno(const std::string& what) { return base::New(what + ": " + std::strerror(errno)); }

// The gzip stream of a descriptor it does not own, inflated.
class GzReader final : public base::Reader {
 public:
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer. A failed init is
  // kept in ok_, and Read reports it.
  explicit GzReader(int fd) : fd_(fd) { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzReader() override {
    if (ok_) inflateEnd(&z_);
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!ok_) return base::New("tailscale: gzip: no inflater");
    if (ended_ || n == 0) return size_t(0);
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = uInt(n);
    // inflate may consume input, such as the gzip header, without producing output, so this loops
    // until at least one byte is out: for a non-zero n, a result of 0 tells the caller the stream
    // has ended.
    while (z_.avail_out == n) {
      if (z_.avail_in == 0) {
        ssize_t got = ::read(fd_, in_, sizeof in_);
        if (got < 0) return Errno("tailscale: read the tarball");
        if (got == 0) return base::New("tailscale: the tarball ends too soon");
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = uInt(got);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK) return base::New("tailscale: the tarball is not gzip");
    }
    return n - z_.avail_out;
  }

 private:
  int fd_;
  z_stream z_{};
  bool ok_ = false, ended_ = false;
  char in_[1 << 16];
};

base::Result<std::string> FileSHA(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) EVP_DigestUpdate(md.get(), buf, size_t(n));
  const int e = errno;
  ::close(fd);
  if (n < 0) return base::New(path + ": " + std::strerror(e));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

struct Unlink {
  std::string name;
  ~Unlink() {
    if (!name.empty()) ::unlink(name.c_str());
  }
};

// Takes the one entry named want out of the tarball at tgz into out.
base::Status Extract(const std::string& tgz, const std::string& want, const std::string& out) {
  int in = ::open(tgz.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno(tgz);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  GzReader gz(in);
  // The walk goes on to the end of the archive after a match, so a second entry of the same name
  // is an error.
  int found = 0;
  for (;;) {
    QV_ASSIGN(std::optional<base::TarEntry> e, base::ReadTarHeader(gz, 1 << 16));
    if (!e) break;
    if (e->size < 0 || e->size > int64_t(kTarballMax)) return base::New("tailscale: a tarball entry is too large");
    const bool mine = e->name == want && (e->type == '0' || e->type == '\0');
    int fd = -1;
    if (mine) {
      if (++found > 1) return base::New("tailscale: the tarball holds " + want + " twice");
      fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
      if (fd < 0) return Errno(out);
    }
    char buf[1 << 16];
    int64_t left = e->size;
    base::Status st = base::Ok();
    // Each body is read in full even when it isn't wanted (fd is -1), because the stream can't
    // seek. A body of 150000 bytes passes as 65536, 65536 and 18928.
    while (left > 0 && st) {
      const size_t take = size_t(std::min<int64_t>(left, sizeof buf));
      st = base::ReadTarFull(gz, buf, take);
      if (st && fd >= 0) {
        size_t off = 0;
        while (off < take) {
          ssize_t w = ::write(fd, buf + off, take - off);
          if (w < 0) {
            st = Errno(out);
            break;
          }
          off += size_t(w);
        }
      }
      left -= int64_t(take);
    }
    // A close can report a late write error; it counts only if nothing failed before. Returning st
    // waits until after this, so the descriptor isn't leaked.
    if (fd >= 0 && ::close(fd) != 0 && st) st = Errno(out);
    QV_TRY(st);
    QV_TRY(base::SkipTarPad(gz, e->size));
  }
  if (found != 1) return base::New("tailscale: the tarball holds no " + want);
  return base::Ok();
}

}  // namespace

const std::map<std::string, std::string>& TailscalePins() {
  static const std::map<std::string, std::string> pins = {
      {"amd64", "e56693ff74a64f2591b7e819c280635a100aae1ddfb0ef058fcd052b7cd8d16c"},
      {"arm64", "d6bed2720310b328b861f943d7b4016c5358a9bad60575eb51e8143b79068484"},
  };
  return pins;
}

base::Result<std::string> EnsureTailscaled(const base::Context& ctx, const std::string& folder,
                                           const front::DownloadSettings& s) {
  const auto& pins = s.pins.empty() ? TailscalePins() : s.pins;
  const std::string arch = s.arch.empty() ? front::BuildArch() : s.arch;
  auto pin = pins.find(arch);
  if (arch.empty() || pin == pins.end()) return base::New("no pinned tailscaled for this CPU type");
  const std::string ver = kTailscaleVersion;
  const std::string path = folder + "/tailscaled-" + ver;
  const std::string sum = path + ".sha256";
  // The program's own digest, written when it was taken from a checked
  // tarball, shows it is still that program.
  if (auto want = base::ReadFile(sum, 128); want) {
    if (auto has = front::FileHasSHA(path, *want); has && *has) return path;
  }
  QV_TRY(base::MkdirAll(folder, 0700));

  Unlink tgz{folder + "/.tailscale-" + base::RandomHex(8) + ".tgz"};
  int fd = ::open(tgz.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Errno(tgz.name);
  size_t got = 0;
  base::Err write_err;
  const front::Sink sink = [&](std::string_view chunk) {
    // Keeps at most one byte past the limit, enough to show the overrun: with got at 104857590, a
    // chunk of 100 gives take 11, got becomes 104857601 and the sink returns false.
    const size_t take = std::min(chunk.size(), kTarballMax + 1 - got);
    got += take;
    size_t off = 0;
    while (off < take) {
      ssize_t n = ::write(fd, chunk.data() + off, take - off);
      if (n < 0) {
        write_err = Errno(tgz.name);
        return false;
      }
      off += size_t(n);
    }
    return got <= kTarballMax;
  };
  std::string base = s.base.empty() ? std::string(kTarballBase) : s.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string file = "tailscale_" + ver + "_" + arch + ".tgz";
  base::Status fetched = s.fetch ? s.fetch(ctx, base + "/" + file, sink) : front::HTTPGet(ctx, base + "/" + file, sink, s.ca_file);
  const int closed = ::close(fd);
  if (!fetched) return base::WrapWith(fetched.error(), "download tailscale: " + fetched.error().Message());
  if (write_err) return base::WrapWith(write_err, "download tailscale: " + write_err.Message());
  if (closed != 0) return Errno("download tailscale: " + tgz.name);
  auto ok = front::FileHasSHA(tgz.name, pin->second);
  if (!ok) return ok.error();
  // The size is tested again because a fetch can report success after the sink refused more.
  if (got > kTarballMax || !*ok)
    return base::New("download tailscale: the file doesn't match the pinned " + ver + " release");

  // In the same folder as path, so the rename below stays within one filesystem and replaces the
  // file in one step.
  Unlink bin{folder + "/.tailscaled-" + base::RandomHex(8)};
  QV_TRY(Extract(tgz.name, "tailscale_" + ver + "_" + arch + "/tailscaled", bin.name));
  // The pin covers the tarball, not the program, so later runs need this digest to check the
  // installed file.
  QV_ASSIGN(std::string digest, FileSHA(bin.name));
  // The umask can take bits from the mode given to open; chmod sets it exactly.
  if (::chmod(bin.name.c_str(), 0700) != 0) return Errno(bin.name);
  if (::rename(bin.name.c_str(), path.c_str()) != 0) return Errno(path);
  bin.name.clear();
  // Written last: if the process stops before this, the next call finds no matching digest and
  // downloads again.
  QV_TRY(base::WriteFileAtomic(sum, digest, 0600));
  return path;
}

}  // namespace qv::tailscale
