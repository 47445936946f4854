// A reader of tar streams: ustar, PAX extended headers and GNU long names
// merged into the entry they describe, entries read one after the other
// as the stream arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace qv::uploads {

struct TarHeader {
  std::string name;
  std::string linkname;
  char type = '0';
  int64_t mode = 0;
  int64_t size = 0;
  std::vector<std::pair<std::string, std::string>> pax;  // the entry's PAX records
};

// Any failure to read a header: not a valid archive.
extern const base::Err ErrBadArchive;

class TarReader final : public base::Reader {
 public:
  explicit TarReader(base::Reader& in) : in_(in) {}
  // The next entry's header; nullopt at the end of the archive. Whatever is
  // left of the previous entry's data is skipped first.
  base::Result<std::optional<TarHeader>> Next();
  // Reads the current entry's data: 0 at its end. A stream that ends inside
  // the data gives 0 early (the caller compares the count with the size).
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Result<bool> ReadBlock(char* block);  // false at a clean end of stream
  base::Status Skip(int64_t n);
  base::Result<std::string> ReadData(int64_t size);

  base::Reader& in_;
  int64_t left_ = 0;     // data bytes of the current entry not read yet
  int64_t padding_ = 0;  // then its padding to the block
};

}  // namespace qv::uploads
