// Inside the containerd engine: an image as a container is made from it,
// read from containerd's content store and unpacked into snapshots.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qvd/runtime/containerd_rpc.h"
#include "qvd/runtime/image.h"

namespace qv::runtime {

struct ImageInfo {
  std::string name;
  std::string config_digest;
  std::vector<Descriptor> layers;
  std::vector<std::string> diff_ids;
  ImageConfig config;
  std::vector<std::string> chain;  // chain ids, one per layer
};

// "sha256:" and the hex digest of s.
std::string Sha256(std::string_view s);

// The image ref with its layers unpacked (only those that have no
// committed snapshot yet). An image that is not on this computer is pulled
// through the engine's pull settings when it is pinned by digest and not a
// local image name; a local image that is missing is ErrImageMissing.
Result<ImageInfo> PrepareImage(ContainerdEngine::Impl& im, const Context& ctx, const std::string& ref);

}  // namespace qv::runtime
