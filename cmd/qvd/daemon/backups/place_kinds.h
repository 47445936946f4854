// The kinds of backup place the daemon knows, by the "type" of their
// record: each reads its record to open its place, checks and records a
// new one, says what each of its devices is called and what keeping a copy
// there protects against. A kind is one file beside this one and its entry
// in place_kinds.cpp's list (or one RegisterPlaceKind call); AppBackups
// finds a record's or a request's kind by its type and compares none.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "cmd/qvd/daemon/backups/backup_seams.h"
#include "core/api/place_types.h"
#include "core/api/records.h"
#include "qvd/backup/bucket_limits.h"
#include "qvd/backup/names.h"
#include "qvd/backup/place.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

// One added place as places.json keeps it. A folder's also names who
// added it and the folder it was added on (see backup::FolderPin).
struct PlaceRec {
  std::string id, type, kind, path, endpoint, bucket, prefix, region, access_key_id, host_id;
  int64_t uid = 0, gid = 0;
  uint64_t dev = 0, ino = 0;
};

// How long a place being added is tried before it is refused.
inline constexpr auto kPlaceTest = std::chrono::seconds(20);

// What a kind reaches when it opens or adds a place: the daemon's data
// folder, the device of a path, how long a bucket's calls may take, the
// host's secrets (none when they can't
// be read), the paired machines (none without that part) and, while a
// place is added, this computer's name in backup objects (made with the
// backup key when create and missing).
struct PlaceWorld {
  std::string data_root;
  backup::DeviceFunc folder_device;
  backup::BucketLimits bucket_limits{};
  keys::Store* secrets = nullptr;
  MachinePlaces* machines = nullptr;
  std::function<base::Result<std::string>(bool create)> host_id;
};

// What a place of a kind may turn out to be, by the place's "kind": a
// folder is a USB drive or another disk.
struct PlaceDevice {
  std::string kind;
  std::string label;  // inside a sentence: "your USB drive"
  std::string title;  // as a heading: "USB drive"
  backup::Protects protects;
};

class PlaceKind {
 public:
  PlaceKind(std::string type, std::vector<PlaceDevice> devices)
      : type_(std::move(type)), devices_(std::move(devices)) {}
  virtual ~PlaceKind() = default;
  const std::string& Type() const { return type_; }
  const std::vector<PlaceDevice>& Devices() const { return devices_; }

  // The shape of a request that adds one and what clients call it, when
  // core/api doesn't know the type already (its own kinds are in
  // core/api/place_types.h); none: core/api knows it, or nobody adds one.
  virtual std::optional<api::PlaceType> Request() const { return std::nullopt; }
  // The words of "you have one already" when a computer keeps at most
  // one place of the kind ("storage bucket"); none: one per id.
  virtual std::optional<std::string> OneOnly() const { return std::nullopt; }
  // The recorded place; one that can't be reached is a DownPlace that says why.
  virtual std::unique_ptr<backup::Place> Open(const PlaceRec& rec, const PlaceWorld& w) const = 0;
  // Tries the requested place (req has the kind's shape) and makes its
  // record, or says why it can't be used.
  virtual base::Result<PlaceRec> Make(const base::Context& ctx, const api::Json& req, const PlaceWorld& w) const = 0;
  // Keeps what the record doesn't hold (a secret), once nothing can stop
  // the record being added; forgets it when the place is removed.
  virtual base::Status Keep(const api::Json&, const PlaceWorld&) const { return base::Ok(); }
  virtual void Forget(const PlaceRec&, const PlaceWorld&) const {}
  // Fills in what a record saved by an earlier version lacks from the
  // place opened from it; true when it changed rec.
  virtual bool Settle(PlaceRec&, const backup::Place&) const { return false; }
  // Which of its devices the recorded place is now.
  virtual std::string DeviceOf(const PlaceRec& rec, const PlaceWorld&) const { return rec.kind; }
  // The heading of the recorded place.
  virtual std::string Title(const PlaceRec& rec, const PlaceWorld& w) const;
  // What the place's line shows beyond its id, type, kind and label: where
  // it is.
  virtual void Show(const PlaceRec&, const PlaceWorld&, api::Json&) const {}

 private:
  std::string type_;
  std::vector<PlaceDevice> devices_;
};

// A text field of a request that adds a place; "" when it is missing or
// no text.
inline std::string ReqText(const api::Json& req, const char* key) {
  return req.contains(key) && req[key].is_string() ? req[key].get<std::string>() : "";
}

// The kind of that type, or null.
const PlaceKind* FindPlaceKind(std::string_view type);
// The device of that kind, among every kind's; none for a kind nobody
// registered.
std::optional<PlaceDevice> FindPlaceDevice(std::string_view kind);
// One more kind, with its request's shape for the routes; false, and
// nothing changed, when its type is known.
bool RegisterPlaceKind(std::unique_ptr<PlaceKind> kind);

}  // namespace qv::daemon
