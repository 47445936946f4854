// A drawer: a folder of this computer's own disk.
#include <sys/stat.h>

#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/backups/place_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "qvd/backup/errors.h"

namespace qv::daemon {

namespace {

// Turns a request naming a local folder into a place record, and a saved record back into a place
// for backups. Make tries the path once, when the place is added; Open works from the record alone
// and answers a DownPlace holding the error when the folder can't be opened, so the caller still
// gets a place.
class DrawerKind final : public PlaceKind {
 public:
  DrawerKind() : PlaceKind("drawer", {{"drawer", "your drawer", "Drawer", {.mistake = true}}}) {}

  std::optional<std::string> OneOnly() const override { return "drawer"; }

  std::unique_ptr<backup::Place> Open(const PlaceRec& rec, const PlaceWorld&) const override {
    auto f = backup::NewLocal(rec.id, rec.kind, rec.path);
    if (!f) return std::make_unique<DownPlace>(rec.id, rec.kind, f.error());
    return std::move(*f);
  }

  base::Result<PlaceRec> Make(const base::Context&, const api::Json& req, const PlaceWorld&) const override {
    const std::string path = ReqText(req, "path");
    struct stat st{};
    // stat follows symbolic links, so a link to a folder passes; a missing path or a plain file is
    // refused.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Catalogued(CatalogErr("QV-BACKUP-001", {{"place", "That drawer"}, {"reason", "it can't be used"}}, ""));
    PlaceRec rec;
    rec.id = rec.type = rec.kind = "drawer";
    rec.path = path;
    return rec;
  }

  void Show(const PlaceRec& rec, const PlaceWorld&, api::Json& v) const override { v["path"] = rec.path; }
};

}  // namespace

std::unique_ptr<PlaceKind> DrawerPlaceKind() { return std::make_unique<DrawerKind>(); }

}  // namespace qv::daemon
