// The Solver of this computer: Debian's buildah, run once per build. Each
// base the daemon pulled is loaded from the build's OCI store into
// buildah's own storage under a name of its digest and handed to the build
// as a named context, so buildah never resolves a tag. The storage is
// overlay where the kernel mounts one (vfs elsewhere), and an app's last
// image keeps a name of the app's, so its steps stay cached for the next
// build of that app; RUN steps run under
// gVisor through a wrapper, with no added privileges, in the network the
// configuration hands each build (loopback alone without one); the result
// goes out as a folder of uncompressed blobs named by their digests, which
// the engine reads into the build namespace, skipping every blob it holds
// already: the bases' layers and the cached steps' are neither compressed
// nor copied again.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/build/image_build.h"

namespace qv::build {

// Reads one image written as a folder of its manifest and uncompressed
// blobs (buildah's "dir:" output) into the build namespace under name; the
// image's manifest digest.
using ImageDirImport =
    std::function<base::Result<std::string>(const base::Context& ctx, const std::string& dir, const std::string& name)>;

// The network one build's RUN steps join: a namespace on the build network,
// its interface's address and gateway, the resolvers its steps ask, and
// what gives the namespace back.
struct BuildNetwork {
  std::string netns;
  std::string iface;    // "eth0"
  std::string address;  // "10.93.0.5/24"
  std::string gateway;  // "10.93.0.1"
  std::vector<std::string> dns;
  std::function<void()> release;
};

struct BuildahConfig {
  std::string program = "buildah";
  // buildah's storage (its layer cache) and run state, private folders.
  std::string storage;
  std::string runroot;
  // What runs RUN steps in place of runc: the gVisor build wrapper.
  std::string runtime;
  // The runsc behind that wrapper and its state folder, where a build
  // killed mid-step leaves its sandbox running; unset: none looked for.
  std::string runsc;
  std::string runsc_root;
  ImageDirImport import;
  // The size of the blob the engine holds under a digest, -1 for none:
  // such layers are not written out of the storage. Unset: all are.
  std::function<int64_t(const base::Context&, const std::string& digest)> held;
  // What writes the built image out of the storage (Debian's skopeo).
  std::string copier = "skopeo";
  // The most the storage may hold once a build is done; 0: kBuildahStoreCap.
  int64_t max_store = 0;
  // Asked once per build whose Dockerfile has RUN (or ONBUILD) steps, under
  // its slot: the network those steps join (runtime a wrapper written with
  // network). Unset: they have loopback alone. A failure fails the build.
  std::function<base::Result<BuildNetwork>(const base::Context&)> network;
  // Where a failed trim of the storage is told, one line; unset: nowhere.
  std::function<void(std::string_view)> log;
  // buildah's storage driver: "overlay", "vfs", or empty for overlay
  // where a probe mount under the storage succeeds, else vfs.
  std::string driver;
};

// Mounts a tiny overlay in a scratch folder under dir and takes it down:
// whether overlay storage works there; the kernel's refusal if not.
base::Status ProbeOverlay(const std::string& dir);

// The name the last image built for a cache key (an app's id) keeps in
// buildah's storage, which keeps its steps' layers from being removed
// with the build's own name; empty for a key no image name can carry.
std::string CacheName(std::string_view key);

// buildah's storage is trimmed back to this after a build: the builder's
// cache limit of this computer (8 GiB).
inline constexpr int64_t kBuildahStoreCap = int64_t{8} << 30;

// The text of the build wrapper: runsc on platform, its state under root,
// the steps' writes to their root going straight to the container's;
// with network, the sandbox's network is that of the namespace buildah
// names (the build's, BuildahConfig::network), else loopback alone. gVisor
// takes the address off the namespace's interface when a sandbox ends, so
// before each step's sandbox is made the wrapper puts the build's address
// and route back (QV_BUILD_NETNS, _IF, _ADDR and _GW of buildah's
// environment, which its runtime inherits). buildah waits for "delete" while it
// holds the sandbox's first process unreaped, so delete goes on in the
// background and the wrapper answers at once.
std::string BuildWrapperScript(std::string_view runsc, std::string_view root, std::string_view platform,
                               bool network = false);

// One line of buildah's output as the progress it stands for.
struct StepLine {
  bool step = false;  // a "STEP n/m: …" line
  std::string vertex_name;  // "[build 2/5] RUN npm ci"
};

// Follows buildah's output: STEP lines become vertexes (named the way the
// progress reader reads them, with the stage's name when the Dockerfile
// has several), every other line a log line of the step it belongs to.
class StepReader {
 public:
  // Turns one line (without its newline) into the status it gives.
  SolveStatus Line(std::string_view line);
  // The status of a failed build: the current step carries err.
  SolveStatus Fail(const std::string& err);
  bool InStep() const { return !current_.empty(); }

 private:
  std::string current_;       // the running vertex's digest
  std::string current_name_;
  int seq_ = 0;
  int stage_ = 0;
  int stages_ = 1;
  std::string stage_name_;
};

class BuildahSolver : public Solver {
 public:
  explicit BuildahSolver(BuildahConfig c) : c_(std::move(c)) {}
  // One caller at a time (the build supervisor's slot): buildah's storage
  // and the base names in it are shared by every build.
  base::Result<SolveResponse> Solve(const base::Context& ctx, const SolveOptions& opts, StatusQueue& queue) override;
  // Removes what builds killed with an earlier daemon left: their gVisor
  // sandboxes and bundles, working containers, built images never written
  // out, the image folders and base links of ours, and storage over its cap.
  // The layer cache and the loaded bases stay. Only while no build runs.
  base::Status Leftovers(const base::Context& ctx);
  // Brings the storage back under its cap: the unnamed layer cache first,
  // then every image (the next build loads its bases again).
  base::Status Trim(const base::Context& ctx);
  // Whether the base of this pinned digest is loaded already, so a build
  // needs no pull of it. Safe beside a running build; a trim between this
  // answer and the next build's start can still drop it.
  bool HasBase(const base::Context& ctx, std::string_view digest) const;

 private:
  base::Result<SolveResponse> solve(const base::Context& ctx, const SolveOptions& opts, StatusQueue& queue);
  // Writes image name out under out for the import, skipping the layers
  // the engine holds; the folder the import reads.
  base::Result<std::string> WriteOut(const base::Context& ctx, const std::string& name, const std::string& out,
                                     const std::string& tmp);
  base::Result<std::string> LoadBase(const base::Context& ctx, const std::string& store, const std::string& digest);
  std::vector<std::string> Base() const;
  // The storage driver, probed on first use.
  const std::string& Driver() const;
  // Overlay mounts under the storage that no buildah process holds: a
  // build killed mid-step leaves its working container mounted.
  base::Status StaleMounts();
  // A vfs storage of an earlier daemon beside the overlay one goes.
  base::Status OldVfsStore();
  // The steps of Leftovers, in its order.
  base::Status Sandboxes(const base::Context& ctx);
  base::Status WorkingContainers(const base::Context& ctx);
  base::Status UnwrittenImages(const base::Context& ctx);
  base::Status ImageFolders();
  base::Status DeadBaseLinks();

  BuildahConfig c_;
  mutable std::once_flag probed_;
  mutable std::string driver_;
};

}  // namespace qv::build
