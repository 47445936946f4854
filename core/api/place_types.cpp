#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "core/api/place_types.h"

namespace qv::api {

// Each kind's own file.
PlaceType FolderPlaceType();
PlaceType BucketPlaceType();
PlaceType MachinePlaceType();

namespace {

// The kinds known from the start.
constexpr PlaceType (*kPlaceTypes[])() = {
    FolderPlaceType,
    BucketPlaceType,
    MachinePlaceType,
};

// Registered at the start and then only read; a kind once known never
// changes or moves (a deque), so what FindPlaceType hands out stays true.
struct Types {
  std::shared_mutex mu;
  std::deque<PlaceType> list;
};

Types& Known() {
  static Types* t = [] {
    auto* made = new Types;
    for (auto make : kPlaceTypes) made->list.push_back(make());
    return made;
  }();
  return *t;
}

// This computer's own folder: every computer has it and nobody adds it.
const PlaceWords kThisComputer{"computer", "this computer"};

}  // namespace

const PlaceType* FindPlaceType(std::string_view type) {
  Types& t = Known();
  std::shared_lock l(t.mu);
  for (const PlaceType& k : t.list)
    if (k.type == type) return &k;
  return nullptr;
}

const PlaceWords* FindPlaceWords(std::string_view kind) {
  if (kind == kThisComputer.kind) return &kThisComputer;
  Types& t = Known();
  std::shared_lock l(t.mu);
  for (const PlaceType& k : t.list)
    for (const PlaceWords& d : k.devices)
      if (d.kind == kind) return &d;
  return nullptr;
}

const std::string& PlaceRefusal(std::string_view type) {
  const PlaceType* t = FindPlaceType(type);
  if (t == nullptr || t->refused.empty()) t = FindPlaceType("folder");
  return t->refused;
}

bool RegisterPlaceType(PlaceType add) {
  Types& t = Known();
  std::unique_lock l(t.mu);
  for (const PlaceType& k : t.list)
    if (k.type == add.type) return false;
  t.list.push_back(std::move(add));
  return true;
}

bool PlaceRequestOK(const AddPlaceRequest& r) {
  const PlaceType* t = FindPlaceType(r.type);
  if (t == nullptr || !t->check) return false;
  for (std::string_view key : SetPlaceKeys(r))
    if (std::find(t->keys.begin(), t->keys.end(), key) == t->keys.end()) return false;
  return t->check(r);
}

}  // namespace qv::api
