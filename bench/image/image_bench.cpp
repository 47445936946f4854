// Builds one project's image ROUNDS times through the image builder (the
// base pinned and pulled from the mirror, buildah in gVisor, the image
// read into the build namespace of a containerd) and prints each build's
// wall-clock seconds, one per line. The first build fills buildah's layer
// cache; run.sh drops it from the figures.
//
//   qv-image-bench <context> <containerd socket> <work folder> <pins.json> <ca.pem> <rounds>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "qvd/build/buildah.h"
#include "qvd/build/source.h"
#include "qvd/registry/pins.h"
#include "qvd/runtime/containerd.h"

int main(int argc, char** argv) {
  using namespace qv;
  if (argc != 7) {
    std::fprintf(stderr, "usage: qv-image-bench <context> <containerd socket> <work> <pins.json> <ca.pem> <rounds>\n");
    return 2;
  }
  const std::string context = argv[1], sock = argv[2], work = argv[3], pins_file = argv[4], ca = argv[5];
  const int rounds = std::atoi(argv[6]);
  auto engine = runtime::ContainerdEngine::Connect(sock, {work});
  if (!engine) {
    std::fprintf(stderr, "containerd: %s\n", engine.error().Message().c_str());
    return 1;
  }
  auto pins = registry::LoadPins(pins_file);
  if (!pins) {
    std::fprintf(stderr, "pins: %s\n", pins.error().Message().c_str());
    return 1;
  }
  const std::string run = work + "/buildah";
  if (!base::MkdirAll(run, 0700) ||
      !base::WriteFileAtomic(run + "/wrapper", build::BuildWrapperScript("/usr/bin/runsc", run + "/runsc", "ptrace"),
                             0700))
    return 1;
  build::BuildahConfig c;
  c.storage = work + "/storage";
  c.runroot = run + "/state";
  c.runtime = run + "/wrapper";
  runtime::ContainerdEngine* e = engine->get();
  c.import = [e](const base::Context& ctx, const std::string& archive, const std::string& name) {
    return e->ImportArchive(ctx, std::string(runtime::kBuildkitNamespace), archive, name);
  };
  auto solver = std::make_shared<build::BuildahSolver>(std::move(c));
  build::Builder b;
  b.root = work + "/builds";
  b.mirror = pins->mirror;
  b.image_ca = ca;
  b.pins = *pins;
  b.buildkit = [solver](const base::Context&) -> base::Result<build::SolverLease> {
    return build::SolverLease{solver, [] {}};
  };
  for (int i = 0; i < rounds; ++i) {
    build::ImageBuild in;
    in.id = "bench-" + std::to_string(i);
    in.context = context;
    in.project = "benchapp";
    auto t0 = std::chrono::steady_clock::now();
    auto r = b.BuildImage(base::Context::Background(), in, nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "build %d: %s\n", i, r.error().Message().c_str());
      return 1;
    }
    (void)e->RemoveImage(base::Context::Background(), std::string(runtime::kBuildkitNamespace), r->name);
    std::printf("%.3f\n", s);
    std::fflush(stdout);
  }
  return 0;
}
