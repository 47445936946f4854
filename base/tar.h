// The tar stream's own layout, shared by every tar this tree writes and
// reads itself (the backup object, the storage archive): ustar header
// blocks, PAX extended headers for what a ustar field can't hold, and the
// reading of one entry's header with its PAX records applied. Both ends
// write no owner, group or user names; bodies and policy (which names and
// types an archive may hold) are the caller's.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace qv::base {

inline constexpr size_t kTarBlock = 512;

// One PAX record: "<length> <key>=<value>\n", the length counting itself.
std::string TarPaxRecord(std::string_view key, std::string_view value);

// The header of one entry as it goes into the stream: a PAX extended
// header ("PaxHeaders/<name>", type 'x') when the name or link is longer
// than a ustar field or not plain ASCII, when the size needs more than 33
// bits, or when extra_pax (records made by TarPaxRecord) is not empty;
// then the ustar block itself. Owner and group are 0, and mtime before
// 1970 is written as 0.
std::string TarHeader(const std::string& name, char type, uint32_t mode, int64_t mtime, int64_t size,
                      const std::string& link, const std::string& extra_pax = "");

// The zero bytes that follow a body of size bytes.
std::string_view TarPad(int64_t size);
// The two zero blocks that end a stream.
std::string_view TarEnd();

// One entry's header as read, its PAX records applied to the name, the
// link and the size; every record is kept in pax.
struct TarEntry {
  std::string name, link;
  char type = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::map<std::string, std::string> pax;
};

// Reads the next header: none at the stream's end (a zero block). A
// malformed block or record reads "bad archive header" or "bad archive
// record", a PAX header over max_pax bytes "archive record too large", a
// stream that stops inside a block "unexpected end of the archive"; the
// reader's own errors come back as they are.
Result<std::optional<TarEntry>> ReadTarHeader(Reader& r, size_t max_pax);

// Reads exactly n bytes; a stream that ends first gives "unexpected end of
// the archive".
Status ReadTarFull(Reader& r, char* buf, size_t n);
// Reads and drops the padding after a body of size bytes.
Status SkipTarPad(Reader& r, int64_t size);

}  // namespace qv::base
