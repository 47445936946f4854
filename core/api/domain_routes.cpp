// An app's own domain names, its Tailscale address, and moving names that
// still point at another machine's tunnel over to this one.

#include <re2/re2.h>

#include "base/json_value.h"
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

// Optional, so that a missing or null "on" can be told from false, which is a valid request to
// switch off.
struct OnBody {
  std::optional<bool> on;
};
void DecodeFields(base::json::Decoder& d, OnBody& b) { d.Field("on", b.on); }

// The comparison is exact, so name must already be in normal form. A missing backend or a failed
// project lookup also gives false, which means "not held" and not "unknown".
bool HoldsDomain(Req& r, const std::string& app, const std::string& name) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return false;
  auto p = projects->GetProject(r.ctx, app);
  if (!p) return false;
  return std::any_of(p->domains.begin(), p->domains.end(), [&](const Domain& d) { return d.name == name; });
}

// Files the ask of a domain change and answers 202 with it.
Answer FileDomainAsk(Req& r, const std::string& action, const std::string& app, const std::string& domain,
                     const std::string& summary, const Grant& g, AskWork work) {
  // The work is handed over here and not run: the caller gets the 202 at once, and the change is
  // made when the work is called. It therefore has to own whatever it uses.
  auto rec = r.s.FileAsk(action, app, domain, summary, g, std::move(work), nullptr);
  if (!rec) return r.s.Fail(rec.error());
  return Answer::Value(202, Json{{"approval_required", std::move(*rec)}});
}

// Moving names between machines: a shell on the socket, or a full-control
// token through the online address; never an agent or a dashboard. The
// refusal when the caller is not one of them.
std::optional<Answer> MoveRefusal(Req& r) {
  // Comes before the grant is looked at, so a full-control token that sends this header is refused
  // as well.
  if (!r.Header("X-Quorvane-Ask-First").empty()) return Forbidden();
  PeerInfo p = PeerFrom(r.ctx);
  auto [g, has] = GrantFrom(r.ctx);
  if (has) {
    // Both halves are needed: a master grant, and a caller classed as a token. A grant with scope
    // "admin" but another kind falls through to the refusal.
    if (g.kind == kKindMaster && Classify(p) == CallerKind::kToken) return std::nullopt;
    return Forbidden();
  }
  if (Classify(p) != CallerKind::kSocket) return Forbidden();
  // Moving names over changes the computer's own tunnel account: the admin's.
  if (!MachineAdmin(r)) return AdminOnly(r);
  return std::nullopt;
}

}  // namespace

Answer hDomains(Req& r) {
  auto* domains = Want<DomainsBackend>(r);
  if (!domains) return NotFound();
  std::string id = r.Param("id");
  auto list = domains->Domains(r.ctx, id);
  if (!list) return r.s.Result(id, nullptr, list.error());
  // Starts as an array so that an app without domains answers [] and not null.
  Json out = Json::array();
  for (const auto& d : *list) out.push_back(ToJSON(d));
  return Answer::Value(200, Json{{"domains", std::move(out)}});
}

Answer hAddDomain(Req& r) {
  auto* domains = Want<DomainsBackend>(r);
  if (!domains) return NotFound();
  NameBody in;
  // An empty name ends here with 400, whereas hSaveDomain passes one on to the backend.
  if (!r.Decode(in) || in.name.empty()) return BadRequest();
  std::string id = r.Param("id");
  auto v = domains->AddDomain(r.ctx, id, in.name);
  return r.s.ResultFor(r, id, v ? *v : Json(nullptr), v ? base::Err{} : v.error());
}

