// A drawer: a folder of this computer's own disk, given by its full path,
// which keeps copies against mistakes only.
#include "base/text.h"
#include "core/api/place_types.h"

namespace qv::api {

PlaceType DrawerPlaceType() {
  return {
      .type = "drawer",
      .keys = {"path"},
      .check =
          [](const AddPlaceRequest& r) {
            return r.path.starts_with("/") && PathTextOK(r.path) && base::CleanSlashPath(r.path) == r.path;
          },
      .here_only = true,
      .devices = {{"drawer", "drawer"}},
      .refused = "That drawer can't be used: give the full path of a folder. Nothing was saved.",
  };
}

}  // namespace qv::api
