// A folder of this computer, on a USB drive or another disk: its full path,
// which only a caller at the computer may give.
#include "base/text.h"
#include "core/api/place_types.h"

namespace qv::api {

PlaceType FolderPlaceType() {
  return {
      .type = "folder",
      .keys = {"path"},
      .check =
          [](const AddPlaceRequest& r) {
            return r.path.size() <= 4096 && r.path.starts_with("/") && PathTextOK(r.path) &&
                   base::CleanSlashPath(r.path) == r.path;
          },
      .here_only = true,
      .devices = {{"usb", "USB drive"}, {"other_disk", "other disk"}},
      .refused = "That folder can't be used: give the full path of a folder on a USB drive or another disk. Nothing "
                 "was saved.",
  };
}

}  // namespace qv::api
