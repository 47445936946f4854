// The engine's image store as the daemon keeps it tidy: built images copied
// from BuildKit's namespace into the engine's under a local name that pins
// their digest, their facts, listing by prefix and removal. Also the two
// local name forms, which are never pulled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvd/runtime/description.h"

namespace qv::runtime {

// The namespace BuildKit keeps its results in.
inline constexpr std::string_view kBuildkitNamespace = "quorvane-buildkit";

// What the daemon records of an image with a release.
struct ImageFacts {
  // The exposed ports of its configuration as written there ("8080/tcp").
  std::vector<std::string> Exposed;
  // Its size with its unpacked snapshots in the engine's store.
  int64_t Size = 0;
};

// A copy's outcome: the facts of the copy, valid even when the source
// could not be removed afterwards (SourceLeft says why).
struct CopiedImage {
  ImageFacts Facts;
  Err SourceLeft;
};

// The digest ("sha256:" and 64 hex digits) of a local name of the app
// form ("<prefix>/app/<project>@sha256:…") or of the service form
// ("<prefix>/service/<kind>@sha256:…", a kind of the service catalogue);
// nothing for any other name.
std::optional<std::string> KeptImageDigest(std::string_view ref);

// Offered by engines with an image store; callers ask with dynamic_cast.
class ImageStore {
 public:
  virtual ~ImageStore() = default;
  // Copies from (namespace from_ns) into the engine's namespace as to, a
  // kept name whose digest is the source's; removes the source afterwards.
  virtual Result<CopiedImage> CopyImage(const Context& ctx, const std::string& from_ns, const std::string& from,
                                        const std::string& to) = 0;
  virtual Result<ImageFacts> ImageInfo(const Context& ctx, const std::string& ref) = 0;
  // The names of namespace ns that begin with prefix, in the store's order.
  virtual Result<std::vector<std::string>> ListImages(const Context& ctx, const std::string& ns,
                                                      const std::string& prefix) = 0;
  // A name that is not there is success.
  virtual Status RemoveImage(const Context& ctx, const std::string& ns, const std::string& ref) = 0;
  // Reads one image from folder dir (its manifest.json and its blobs, each
  // a file named by its digest's hex: an image builder's output) into
  // namespace ns under name; blobs the store holds already are not read.
  // The image's manifest digest. Engines that can't refuse.
  virtual Result<std::string> ImportDir(const Context& ctx, const std::string& ns, const std::string& path,
                                            const std::string& name);
  // The size of the blob the store holds under digest, in any namespace
  // an import reads from (what ImportDir would not read again); -1 when it
  // holds none or can't tell.
  virtual int64_t BlobSize(const Context& ctx, const std::string& digest);
  // Whether PullImage can answer at all; engines without a registry
  // client can't.
  virtual bool CanPull() const { return false; }
  // Makes sure the image that ref (pinned by digest) names is in the
  // engine's namespace under that name, pulled and checked by its digest
  // when it is not.
  virtual Status PullImage(const Context& ctx, const std::string& ref);
};

}  // namespace qv::runtime
