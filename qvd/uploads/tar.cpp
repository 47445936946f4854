/*
 * Reads a tar archive front to back from a stream, one 512-byte block at a time, without seeking.
 * The caller alternates between Next, which returns the next entry's header or an empty optional
 * at the end, and Read, which hands out that entry's data. Both share left_ and padding_, the data
 * and filler bytes still ahead in the stream, so Next can skip whatever the caller did not read.
 * The free functions decode single header fields and PAX records and report malformed input as
 * false, which Next turns into ErrBadArchive.
 */
#include "qvd/uploads/tar.h"

#include <cstring>

namespace qv::uploads {

const base::Err ErrBadArchive = base::New("uploads: not a valid archive");

namespace {

constexpr size_t kBlock = 512;

// A field that fills its whole width has no NUL, so the length is bounded by n as well.
std::string Field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Octal with optional spaces and NULs, or GNU base-256 for large values.
bool Number(const char* p, size_t n, int64_t* out) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    // Base-256: the first byte's top bit marks it; negative values are not
    // meaningful for sizes and modes.
    if (static_cast<unsigned char>(p[0]) & 0x40) return false;
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      // With v below 2^55 the shift by 8 stays below 2^63, so the result fits int64_t.
      if (v >> 55) return false;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    *out = static_cast<int64_t>(v);
    return true;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  uint64_t v = 0;
  // Stays false for a field of only spaces and NULs, which then counts as 0 and not as an error.
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Same bound as above for octal: below 2^60, times 8 stays below 2^63.
    if (v >> 60) return false;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  // Only filler may follow the digits, so "644 " passes and "64x" fails.
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  *out = any ? static_cast<int64_t>(v) : 0;
  return true;
}

// The checksum is taken with its own eight bytes (148 to 155) read as spaces. Both sums are
// accepted because some old tar programs added the bytes as signed chars; the two differ only when
// a byte is above 127.
bool ChecksumOK(const char* b) {
  int64_t want = 0;
  if (!Number(b + 148, 8, &want)) return false;
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    unsigned char c = (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    u += c;
    s += static_cast<signed char>(c);
  }
  return want == u || want == s;
}

// "len key=value\n" records.
bool ParsePax(std::string_view data, std::vector<std::pair<std::string, std::string>>* out) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    size_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      len = len * 10 + static_cast<size_t>(data[i] - '0');
      // Checked after each digit, so a long run of digits stops here before len can overflow.
      if (len > data.size()) return false;
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return false;
    // The length counts the whole record, including its own digits, the space and the newline. For
    // "12 path=a/b\n", len is 12 and sp is 2, which leaves the 8 characters "path=a/b".
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    out->emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1)));
    data.remove_prefix(len);
  }
  return true;
}

}  // namespace

// Returns false only when the stream ends exactly between blocks; an end inside a block is an
// error. The loop is needed because one read may return fewer bytes than asked for.
base::Result<bool> TarReader::ReadBlock(char* block) {
  size_t got = 0;
  while (got < kBlock) {
    QV_ASSIGN(size_t n, in_.Read(block + got, kBlock - got));
    if (n == 0) {
      if (got == 0) return false;
      return ErrBadArchive;
    }
    got += n;
  }
  return true;
}

base::Status TarReader::Skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, sizeof(buf)));
    QV_ASSIGN(size_t got, in_.Read(buf, want));
    if (got == 0) return ErrBadArchive;
    n -= static_cast<int64_t>(got);
  }
  return base::Ok();
}

base::Result<std::string> TarReader::ReadData(int64_t size) {
  // Long names and PAX headers are small; a huge one is not an archive of
  // ours.
  if (size < 0 || size > (1 << 20)) return ErrBadArchive;
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    QV_ASSIGN(size_t n, in_.Read(data.data() + got, data.size() - got));
    if (n == 0) return ErrBadArchive;
    got += n;
  }
  // Data is filled up to a whole block: 700 bytes need 324 more. The outer remainder turns 512
  // into 0 when the size is already a multiple.
  int64_t pad = (static_cast<int64_t>(kBlock) - size % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
  QV_TRY(Skip(pad));
  return data;
}

