/*
 * Turns entry metadata into 512-byte header blocks and back. When writing, TarHeader puts what a
 * block can't hold into PAX records, sent as an entry of their own ahead of the real header; when
 * reading, ReadTarHeader gathers such records until an ordinary header comes and lets them
 * override its fields. The reader only moves forward, so a caller must consume an entry's body and
 * padding before asking for the next header.
 */
#include "base/tar.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace qv::base {

namespace {

void Octal(char* field, size_t width, uint64_t v) {
  // width - 1 zero-padded octal digits and a NUL; callers keep v in range.
  field[width - 1] = '\0';
  // Fills from the last digit back: width 8 and v 0644 give "0000644" and the NUL.
  for (size_t i = width - 1; i-- > 0; v >>= 3) field[i] = char('0' + (v & 7));
}

bool Ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) return false;
  return true;
}

std::string Block(const std::string& name, char type, uint32_t mode, int64_t mtime, int64_t size,
                  const std::string& link) {
  char h[kTarBlock];
  std::memset(h, 0, sizeof h);
  // A name of exactly 100 bytes leaves no NUL; Field stops at the width instead.
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  Octal(h + 100, 8, mode & 07777);
  Octal(h + 108, 8, 0);
  Octal(h + 116, 8, 0);
  Octal(h + 124, 12, uint64_t(size));
  Octal(h + 136, 12, uint64_t(mtime < 0 ? 0 : mtime));
  // The checksum counts its own field as spaces, so they must be in place before the sum is taken.
  std::memset(h + 148, ' ', 8);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits always suffice: 512 bytes of 255 sum to 130560, below 262144.
  Octal(h + 148, 7, sum);
  h[155] = ' ';
  return std::string(h, sizeof h);
}

// Accepts blanks before and after the digits; an all-blank field reads as 0.
bool ParseOctal(const char* p, size_t n, int64_t& out) {
  out = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) i++;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; i++) {
    // At this limit, times 8 plus 7 is exactly INT64_MAX; anything above it would overflow.
    if (out > (INT64_MAX >> 3)) return false;
    out = out * 8 + (p[i] - '0');
  }
  for (; i < n; i++)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}

std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

const char kZeros[2 * kTarBlock] = {};

}  // namespace

