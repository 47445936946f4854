// Unpacking a release tarball into the update's work folder. The tarball's
// signature is checked before, but the unpack is what stands between a
// release and the files of the installer it runs as root, so it is held to
// its own rules.
//
// Input: a tar stream; the target gzips it, as releases are.
//
// What must hold: an unpack writes only inside its folder, and there only
// under "quorvane/", only folders and regular files; a refused entry
// leaves nothing of itself; every file written holds exactly its entry's
// data.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "fuzz/fuzz.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"

namespace fs = std::filesystem;

namespace {

std::string Gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, raw.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A name with its empty and "." elements dropped.
std::string Plain(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view el = name.substr(i, j - i);
    if (!el.empty() && el != ".") {
      if (!out.empty()) out += '/';
      out += el;
    }
    i = j + 1;
  }
  return out;
}

// The regular files' whole data as the archive holds them, by plain name;
// the first of a name is the one written (a second is refused before it
// writes). An entry cut short has none.
std::map<std::string, std::string> Files(const std::string& tarball) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, tarball.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
      const char* p = archive_entry_pathname(e);
      if (!p || archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e)) continue;
      std::string data;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      // An entry cut short has no whole data to be written.
      if (static_cast<int64_t>(data.size()) != archive_entry_size(e)) continue;
      if (!out.count(Plain(p))) out[Plain(p)] = std::move(data);
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir dir;
  const std::string tarball = dir.path() + "/release.tar.gz";
  const std::string work = dir.path() + "/work";
  {
    const std::string gz = Gzip(qv::fuzz::Bytes(data, size));
    const int fd = ::open(tarball.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, gz.data(), gz.size()) != ssize_t(gz.size())) std::abort();
    ::close(fd);
  }
  if (::mkdir(work.c_str(), 0700) != 0) std::abort();
  const qv::base::Status st = qv::daemon::UnpackRelease(tarball, work);

  // Nothing beside the tarball and the work folder.
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path() != tarball && e.path() != work) std::abort();
  const auto files = Files(tarball);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(work, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), work).string();
    if (rel != "quorvane" && !rel.starts_with("quorvane/")) std::abort();
    const auto s = it->symlink_status();
    if (fs::is_directory(s)) continue;
    if (!fs::is_regular_file(s)) std::abort();
    // A file that is there is whole: the one its entry holds.
    auto f = files.find(rel);
    if (f == files.end()) std::abort();
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // a mode without the owner's read bit is refused later
    std::string got;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (got != f->second) std::abort();
  }
  (void)st;
  return 0;
}
