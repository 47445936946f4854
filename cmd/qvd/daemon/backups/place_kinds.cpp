#include "cmd/qvd/daemon/backups/place_kinds.h"

#include <deque>
#include <mutex>
#include <shared_mutex>

#include "cmd/qvd/daemon/backups/backups.h"

namespace qv::daemon {

// Each kind's own file.
std::unique_ptr<PlaceKind> FolderPlaceKind();
std::unique_ptr<PlaceKind> BucketPlaceKind();
std::unique_ptr<PlaceKind> MachinePlaceKind();

namespace {

// Registered at the start and then only read; a kind once known stays
// where it is, so what FindPlaceKind hands out stays true.
struct Kinds {
  std::shared_mutex mu;
  std::deque<std::unique_ptr<PlaceKind>> list;
};

Kinds& Known() {
  static Kinds* k = [] {
    auto* made = new Kinds;
    made->list.push_back(FolderPlaceKind());
    made->list.push_back(BucketPlaceKind());
    made->list.push_back(MachinePlaceKind());
    return made;
  }();
  return *k;
}

// This computer's own folder: every computer has it, nobody adds it, and
// a place of a kind nobody registered is called as it is.
const PlaceDevice& ThisComputer() {
  static const PlaceDevice d{"computer", "this computer", "This computer", {.mistake = true}};
  return d;
}

}  // namespace

const PlaceKind* FindPlaceKind(std::string_view type) {
  Kinds& k = Known();
  std::shared_lock l(k.mu);
  for (const auto& kind : k.list)
    if (kind->Type() == type) return kind.get();
  return nullptr;
}

std::optional<PlaceDevice> FindPlaceDevice(std::string_view device) {
  if (device == ThisComputer().kind) return ThisComputer();
  Kinds& k = Known();
  std::shared_lock l(k.mu);
  for (const auto& kind : k.list)
    for (const PlaceDevice& d : kind->Devices())
      if (d.kind == device) return d;
  return std::nullopt;
}

bool RegisterPlaceKind(std::unique_ptr<PlaceKind> kind) {
  Kinds& k = Known();
  std::unique_lock l(k.mu);
  for (const auto& known : k.list)
    if (known->Type() == kind->Type()) return false;
  if (auto req = kind->Request()) api::RegisterPlaceType(std::move(*req));
  k.list.push_back(std::move(kind));
  return true;
}

std::string PlaceKind::Title(const PlaceRec& rec, const PlaceWorld&) const { return PlaceTitle(rec.kind); }

std::string PlaceLabel(const std::string& kind) {
  auto d = FindPlaceDevice(kind);
  return d ? d->label : ThisComputer().label;
}

std::string PlaceTitle(const std::string& kind) {
  auto d = FindPlaceDevice(kind);
  return d ? d->title : ThisComputer().title;
}

}  // namespace qv::daemon