std::string TarPaxRecord(std::string_view key, std::string_view value) {
  size_t base = key.size() + value.size() + 3;  // " ", "=", "\n"
  // The length counts its own digits, so it grows until it fits: "path" and "a" give 8 + 1 = 9,
  // but "path" and "ab" give 9 + 2 = 11, as 10 already needs two digits.
  size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len++;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string TarHeader(const std::string& name, char type, uint32_t mode, int64_t mtime, int64_t size,
                      const std::string& link, const std::string& extra_pax) {
  std::string pax = extra_pax;
  bool name_fits = name.size() <= 100 && Ascii(name);
  // Added after extra_pax, so on a repeated key ReadTarHeader, where the last record wins, takes
  // this one.
  if (!name_fits) pax += TarPaxRecord("path", name);
  if (link.size() > 100 || !Ascii(link)) pax += TarPaxRecord("linkpath", link);
  // The size field's 11 octal digits hold 33 bits; a larger size is written there as 0 and travels
  // only in its record.
  const bool big = size >= (int64_t(1) << 33);
  if (big) pax += TarPaxRecord("size", std::to_string(size));
  std::string out;
  if (!pax.empty()) {
    // The search starts before a trailing slash, so "a/dir/" gives "dir/" rather than an empty
    // name.
    std::string base = name.substr(name.find_last_of('/', name.size() > 1 ? name.size() - 2 : 0) + 1);
    std::string pname = "PaxHeaders/" + (Ascii(base) ? base : std::string("entry"));
    if (pname.size() > 100) pname.resize(100);
    out += Block(pname, 'x', 0644, mtime, int64_t(pax.size()), "");
    out += pax;
    out += TarPad(int64_t(pax.size()));
  }
  out += Block(name_fits ? name : name.substr(0, 100), type, mode, mtime, big ? 0 : size,
               link.size() <= 100 && Ascii(link) ? link : link.substr(0, 100));
  return out;
}

std::string_view TarPad(int64_t size) {
  // For 700 bytes the remainder is 188, so 324 zeros follow.
  size_t r = size_t(size % int64_t(kTarBlock));
  if (r == 0) return {};
  return std::string_view(kZeros, kTarBlock - r);
}

std::string_view TarEnd() { return std::string_view(kZeros, sizeof kZeros); }

Status ReadTarFull(Reader& r, char* buf, size_t n) {
  while (n > 0) {
    // Read may return fewer bytes than asked for, so the loop goes on until n are in; 0 means the
    // stream ended.
    QV_ASSIGN(size_t k, r.Read(buf, n));
    if (k == 0) return New("unexpected end of the archive");
    buf += k;
    n -= k;
  }
  return Ok();
}

Status SkipTarPad(Reader& r, int64_t size) {
  size_t pad = TarPad(size).size();
  if (pad == 0) return Ok();
  char skip[kTarBlock];
  return ReadTarFull(r, skip, pad);
}

Result<std::optional<TarEntry>> ReadTarHeader(Reader& r, size_t max_pax) {
  // Lives outside the loop so that records from an 'x' entry last until the header they describe.
  std::map<std::string, std::string> pax;
  for (;;) {
    char h[kTarBlock];
    QV_TRY(ReadTarFull(r, h, sizeof h));
    bool zero = std::all_of(h, h + sizeof h, [](char c) { return c == 0; });
    // One zero block is enough to stop; the second one that TarEnd supplies is left unread.
    if (zero) return std::optional<TarEntry>();
    int64_t sum = 0;
    if (!ParseOctal(h + 148, 8, sum)) return New("bad archive header");
    unsigned calc = 0;
    for (size_t i = 0; i < sizeof h; i++) calc += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (int64_t(calc) != sum) return New("bad archive header");
    TarEntry out;
    out.type = h[156];
    int64_t v = 0;
    if (!ParseOctal(h + 100, 8, v)) return New("bad archive header");
    out.mode = uint32_t(v);
    if (static_cast<unsigned char>(h[124]) & 0x80) return New("bad archive header");
    if (!ParseOctal(h + 124, 12, out.size)) return New("bad archive header");
    if (!ParseOctal(h + 136, 12, out.mtime)) return New("bad archive header");
    out.name = Field(h, 100);
    out.link = Field(h + 157, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = Field(h + 345, 155);
      if (!prefix.empty()) out.name = prefix + "/" + out.name;
    }
    if (out.type == 'x') {
      // Checked before the body is allocated, so a header can't ask for more memory than max_pax
      // allows.
      if (out.size < 0 || uint64_t(out.size) > max_pax) return New("archive record too large");
      std::string body(size_t(out.size), '\0');
      QV_TRY(ReadTarFull(r, body.data(), body.size()));
      QV_TRY(SkipTarPad(r, out.size));
      size_t pos = 0;
      while (pos < body.size()) {
        size_t sp = body.find(' ', pos);
        if (sp == std::string::npos) return New("bad archive record");
        size_t len = 0;
        for (size_t i = pos; i < sp; i++) {
          // Testing len before each further digit keeps it from wrapping on a long run of digits.
          if (body[i] < '0' || body[i] > '9' || len > body.size()) return New("bad archive record");
          len = len * 10 + size_t(body[i] - '0');
        }
        // In "9 path=a\n" the length must exceed the 2 bytes of "9 ", stay inside the body and end
        // on the newline; rec is then "path=a".
        if (len <= sp - pos + 1 || pos + len > body.size() || body[pos + len - 1] != '\n')
          return New("bad archive record");
        std::string rec = body.substr(sp + 1, pos + len - 1 - (sp + 1));
        size_t eq = rec.find('=');
        if (eq == std::string::npos) return New("bad archive record");
        pax[rec.substr(0, eq)] = rec.substr(eq + 1);
        pos += len;
      }
      continue;
    }
    if (auto it = pax.find("path"); it != pax.end()) out.name = it->second;
    if (auto it = pax.find("linkpath"); it != pax.end()) out.link = it->second;
    if (auto it = pax.find("size"); it != pax.end()) {
      int64_t s = 0;
      if (it->second.empty()) return New("bad archive record");
      for (char c : it->second) {
        if (c < '0' || c > '9' || s > INT64_MAX / 10) return New("bad archive record");
        s = s * 10 + (c - '0');
      }
      out.size = s;
    }
    // Moved out last, because the lookups above still read it.
    out.pax = std::move(pax);
    return std::optional<TarEntry>(std::move(out));
  }
}

}  // namespace qv::base
