// A Tailscale release of the walks' own: the vendor's tarball layout with
// the tests' stand-in tailscaled in it, served over HTTPS from a loopback
// port. A daemon told to fetch it (frontdoor.tailscale.release) downloads
// and checks it by its digest as it would the pinned one, so an app going
// online runs its Tailscale door for real and nothing reaches the vendor.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hex.h"
#include "qvd/uploads/archive_fixture.h"
#include "testing/https_peer.h"

namespace qv::e2e {

class TailscaleRelease {
 public:
  // The version the daemon pins; the tarball and its folder are named by it.
  static constexpr const char* kVersion = "1.104.7";

  // The tarball goes under dir/tailscale-release. Port() is 0 when the site
  // did not start. With tailnet_ca (a PEM key, then its certificate) the
  // stand-in's nodes get their certificates from that authority.
  explicit TailscaleRelease(const std::string& dir, const std::string& tailnet_ca = "")
      : folder_(dir + "/tailscale-release") {
    std::filesystem::create_directories(folder_);
    const std::string name = std::string("tailscale_") + kVersion + "_" + Arch();
    std::string program;
    if (auto p = base::ReadFile(QV_TAILSCALED_STANDIN, 1 << 20); p) program = *p;
    const std::string mark = "TAILNET_CA = \"\"";
    if (size_t at = program.find(mark); !tailnet_ca.empty() && at != std::string::npos)
      program.replace(at, mark.size(), "TAILNET_CA = \"\"\"" + tailnet_ca + "\"\"\"");
    const std::string tgz =
        uploads::fixture::Gzip(uploads::fixture::Tar({{.name = name + "/tailscaled", .data = program, .mode = 0755},
                                    {.name = name + "/tailscale", .data = "#!/bin/sh\nexit 1\n", .mode = 0755}}));
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(tgz.data()), tgz.size(), d);
    sha256_ = base::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
    if (program.empty() || !base::WriteFileAtomic(folder_ + "/" + name + ".tgz", tgz, 0644)) return;
    site_ = std::make_unique<testing::HTTPSPeer>(QV_RELEASE_SITE_SCRIPT, dir, "tailscale-release",
                                                 std::vector<std::string>{folder_});
  }

  int Port() const { return site_ ? site_->Port() : 0; }

  // The daemon's frontdoor.tailscale.release setting for this site.
  nlohmann::json Config() const {
    return {{"base", site_ ? site_->Base() : ""}, {"sha256", sha256_}, {"ca", site_ ? site_->CA() : ""}};
  }

 private:
  static const char* Arch() {
#if defined(__aarch64__)
    return "arm64";
#else
    return "amd64";
#endif
  }

  std::string folder_, sha256_;
  std::unique_ptr<testing::HTTPSPeer> site_;
};

}  // namespace qv::e2e
