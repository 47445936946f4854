// A client of the distribution protocol that registries speak: manifests
// (OCI and Docker, single-platform and index or list), blobs checked while
// they are written into a Store, and the anonymous bearer-token flow.
//
// Every host it contacts passes the caller's address rules first (before
// each connection and each redirect) and is dialled at exactly the address
// those rules returned; there is never a proxy and never a credential, and
// only the image of an index for this computer's own platform (Linux on
// the processor it was built for) is fetched. Every answer has a
// size limit and is cut with an error when it passes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/registry/errors.h"
#include "qvd/registry/store.h"

namespace qv::registry {

struct Options {
  // The host's addresses when the rules allow it, else the refusal, for a
  // host with or without a port. Required.
  std::function<base::Result<std::vector<std::string>>(const base::Context&, std::string_view host)> addrs;
  // PEM trust roots; when set, the only ones. Else the system's store.
  std::string ca_file;
  // The one registry (host:port) that stands in for the public ones on
  // this computer; the address rules are not asked about it.
  std::string mirror;
  // Size limits of answers.
  int64_t max_manifest = 4 << 20;
  int64_t max_config = 8 << 20;
  int64_t max_layer = int64_t{16} << 30;
  int64_t max_token = 64 << 10;
  // Each whole request, and the connect with its TLS handshake.
  std::chrono::milliseconds request_timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// What a pull gives back: the descriptor the reference resolved to (the
// index or the manifest) and the platform image's configuration document.
struct Pulled {
  Descriptor top;
  Descriptor manifest;  // the manifest of this computer's platform
  std::string config;   // the configuration's JSON text
};

// A registry, as the build and the engine use one.
class ImageRegistry {
 public:
  virtual ~ImageRegistry() = default;
  // The digest the registry reports for the reference.
  virtual base::Result<std::string> Digest(const base::Context& ctx, const std::string& ref) = 0;
  // Fetches the image of this computer's platform into the store and
  // names its top descriptor there by the reference; a reference with a
  // digest must resolve to exactly that digest.
  virtual base::Result<Pulled> Pull(const base::Context& ctx, const std::string& ref, const Store& store) = 0;
};

class Client : public ImageRegistry {
 public:
  explicit Client(Options o) : o_(std::move(o)) {}
  base::Result<std::string> Digest(const base::Context& ctx, const std::string& ref) override;
  base::Result<Pulled> Pull(const base::Context& ctx, const std::string& ref, const Store& store) override;

 private:
  Options o_;
};

// What a registry's answers say, read apart from the transfers that bring
// them.
//
// The parameters of a token challenge ("Bearer realm=…,service=…,scope=…"
// after its first word), names lower-cased.
std::map<std::string, std::string> ReadChallenge(std::string_view challenge);
// The token of a token answer ("token", else "access_token"); empty when
// it holds none fit to send in a header.
std::string ReadToken(std::string_view body);
// A manifest answer's media type: its Content-Type when that is a kind
// this client reads, else what the document says of itself.
std::string MediaTypeOf(std::string_view content_type, std::string_view body);
// The descriptor a HEAD answer's headers name; nothing when they don't
// name a whole one of a kind this client reads.
std::optional<Descriptor> HeadDescriptor(std::string_view content_type, std::string_view digest,
                                         std::string_view length);
// The entry of an index or list for this computer's platform; name is
// what errors call the index.
base::Result<Descriptor> ReadIndex(std::string_view text, std::string_view name);
// What a manifest names: its configuration and its layers, each a whole
// descriptor.
struct ManifestRefs {
  Descriptor config;
  std::vector<Descriptor> layers;
};
base::Result<ManifestRefs> ReadManifest(std::string_view text, std::string_view name);

// The configuration descriptor of this computer's image under desc (an
// index or a manifest already in the store) and its JSON text.
base::Result<std::string> ReadConfig(const Store& store, const Descriptor& desc, const Options& o);

}  // namespace qv::registry
