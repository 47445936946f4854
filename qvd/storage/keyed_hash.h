// A fast keyed 64-bit hash (SipHash-2-4) for the in-memory sets of names a
// tar read or a tree copy keeps: under a key drawn for each use, a tree
// its owner shaped can't make the sets collide on purpose.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::storage {

struct HashKey {
  uint64_t k0 = 0, k1 = 0;
  // A key from the kernel's random source.
  static HashKey Random();
};

uint64_t KeyedHash(const HashKey& key, std::string_view data);

}  // namespace qv::storage
