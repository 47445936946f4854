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

// The configuration descriptor of this computer's image under desc (an
// index or a manifest already in the store) and its JSON text.
base::Result<std::string> ReadConfig(const Store& store, const Descriptor& desc, const Options& o);

}  // namespace qv::registry
