// The kinds of backup place a request may add, by their "type", as the
// daemon's routes and its clients both check them: the shape of the
// request's fields and whether the place is added only at the computer
// itself. The daemon's own kinds (cmd/qvd/daemon/backups/place_kinds.h)
// register here too, so a kind the daemon knows is a kind a route accepts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/api/records.h"

namespace qv::api {

struct PlaceType {
  std::string type;
  // Whether the request's fields are exactly the shape of this kind.
  std::function<bool(const AddPlaceRequest&)> request_ok;
  // A path of this computer, which means nothing anywhere else: only a
  // caller at the computer may add one.
  bool here_only = false;
};

// The kind of that type, or null. Folders, buckets and paired machines are
// known from the start.
const PlaceType* FindPlaceType(std::string_view type);
// One more kind; false, and nothing changed, when the type is known.
bool RegisterPlaceType(PlaceType t);

}  // namespace qv::api
