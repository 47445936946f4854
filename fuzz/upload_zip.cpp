// The upload zip reader: the central directory, each entry's local header
// and data (stored or deflated, size and CRC-32 checked), and unzipping into
// a folder with the names and modes checked.
//
// What must hold: an entry read to its end without an error gave exactly
// the size and CRC-32 its record says; an unzip writes nothing outside its
// folder and only plain folders and files there, at names the check lets
// through, within the limits; and when it succeeds each file holds the data
// of the entry of its name.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <map>

#include "fuzz/fuzz.h"
#include "fuzz/upload_folder.h"
#include "qvd/uploads/archive_fixture.h"
#include "qvd/uploads/unpack.h"
#include "qvd/uploads/zip.h"

namespace {

constexpr int64_t kEntries = 200, kBytes = 4 << 20;

// The name an entry is unpacked under: one final "/" and a leading "./"
// taken off.
std::string Unpacked(std::string name) {
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (name.starts_with("./")) name.erase(0, 2);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != ssize_t(size)) std::abort();
  if (auto entries = qv::uploads::ReadZipDirectory(fd, size)) {
    std::map<std::string, std::string> read;  // what each entry read whole gave
    std::map<std::string, int> named;
    char buf[8192];
    size_t budget = 8 << 20;
    for (const auto& e : *entries) {
      named[Unpacked(e.name)]++;
      auto r = qv::uploads::OpenZipEntry(fd, size, e);
      if (!r) continue;
      std::string got;
      bool whole = false;
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n) break;
        if (*n == 0) {
          whole = true;
          break;
        }
        if (*n > budget) break;
        budget -= *n;
        got.append(buf, *n);
      }
      if (whole) {
        uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(got.data()), uInt(got.size()));
        if (got.size() != e.size || crc != e.crc) qv::fuzz::Fail("a zip entry read whole is not the one its record says");
        read[Unpacked(e.name)] = std::move(got);
      }
      if (budget < sizeof buf) break;
    }
    qv::fuzz::ScratchDir s;
    const std::string sub = "a/b/up";
    const std::string dir = qv::fuzz::Nest(s, sub);
    auto st = qv::uploads::Unzip(dir, fd, size, kEntries, kBytes, qv::uploads::fixture::RoomyDisk());
    qv::fuzz::CheckUnpacked(s, sub, kEntries, kBytes, [&](const qv::fuzz::Found& f) {
      if (!st) return;
      if (!named.count(f.path)) qv::fuzz::Fail("an unzip wrote " + f.path + ", which no entry names");
      if (auto it = read.find(f.path); it != read.end() && named[f.path] == 1) {
        std::ifstream in(dir + "/" + f.path, std::ios::binary);
        std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (have != it->second) qv::fuzz::Fail("an unzip wrote " + f.path + " with other data than its entry's");
      }
    });
  }
  ::close(fd);
  return 0;
}
