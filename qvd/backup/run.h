// One backup written to the places an app's protection chose: room first,
// then each place's own full write, then each place's retention. A place
// that fails never stops the others.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "qvd/backup/place.h"

namespace qv::backup {

struct RunResult {
  std::vector<std::string> ok;          // places that took it, in place order
  std::map<std::string, base::Err> errs;  // raw failures by place id
};

// log receives the lines of listing and pruning failures, which change
// nothing of the result. Every place that took it is pruned over the
// objects under all the prefixes, as one list.
RunResult SaveAndPrune(const base::Context& ctx, const std::vector<Place*>& places,
                       const std::vector<std::string>& prefixes,
                       const std::string& name, const Identity& key, const Input& in, int64_t need, Time now,
                       const std::function<void(const std::string&)>& log);
inline RunResult SaveAndPrune(const base::Context& ctx, const std::vector<Place*>& places, const std::string& prefix,
                              const std::string& name, const Identity& key, const Input& in, int64_t need, Time now,
                              const std::function<void(const std::string&)>& log) {
  return SaveAndPrune(ctx, places, std::vector<std::string>{prefix}, name, key, in, need, now, log);
}

// The warning of a run: the catalogued failure of the first place (in
// place order) that failed, or nothing. label gives a place's label.
std::optional<errors::Error> RunWarning(const std::vector<Place*>& places, const RunResult& r,
                                        const std::function<std::string(const Place&)>& label,
                                        const std::string& app_name);

}  // namespace qv::backup
