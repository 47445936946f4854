// The upload zip reader: the central directory, each entry's local header
// and data (stored or deflated, size and CRC-32 checked), and unzipping into
// a folder with the names and modes checked.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "qvd/uploads/unpack.h"
#include "qvd/uploads/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("zip", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != ssize_t(size)) std::abort();
  if (auto entries = qv::uploads::ReadZipDirectory(fd, size)) {
    char buf[8192];
    size_t budget = 8 << 20;
    for (const auto& e : *entries) {
      auto r = qv::uploads::OpenZipEntry(fd, size, e);
      if (!r) continue;
      for (;;) {
        auto n = (*r)->Read(buf, sizeof buf);
        if (!n || *n == 0 || *n > budget) break;
        budget -= *n;
      }
      if (budget < sizeof buf) break;
    }
    qv::fuzz::ScratchDir dir;
    (void)qv::uploads::Unzip(dir.path(), fd, size, 200, 4 << 20);
  }
  ::close(fd);
  return 0;
}