base::Result<std::optional<TarHeader>> TarReader::Next() {
  // Moves past what the caller left unread of the previous entry, since a header is only found at
  // a block boundary.
  QV_TRY(Skip(left_ + padding_));
  left_ = padding_ = 0;

  std::optional<std::string> long_name, long_link;
  std::vector<std::pair<std::string, std::string>> pax;
  char b[kBlock];
  for (;;) {
    QV_ASSIGN(bool more, ReadBlock(b));
    if (!more) {
      // A stream that ends where a header would start is the end of an
      // archive only when nothing is waiting for its entry.
      if (long_name || long_link || !pax.empty()) return ErrBadArchive;
      return std::optional<TarHeader>();
    }
    static const char kZero[kBlock] = {};
    // One zero block followed by the end of the stream is accepted like the usual two; a zero
    // block followed by other content is not.
    if (std::memcmp(b, kZero, kBlock) == 0) {
      QV_ASSIGN(bool again, ReadBlock(b));
      if (!again || std::memcmp(b, kZero, kBlock) == 0) return std::optional<TarHeader>();
      return ErrBadArchive;
    }
    if (!ChecksumOK(b)) return ErrBadArchive;
    TarHeader h;
    h.type = b[156];
    if (!Number(b + 100, 8, &h.mode) || !Number(b + 124, 12, &h.size) || h.size < 0) return ErrBadArchive;
    // These entries describe the one after them, so their values are held across loop turns until
    // a real header arrives.
    if (h.type == 'x' || h.type == 'L' || h.type == 'K') {
      QV_ASSIGN(std::string data, ReadData(h.size));
      if (h.type == 'x') {
        if (!ParsePax(data, &pax)) return ErrBadArchive;
      } else {
        std::string v = Field(data.data(), data.size());
        (h.type == 'L' ? long_name : long_link) = std::move(v);
      }
      continue;
    }
    h.name = Field(b, 100);
    h.linkname = Field(b + 157, 100);
    // The NUL is part of the match: GNU headers have a space there and use the prefix area for
    // other things.
    bool ustar = std::memcmp(b + 257, "ustar\0", 6) == 0;
    if (ustar) {
      std::string prefix = Field(b + 345, 155);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    // Order sets precedence: the header's own fields first, then GNU long names, then PAX records,
    // where a later duplicate key wins.
    if (long_name) h.name = *long_name;
    if (long_link) h.linkname = *long_link;
    for (const auto& [k, v] : pax) {
      if (k == "path") h.name = v;
      else if (k == "linkpath") h.linkname = v;
      else if (k == "size") {
        int64_t s = 0;
        // Eighteen digits always fit int64_t, so the sum below cannot overflow.
        if (v.empty() || v.size() > 18) return ErrBadArchive;
        for (char c : v) {
          if (c < '0' || c > '9') return ErrBadArchive;
          s = s * 10 + (c - '0');
        }
        h.size = s;
      }
    }
    h.pax = std::move(pax);
    // The old NUL type: a folder when its name says so.
    if (h.type == '\0') h.type = (!h.name.empty() && h.name.back() == '/') ? '5' : '0';
    // Only regular files carry data we read; other entries' data is skipped.
    left_ = (h.type == '1' || h.type == '2' || h.type == '3' || h.type == '4' || h.type == '5' || h.type == '6')
                ? 0
                : h.size;
    // Computed after a PAX size has replaced the header's, as the stream is laid out by the final
    // size.
    padding_ = (static_cast<int64_t>(kBlock) - left_ % static_cast<int64_t>(kBlock)) % static_cast<int64_t>(kBlock);
    return std::optional<TarHeader>(std::move(h));
  }
}

base::Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (left_ <= 0) return size_t{0};
  // Capped at the entry's remaining data, so a large buffer never receives padding or the next
  // header.
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  QV_ASSIGN(size_t got, in_.Read(buf, want));
  left_ -= static_cast<int64_t>(got);
  if (got == 0) left_ = padding_ = 0;  // the stream ended inside the data
  return got;
}

}  // namespace qv::uploads