// A caller limited to its apps may save a name the app holds at once, but a new name becomes an
// ask. With "shop.example.com" held, "SHOP.example.com." goes straight to SaveDomain, and
// "new.example.com" answers 202.
Answer hSaveDomain(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  auto* domains = Want<DomainsBackend>(r);
  if (!domains) return NotFound();
  NameBody in;
  if (!r.Decode(in)) return BadRequest();
  std::string id = r.Param("id");
  if (auto [g, limited] = AppsOnly(r.ctx); limited) {
    // Text that is no domain files no ask; it falls through to SaveDomain, whose error then
    // answers the call.
    auto name = NormalizeDomain(in.name);
    if (name && !HoldsDomain(r, id, *name)) {
      // Also catches a lookup that failed inside HoldsDomain: the project's error is returned here
      // instead of an ask being filed.
      auto app = projects->GetProject(r.ctx, id);
      if (!app) return r.s.Result(id, nullptr, app.error());
      DomainsBackend* b = domains;
      std::string typed = in.name;
      return FileDomainAsk(r, "domain", id, *name, AskDomainSummary(AgentName(app->name), *name), g,
                           [b, id, typed](const base::Context& ctx) -> base::Status {
                             // Runs with the context given to the work, not the request's. The
                             // captures are copies because the locals of the handler are gone by
                             // then; only the backend pointer is shared, so the backend must
                             // outlive the ask.
                             auto done = b->SaveDomain(WithNoNewZone(ctx), id, typed);
                             if (!done) return done.error();
                             return base::Ok();
                           });
    }
  }
  return Map(r, id, domains->SaveDomain(r.ctx, id, in.name));
}

Answer hApproveDomain(Req& r) {
  auto* domains = Want<DomainsBackend>(r);
  if (!domains) return NotFound();
  NameBody in;
  if (!r.Decode(in) || in.name.empty()) return BadRequest();
  std::string id = r.Param("id");
  return Map(r, id, domains->ApproveDomain(r.ctx, id, in.name));
}

Answer hRemoveDomain(Req& r) {
  auto* projects = Want<ProjectsBackend>(r);
  if (!projects) return NotFound();
  auto* rm = Want<DomainRemoveBackend>(r);
  if (!rm) return NotFound();
  std::string id = r.Param("id");
  // Callers that must ask first wait only for names the app holds. The name is normalized for that
  // search, so "Shop.example.com" finds "shop.example.com".
  if (auto [g, ask] = AsksFirst(r.ctx); ask) {
    auto app = projects->GetProject(r.ctx, id);
    if (!app) return r.s.Result(id, nullptr, app.error());
    auto name = NormalizeDomain(r.Param("name"));
    // Points into app->domains, so app has to stay alive and unchanged until held->only_address is
    // read for the summary.
    const Domain* held = nullptr;
    if (name) {
      for (const auto& d : app->domains)
        if (d.name == *name) held = &d;
    }
    // A name the app does not hold changes nothing the user would miss: it
    // is cleaned up at once.
    if (!held) return Map(r, id, rm->RemoveDomain(WithDomainCleanup(r.ctx), id, r.Param("name")));
    // The ask and its work use the normal form, while the direct removals pass the name as it
    // stood in the path.
    std::string domain = *name;
    return FileDomainAsk(r, "domain_remove", id, domain,
                         AskDomainRemoveSummary(domain, AgentName(app->name), held->only_address), g,
                         [rm, id, domain](const base::Context& ctx) -> base::Status {
                           auto done = rm->RemoveDomain(ctx, id, domain);
                           if (!done) return done.error();
                           return base::Ok();
                         });
  }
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
  // Judged before the backend is looked up, so a refused caller gets the same answer whether or
  // not names can be moved here.
  if (auto refused = MoveRefusal(r)) return *refused;
  auto* mv = Want<DomainMover>(r);
  if (!mv) return NotFound();
  TunnelBody in;
  // Static, so the pattern is compiled once, on first use. "old-box" passes; "a b" and an empty
  // name do not.
  static const re2::RE2 tunnel_re("^[A-Za-z0-9._-]{1,64}$");
  if (!r.Decode(in) || !re2::RE2::FullMatch(in.tunnel, tunnel_re)) return BadRequest();
  auto v = mv->ListDomainMove(r.ctx, in.tunnel);
  // The answer carries "names" as a list even when the backend gave none: {"tunnel":"t"} goes out
  // with "names":[].
  if (v && v->is_object()) ListIn(*v, "names");
  return Map(r, "", v);
}

Answer hApplyDomainMove(Req& r) {
  if (auto refused = MoveRefusal(r)) return *refused;
  auto* mv = Want<DomainMover>(r);
  if (!mv) return NotFound();
  // Exactly 32 lower-case hex digits; capitals are refused and not folded.
  static const re2::RE2 move_re("^[0-9a-f]{32}$");
  std::string move = r.Param("id");
  if (!re2::RE2::FullMatch(move, move_re)) return BadRequest();
  auto v = mv->ApplyDomainMove(r.ctx, move);
  if (v && v->is_object()) ListIn(*v, "moved");
  return Map(r, "", v);
}

}  // namespace qv::api::kit
