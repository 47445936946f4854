// Leftovers of an earlier run of the daemon: the managed containers listed
// by id prefix, stopped group by group (a project's services one after the
// other with postgres last, everything else in parallel), then the
// masquerade chains whose containers are gone.
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "fmt/format.h"
#include "qvd/runtime/containerd_rpc.h"

namespace qv::runtime {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kServicePrefix = "quorvane-svc-";
constexpr size_t kServiceCount = std::size(Services);

// The services whose data goes into a backup: postgres (a dump), redis (a
// save) and storage (an archive of its folder). Killing them early could
// lose what they have not written yet.
bool HasBackup(std::string_view service) { return service == "postgres" || service == "redis" || service == "storage"; }

struct ServiceID {
  std::string project;
  size_t slot = 0;
};

// A service container id: the prefix, the project, a dash and a service of
// the table, tried in table order.
std::optional<ServiceID> ParseService(std::string_view id) {
  if (!id.starts_with(kServicePrefix)) return std::nullopt;
  std::string_view rest = id.substr(kServicePrefix.size());
  for (size_t i = 0; i < kServiceCount; ++i) {
    std::string tail = "-" + std::string(Services[i]);
    if (rest.size() > tail.size() && rest.ends_with(tail)) {
      return ServiceID{std::string(rest.substr(0, rest.size() - tail.size())), i};
    }
  }
  return std::nullopt;
}

bool HasPrefix(const std::string& id, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return id.starts_with(p); });
}

// The ids of the namespace's containers; only the managed ones when asked.
Result<std::vector<std::string>> ListIDs(ContainerdEngine::Impl& im, const Context& ctx, bool managed) {
  cntr::ListContainersRequest req;
  if (managed) req.add_filters("labels.qv.managed==1");
  cntr::ListContainersResponse resp;
  QV_TRY(im.Unary(ctx, im.containers.get(), &cntr::Containers::Stub::List, req, &resp));
  std::vector<std::string> ids;
  for (const auto& c : resp.containers()) {
    // The filter already did it; the label is checked again so that a
    // containerd that ignored the filter still touches nothing of others.
    if (!managed || IsManaged(c)) ids.push_back(c.id());
  }
  return ids;
}

}  // namespace

int StopRank(std::string_view id) {
  auto s = ParseService(id);
  return s ? static_cast<int>(kServiceCount - s->slot) : 0;
}

std::string stopGroup(std::string_view id) {
  auto s = ParseService(id);
  return s ? s->project : std::string(id);
}

std::chrono::seconds LeftoverGrace(std::string_view id) {
  auto s = ParseService(id);
  if (!s || HasBackup(Services[s->slot])) return 0s;
  return 1s;
}

Result<std::vector<std::string>> ContainerdEngine::ListManaged(const Context& ctx,
                                                               const std::vector<std::string>& prefixes) {
  return AtEdge("runtime: list managed containers", [&]() -> Result<std::vector<std::string>> {
    QV_ASSIGN(std::vector<std::string> ids, ListIDs(*impl_, ctx, true));
    std::vector<std::string> out;
    for (const auto& id : ids) {
      if (HasPrefix(id, prefixes) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  });
}

LeftoverResult ContainerdEngine::RemoveLeftovers(const Context& ctx, const std::vector<std::string>& prefixes) {
  auto r = base::Catch("runtime: remove leftovers", [&]() -> LeftoverResult {
    LeftoverResult out;
    auto listed = ListIDs(*impl_, ctx, true);
    if (!listed) {
      out.Error = listed.error();
      return out;
    }
    std::vector<std::string> ids = std::move(*listed);
    std::stable_sort(ids.begin(), ids.end(),
                     [](const std::string& a, const std::string& b) { return StopRank(a) < StopRank(b); });
    std::vector<std::string> groups;
    std::map<std::string, std::vector<std::string>> members;
    for (const auto& id : ids) {
      if (!HasPrefix(id, prefixes)) continue;
      std::string g = stopGroup(id);
      if (!members.contains(g)) groups.push_back(g);
      members[g].push_back(id);
    }

    // One task per group, all at once: their grace waits overlap.
    std::mutex mu;
    std::vector<Err> errs;
    {
      std::vector<std::jthread> tasks;
      for (const auto& g : groups) {
        tasks.emplace_back([&, ids = members[g]] {
          for (const auto& id : ids) {
            base::Status st = StopWithGraceCap(ctx, id, LeftoverGrace(id));
            std::lock_guard l(mu);
            if (st) {
              out.Removed.push_back(id);
            } else {
              errs.push_back(base::Wrap(st.error(), fmt::format("runtime: remove leftover {}", id)));
            }
          }
        });
      }
    }
    std::sort(out.Removed.begin(), out.Removed.end());

    // What the containers that are gone held of their networks: their
    // addresses first (a daemon killed before it detached a container
    // leaves the reservation, and the app's next start of that id is
    // refused it), then the masquerade chains. A container that failed to
    // stop still exists, so what it holds stays.
    [&] {
      auto all = ListIDs(*impl_, ctx, false);
      if (!all) {
        errs.push_back(base::Wrap(all.error(), "runtime: list containers for orphan networks"));
        return;
      }
      std::vector<std::string> live;
      for (const auto& id : *all) {
        if (std::find(out.Removed.begin(), out.Removed.end(), id) == out.Removed.end()) live.push_back(id);
      }
      if (impl_->seams.orphanAddresses) {
        LeftoverResult held = impl_->seams.orphanAddresses(ctx, live, prefixes);
        out.Removed.insert(out.Removed.end(), held.Removed.begin(), held.Removed.end());
        if (held.Error) errs.push_back(held.Error);
      }
      if (!impl_->seams.masq) return;
      auto nat = impl_->seams.masq(ctx);
      if (!nat) {
        errs.push_back(base::Wrap(nat.error(), "runtime: iptables"));
        return;
      }
      auto orphans = (*nat)->Orphans(live, prefixes);
      if (!orphans) {
        errs.push_back(orphans.error());
        return;
      }
      for (const MasqOrphan& o : *orphans) {
        if (base::Status st = (*nat)->Remove(o); !st) {
          errs.push_back(base::Wrap(st.error(), fmt::format("runtime: orphan masquerade of {}", o.id)));
        } else {
          out.Removed.push_back("nat chain " + (*nat)->Chain(o) + " (" + o.id + ")");
        }
      }
    }();
    out.Error = base::Join(errs);
    return out;
  });
  if (!r) return LeftoverResult{{}, r.error()};
  return std::move(*r);
}

}  // namespace qv::runtime
