// The pin table: each image key (node:22, postgres, …) to the reference,
// pinned by digest, that stands for it on this computer. scripts/images
// writes one for the registry it serves; when every entry names that one
// registry, it is the one mirror the client lets past the address rules. A
// table over several registries (the official images live on more than
// one) has no mirror: each of them is reached as a public registry.
#pragma once

#include <map>
#include <string>

#include "base/result.h"

namespace qv::registry {

struct PinTable {
  std::map<std::string, std::string> pins;
  std::string mirror;  // the registry (host:port) every entry names; empty when they name several
};

// Reads a table: a JSON object of texts, each a reference with a sha256
// digest. Anything else is refused whole.
base::Result<PinTable> LoadPins(const std::string& path);

}  // namespace qv::registry
