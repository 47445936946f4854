/*
 * Builds tar, gzip and zip archives in memory, byte by byte, so that a caller can also make ones
 * whose headers disagree with their contents. Entries are written in the order given, and a
 * claimed size or checksum replaces the real one when it is not negative. A fake disk reading
 * completes the fixture.
 */
#include "qvd/uploads/archive_fixture.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace qv::uploads::fixture {
namespace {

// Writes n - 1 digits and a NUL: 0644 in a field of 8 becomes "0000644".
void Octal(char* p, size_t n, int64_t v) { std::snprintf(p, n, "%0*llo", static_cast<int>(n - 1), static_cast<long long>(v)); }

std::string Header(const std::string& name, char type, int64_t mode, int64_t size, const std::string& link) {
  char b[512] = {};
  std::memcpy(b, name.data(), std::min<size_t>(name.size(), 100));
  Octal(b + 100, 8, mode);
  Octal(b + 108, 8, 0);
  Octal(b + 116, 8, 0);
  Octal(b + 124, 12, size);
  Octal(b + 136, 12, 0);
  // The checksum is defined with its own field read as spaces, so they must be in place before
  // summing.
  std::memset(b + 148, ' ', 8);
  b[156] = type;
  std::memcpy(b + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(b + 257, "ustar\0" "00", 8);
  unsigned sum = 0;
  for (unsigned char c : b) sum += c;
  // Six digits and a NUL fill seven bytes; the eighth keeps its space.
  std::snprintf(b + 148, 8, "%06o", sum);
  return std::string(b, 512);
}

// 700 bytes gain 324; the outer remainder keeps 512 or 0 from gaining a whole block.
std::string Pad(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// Raw deflate (window_bits -15), or with gzip's wrapper (31).
std::string Deflate(const std::string& in, int window_bits = -MAX_WBITS) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // Sized by deflateBound so that a single Z_FINISH call can write it all.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string Gzip(const std::string& data) { return Deflate(data, 16 + MAX_WBITS); }

std::string Tar(const std::vector<TarEntry>& entries, bool end) {
  std::string out;
  for (const auto& e : entries) {
    if (!e.pax.empty()) {
      std::string recs;
      for (const auto& [k, v] : e.pax) {
        std::string body = " " + k + "=" + v + "\n";
        // A pax length counts its own digits, so it is searched for: a body of 98 gives 101, since
        // 98 + 3 = 101.
        size_t len = body.size() + 1;
        while (std::to_string(len).size() + body.size() != len) ++len;
        recs += std::to_string(len) + body;
      }
      out += Header("PaxHeaders/x", 'x', 0644, static_cast<int64_t>(recs.size()), "") + Pad(recs);
    }
    // A claimed size changes the header alone; the data and its padding stay real.
    int64_t size = e.size >= 0 ? e.size : static_cast<int64_t>(e.data.size());
    out += Header(e.name, e.type, e.mode, size, e.link) + Pad(e.data);
  }
  // Two zero blocks mark the end; without them the archive just stops.
  if (end) out += std::string(1024, '\0');
  return out;
}

std::string Zip(const std::vector<ZipEntry>& entries) {
  std::string out, dir;
  for (const auto& e : entries) {
    std::string body = e.deflate ? Deflate(e.data) : e.data;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    uint32_t c = e.claim_crc >= 0 ? static_cast<uint32_t>(e.claim_crc) : crc;
    uint32_t us = e.claim_size >= 0 ? static_cast<uint32_t>(e.claim_size) : static_cast<uint32_t>(e.data.size());
    uint32_t cs = e.claim_compressed >= 0 ? static_cast<uint32_t>(e.claim_compressed) : static_cast<uint32_t>(body.size());
    // Taken before the local header is written, because the central directory must point at its
    // first byte.
    uint32_t offset = static_cast<uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.deflate ? 8 : 0);
    Put16(out, 0);
    Put16(out, 0);
    Put32(out, c);
    Put32(out, cs);
    Put32(out, us);
    Put16(out, static_cast<uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name + body;

    Put32(dir, 0x02014b50);
    Put16(dir, (3u << 8) | 20);  // made on Unix
    Put16(dir, 20);
    Put16(dir, e.flags);
    Put16(dir, e.deflate ? 8 : 0);
    Put16(dir, 0);
    Put16(dir, 0);
    Put32(dir, c);
    Put32(dir, cs);
    Put32(dir, us);
    Put16(dir, static_cast<uint32_t>(e.name.size()));
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    Put16(dir, 0);
    // Unix mode sits in the upper 16 bits of the external attributes.
    Put32(dir, e.unix_mode << 16);
    Put32(dir, offset);
    dir += e.name;
  }
  uint32_t dir_off = static_cast<uint32_t>(out.size());
  out += dir;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(dir.size()));
  Put32(out, dir_off);
  Put16(out, 0);
  return out;
}

// Ignores the path and reports the same figures each time.
StatfsFunc Disk(uint64_t total, uint64_t available) {
  return [total, available](const std::string&) -> base::Result<DiskStat> { return DiskStat{total, available}; };
}

}  // namespace qv::uploads::fixture
