// A folder of this computer, on a USB drive or another disk mounted here.
#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/backups/place_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "core/api/identity.h"
#include "qvd/backup/errors.h"

namespace qv::daemon {

namespace {

// Keeps a folder on another disk as a backup place, bound to one user and one directory. Make
// opens the folder for the calling user and records uid, gid, device and inode; Open hands these
// four back as a pin, so another folder at the same path can be told apart. Settle completes a
// record that has no identity yet.
class FolderKind final : public PlaceKind {
 public:
  FolderKind()
      : PlaceKind("folder", {{"usb", "your USB drive", "USB drive", {.mistake = true, .disk = true}},
                             {"other_disk", "your other disk", "Other disk", {.mistake = true, .disk = true}}}) {}

  std::optional<std::string> OneOnly() const override { return "folder"; }

  std::unique_ptr<backup::Place> Open(const PlaceRec& rec, const PlaceWorld& w) const override {
    const backup::FolderPin pin{uid_t(rec.uid), gid_t(rec.gid), dev_t(rec.dev), ino_t(rec.ino)};
    auto f = backup::NewFolderDev(rec.id, rec.path, w.data_root, w.folder_device, pin);
    if (f) return std::move(*f);
    // A PlaceError already carries its reason and is kept; other errors become "the drive isn't
    // plugged in".
    base::Err why = base::As<backup::PlaceError>(f.error()) ? f.error()
                                                            : backup::PlaceErr(rec.id, "the drive isn't plugged in");
    return std::make_unique<DownPlace>(rec.id, rec.kind, why);
  }

  // The place is for whoever adds it: a folder they can write themselves.
  base::Result<PlaceRec> Make(const base::Context& ctx, const api::Json& req, const PlaceWorld& w) const override {
    const std::string path = ReqText(req, "path");
    const api::Cred who = api::PeerFrom(ctx).cred;
    // Only the user is known here: device and inode stay zero and are read from the opened folder
    // below.
    const backup::FolderPin pin{uid_t(who.uid), gid_t(who.gid)};
    auto f = backup::NewFolderDev("folder", path, w.data_root, w.folder_device, pin);
    if (!f) {
      auto e = backup::CatalogError(f.error(), "that folder", "");
      if (!e) e = CatalogErr("QV-BACKUP-001", {{"place", "That folder"}, {"reason", "it can't be used"}}, "");
      return Catalogued(*e);
    }
    // The kind is what the opened folder reports, such as other_disk, while id and type stay
    // "folder".
    PlaceRec rec{"folder", "folder", (*f)->Kind(), path, "", "", "", "", "", ""};
    rec.uid = pin.uid;
    rec.gid = pin.gid;
    rec.dev = (*f)->PinnedDev();
    rec.ino = (*f)->PinnedIno();
    return rec;
  }

  // A place recorded before folders kept their identity takes it from the
  // first opening that finds it whole.
  bool Settle(PlaceRec& rec, const backup::Place& opened) const override {
    const auto* f = dynamic_cast<const backup::Folder*>(&opened);
    // A place that isn't a Folder, such as a DownPlace, has no identity to give; false means rec
    // is unchanged.
    if (f == nullptr || rec.dev != 0 || rec.ino != 0) return false;
    rec.dev = f->PinnedDev();
    rec.ino = f->PinnedIno();
    return true;
  }

  void Show(const PlaceRec& rec, const PlaceWorld&, api::Json& v) const override {
    if (!rec.path.empty()) v["path"] = rec.path;
  }
};

}  // namespace

std::unique_ptr<PlaceKind> FolderPlaceKind() { return std::make_unique<FolderKind>(); }

}  // namespace qv::daemon
