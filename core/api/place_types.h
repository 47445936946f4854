// The kinds of backup place a request may add, by their "type", as the
// daemon's routes and its clients both know them: the request's keys and
// their check, whether the place is added only at the computer itself, and
// what a client calls it and prints of it. A kind is one file beside this
// one (folder_place_type.cpp, ...) and its maker's line in place_types.cpp;
// the daemon's own kind of the same type (cmd/qvd/daemon/backups/
// place_kinds.h) opens and makes its places. A kind only the daemon knows
// registers here too, so a kind the daemon knows is a kind a route accepts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/records.h"

namespace qv::api {

// What a client calls a place of that "kind": "USB drive".
struct PlaceWords {
  std::string kind, words;
};

struct PlaceType {
  std::string type;
  // The request's keys a place of this kind is made from; a request that
  // sets any other is refused before check sees it, so a kind never needs
  // to know another kind's keys.
  std::vector<std::string> keys{};
  // Whether those keys' values make a place of this kind.
  std::function<bool(const AddPlaceRequest&)> check{};
  // A path of this computer, which means nothing anywhere else: only a
  // caller at the computer may add one.
  bool here_only = false;
  // What a client calls each of its devices.
  std::vector<PlaceWords> devices{};
  // Where a place's line says it is, from the place as the daemon shows it;
  // null: its folder, which only this computer's own client shows.
  std::string (*where)(const Json& place) = nullptr;
  // What a client tells a request of the wrong shape; "": what it tells a
  // folder's.
  std::string refused{};
};

// The kind of that type, or null.
const PlaceType* FindPlaceType(std::string_view type);
// What a client calls a place of that "kind", among every kind's devices
// and this computer's own folder; none for a kind nobody registered.
const PlaceWords* FindPlaceWords(std::string_view kind);
// What a client tells a request of that type when its keys have the wrong
// shape; a type nobody registered is told what a folder's is.
const std::string& PlaceRefusal(std::string_view type);
// One more kind; false, and nothing changed, when the type is known.
bool RegisterPlaceType(PlaceType t);

// The request's keys that are set, "type" aside.
std::vector<std::string_view> SetPlaceKeys(const AddPlaceRequest& r);

}  // namespace qv::api
