/*
 * Turns server answers into sorted backups, place labels, one chosen app or a finished import,
 * working only through the API and arguments passed in. FindApp first settles which name to look
 * for and then reads the project list once; WaitImport alternates pauses and reads until the state
 * changes or its limit passes. A failed request ends the call with that error, except for place
 * labels, where it gives an empty map.
 */
#include "core/remotes/calls.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/remotes/fields.h"
#include "core/remotes/follow.h"

namespace qv::remotes {

using base::Result;
namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(2000);

std::chrono::system_clock::time_point TimeOf(const json::Value& v, const char* key) {
  auto t = base::ParseRFC3339(Str(v, key));
  return t ? *t : std::chrono::system_clock::time_point{};
}

}  // namespace

base::Result<json::Value> BackupsNewestFirst(API& api, const std::string& app_path) {
  json::Value answer;
  QV_TRY(api.Do("GET", app_path + "/backups", nullptr, &answer));
  json::Value list = At(answer, "backups").is_array() ? At(answer, "backups") : json::Value::array();
  std::vector<json::Value> items(list.begin(), list.end());
  // The comparison has to be strict: with >= two equal times would each come before the other,
  // which stable_sort doesn't allow.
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
    // A repeated id keeps the label read last.
    for (const auto& p : list) labels[Str(p, "id")] = Printable(Str(p, "label"));
  }
  return labels;
}

base::Result<json::Value> FindApp(API& api, const std::string& target, const std::string& ref, const std::string& flag) {
  std::string r = ref;
  if (r.empty() || r == "." || r.find('/') != std::string::npos || r.find('\\') != std::string::npos) {
    std::error_code ec;
    // The folder needn't exist, since only the last part of its path is used: /srv/elsewhere/shop
    // looks for shop.
    fs::path abs = fs::absolute(r.empty() ? "." : r, ec);
    if (ec) return base::New("can't make " + r + " absolute: " + ec.message());
    std::string clean = base::CleanSlashPath(abs.string());
    r = clean.substr(clean.rfind('/') + 1);
  }
  json::Value answer;
  QV_TRY(api.Do("GET", "projects", nullptr, &answer));
  const json::Value& apps = At(answer, "projects");
  // The pointers lead into apps, so they hold only until this function returns; the chosen app is
  // returned as a copy.
  auto pick = [&](auto match) -> std::vector<const json::Value*> {
    std::vector<const json::Value*> found;
    if (apps.is_array())
      for (const auto& a : apps)
        if (match(a)) found.push_back(&a);
    return found;
  };
  // Ids must match exactly and win outright: names are compared only when no id matched.
  auto found = pick([&](const json::Value& a) { return Str(a, "id") == r; });
  if (found.empty()) found = pick([&](const json::Value& a) { return EqualFold(Str(a, "name"), r); });
  if (found.size() == 1) return *found[0];
  if (found.size() > 1) {
    return SentenceErr(fmt::format("{} apps on {} are called {}; use the app's id (quorvane status {} {})",
                                   found.size(), target, base::Quote(r), flag, target));
  }
  return SentenceErr(fmt::format("There's no app {} on {}; `quorvane status {} {}` lists them.",
                                 base::Quote(Printable(r)), target, flag, target));
}

Result<json::Value> WaitImport(API& api, const std::string& path, json::Value status,
                               std::chrono::steady_clock::duration limit,
                               const std::function<void(std::chrono::milliseconds)>& sleep,
                               const std::function<std::chrono::steady_clock::time_point()>& now) {
  auto clock = [&] { return now ? now() : std::chrono::steady_clock::now(); };
  const auto deadline = clock() + limit;
  while (Str(status, "state") == "running") {
    // Checked before each pause, and strictly, so a round that starts exactly at the deadline
    // still gets its read.
    if (clock() > deadline) return base::Err::Make<StillRunning>();
    if (sleep) {
      sleep(kPollEvery);
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
    // Starts each read from an empty object, so no field of the previous status can linger.
    status = json::Value::object();
    QV_TRY(api.Do("GET", path, nullptr, &status));
  }
  return status;
}

}  // namespace qv::remotes
