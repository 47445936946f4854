// A reader of zip files from their central directory, on a descriptor that
// allows reads at any offset. Stored and deflated entries; the size and
// CRC-32 of each entry are checked when its data is read to the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace qv::uploads {

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;  // of the local header
  // File type and permission bits in the form of st_mode.
  uint32_t mode = 0;

  bool Encrypted() const { return flags & 1; }
};

// The central directory of the zip at fd, size bytes long.
base::Result<std::vector<ZipEntry>> ReadZipDirectory(int fd, uint64_t size);

// The entry's uncompressed data. At its end the reader checks the entry's
// size and CRC-32; a mismatch or a stream that ends early is an error.
base::Result<std::unique_ptr<base::Reader>> OpenZipEntry(int fd, uint64_t size, const ZipEntry& e);

}  // namespace qv::uploads
