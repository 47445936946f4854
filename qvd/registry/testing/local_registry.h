// A real docker-registry on 127.0.0.1 for tests, over TLS with a
// certificate made on the spot, optionally behind htpasswd logins, and
// small images made on the spot from the static busybox.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/result.h"

namespace qv::registry::testing {

std::string Sha256Digest(std::string_view data);

// One blob of an image: its bytes, digest and media type.
struct Blob {
  std::string media_type;
  std::string data;
  std::string digest;
};
Blob MakeBlob(std::string media_type, std::string data);

// A one-layer image: /bin/busybox and a few links to it, the given
// configuration (its "rootfs" is filled in here) and an OCI manifest.
struct TestImage {
  Blob layer, config, manifest;
};
base::Result<TestImage> BusyboxImage(const std::string& config_json);
// An index of the given manifests, each with its platform ("linux/amd64",
// "linux/arm64/v8", …).
Blob MakeIndex(const std::vector<std::pair<Blob, std::string>>& manifests);

class LocalRegistry {
 public:
  // Why it can't run here ("" when it can): not root is fine, a missing
  // docker-registry, curl or busybox is not.
  static std::string Missing();
  struct Settings {
    // Anonymous pulls get 401; the pushes of this fixture log in.
    bool logins = false;
    // Blob downloads are answered with a redirect to this base URL, the
    // way registries hand blobs to a CDN.
    std::string redirect_blobs_to;
    // Pulls need a bearer token from a token service of this fixture on
    // loopback, which hands one to anybody who asks (anonymous pulls).
    bool tokens = false;
  };
  static base::Result<std::unique_ptr<LocalRegistry>> Start(Settings s);
  ~LocalRegistry();

  std::string Host() const { return host_; }
  // The queries the token service was asked with, and whether any ask
  // carried credentials.
  std::vector<std::string> TokenAsks() const;
  bool TokenAskedWithCredentials() const;
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  // The file of a stored blob, for tests that tamper with one.
  std::string BlobFile(const std::string& digest) const;

  base::Status Push(const std::string& repo, const Blob& blob);
  base::Status PushManifest(const std::string& repo, const std::string& tag, const Blob& manifest);
  // The image's blobs and its manifest under repo:tag.
  base::Status PushImage(const std::string& repo, const std::string& tag, const TestImage& img);

 private:
  LocalRegistry() = default;
  base::Result<std::string> Curl(std::vector<std::string> args) const;
  std::string dir_, host_;
  bool logins_ = false;
  std::unique_ptr<base::Process> proc_;
  struct Tokens;
  std::shared_ptr<Tokens> tokens_;
};

}  // namespace qv::registry::testing
