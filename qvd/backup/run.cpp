/*
 * Filters the places by room, hands the remaining ones to a single SaveAll call, then prunes each
 * place whose write succeeded. RunWarning turns the collected failures into at most one error.
 * Both functions key failures by p->ID(), so ids must be distinct within a run.
 */
#include "qvd/backup/run.h"

#include "qvd/backup/errors.h"

namespace qv::backup {

RunResult SaveAndPrune(const base::Context& ctx, const std::vector<Place*>& places,
                       const std::vector<std::string>& prefixes,
                       const std::string& name, const Identity& key, const Input& in, int64_t need, Time now,
                       const std::function<void(const std::string&)>& log) {
  RunResult r;
  std::vector<Place*> roomy;
  for (Place* p : places) {
    // A place without room never reaches SaveAll or the pruning loop, so its old backups stay.
    if (auto st = HasRoom(ctx, *p, need); !st) r.errs[p->ID()] = st.error();
    else roomy.push_back(p);
  }
  auto saved = SaveAll(ctx, roomy, name, key, in);
  for (Place* p : roomy) {
    if (auto it = saved.failed.find(p->ID()); it != saved.failed.end()) {
      r.errs[p->ID()] = it->second;
      continue;
    }
    r.ok.push_back(p->ID());
    std::vector<std::string> names;
    bool listed_all = true;
    for (const auto& prefix : prefixes) {
      auto listed = p->List(ctx, prefix);
      if (!listed) {
        log("qvd: list backups of " + in.app + " at " + p->ID() + " for pruning: " + listed.error().Message());
        listed_all = false;
        break;
      }
      for (const auto& o : *listed) names.push_back(o.name);
    }
    // Prune judges the names as one set, so a partial list is dropped: if the second of two
    // prefixes fails, nothing is deleted here.
    if (!listed_all) continue;
    for (const auto& gone : Prune(names, p->Kind(), now)) {
      if (auto st = p->Delete(ctx, gone); !st)
        log("qvd: prune " + gone + " at " + p->ID() + ": " + st.error().Message());
    }
  }
  return r;
}

std::optional<errors::Error> RunWarning(const std::vector<Place*>& places, const RunResult& r,
                                        const std::function<std::string(const Place&)>& label,
                                        const std::string& app_name) {
  // Walks places because the map sorts by id: with places b, a both failed, b's error is returned.
  for (Place* p : places) {
    auto it = r.errs.find(p->ID());
    if (it == r.errs.end()) continue;
    return CatalogError(it->second, label(*p), app_name);
  }
  return std::nullopt;
}

}  // namespace qv::backup
