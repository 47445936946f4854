// Test archives made in memory: tar entries of any type and zip files with
// any central-directory values, including ones no honest tool would write.
#pragma once

// Tests list entries in tables that name only the fields that matter to
// each case; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qvd/uploads/uploads.h"

namespace qv::uploads::fixture {

// A disk of total bytes with available of them free, as statfs would tell.
StatfsFunc Disk(uint64_t total, uint64_t available);
// A disk far from full, so the host's own disk use never decides a test.
inline StatfsFunc RoomyDisk() { return Disk(uint64_t{1} << 40, uint64_t{1} << 39); }

struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';
  int64_t mode = 0644;
  std::string link;
  std::vector<std::pair<std::string, std::string>> pax;
  int64_t size = -1;  // the declared size; -1 means data.size()
};
// The archive, ended by two zero blocks unless truncate cuts it short.
std::string Tar(const std::vector<TarEntry>& entries, bool end = true);

// data in one gzip stream.
std::string Gzip(const std::string& data);

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  uint32_t unix_mode = 0100644;
  uint16_t flags = 0;
  // Overrides of what the central directory claims.
  int64_t claim_size = -1;
  int64_t claim_compressed = -1;
  int64_t claim_crc = -1;
};
std::string Zip(const std::vector<ZipEntry>& entries);

}  // namespace qv::uploads::fixture
