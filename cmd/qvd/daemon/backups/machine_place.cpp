// A machine paired with this one, which keeps this computer's backups for
// it; one place per machine, named by the machine.
#include <re2/re2.h>

#include "cmd/qvd/daemon/backups/backups.h"
#include "cmd/qvd/daemon/backups/place_kinds.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "qvd/backup/errors.h"

namespace qv::daemon {

namespace {

// The constructor only fills the device table. A record's own kind stays "machine"; whether the
// machine stands elsewhere is asked for each time by DeviceOf, so marking it later needs no change
// to the record.
class MachineKind final : public PlaceKind {
 public:
  MachineKind()
      : PlaceKind("machine",
                  {{"machine", "your paired machine", "Paired machine",
                    {.mistake = true, .disk = true, .machine = true}},
                   // A paired machine the owner marked as standing elsewhere.
                   {"machine_elsewhere", "your paired machine", "Paired machine",
                    {.mistake = true, .disk = true, .machine = true, .fire = true}}}) {}

  std::unique_ptr<backup::Place> Open(const PlaceRec& rec, const PlaceWorld& w) const override {
    // The pattern covers the whole host id: 64 lowercase hex digits. A record that fails it, or a
    // daemon without the paired machines part, still gets a place, a DownPlace that carries the
    // reason.
    static const re2::RE2 host(R"(^[0-9a-f]{64}$)");
    if (re2::RE2::FullMatch(rec.host_id, host) && w.machines) return w.machines->Place(rec.id, rec.host_id);
    return std::make_unique<DownPlace>(rec.id, rec.kind, backup::PlaceErr(rec.id, "unknown place type"));
  }

  base::Result<PlaceRec> Make(const base::Context& ctx, const api::Json& req, const PlaceWorld& w) const override {
    const std::string name = ReqText(req, "machine");
    auto m = w.machines ? w.machines->Named(name) : std::nullopt;
    // No paired machines part and an unknown name get the same answer.
    if (!m) return Catalogued(CatalogErr("QV-PAIR-007", {{"name", name}}, ""));
    PlaceRec rec;
    // A host id that starts 3fa91c07 gives "machine-3fa91c07", which keeps to the characters and
    // the length AppBackups::ResolveBackup accepts in a place id.
    rec.id = "machine-" + m->host_id.substr(0, 8);
    rec.type = "machine";
    rec.kind = "machine";
    rec.host_id = m->host_id;
    std::unique_ptr<backup::Place> place = w.machines->Place(rec.id, rec.host_id);
    QV_ASSIGN(std::string host, w.host_id(true));
    auto [tctx, cancel] = base::Context::WithTimeout(ctx, kPlaceTest);
    // The listing is the test: an error refuses the place, an empty list passes, as a new place
    // holds no backups yet.
    auto listed = place->List(tctx, std::string(backup::kRoot) + "/" + host + "/");
    cancel();
    if (!listed) {
      auto e = backup::CatalogError(listed.error(), LabelOf(place.get()), "");
      if (!e) {
        e = CatalogErr("QV-BACKUP-001",
                       {{"place", backup::UpperFirst(LabelOf(place.get()))}, {"reason", "it can't be used"}}, "");
      }
      return Catalogued(*e);
    }
    return rec;
  }

  std::string DeviceOf(const PlaceRec& rec, const PlaceWorld& w) const override {
    if (!w.machines) return rec.kind;
    auto m = w.machines->Of(rec.host_id);
    // A machine that isn't found, or has no mark, falls back to the record's kind.
    return m && m->elsewhere ? "machine_elsewhere" : rec.kind;
  }

  std::string Title(const PlaceRec& rec, const PlaceWorld& w) const override {
    return TitleOf(Open(rec, w).get());
  }

  void Show(const PlaceRec& rec, const PlaceWorld& w, api::Json& v) const override {
    if (!w.machines) return;
    if (auto m = w.machines->Of(rec.host_id)) {
      v["machine"] = m->name;
      v["elsewhere"] = m->elsewhere;
    }
  }
};

}  // namespace

std::unique_ptr<PlaceKind> MachinePlaceKind() { return std::make_unique<MachineKind>(); }

}  // namespace qv::daemon
