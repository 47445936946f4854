/*
 * Lists a zip's entries from the directory at its end and hands out a reader for one entry's data.
 * ReadZipDirectory finds the end record, follows the 64-bit one where the short fields overflowed,
 * and turns each central record into a ZipEntry; OpenZipEntry uses such an entry to find the data
 * and wraps it in an EntryReader. File access goes through PRead, which leaves the descriptor's
 * own position alone, so several readers can share one descriptor. None of them closes it: the
 * caller keeps it open as long as a reader lives.
 */
#include "qvd/uploads/zip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"

namespace qv::uploads {
namespace {

const base::Err kBadZip = base::New("zip: not a valid zip file");
const base::Err kBadData = base::New("zip: damaged data");

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const unsigned char* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }

// Fills all n bytes or fails: short reads are continued, and a file that ends early is kBadZip
// rather than a partly filled buffer.
base::Status PRead(int fd, void* buf, size_t n, uint64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::SysErr("read zip", errno);
    if (got == 0) return kBadZip;
    p += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return base::Ok();
}

// The mode a zip records: Unix bits when made on Unix, else the MS-DOS
// folder and read-only attributes; a name ending in "/" is a folder.
uint32_t ModeOf(uint16_t made_by, uint32_t external, const std::string& name) {
  uint32_t mode = 0;
  uint8_t creator = static_cast<uint8_t>(made_by >> 8);
  if (creator == 3 || creator == 19) {  // Unix, OS X
    // The upper half has the form of st_mode: 0x81A40000 gives 0x81A4, a regular file with mode
    // 0644. Without type bits the entry counts as a regular file.
    mode = external >> 16;
    if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  } else if (creator == 0 || creator == 11 || creator == 14) {  // MS-DOS, NTFS, VFAT
    mode = (external & 0x10) ? (S_IFDIR | 0777) : (S_IFREG | ((external & 0x01) ? 0444 : 0666));
  } else {
    mode = S_IFREG;
  }
  if (!name.empty() && name.back() == '/') mode = (mode & ~static_cast<uint32_t>(S_IFMT)) | S_IFDIR;
  return mode;
}

class EntryReader final : public base::Reader {
 public:
  EntryReader(int fd, uint64_t start, const ZipEntry& e) : fd_(fd), pos_(start), left_in_(e.compressed), e_(e) {
    if (e.method == 8) {
      std::memset(&z_, 0, sizeof(z_));
      // Negative window bits select raw deflate, since zip data has no zlib header. If this fails,
      // Read reports kBadData and the destructor has nothing to end.
      inflating_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
    }
  }
  ~EntryReader() override {
    if (inflating_) inflateEnd(&z_);
  }

  // For a nonzero n, 0 is returned only at the end and after size and checksum have matched, so a
  // caller must read until 0 to have the data checked.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    size_t got = 0;
    if (e_.method == 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_in_));
      if (want > 0) {
        QV_TRY(PRead(fd_, buf, want, pos_));
        pos_ += want;
        left_in_ -= want;
        got = want;
      }
    } else {
      if (!inflating_) return kBadData;
      // inflate can take input and yield no output yet, for instance on a block header; returning
      // 0 then would look like the end, so the loop goes on.
      while (got == 0 && !stream_end_) {
        if (z_.avail_in == 0 && left_in_ > 0) {
          size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(in_), left_in_));
          QV_TRY(PRead(fd_, in_, want, pos_));
          pos_ += want;
          left_in_ -= want;
          z_.next_in = reinterpret_cast<Bytef*>(in_);
          z_.avail_in = static_cast<uInt>(want);
        }
        z_.next_out = reinterpret_cast<Bytef*>(buf);
        z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1 << 30));
        int rc = inflate(&z_, Z_NO_FLUSH);
        got = std::min<size_t>(n, 1 << 30) - z_.avail_out;
        if (rc == Z_STREAM_END) {
          stream_end_ = true;
        } else if (rc != Z_OK) {
          return kBadData;
        } else if (got == 0 && z_.avail_in == 0 && left_in_ == 0) {
          return kBadData;  // the compressed data ended before the stream did
        }
      }
    }
    if (got > 0) {
      out_ += got;
      crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(got));
      // Stops a stream that grows past its stated size without waiting for its end: with a size of
      // 10 read 4 bytes at a time, the third read fails at 12.
      if (out_ > e_.size) return kBadData;
      return got;
    }
    // The end: the entry must have been exactly as long as it said, with
    // the checksum it said.
    if (out_ != e_.size || crc_ != e_.crc) return kBadData;
    return size_t{0};
  }

 private:
  int fd_;
  uint64_t pos_;
  uint64_t left_in_;
  ZipEntry e_;
  z_stream z_{};
  bool inflating_ = false;
  bool stream_end_ = false;
  char in_[16384];
  uint64_t out_ = 0;
  uLong crc_ = crc32(0, nullptr, 0);
};

}  // namespace

