// Reading an image's manifest and configuration, the JSON documents that
// come with the image and that nobody on this computer wrote. Every shape
// they can have is an answer or an error; nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "qvd/runtime/harden.h"

namespace qv::runtime {

// A content descriptor of a manifest: what a blob is and where to find it.
struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
};

// One manifest blob: an index names this computer's manifest to read
// next; a manifest names the configuration and the layers.
struct ManifestDoc {
  std::optional<Descriptor> Next;  // set for an index
  Descriptor Config;
  std::vector<Descriptor> Layers;
};

// Reads a manifest or an index of the image named image (for messages).
// An index without an entry for this computer's platform (Linux on the
// processor it was built for), and a manifest without a
// configuration and layers, are errors.
base::Result<ManifestDoc> ParseManifest(std::string_view text, std::string_view image, std::string_view media_type);

// What the engine takes from an image's configuration.
struct ImageConfigDoc {
  ImageConfig Config;
  std::vector<std::string> DiffIDs;
};
base::Result<ImageConfigDoc> ParseImageConfig(std::string_view text, std::string_view image);

}  // namespace qv::runtime
