// Real releases of this build for the update walks: made by scripts/release
// under a version of the test's own and signed with a throw-away key, and
// the first one installed into a root of the test's own by its own
// install.sh, as a person installs it. Needs QV_SOURCE_DIR (the tree whose
// scripts are run).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"

#ifndef QV_SOURCE_DIR
#error "QV_SOURCE_DIR names the source tree, whose scripts/release is run"
#endif

namespace qv::testing {

class ReleaseKit {
 public:
  struct Ran {
    int status = -1;
    std::string out;  // standard output, then standard error
  };

  // What a machine lacks to make and install releases; empty when nothing.
  static std::string Missing() {
    for (const char* p : {"/usr/bin/python3", "/usr/bin/openssl", "/usr/bin/objcopy", "/usr/bin/jq", "/usr/bin/curl",
                          "/usr/bin/setpriv", "/usr/bin/containerd", "/usr/sbin/runc", "/usr/bin/runsc"})
      if (::access(p, X_OK) != 0) return std::string("needs ") + p;
    return "";
  }

  static Ran Run(std::vector<std::string> argv, std::vector<std::string> env = {},
                 std::chrono::seconds limit = std::chrono::seconds(600)) {
    base::Command c;
    c.argv = std::move(argv);
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.env.insert(c.env.end(), env.begin(), env.end());
    c.timeout = limit;
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 20);
    Ran ran;
    auto r = c.Run(base::Context::Background());
    if (!r) {
      ran.out = r.error().Message();
      return ran;
    }
    ran.status = r->exit.Status();
    ran.out = r->out + r->err;
    return ran;
  }

  // Releases of the programs in build, into dir/releases/<version>, signed
  // by a key made in dir/keys.
  ReleaseKit(std::string dir, std::string build) : dir_(std::move(dir)), build_(std::move(build)) {
    std::filesystem::create_directories(dir_ + "/keys");
    Ran key = Run({"bash", QV_SOURCE_DIR "/scripts/sign-release", "new-key", dir_ + "/keys/release.pem"});
    if (key.status == 0) std::istringstream(key.out) >> public_key_;
  }
  // The release key's public half, empty when it couldn't be made.
  const std::string& PublicKey() const { return public_key_; }

  // scripts/release of the build under version; what it said, and the
  // time it took, go to the test's output.
  Ran Make(const std::string& version, bool with_dashboard) const {
    std::vector<std::string> argv = {"bash",    QV_SOURCE_DIR "/scripts/release",
                                     "--version", version,
                                     "--key",   dir_ + "/keys/release.pem",
                                     "--build", build_,
                                     "--out",   Folder(version)};
    if (!with_dashboard) argv.push_back("--without-dashboard");
    const auto began = std::chrono::steady_clock::now();
    Ran r = Run(argv);
    std::cout << "release " << version << " made in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
              << " s: " << r.out;
    return r;
  }
  std::string Folder(const std::string& version) const { return dir_ + "/releases/" + version; }
  std::string Tarball(const std::string& version) const {
    return Folder(version) + "/quorvane-" + version + "-linux-amd64.tar.gz";
  }

  // A root whose own user database holds the owner (their uid and group).
  static void MakeRoot(const std::string& root, const std::string& owner, uid_t uid, gid_t gid) {
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/etc/passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                        << owner << ":x:" << uid << ":" << gid << "::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(root + "/etc/group") << "root:x:0:\n" << owner << ":x:" << gid << ":\n";
  }

  // The release unpacked into dir/unpacked-<version> and its install.sh run
  // into root, with the owner, the release site and this kit's key, the
  // Tailscale door off and gVisor's standard start (nothing here runs a
  // sandbox).
  Ran Install(const std::string& version, const std::string& root, const std::string& owner,
              const std::string& site) const {
    const std::string at = dir_ + "/unpacked-" + version + "-" + std::filesystem::path(root).filename().string();
    std::filesystem::create_directories(at);
    Ran r = Run({"tar", "-xzf", Tarball(version), "-C", at});
    if (r.status != 0) return r;
    return Run({at + "/quorvane/install.sh", "--prefix", root, "--owner", owner, "--release-site", site,
                "--release-key", public_key_, "--no-tailscale", "--runsc-start", "direct"},
               {"SUDO_USER="});
  }

  // The version an installed program of root says it is.
  static std::string InstalledVersion(const std::string& root, const std::string& prog = "quorvane-daemon") {
    Ran r = Run({root + (prog == "quorvane" ? "/usr/local/bin/" : "/opt/quorvane/bin/") + prog, "--version"});
    std::string v;
    std::istringstream(r.out) >> v;
    return v;
  }

 private:
  std::string dir_, build_, public_key_;
};

}  // namespace qv::testing
