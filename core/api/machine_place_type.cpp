// A machine paired with this one, by its name.
#include <re2/re2.h>

#include "base/json_value.h"
#include "core/api/place_types.h"

namespace qv::api {

namespace {

std::string MachineWhere(const Json& place) {
  auto it = place.find("elsewhere");
  return it != place.end() && it->is_boolean() && it->get<bool>() ? "(elsewhere)" : "";
}

}  // namespace

PlaceType MachinePlaceType() {
  return {
      .type = "machine",
      .keys = {"machine"},
      .check =
          [](const AddPlaceRequest& r) {
            static const re2::RE2 machine_re("^[A-Za-z0-9._-]{1,40}$");
            return re2::RE2::FullMatch(r.machine, machine_re);
          },
      .devices = {{"machine", "paired machine"}},
      .where = MachineWhere,
      // A name of the wrong shape is told so before any request is made.
  };
}

}  // namespace qv::api
