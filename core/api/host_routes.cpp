// The daemon's self-update, and an app's host service.

#include "base/json_value.h"
#include "base/text.h"
#include "core/api/handler_kit.h"

namespace qv::api {

// The backend returns these two by identity, and hSetHostService turns them into its own 400 and
// 403 answers.
const base::Err ErrHostServiceAddr = base::New("not a host service address");
const base::Err ErrHostServiceOwner = base::New("only the app's owner sets its host service");

namespace kit {
namespace {

// A token other than a full-control one.
bool ByToken(const Req& r) { return Classify(PeerFrom(r.ctx).session) == CallerKind::kToken && !MasterCall(r); }

struct UpdateBody {
  std::string version;
};
void DecodeFields(base::json::Decoder& d, UpdateBody& b) { d.Field("version", b.version); }

// Optional, so that a missing "to" is refused while an empty string is still handed to the
// backend.
struct HostServiceBody {
  std::optional<std::string> to;
};
void DecodeFields(base::json::Decoder& d, HostServiceBody& b) { d.Field("to", b.to); }

}  // namespace

Answer hUpdate(Req& r) {
  auto* up = Want<Updater>(r);
  if (!up) return NotFound();
  if (ByToken(r)) return Forbidden();
  auto v = up->UpdateStatus(r.ctx);
  if (!v) return r.s.Fail(v.error());
  return Answer::Value(200, *v);
}

Answer hStartUpdate(Req& r) {
  auto* up = Want<Updater>(r);
  if (!up) return NotFound();
  if (ByToken(r)) return Forbidden();
  // A new version of the daemon is the whole computer's change.
  if (PeopleNotAdmin(r)) return AdminOnly(r);
  auto text = r.body.ReadAll();
  if (!text) return BadRequest();
  UpdateBody in;
  // The body may be left out: a blank one skips the parser and leaves the version empty, which
  // UpdateTo then receives. Anything else must parse.
  if (!base::TrimSpace(*text).empty() && !base::json::Unmarshal(*text, in, base::json::Mode::kLenient))
    return BadRequest();
  auto v = up->UpdateTo(r.ctx, in.version);
  if (!v) return r.s.Fail(v.error());
  // 202 says that the update was accepted, not that it is finished.
  return Answer::Value(202, *v);
}

Answer hSetHostService(Req& r) {
  auto* hs = Want<HostServiceBackend>(r);
  if (!hs) return NotFound();
  HostServiceBody in;
  if (!r.Decode(in) || !in.to) return BadRequest();
  std::string id = r.Param("id");
  auto p = hs->SetHostService(r.ctx, id, *in.to);
  // Both errors have to be picked out before Map, which handles success and every other error.
  if (!p && base::Is(p.error(), ErrHostServiceAddr)) return Refuse(400, "QV-MACHINE-022");
  if (!p && base::Is(p.error(), ErrHostServiceOwner)) return Refuse(403, "QV-MACHINE-021");
  return Map(r, id, p);
}

}  // namespace kit
}  // namespace qv::api
