// The base images of an image build: each pinned to a digest and pulled by
// the daemon itself into the build's own store, so that the builder only
// ever sees a named context and fetches nothing by tag.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "qvd/build/gitnet.h"
#include "qvd/registry/client.h"
#include "qvd/registry/reference.h"

namespace qv::build {

// A failed image build. Failure is a code ("base_image", "dockerfile", …);
// Base says what went wrong with a base image: "not_found", "login",
// "digest_mismatch", "unreadable" or "private_address".
class ImageError : public base::ErrorBase {
 public:
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override;

  std::string failure;
  int line = 0;
  std::string reason;
  std::string src;
  std::string image;
  std::string base;
  std::string step;
  std::string tail;  // never part of the message
  base::Err err;
};

// What users wrote, cut for a message: at most 120 bytes (bytes that don't
// form valid UTF-8 dropped), then "…" when something was cut.
std::string Shorten(std::string_view text);

// One base image a Dockerfile names.
struct BaseImage {
  // The familiar name ("node", "node:22", "ghcr.io/o/app@sha256:…"): no
  // default registry, no "library/", no tag latest; another tag and a
  // digest stay.
  std::string key;
  registry::Reference ref;
  int line = 0;
  std::string pinned;  // the digest the Dockerfile named, else empty
};

// Where base images may come from: the builds' network rules, and the one
// mirror that stands in for the public registries on this computer.
struct BaseRules {
  GitNet net;
  std::string mirror;  // host:port, or empty
};

// The registry client under those rules: their address check before every
// connection and redirect, their CA file as the only roots.
registry::Options RegistryOptions(const BaseRules& rules);

// The base's reference pinned to a digest: the one the Dockerfile names, a
// pin recorded by an earlier build (an empty one counts as none), or the
// registry's current digest. The registry's host must pass the address
// rules first, also when no registry call is needed.
base::Result<std::string> PinBase(const base::Context& ctx, const BaseRules& rules, registry::ImageRegistry& reg,
                                  const std::map<std::string, std::string>& recorded, const BaseImage& base);

// Pins and pulls the base into store; on success pins[key] is the pinned
// reference and the answer is "oci-layout://bases@<digest>". A base with
// ONBUILD steps is refused.
base::Result<std::string> PullBase(const base::Context& ctx, const BaseRules& rules, registry::ImageRegistry& reg,
                                   const registry::Store& store, const std::map<std::string, std::string>& recorded,
                                   std::map<std::string, std::string>& pins, const BaseImage& base);

}  // namespace qv::build
