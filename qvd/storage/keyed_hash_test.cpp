/*
 * Checks KeyedHash against fixed outputs for messages of 0, 7, 8 and 15 bytes, so both sides of
 * the eight-byte word boundary are covered, and checks that the key changes the hash.
 */
#include "qvd/storage/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::storage {
namespace {

// The reference vectors of SipHash-2-4: key 00..0f and the messages 00..n-1.
TEST(KeyedHash, MatchesTheReferenceVectors) {
  // Key bytes 00 to 0f as two little-endian words, the way Load64 reads them.
  HashKey k{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::string msg;
  for (int i = 0; i < 16; i++) msg.push_back(char(i));
  EXPECT_EQ(KeyedHash(k, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(KeyedHash(k, std::string_view(msg).substr(0, 7)), 0xab0200f58b01d137ULL);
  EXPECT_EQ(KeyedHash(k, std::string_view(msg).substr(0, 8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(KeyedHash(k, std::string_view(msg).substr(0, 15)), 0xa129ca6149be45e5ULL);
  HashKey other = HashKey::Random();
  EXPECT_NE(KeyedHash(other, "a/b"), KeyedHash(HashKey::Random(), "a/b"));
}

}  // namespace
}  // namespace qv::storage
