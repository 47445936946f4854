// One app as the daemon keeps it: the record of projects/<id>/project.json.
// The file is the record's JSON form with its keys in a fixed order; keys
// this build does not know are dropped when the record is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/api/grants.h"
#include "core/api/records.h"
#include "core/errors/errors.h"

namespace qv::daemon {

using Time = std::chrono::system_clock::time_point;

// Source kinds.
inline constexpr std::string_view kSourceFolder = "folder";
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceUpload = "upload";
inline constexpr std::string_view kSourceGit = "git";
inline constexpr std::string_view kSourceEmpty = "empty";
inline constexpr std::string_view kSourceBackup = "backup";

// Whether apps of this kind run copies: "node" and "image".
bool IsApp(std::string_view kind);

struct Source {
  std::string kind;
  std::string path;
  std::string name;
  std::string from_machine;
  std::string from_path;
  std::string git_url;
  std::string ref;
  int64_t owner = 0;
  bool owner_recorded = false;
  bool operator==(const Source&) const = default;
};

struct UpdatesConf {
  bool git_push = false;
  bool set = false;
  std::string failed_commit;
};

struct DomainConf {
  std::string name;
  bool main = false;
  bool www_redirect = false;
  std::string route_state;
  std::string frontdoor;
  bool no_new_zone = false;
};

struct KeyRef {
  std::string name;
  std::string scope;
};

struct MachineConf {
  std::string device_id;
  bool start_on_boot = false;
};

struct FdConf {
  std::string tailscale;
  bool tailscale_address_off = false;
};

struct EdgeP {
  std::string project_id;
  std::string test_hostname;
};

struct ProtectionConf {
  std::string level;
  // Absent: every backup place (written as "all").
  std::optional<std::vector<std::string>> places;
  std::string schedule;
};

struct LastBackup {
  Time time{};
  std::string place;
};
struct LastCheck {
  bool ok = false;
  Time time{};
  Time backup_time{};
  std::string place;
  std::optional<errors::Error> error;
};
struct BackupStatus {
  std::optional<LastBackup> last_backup;
  std::optional<LastCheck> last_check;
  std::optional<errors::Error> warning;
};

struct AuthConf {
  bool confirm_email_off = false;
  std::vector<std::string> redirects;
};
struct DatabaseConf {
  bool postgres = false;
  bool redis = false;
  std::string user;
  std::string db;
  bool postgis = false;
  std::vector<std::string> more;
  bool supabase = false;
  bool backend = false;
  std::optional<AuthConf> auth;
  bool storage = false;
  bool storage_off = false;
  bool realtime = false;
  bool functions = false;
};

// A grant as kept in a record: the token's Grant under its field names.
struct GrantRec {
  api::Grant g;
};

struct KeysWait {
  std::vector<std::string> required;
  std::vector<std::string> missing;
  bool stay_offline = false;
  std::optional<GrantRec> ask;
  std::string job;
  bool behind = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::optional<GrantRec> codev;
};


struct MadeBy {
  std::string id;
  std::string name;
};

struct JobRun {
  Time started_at{};
  std::optional<int64_t> exit;
};

struct Project {
  std::string id;
  std::string name;
  std::string slug;
  Source source;
  std::string kind;
  std::string visibility;
  UpdatesConf updates;
  std::vector<DomainConf> domains;
  std::vector<KeyRef> keys;
  MachineConf machine;
  FdConf frontdoor;
  int64_t preview_port = 0;
  std::optional<EdgeP> edge;
  std::optional<int64_t> net_index;
  std::optional<errors::Error> last_error;
  bool offline = false;
  std::optional<api::Resources> resources;
  std::optional<errors::Error> disk_warning;
  std::optional<errors::Error> crash;
  std::optional<ProtectionConf> protection;
  std::optional<BackupStatus> backup_status;
  std::optional<DatabaseConf> database;
  std::optional<bool> was_public;
  std::optional<KeysWait> keys_wait;
  std::optional<MadeBy> made_by;
  std::map<std::string, JobRun> job_runs;
  bool shield_off = false;
  std::string address;
  std::string priority;
  std::optional<api::MakeRoom> make_room;
  std::optional<api::PausedBy> paused_by;
  std::string host_service;
};

// The record's JSON form in the file's key order and with its omit rules.
base::json::Value ToJSON(const Project& p);
// project.json's text: two-space indentation, no newline at the end.
std::string EncodeProject(const Project& p);
// Reads project.json; unknown keys are ignored.
base::Result<Project> DecodeProject(std::string_view text);

void DecodeFields(base::json::Decoder& d, Source& v);
void DecodeFields(base::json::Decoder& d, UpdatesConf& v);
void DecodeFields(base::json::Decoder& d, DomainConf& v);
void DecodeFields(base::json::Decoder& d, KeyRef& v);
void DecodeFields(base::json::Decoder& d, MachineConf& v);
void DecodeFields(base::json::Decoder& d, FdConf& v);
void DecodeFields(base::json::Decoder& d, EdgeP& v);
void DecodeFields(base::json::Decoder& d, ProtectionConf& v);
void DecodeFields(base::json::Decoder& d, LastBackup& v);
void DecodeFields(base::json::Decoder& d, LastCheck& v);
void DecodeFields(base::json::Decoder& d, BackupStatus& v);
void DecodeFields(base::json::Decoder& d, AuthConf& v);
void DecodeFields(base::json::Decoder& d, DatabaseConf& v);
void DecodeFields(base::json::Decoder& d, KeysWait& v);
void DecodeFields(base::json::Decoder& d, GrantRec& v);
void DecodeFields(base::json::Decoder& d, MadeBy& v);
void DecodeFields(base::json::Decoder& d, JobRun& v);
void DecodeFields(base::json::Decoder& d, Project& v);

// A new app id: 12 characters of "abcdefghijklmnopqrstuvwxyz234567" from
// the system's random source.
base::Result<std::string> NewProjectID();
// Whether text has the form of an app id.
bool ProjectIDOK(std::string_view id);

// The app's size with the standard size in every unset field.
api::Resources ResourcesOf(const Project& p);
// The top number of copies: copies held between 1 and 4, raised to
// copies_max, never above 4.
int64_t CopiesTop(const Project& p);
// "1023 MB", "1 GB", "2.5 GB".
std::string MBText(int64_t mb);
bool WasPublic(const Project& p);
// Whether a git push publishes the app.
bool GitPushOn(const Project& p);
// The app's name in host-name form, avoiding the reserved names and every
// slug that taken says is in use.
std::string SlugFor(const std::string& name, const std::function<bool(const std::string&)>& taken);

// The app's name when a shell takes it as it is, else its id: what a
// command shown to the user names the app by.
std::string CmdName(const Project& p);

}  // namespace qv::daemon
