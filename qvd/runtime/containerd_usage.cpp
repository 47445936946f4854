// The cgroup of a container of the engine, found through the cgroup path
// its stored runtime document names, and read or written on the host
// (cgroup.h).
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fmt/format.h"
#include "qvd/runtime/cgroup.h"
#include "qvd/runtime/containerd_rpc.h"
#include "qvd/runtime/containerd_tasks.h"

namespace qv::runtime {
namespace {

// The cgroup path of the stored runtime document; "" when it names none.
Result<std::string> CgroupPathOf(const cntr::Container& c) {
  // A document that fails to parse is returned as an error, while one that parses but lacks the
  // path, or holds another type there, gives "" for the caller to judge.
  QV_ASSIGN(base::json::Value doc, base::json::ParseLenient(c.spec().value()));
  if (!doc.is_object()) return std::string();
  auto linux = doc.find("linux");
  if (linux == doc.end() || !linux->is_object()) return std::string();
  auto path = linux->find("cgroupsPath");
  if (path == linux->end() || !path->is_string()) return std::string();
  return path->get<std::string>();
}

Err NoCgroup(const std::string& id) { return base::New(fmt::format("runtime: {} has no cgroupsPath", id)); }

Result<Stats> StatsOf(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  QV_ASSIGN(cntr::Container c, im.GetContainer(ctx, id));
  QV_ASSIGN(std::string path, CgroupPathOf(c));
  // Stops before StatsAt, which would otherwise be handed the cgroup root with no container path
  // under it.
  if (path.empty()) return NoCgroup(id);
  return StatsAt(std::string(kCgroupRoot), path);
}

base::Status WeightOf(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, int weight) {
  auto c = im.GetContainer(ctx, id);
  // Gone turns the lookup error for a removed container into ErrGone. StatsOf passes the same
  // error on unconverted, so its callers still see a not-found.
  if (!c) return Gone(c.error());
  QV_ASSIGN(std::string path, CgroupPathOf(*c));
  if (path.empty()) return NoCgroup(id);
  return SetCPUWeightAt(std::string(kCgroupRoot), path, weight);
}

}  // namespace

Result<Stats> ContainerdEngine::Stats(const Context& ctx, const std::string& id) {
  return AtEdge("runtime: stats of " + id, [&] { return StatsOf(*impl_, ctx, id); });
}

// Has no error result: failures are told in Usage.Err, so a caller must look there before trusting
// the figures.
Usage CgroupUsageOf(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id) {
  auto u = base::Catch("runtime: usage of " + id, [&]() -> Usage {
    auto c = im.GetContainer(ctx, id);
    // The lookup error is carried into path, so the one test below covers a failed lookup, an
    // unreadable document and a missing path, all with the same text.
    auto path = c ? CgroupPathOf(*c) : Result<std::string>(c.error());
    if (!path || path->empty()) {
      Usage none;
      none.Err = "no cgroupsPath in the container's runtime settings";
      return none;
    }
    return UsageAt(std::string(kCgroupRoot), *path);
  });
  // The lambda returns a Usage on both its paths, so an error here comes from Catch itself.
  if (u) return std::move(*u);
  Usage failed;
  failed.Err = u.error().Message();
  return failed;
}

Usage ContainerdEngine::CgroupUsage(const Context& ctx, const std::string& id) { return CgroupUsageOf(*impl_, ctx, id); }

// A weight of 0 is refused here, though Spec::Validate accepts it.
base::Status ContainerdEngine::SetCPUWeight(const Context& ctx, const std::string& id, int weight) {
  return AtEdge("runtime: cpu.weight of " + id, [&] { return WeightOf(*impl_, ctx, id, weight); });
}

}  // namespace qv::runtime
