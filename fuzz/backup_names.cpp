// The object names a backup place lists, as the found-backups scan and the
// retention read them: whose backup a name is and when it was made, the
// newest of each app, and what a backup's pruning deletes.
//
// Input: a kind byte (even: a paired computer, which keeps three; odd: a
// disk or bucket, which keeps by age), then names, NUL between them.
//
// What must hold: a name read is the name that backup would be written
// under; the newest of an app is one of its names, no other is newer; a
// prune deletes only names it was given, and never an app's newest.
#include <set>

#include "fuzz/fuzz.h"
#include "qvd/backup/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view kind = data[0] % 2 == 0 ? "computer" : "disk";
  qv::fuzz::Fields f(data + 1, size - 1);
  std::vector<std::string> names;
  while (!f.Empty() && names.size() < 256) names.emplace_back(f.Next());

  std::vector<qv::backup::BackupName> parsed(names.size());
  std::vector<bool> ok(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    ok[i] = qv::backup::ParseName(names[i], parsed[i]);
    if (!ok[i]) continue;
    const auto& n = parsed[i];
    if (qv::backup::ObjectName(n.host, n.project, n.time, n.reason) != names[i]) std::abort();
    if (!qv::backup::NameOK(names[i])) std::abort();
  }

  const auto newest = qv::backup::NewestOfEachApp(names);
  for (const auto& [key, n] : newest) {
    if (n.index >= names.size() || !ok[n.index] || key != n.name.host + "/" + n.name.project) std::abort();
    for (size_t i = 0; i < names.size(); ++i)
      if (ok[i] && parsed[i].host == n.name.host && parsed[i].project == n.name.project && parsed[i].time > n.name.time)
        std::abort();
  }
  size_t apps = 0;
  {
    std::set<std::string> seen;
    for (size_t i = 0; i < names.size(); ++i)
      if (ok[i]) seen.insert(parsed[i].host + "/" + parsed[i].project);
    apps = seen.size();
  }
  if (newest.size() != apps) std::abort();

  using namespace std::chrono_literals;
  const auto now = qv::backup::Time{} + 1'800'000'000s;
  const auto del = qv::backup::Prune(names, kind, now);
  const std::set<std::string> given(names.begin(), names.end()), gone(del.begin(), del.end());
  for (const auto& d : del)
    if (!given.count(d)) std::abort();
  // Of an app's newest backups (several may share its time) one stays.
  for (const auto& [key, n] : newest) {
    bool kept = false;
    for (size_t i = 0; i < names.size() && !kept; ++i)
      kept = ok[i] && parsed[i].host == n.name.host && parsed[i].project == n.name.project &&
             parsed[i].time == n.name.time && !gone.count(names[i]);
    if (!kept) std::abort();
  }
  return 0;
}
