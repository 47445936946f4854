// The image road of a publish through Quorvane's own code, one step per
// call, for run.sh to time beside the bare tools:
//
//   qv-image-bench build <context> <socket> <work> <pins.json> <ca.pem> <project>
//     The project's image built by the image builder (bases pinned and
//     pulled from the mirror into the build's store, loaded into buildah's
//     overlay storage, RUN steps in gVisor without network, the layer cache
//     kept in <work> for the next call), read into containerd's build
//     namespace and copied into the engine's under the name it runs by,
//     which is printed. A Python or Go app gets its generated Dockerfile.
//   qv-image-bench dockerfile <context> <pins.json>
//     The Dockerfile the builder writes for a Python or Go app, for the
//     bare build of the same steps.
//   qv-image-bench pull <socket> <work> <pins.json> <ca.pem> <ref>
//     The pinned service image ref made present in the engine's namespace
//     as `database … on` does: nothing when it is there, else pulled from
//     the mirror by its digest and imported.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "qvd/build/buildah.h"
#include "qvd/build/dockerfile.h"
#include "qvd/build/gitnet.h"
#include "qvd/build/source.h"
#include "qvd/detect/plan.h"
#include "qvd/registry/pins.h"
#include "qvd/runtime/containerd.h"

namespace {

using namespace qv;

int Fail(const std::string& what, const base::Err& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.Message().c_str());
  return 1;
}

int Build(const std::string& context, runtime::ContainerdEngine& e, const std::string& work,
          const registry::PinTable& pins, const std::string& ca, const std::string& project) {
  const std::string run = work + "/buildah";
  if (!base::MkdirAll(run, 0700) ||
      !base::WriteFileAtomic(run + "/wrapper", build::BuildWrapperScript("/usr/bin/runsc", run + "/runsc", "systrap"),
                             0700))
    return 1;
  build::BuildahConfig c;
  c.storage = work + "/storage";
  c.runroot = run + "/state";
  c.runtime = run + "/wrapper";
  c.import = [&e](const base::Context& ctx, const std::string& dir, const std::string& name) {
    return e.ImportDir(ctx, std::string(runtime::kBuildkitNamespace), dir, name);
  };
  auto solver = std::make_shared<build::BuildahSolver>(std::move(c));
  build::Builder b;
  b.root = work + "/builds";
  b.mirror = pins.mirror;
  b.image_ca = ca;
  b.pins = pins;
  b.buildkit = [solver](const base::Context&) -> base::Result<build::SolverLease> {
    return build::SolverLease{solver, [] {}};
  };
  b.has_base = [solver](const base::Context& ctx, std::string_view digest) { return solver->HasBase(ctx, digest); };
  build::ImageBuild in;
  in.id = project + "-" + std::to_string(::getpid());
  in.context = context;
  in.project = project;
  const auto bg = base::Context::Background();
  const auto t0 = std::chrono::steady_clock::now();
  // The builder's own lines, each with the seconds since the build began,
  // so the log shows which step a build's time went to.
  const build::Journal say = [t0](std::string_view line) {
    std::fprintf(stderr, "%7.2f %.*s", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                 static_cast<int>(line.size()), line.data());
    if (line.empty() || line.back() != '\n') std::fputc('\n', stderr);
  };
  b.journal = say;
  auto r = b.BuildImage(bg, in, say);
  if (!r) return Fail("build", r.error());
  const auto t1 = std::chrono::steady_clock::now();
  const std::string to = std::string(runtime::kLocalImagePrefix) + "/app/" + project + "@" + r->digest;
  auto copied = e.CopyImage(bg, std::string(runtime::kBuildkitNamespace), r->name, to);
  if (!copied) return Fail("copy", copied.error());
  const auto t2 = std::chrono::steady_clock::now();
  // Where the time went, for the script's log.
  std::fprintf(stderr, "%s: built and read into containerd %.2f s, copied and unpacked %.2f s\n", project.c_str(),
               std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count());
  std::printf("%s\n", to.c_str());
  return 0;
}

int Pull(runtime::ContainerdEngine& e, const std::string& work, const registry::PinTable& pins, const std::string& ca,
         const std::string& ref) {
  runtime::PullSettings ps;
  ps.dir = work + "/pulls";
  ps.registry.ca_file = ca;
  ps.registry.mirror = pins.mirror;
  build::GitNet rules;
  rules.ca_file = ca;
  ps.registry.addrs = [rules](const base::Context& ctx, std::string_view host) { return rules.PublicAddrs(ctx, host); };
  if (!base::MkdirAll(ps.dir, 0700)) return 1;
  e.SetPulls(std::move(ps));
  if (base::Status st = e.PullImage(base::Context::Background(), ref); !st) return Fail("pull", st.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "build" && argc == 8) || (mode == "pull" && argc == 7) || (mode == "dockerfile" && argc == 4))) {
    std::fprintf(stderr,
                 "usage: qv-image-bench build <context> <socket> <work> <pins.json> <ca.pem> <project>\n"
                 "       qv-image-bench dockerfile <context> <pins.json>\n"
                 "       qv-image-bench pull <socket> <work> <pins.json> <ca.pem> <ref>\n");
    return 2;
  }
  if (mode == "dockerfile") {
    auto pins = registry::LoadPins(argv[3]);
    if (!pins) return Fail("pins", pins.error());
    auto plan = detect::Detect(argv[2]);
    if (!plan) return Fail("detect", plan.error());
    auto text = build::GenerateDockerfile(*plan, *pins);
    if (!text) return Fail("dockerfile", text.error());
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  const int at = mode == "build" ? 3 : 2;
  const std::string sock = argv[at], work = argv[at + 1], pins_file = argv[at + 2], ca = argv[at + 3];
  auto engine = runtime::ContainerdEngine::Connect(sock, {work});
  if (!engine) return Fail("containerd", engine.error());
  auto pins = registry::LoadPins(pins_file);
  if (!pins) return Fail("pins", pins.error());
  if (mode == "build") return Build(argv[2], **engine, work, *pins, ca, argv[7]);
  return Pull(**engine, work, *pins, ca, argv[6]);
}
