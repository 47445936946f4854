// The pin table: each image key (node:22, postgres, …) to the reference,
// pinned by digest, that stands for it on this computer. scripts/images
// writes one for the registry it serves; every entry names that registry,
// which is then the one mirror the client lets past the address rules.
#pragma once

#include <map>
#include <string>

#include "base/result.h"

namespace qv::registry {

struct PinTable {
  std::map<std::string, std::string> pins;
  std::string mirror;  // the registry (host:port) every entry names
};

// Reads a table: a JSON object of texts, each a reference with a sha256
// digest, all on one registry. Anything else is refused whole.
base::Result<PinTable> LoadPins(const std::string& path);

}  // namespace qv::registry
