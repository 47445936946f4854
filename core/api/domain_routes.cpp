// An app's own domain names, its Tailscale address, and moving names that
// still point at another machine's tunnel over to this one.

#include <re2/re2.h>

#include "core/api/domain.h"
#include "core/api/handler_kit.h"

namespace qv::api::kit {
namespace {

struct NameBody {
  std::string name;
};
void DecodeFields(base::json::Decoder& d, NameBody& b) { d.Field("name", b.name); }

struct TunnelBody {
  std::string tunnel;
};
void DecodeFields(base::json::Decoder& d, TunnelBody& b) { d.Field("tunnel", b.tunnel); }

struct OnBody {
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, OnBody& b) { d.Field("on", b.on); }

bool HoldsDomain(Req& r, const std::string& app, const std::string& name) {
  auto p = B(r).GetProject(r.ctx, app);
  if (!p) return false;
  return std::any_of(p->domains.begin(), p->domains.end(), [&](const Domain& d) { return d.name == name; });
}

// A change that must wait for the owner while this server files no agent
// asks: nothing is changed, and the caller is told no.
Answer CannotAsk(Req& r, std::string_view what, const std::string& app) {
  r.s.log().Logf("api: {} for app {} needs the owner's approval, which cannot be asked yet", what, app);
  return Forbidden();
}

// Moving names between machines: a shell on the socket, or a full-control
// token through the online address; never an agent or a dashboard.
bool MoveCaller(Req& r) {
  if (!r.Header("X-Quorvane-Ask-First").empty()) return false;
  PeerInfo p = PeerFrom(r.ctx);
  auto [g, has] = GrantFrom(r.ctx);
  if (has) return g.kind == kKindMaster && p.present && p.session.starts_with(kSessionToken);
  return p.present && p.session.empty();
}

}  // namespace

Answer hDomains(Req& r) {
  std::string id = r.Param("id");
  auto list = B(r).Domains(r.ctx, id);
  if (!list) return r.s.Result(id, nullptr, list.error());
  Json out = Json::array();
  for (const auto& d : *list) out.push_back(ToJSON(d));
  return Answer::Value(200, Json{{"domains", std::move(out)}});
}

Answer hAddDomain(Req& r) {
  NameBody in;
  if (!r.Decode(in) || in.name.empty()) return BadRequest();
  std::string id = r.Param("id");
  auto v = B(r).AddDomain(r.ctx, id, in.name);
  return r.s.ResultFor(r, id, v ? *v : Json(nullptr), v ? base::Err{} : v.error());
}

Answer hSaveDomain(Req& r) {
  NameBody in;
  if (!r.Decode(in)) return BadRequest();
  std::string id = r.Param("id");
  if (AppsOnly(r.ctx).second) {
    auto name = NormalizeDomain(in.name);
    if (name && !HoldsDomain(r, id, *name)) return CannotAsk(r, "a new domain " + *name, id);
  }
  return Map(r, id, B(r).SaveDomain(r.ctx, id, in.name));
}

Answer hApproveDomain(Req& r) {
  NameBody in;
  if (!r.Decode(in) || in.name.empty()) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, B(r).ApproveDomain(r.ctx, id, in.name));
}

Answer hRemoveDomain(Req& r) {
  auto* rm = Want<DomainRemoveBackend>(r);
  if (!rm) return NotFound();
  std::string id = r.Param("id");
  if (AsksFirst(r.ctx).second) return CannotAsk(r, "removing domain " + r.Param("name"), id);
  return Map(r, id, rm->RemoveDomain(r.ctx, id, r.Param("name")));
}

Answer hSetTailscaleAddress(Req& r) {
  auto* ts = Want<TailscaleAddressBackend>(r);
  if (!ts) return NotFound();
  OnBody in;
  if (!r.Decode(in) || !in.on) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, ts->SetTailscaleAddress(r.ctx, id, *in.on));
}

Answer hListDomainMove(Req& r) {
  if (!MoveCaller(r)) return Forbidden();
  auto* mv = Want<DomainMover>(r);
  if (!mv) return NotFound();
  TunnelBody in;
  static const re2::RE2 tunnel_re("^[A-Za-z0-9._-]{1,64}$");
  if (!r.Decode(in) || !re2::RE2::FullMatch(in.tunnel, tunnel_re)) return BadRequest();
  auto v = mv->ListDomainMove(r.ctx, in.tunnel);
  if (v && v->is_object()) ListIn(*v, "names");
  return Map(r, "", v);
}

Answer hApplyDomainMove(Req& r) {
  if (!MoveCaller(r)) return Forbidden();
  auto* mv = Want<DomainMover>(r);
  if (!mv) return NotFound();
  static const re2::RE2 move_re("^[0-9a-f]{32}$");
  std::string move = r.Param("id");
  if (!re2::RE2::FullMatch(move, move_re)) return BadRequest();
  auto v = mv->ApplyDomainMove(r.ctx, move);
  if (v && v->is_object()) ListIn(*v, "moved");
  return Map(r, "", v);
}

}  // namespace qv::api::kit
