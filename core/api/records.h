// The records the API shares across route families (the wire format between
// the daemon and its client), the two error records with answers of their
// own, and the small checks both sides use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "core/api/routes.h"
#include "core/errors/errors.h"

namespace qv::api {

using Time = std::chrono::system_clock::time_point;
// Only declared here (base/json.h forward-declares nlohmann): this header
// is in most of the daemon and the API, and the full JSON header would
// more than double what each of those files compiles. Files that build or
// read a Json include <nlohmann/json.hpp> themselves.
using Json = base::json::Value;

struct Domain {
  std::string name;
  std::string route_state;
  bool cert = false;
  std::string address;
  std::vector<std::string> nameservers;
  std::string registrar;
  std::optional<errors::Error> error;
  bool only_address = false;
};

struct Resources {
  double cpus = 0;
  int64_t ram_mb = 0;
  int64_t disk_mb = 0;
  int64_t copies = 0;
  int64_t copies_max = 0;
  bool operator==(const Resources&) const = default;
  // A copy with unset cpus, ram_mb and disk_mb taken from SizeStandard.
  Resources Filled() const;
};
inline constexpr Resources SizeSmall{0.5, 512, 2048};
inline constexpr Resources SizeStandard{2, 2048, 4096};
inline constexpr Resources SizeLarge{4, 4096, 10240};
const std::map<std::string, Resources, std::less<>>& Sizes();
// Reads a Resources record from a request body.
void DecodeFields(base::json::Decoder& d, Resources& r);

struct RoomChange {
  std::string project;
  std::string name;
  std::string what;
  std::string why;
  int64_t copies_before = 0;
};
struct MakeRoom {
  std::string by;
  Time since{};
  Time ends{};
  int64_t hours = 0;
  std::vector<RoomChange> changes;
};
struct PausedBy {
  std::string project;
  std::string name;
};
// The app record stores these as the API shows them.
void DecodeFields(base::json::Decoder& d, RoomChange& v);
void DecodeFields(base::json::Decoder& d, MakeRoom& v);
void DecodeFields(base::json::Decoder& d, PausedBy& v);
struct Database {
  bool postgres = false;
  bool redis = false;
  bool postgis = false;
  bool supabase = false;
  bool backend = false;
  std::vector<std::string> kept;
};
struct Worker {
  std::string name;
  std::string state;
};
struct Updates {
  bool git_push = false;
  std::string failed_commit;
};
struct ProjectSource {
  std::string kind;
  std::string git_url;
  std::string ref;
};
struct AppGitToken {
  std::string host;
  Time added{};
};
struct Covers {
  bool mistake = false;
  bool disk = false;
  bool machine = false;
  bool fire = false;
};
struct CheckedOK {
  bool ok = false;
};
struct ProtectionSummary {
  std::string level;
  Covers covers;
  std::string next_step;
  std::optional<CheckedOK> last_check;
};
struct Usage {
  // Absent until two measurements of the same copies exist; an idle app's 0
  // is a figure, not a gap.
  std::optional<int64_t> cpu_pct;
  int64_t ram_mb = 0;
  int64_t requests_hour = 0;
};

struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::string state;
  std::string address;
  std::string preview_url;
  std::string release;
  std::vector<Domain> domains;
  std::optional<errors::Error> error;
  std::optional<errors::Error> last_publish_error;
  std::string kind;
  std::string kind_label;
  std::string job_id;
  bool empty = false;
  bool taken_offline = false;
  std::vector<std::string> waiting_for_keys;
  bool tailscale_off = false;
  std::optional<Resources> resources;
  int64_t copies_now = 0;
  std::string priority;
  std::optional<MakeRoom> make_room;
  std::optional<PausedBy> paused_by;
  std::string host_service;
  int64_t revalidate_s = 0;
  std::optional<Database> database;
  std::vector<Worker> workers;
  std::optional<Updates> updates;
  std::optional<ProjectSource> source;
  std::optional<AppGitToken> git_token;
  std::optional<ProtectionSummary> protection;
  std::optional<Usage> usage;
  std::string made_by;
  int64_t app_tokens = 0;
  std::string name_taken;
};

struct JobStep {
  std::string step;
  Time started_at{};
  Time ended_at{};
  std::string detail;
};
struct Safety {
  int64_t public_count = 0;
  std::vector<std::string> examples;
  int64_t skipped_count = 0;
  std::vector<std::string> public_files;
  std::vector<std::string> skipped_files;
  bool truncated = false;
  int64_t archive_count = 0;
  std::vector<std::string> archives;
};
struct Job {
  std::string job_id;
  std::string project;
  std::string state;
  std::string step;
  Time started_at{};
  Time ended_at{};
  bool first_time = false;
  std::vector<JobStep> steps;
  std::string release_id;
  std::optional<errors::Error> error;
  std::optional<Safety> safety;
  // The agent ask the job waits for; its record belongs to the ask-first
  // approvals, so it travels here as its JSON object. Held by pointer so
  // that Json may stay an incomplete type here; absent when null.
  std::shared_ptr<const Json> approval_required;
};

struct Selftest {
  bool ok = false;
  std::string step;
  std::string msg;
  std::string log;
  Time time{};
};

struct Exists {
  std::string project;
  std::string name;
  std::string address;
  std::string source;
};