base::Result<std::vector<ZipEntry>> ReadZipDirectory(int fd, uint64_t size) {
  if (size < 22) return kBadZip;
  // The end record lies in the last 64 KiB + 22 bytes (its comment is at
  // most 65535 bytes).
  uint64_t tail = std::min<uint64_t>(size, 65535 + 22);
  std::vector<unsigned char> t(tail);
  QV_TRY(PRead(fd, t.data(), tail, size - tail));
  int64_t at = -1;
  // Searches from the back, so the signature nearest the end wins. Of a 100000-byte file the last
  // 65557 bytes are searched, from offset 34443.
  for (int64_t i = static_cast<int64_t>(tail) - 22; i >= 0; --i)
    if (U32(&t[static_cast<size_t>(i)]) == 0x06054b50) {
      at = i;
      break;
    }
  if (at < 0) return kBadZip;
  const unsigned char* eocd = &t[static_cast<size_t>(at)];
  uint64_t count = U16(eocd + 10);
  uint64_t dir_size = U32(eocd + 12);
  uint64_t dir_off = U32(eocd + 16);
  uint64_t eocd_pos = size - tail + static_cast<uint64_t>(at);
  // All ones in a short field means the real value is in the zip64 record; a 20-byte locator just
  // before the end record points to it.
  if ((count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_off == 0xFFFFFFFF) && eocd_pos >= 20) {
    unsigned char loc[20];
    QV_TRY(PRead(fd, loc, 20, eocd_pos - 20));
    if (U32(loc) == 0x07064b50) {
      uint64_t z64 = U64(loc + 8);
      unsigned char rec[56];
      QV_TRY(PRead(fd, rec, 56, z64));
      if (U32(rec) != 0x06064b50) return kBadZip;
      count = U64(rec + 32);
      dir_size = U64(rec + 40);
      dir_off = U64(rec + 48);
    }
  }
  // dir_off is compared first so that the subtraction can't wrap; the check also keeps the
  // allocation below within the file's size.
  if (dir_off > size || dir_size > size - dir_off) return kBadZip;
  // Each central record takes at least 46 bytes.
  if (count > dir_size / 46 + 1) return kBadZip;
  std::vector<unsigned char> d(dir_size);
  QV_TRY(PRead(fd, d.data(), dir_size, dir_off));
  std::vector<ZipEntry> out;
  size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > d.size() || U32(&d[p]) != 0x02014b50) return kBadZip;
    const unsigned char* r = &d[p];
    ZipEntry e;
    uint16_t made_by = U16(r + 4);
    e.flags = U16(r + 8);
    e.method = U16(r + 10);
    e.crc = U32(r + 16);
    e.compressed = U32(r + 20);
    e.size = U32(r + 24);
    size_t name_len = U16(r + 28), extra_len = U16(r + 30), comment_len = U16(r + 32);
    uint32_t external = U32(r + 38);
    e.offset = U32(r + 42);
    if (p + 46 + name_len + extra_len + comment_len > d.size()) return kBadZip;
    e.name.assign(reinterpret_cast<const char*>(r + 46), name_len);
    // Zip64 sizes and offset, present only for the fields that overflowed.
    const unsigned char* x = r + 46 + name_len;
    size_t xl = extra_len;
    while (xl >= 4) {
      uint16_t id = U16(x), len = U16(x + 2);
      if (4u + len > xl) break;
      if (id == 0x0001) {
        const unsigned char* v = x + 4;
        size_t vl = len;
        // Takes the next 8 bytes for a field of all ones. The order size, compressed, offset
        // matters: if just size and offset overflowed, the first 8 bytes are the size and the next
        // 8 the offset.
        auto take = [&](uint64_t* f) {
          if (*f == 0xFFFFFFFF && vl >= 8) {
            *f = U64(v);
            v += 8;
            vl -= 8;
          }
        };
        take(&e.size);
        take(&e.compressed);
        take(&e.offset);
      }
      x += 4 + len;
      xl -= 4 + len;
    }
    e.mode = ModeOf(made_by, external, e.name);
    out.push_back(std::move(e));
    p += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

base::Result<std::unique_ptr<base::Reader>> OpenZipEntry(int fd, uint64_t size, const ZipEntry& e) {
  if (e.method != 0 && e.method != 8) return base::New("zip: unsupported compression method");
  unsigned char h[30];
  if (e.offset > size || size - e.offset < 30) return kBadZip;
  QV_TRY(PRead(fd, h, 30, e.offset));
  if (U32(h) != 0x04034b50) return kBadZip;
  // The local header has its own name and extra lengths, which can differ from the central ones,
  // so the start is worked out from here: offset 0, name 5 and extra 28 give 63.
  uint64_t start = e.offset + 30 + U16(h + 26) + U16(h + 28);
  if (start > size || e.compressed > size - start) return kBadZip;
  return std::unique_ptr<base::Reader>(new EntryReader(fd, start, e));
}

}  // namespace qv::uploads
