// The identity the backup targets' seeds are encrypted to, made for the
// fuzz corpus only.
#pragma once

#include <cstdlib>
#include <vector>

#include "qvd/backup/age.h"

namespace qv::fuzz {

inline const std::vector<backup::Identity>& BackupIdentities() {
  static const auto ids = [] {
    auto id = backup::Identity::Parse("AGE-SECRET-KEY-1D9DUUWD22FQXZAWFM3J73NRT2P8LL0AJ9LLK0S4UZ9D7WAP2F9LSH7TNUZ");
    if (!id) std::abort();
    return std::vector<backup::Identity>{*id};
  }();
  return ids;
}

}  // namespace qv::fuzz
