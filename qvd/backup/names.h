// Backup object names, the retention rule and what a set of places covers:
// pure functions, the same at every place and on every computer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::backup {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kRoot = "quorvane-backups";

struct BackupName {
  std::string host, project, reason;
  Time time;
};

// What keeping a copy at a place protects against: the app deleted by
// mistake, this computer's disk dying, this machine lost, a fire where it
// stands.
struct Protects {
  bool mistake = false, disk = false, machine = false, fire = false;
};

struct Coverage : Protects {
  std::string next_step;
};

// Whether the text may be an object name at any place.
bool NameOK(std::string_view name);
// An id of a host or an app: 1 to 128 letters, digits, "_" and "-".
bool IDOK(std::string_view id);
// Whether reason is one of the four a name may carry.
bool ReasonOK(std::string_view reason);
// "quorvane-backups/<host>/<app>/".
std::string Prefix(std::string_view host, std::string_view app);
// The object name, or "" when an id or the reason is not allowed.
std::string ObjectName(std::string_view host, std::string_view app, Time t, std::string_view reason);
bool ParseName(std::string_view name, BackupName& out);
// Where a place looks for what writes cut short by an earlier run left
// beside name: "quorvane-backups/<host>", whose app folders all belong to
// the writer's computer, for a name of that shape; else name's own folder
// ("" at the top).
std::string LeftoverScope(std::string_view name);
// The newest backup of each app among names, by "<host>/<app>": the index
// of its name and what it says. Names that don't parse, and those skip
// says to pass over, are not counted; of two equally new, the first stays.
struct Newest {
  size_t index = 0;
  BackupName name;
};
std::map<std::string, Newest> NewestOfEachApp(const std::vector<std::string>& names,
                                              const std::function<bool(const BackupName&)>& skip = nullptr);
// The names to delete at a place of this kind after a backup, sorted.
std::vector<std::string> Prune(const std::vector<std::string>& names, std::string_view kind, Time now);
// What the places together protect against, and the step that would
// protect against more.
Coverage Covers(const std::vector<Protects>& places);

}  // namespace qv::backup
