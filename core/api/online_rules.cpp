/*
 * Judges whether a route's row lets the online address make a call, and cuts listing answers down
 * to the apps a limited token holds. OnlineAllows follows the row's rule and reads the body only
 * for the two rules that depend on it; a body that is missing or can't be decoded means refusal.
 * The filters build a new answer from named members instead of deleting from the old one, so a
 * member nobody listed here doesn't get through.
 */
#include "core/api/online_rules.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "base/json.h"
#include "base/json_value.h"
#include "core/api/place_types.h"

namespace qv::api {
namespace {

using Json = base::json::Value;

struct AddBody {
  std::string path, upload_id, git_url;
  bool empty = false;
};
void DecodeFields(base::json::Decoder& d, AddBody& b) {
  d.Field("path", b.path).Field("upload_id", b.upload_id).Field("git_url", b.git_url).Field("empty", b.empty);
}
struct PlaceBody {
  std::string type, path;
};
void DecodeFields(base::json::Decoder& d, PlaceBody& b) { d.Field("type", b.type).Field("path", b.path); }

// A backup place in a bucket or on a paired machine: never a folder here.
bool AddsNoFolder(const std::optional<std::string>& body) {
  PlaceBody b;
  if (!body || !base::json::Unmarshal(*body, b, base::json::Mode::kLenient)) return false;
  const PlaceType* t = FindPlaceType(b.type);
  // A path refuses the request whatever its type, and so does a type that isn't registered. A kind
  // marked here_only is refused even without a path.
  return b.path.empty() && t != nullptr && !t->here_only;
}

// The machine-card keys a limited token may see, in this order.
constexpr std::string_view kAppCardKeys[] = {"name",          "version",  "free_addresses", "memory_free_mb",
                                             "disk_free_mb",  "apps_fit", "reserves_full",  "dashboard"};

// Matches whole ids only. An item with no such key, a value that isn't a string or an empty id
// belongs to no app, so entries about the host itself drop out.
bool Belongs(const Json& item, std::string_view key, const std::vector<std::string>& apps) {
  if (!item.is_object()) return false;
  auto it = item.find(std::string(key));
  if (it == item.end() || !it->is_string()) return false;
  const std::string& id = it->get_ref<const std::string&>();
  return !id.empty() && std::find(apps.begin(), apps.end(), id) != apps.end();
}

// The items of list (when it is one) that belong to apps and pass keep.
template <class Keep>
Json Kept(const Json* list, std::string_view key, const std::vector<std::string>& apps, Keep keep) {
  // Still an array when there is nothing to list, so a caller gets [] and not null. With apps
  // {"a"}, items for "a", for "b" and with no key leave only the first.
  Json out = Json::array();
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list)
    if (Belongs(item, key, apps) && keep(item)) out.push_back(item);
  return out;
}

// Points into v, so it is valid only while v lives unchanged. A key that holds JSON null gives a
// pointer, not nullptr.
const Json* Member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool KindIs(const Json& item, std::initializer_list<std::string_view> kinds) {
  const Json* k = Member(item, "kind");
  if (k == nullptr || !k->is_string()) return false;
  const std::string& s = k->get_ref<const std::string&>();
  return std::find(kinds.begin(), kinds.end(), s) != kinds.end();
}

constexpr auto kAny = [](const Json&) { return true; };

}  // namespace

// One source must be named and no path given: {"empty":true} passes, {} fails, and a git_url
// beside a path fails too.
bool AddsNoPath(const std::optional<std::string>& body) {
  AddBody b;
  if (!body || !base::json::Unmarshal(*body, b, base::json::Mode::kLenient)) return false;
  return b.path.empty() && (!b.upload_id.empty() || !b.git_url.empty() || b.empty);
}

bool OnlineAllows(const RouteRules& rules, const std::function<std::optional<std::string>()>& body) {
  switch (rules.online) {
    case OnlineRule::kAllow:
      return true;
    case OnlineRule::kNoFolder:
      return AddsNoFolder(body());
    case OnlineRule::kNoPath:
      return AddsNoPath(body());
    // A row that states no online rule is closed, the same as one that denies.
    case OnlineRule::kUnsaid:
    case OnlineRule::kDeny:
      return false;
  }
  // Reached only by a value outside the enum, which is refused as well.
  return false;
}

namespace filter {

Json Alerts(const Json& answer, const std::vector<std::string>& apps) {
  // Only alerts about an app's own life; host-wide alerts stay with the owner.
  return Kept(&answer, "project", apps, [](const Json& a) { return KindIs(a, {"crash", "backup", "start"}); });
}

// The answer is itself the list here, not an object holding one. An approval of any kind but
// "agent" is left out even when it names one of the apps.
Json Approvals(const Json& answer, const std::vector<std::string>& apps) {
  return Kept(&answer, "project", apps, [](const Json& a) { return KindIs(a, {"agent"}); });
}

Json Events(const Json& answer, const std::vector<std::string>& apps) {
  Json out = Json::object();
  out["events"] = Kept(Member(answer, "events"), "project", apps, kAny);
  const Json* next = Member(answer, "next");
  // Copied as it came, even when every event was cut, so it doesn't depend on the filter. The key
  // is there, as null, when the answer had none.
  out["next"] = next ? *next : Json(nullptr);
  return out;
}

Json Activity(const Json& answer, const std::vector<std::string>& apps) {
  Json out = Json::object();
  out["activity"] = Kept(Member(answer, "activity"), "project", apps, kAny);
  return out;
}

Json Projects(const Json& answer, const std::vector<std::string>& apps) {
  Json out = Json::object();
  // Matched by "id", since each item is the app itself and not something that points to one.
  out["projects"] = Kept(Member(answer, "projects"), "id", apps, kAny);
  return out;
}

Json Machines(const Json& answer, const std::vector<std::string>&) {
  // The reduced card: this machine's room, never the paired machines, the
  // backups kept here or other apps.
  Json card = Json::object();
  // Set first, and "apps" isn't among kAppCardKeys, so the loop can't put the real list back. When
  // "this" is missing, the card is just this empty list.
  card["apps"] = Json::array();
  if (const Json* self = Member(answer, "this"); self && self->is_object())
    for (std::string_view k : kAppCardKeys)
      if (const Json* v = Member(*self, std::string(k).c_str())) card[std::string(k)] = *v;
  Json out = Json::object();
  out["this"] = std::move(card);
  // Left empty but present, so the answer keeps these keys for a client that reads them.
  out["machines"] = Json::array();
  out["stored"] = Json::array();
  out["app_token"] = true;
  return out;
}

}  // namespace filter
}  // namespace qv::api
