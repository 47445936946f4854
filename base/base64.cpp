/*
 * Packs three bytes into a 24-bit number and cuts it into four 6-bit values to encode, and does
 * the reverse to decode. FromBase64URL makes a string of the right size and leaves the work to
 * FromBase64URLInto, which takes one character at a time, while FromBase64Std goes by groups of
 * four. No state outlives a call.
 */
#include "base/base64.h"

#include <cstdint>

namespace qv::base {

std::string Base64(std::string_view raw, bool url, bool pad) {
  const char* alpha = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                          : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  // Through unsigned char, since a plain char of 0x80 or more may be negative and would then set
  // the upper bits of n.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[k])); };
  for (; i + 3 <= raw.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alpha[n >> 18 & 63];
    out += alpha[n >> 12 & 63];
    out += alpha[n >> 6 & 63];
    out += alpha[n & 63];
  }
  size_t rest = raw.size() - i;
  if (rest > 0) {
    // The bits past the last byte count as zero: "f" (0x66) gives the values 25 and 32, "Zg".
    uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alpha[n >> 18 & 63];
    out += alpha[n >> 12 & 63];
    if (rest == 2) out += alpha[n >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// On nullopt, out may already hold the bytes that came before a bad character.
std::optional<size_t> FromBase64URLInto(std::string_view text, char* out, size_t room) {
  // A length of 1 mod 4 can't come from whole bytes.
  if (text.size() % 4 == 1 || Base64URLDecodedSize(text.size()) > room) return std::nullopt;
  size_t n = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // acc is never cleared: the bits pushed off its top are already written, and at most the low
    // 12 still matter.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = char((acc >> bits) & 0xff);
    }
  }
  // "Zh" is 25 and 33, 1633 in acc: byte 102 goes out and the low 4 bits are 1, so it is refused;
  // "Zg" leaves 0.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return n;
}

std::optional<std::string> FromBase64URL(std::string_view text) {
  std::string out(Base64URLDecodedSize(text.size()), '\0');
  std::optional<size_t> n = FromBase64URLInto(text, out.data(), out.size());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

std::optional<std::string> FromBase64Std(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pads = 0;
    uint32_t n = 0;
    for (size_t j = 0; j < 4; j++) {
      const char c = in[i + j];
      if (c == '=') {
        if (!last || j < 2) return std::nullopt;
        pads++;
        n <<= 6;
        continue;
      }
      if (pads) return std::nullopt;
      const int v = Base64StdValue(c);
      if (v < 0) return std::nullopt;
      n = (n << 6) | uint32_t(v);
    }
    // The bytes that padding drops must be zero: "Zh==" makes n 0x661000, and its low 16 bits are
    // 0x1000.
    if ((pads == 1 && (n & 0xff)) || (pads == 2 && (n & 0xffff))) return std::nullopt;
    const char bytes[3] = {char(n >> 16), char(n >> 8), char(n)};
    out.append(bytes, size_t(3 - pads));
  }
  return out;
}

}  // namespace qv::base
