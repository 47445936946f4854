/*
 * Reads two lists through the API the caller passes in and hands back reworked copies, keeping
 * nothing between calls. A failed backups request comes back as an error, while a failed places
 * request just yields no labels.
 */
#include "core/remotes/backup_calls.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

// A missing or unparseable time becomes the epoch, so such a backup sorts behind those with later
// times.
std::chrono::system_clock::time_point TimeOf(const json::Value& v, const char* key) {
  auto t = base::ParseRFC3339(Str(v, key));
  return t ? *t : std::chrono::system_clock::time_point{};
}

}  // namespace

base::Result<json::Value> BackupsNewestFirst(API& api, const std::string& app_path) {
  json::Value answer;
  QV_TRY(api.Do("GET", app_path + "/backups", nullptr, &answer));
  // An answer without a backups array counts as no backups, not as an error.
  json::Value list = At(answer, "backups").is_array() ? At(answer, "backups") : json::Value::array();
  std::vector<json::Value> items(list.begin(), list.end());
  std::stable_sort(items.begin(), items.end(),
                   [](const json::Value& a, const json::Value& b) { return TimeOf(a, "time") > TimeOf(b, "time"); });
  json::Value sorted = json::Value::array();
  for (auto& b : items) sorted.push_back(std::move(b));
  return sorted;
}

std::map<std::string, std::string> PlaceLabels(API& api) {
  std::map<std::string, std::string> labels;
  json::Value answer;
  if (!api.Do("GET", "places", nullptr, &answer)) return labels;
  if (const json::Value& list = At(answer, "places"); list.is_array()) {
    for (const auto& p : list) labels[Str(p, "id")] = Printable(Str(p, "label"));
  }
  return labels;
}

}  // namespace qv::remotes
