/*
 * Turns a key and a byte string into a 64-bit hash. KeyedHash mixes the key into the four words of
 * a State, feeds the data through Absorb as little-endian words, and finishes with four more
 * rounds. The State is local to one call, so calls share nothing.
 */
#include "qvd/storage/keyed_hash.h"

#include <cstring>
#include <string>

#include "base/random.h"

namespace qv::storage {

namespace {

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Built byte by byte, so p needs no alignment and the host's byte order doesn't matter; eight
// bytes must be readable.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

struct State {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

}  // namespace

HashKey HashKey::Random() {
  std::string b = base::RandomBytes(16);
  HashKey k;
  k.k0 = Load64(reinterpret_cast<const unsigned char*>(b.data()));
  k.k1 = Load64(reinterpret_cast<const unsigned char*>(b.data()) + 8);
  return k;
}

uint64_t KeyedHash(const HashKey& key, std::string_view data) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
          key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) s.Absorb(Load64(p + i));
  // The length's low byte sits on top, above the at most seven leftover bytes: 15 bytes give one
  // full word, then seven bytes in bits 0 to 55 and 15 in bits 56 to 63.
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (size_t j = 0; i + j < n; j++) last |= uint64_t(p[i + j]) << (8 * j);
  s.Absorb(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; r++) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace qv::storage