// The body of adding an app; every key left out when empty.
struct AddRequest {
  std::string path;
  std::string upload_id;
  std::string git_url;
  std::string ref;
  std::string name;
  std::string on_exists;  // "update" or "new"
  std::string into;
  bool empty = false;
  std::string from_machine;
  std::string from_path;
  bool operator==(const AddRequest&) const = default;
};
void DecodeFields(base::json::Decoder& d, AddRequest& r);

// The body of adding a backup place; every key but "type" left out when
// empty.
struct AddPlaceRequest {
  std::string type;  // a registered kind (core/api/place_types.h)
  std::string path;
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string machine;
};
void DecodeFields(base::json::Decoder& d, AddPlaceRequest& r);
Json ToJSON(const AddPlaceRequest& r);
// Exactly the shape its type's kind has (core/api/place_types.h); false for an
// unknown type.
bool PlaceRequestOK(const AddPlaceRequest& r);
bool PlaceIDOK(std::string_view id);
bool BackupIDOK(std::string_view id);
// Whether a caller's text may become a path, a name or a line on this
// computer: valid UTF-8 without a control character. A NUL above all: the
// system ends a path there, so the daemon would act on one path while it
// stores and compares another.
bool PathTextOK(std::string_view s);
// A caller at this computer: the socket or the local dashboard.
bool OnComputer(const base::Context& ctx);

// What an upload turned out to be, once the daemon's intake has it.
struct Upload {
  std::string upload_id;
  // "folder", "page", "files" or "zip".
  std::string kind;
  // The name the upload suggests for the app.
  std::string name;
  // The app that already has that name, if any.
  std::optional<Exists> exists;
};

// JSON forms: keys in their fixed order, optional keys left out when empty,
// lists never null.
Json ToJSON(const Domain& v);
Json ToJSON(const Resources& v);
Json ToJSON(const MakeRoom& v);
Json ToJSON(const PausedBy& v);
Json ToJSON(const Database& v);
Json ToJSON(const ProtectionSummary& v);
Json ToJSON(const Project& v);
Json ToJSON(const JobStep& v);
Json ToJSON(const Safety& v);
Json ToJSON(const Job& v);
Json ToJSON(const Selftest& v);
Json ToJSON(const Exists& v);
Json ToJSON(const Upload& v);
Json ToJSON(const AddRequest& v);
Json ToJSON(const AppGitToken& v);
std::string TimeText(Time t);

// An app in the way of a new one: answered 409 with the error's keys and
// "exists".
class ExistsError : public base::ErrorBase {
 public:
  ExistsError(errors::Error err, Exists exists);
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override;
  const errors::Error& error() const { return *base::As<errors::Error>(cause_); }
  const Exists& exists() const { return exists_; }

 private:
  // Held as an Err made once, so what As finds through Unwrap lives as
  // long as this error does.
  base::Err cause_;
  Exists exists_;
};

// A family's refusal of what the caller asked, as the status and the
// catalogued error the route answers it with, so that no handler has to
// tell its family's errors apart to answer them.
class Refusal : public base::ErrorBase {
 public:
  Refusal(int status, errors::Id id, std::string message)
      : status(status), id(id), message(std::move(message)) {}
  std::string Message() const override { return message; }
  int status;
  errors::Id id;
  std::string message;
};

// An outcome that waits for the owner's approval.
class Gated : public base::ErrorBase {
 public:
  std::string action;
  std::string summary;
  std::string key;
  std::function<base::Status(const base::Context&)> run;
  std::string Message() const override { return "approval needed: " + action; }
};

// An agent's change that waits for the owner ("approval_required" answer).
class ApprovalRequired : public base::ErrorBase {
 public:
  explicit ApprovalRequired(Json record);
  std::string Message() const override;
  const Json& record() const { return *record_; }

 private:
  std::shared_ptr<const Json> record_;
};

// The risk notice every owner accepts before an app goes public.
inline constexpr int64_t kNoticeVersion = 3;
const std::string& NoticeText();
// The daemon's answer to an acceptance of a notice that is not current.
extern const base::Err ErrNoticeVersion;  // "notice version is not current"

// A change refused until the risk notice is accepted ("notice_required").
class NoticeRequired : public base::ErrorBase {
 public:
  explicit NoticeRequired(Json record);
  std::string Message() const override;
  const Json& record() const { return *record_; }

 private:
  std::shared_ptr<const Json> record_;
};

// name, or the first of name-2, name-3, ... that taken says is free.
std::string FreeName(const std::string& name, const std::function<bool(const std::string&)>& taken);
std::string CommandApp(const std::string& name, const std::string& id);
bool FromPathOK(std::string_view path);
// The client's side of a 409: an ExistsError when the body carries one.
base::Err ExistsFrom(int status, std::string_view body);
bool UsernameLooksLikeAddress(std::string_view user);
bool TailscaleKeyOK(std::string_view key);
std::optional<std::vector<int64_t>> VersionParts(std::string_view v);
bool OlderThan(std::string_view a, std::string_view b);
// The shell line that installs the current command-line client from the
// release site: the client names it when it is out of date, and a server
// names it to a client too old for a route.
std::string ClientInstallCommand();

}  // namespace qv::api
