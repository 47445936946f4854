// The LAN door, and each app's bot shield with the visitors it blocks.

#include "base/json_value.h"
#include "core/api/handler_kit.h"

namespace qv::api {

namespace kit {
namespace {

struct LANOnBody {
  std::string address, domain, cert, key, main;
  bool no_domain = false;
};
void DecodeFields(base::json::Decoder& d, LANOnBody& b) {
  d.Field("address", b.address)
      .Field("domain", b.domain)
      .Field("no_domain", b.no_domain)
      .Field("cert", b.cert)
      .Field("key", b.key)
      .Field("main", b.main);
}
// Rebuilds the request from the known fields, so unknown ones are dropped and unset ones are left
// out: a body of {} reaches the backend as {}.
Json ToJSON(const LANOnBody& b) {
  Json j = Json::object();
  base::json::SetIf(j, "address", b.address);
  base::json::SetIf(j, "domain", b.domain);
  base::json::SetIf(j, "no_domain", b.no_domain);
  base::json::SetIf(j, "cert", b.cert);
  base::json::SetIf(j, "key", b.key);
  base::json::SetIf(j, "main", b.main);
  return j;
}

struct MountBody {
  std::string app, path, target;
  bool strip = false;
};
void DecodeFields(base::json::Decoder& d, MountBody& b) {
  d.Field("app", b.app).Field("path", b.path).Field("target", b.target).Field("strip", b.strip);
}
// app and path are passed on even when empty, which leaves judging them to the backend; target and
// strip appear only when set.
Json ToJSON(const MountBody& b) {
  Json j = Json{{"app", b.app}, {"path", b.path}};
  base::json::SetIf(j, "target", b.target);
  base::json::SetIf(j, "strip", b.strip);
  return j;
}

// Optional, so that a missing or null "on" can be told from false. Otherwise a body of {} would
// switch the shield off.
struct ShieldBody {
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, ShieldBody& b) { d.Field("on", b.on); }

// Lists in a LAN door's answer are arrays, never null.
R<Json> Lists(R<Json> v) {
  // An error, or an answer that isn't an object, passes through unchanged. In an object, a null
  // "apps" and a missing "mounts" both become [].
  if (v && v->is_object()) {
    ListIn(*v, "apps");
    ListIn(*v, "mounts");
  }
  return v;
}
// Does the same for the visitor list: {"on":true} becomes {"on":true,"blocked":[]}.
R<Json> Blocked(R<Json> v) {
  if (v && v->is_object()) ListIn(*v, "blocked");
  return v;
}

}  // namespace

Answer hLAN(Req& r) {
  auto* lan = Want<LANBackend>(r);
  if (!lan) return NotFound();
  return Map(r, "", Lists(lan->LANStatus(r.ctx)));
}

// The LAN door and the paths mounted on it serve every app of the computer
// to its network: the admin's to change, and nobody else learns whether
// this computer has one.
Answer hLANOn(Req& r) {
  if (!MachineAdmin(r)) return AdminOnly(r);
  auto* lan = Want<LANBackend>(r);
  if (!lan) return NotFound();
  LANOnBody in;
  if (!r.Decode(in)) return BadRequest();
  return Map(r, "", Lists(lan->LANOn(r.ctx, ToJSON(in))));
}

// The admin check comes before the backend lookup, as in the other routes that change the door. In
// the reverse order, a caller who isn't the admin could tell from a 404 that there is no LAN
// backend.
Answer hLANOff(Req& r) {
  if (!MachineAdmin(r)) return AdminOnly(r);
  auto* lan = Want<LANBackend>(r);
  if (!lan) return NotFound();
  return Map(r, "", Lists(lan->LANOff(r.ctx)));
}

Answer hLANCA(Req& r) {
  auto* lan = Want<LANBackend>(r);
  if (!lan) return NotFound();
  return Map(r, "", lan->LANCA(r.ctx));
}

Answer hLANMount(Req& r) {
  if (!MachineAdmin(r)) return AdminOnly(r);
  auto* lan = Want<LANBackend>(r);
  if (!lan) return NotFound();
  MountBody in;
  if (!r.Decode(in)) return BadRequest();
  return Map(r, "", Lists(lan->LANMount(r.ctx, ToJSON(in))));
}

// Takes the same body as a mount, so a target or strip that was sent is passed on too.
Answer hLANUnmount(Req& r) {
  if (!MachineAdmin(r)) return AdminOnly(r);
  auto* lan = Want<LANBackend>(r);
  if (!lan) return NotFound();
  MountBody in;
  if (!r.Decode(in)) return BadRequest();
  return Map(r, "", Lists(lan->LANUnmount(r.ctx, ToJSON(in))));
}

Answer hBlocked(Req& r) {
  auto* sh = Want<ShieldBackend>(r);
  if (!sh) return NotFound();
  std::string id = r.Param("id");
  return Map(r, id, Blocked(sh->ShieldState(r.ctx, id)));
}

Answer hSetShield(Req& r) {
  auto* sh = Want<ShieldBackend>(r);
  if (!sh) return NotFound();
  ShieldBody in;
  // !in.on asks whether a value was given, not whether it is true: {"on":false} goes on to switch
  // the shield off, while {} and {"on":null} are bad requests.
  if (!r.Decode(in) || !in.on) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, Blocked(sh->SwitchShield(r.ctx, id, *in.on)));
}

}  // namespace kit
}  // namespace qv::api
