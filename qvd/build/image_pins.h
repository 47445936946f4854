// The images every build of this program pins: the bases of site builds
// and generated Dockerfiles and the images of the Backend's services, each
// by the digest of its multi-platform index on its own registry. They are
// constants of the build; the configuration's pin table replaces them as a
// whole (an offline mirror, or the stand-ins of scripts/images).
//
// A release refreshes the digests: docs/ARCHITECTURE.md says how.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "qvd/registry/pins.h"

namespace qv::build {

struct PinRow {
  std::string_view key;        // what the code looks the image up by
  std::string_view reference;  // the image with its tag, for people
  std::string_view digest;     // "sha256:<64 hex>"
};

std::span<const PinRow> BuiltinPinRows();

// The rows as a pin table: each key to reference@digest. It names more than
// one registry, so no registry in it is a mirror: every pull keeps the
// address rules of public registries.
registry::PinTable BuiltinPins();

// The table a daemon or self-test works with: the one at path when the
// configuration names one (an unreadable or malformed file is an error,
// never a fall-back to the built-in pins), else the built-in one.
base::Result<registry::PinTable> ImagePins(const std::string& path);

}  // namespace qv::build
