// The e-mail routes: the service's key and the alert address, a test mail,
// turning mail off, the sending domains, and the domain each app sends
// from. The handlers check the caller and the input; the daemon keeps every
// e-mail state under its e-mail lock.
#include "base/json_value.h"
#include "core/api/domain.h"
#include "core/api/email_check.h"
#include "core/api/grants.h"
#include "core/api/handler_kit.h"
#include "core/api/identity.h"

namespace qv::api {
namespace kit {
namespace {

struct EmailRequest {
  std::string key, to;
};
void DecodeFields(base::json::Decoder& d, EmailRequest& b) { d.Field("key", b.key).Field("to", b.to); }

struct NameRequest {
  std::string name;
};
void DecodeFields(base::json::Decoder& d, NameRequest& b) { d.Field("name", b.name); }

struct AppDomainRequest {
  std::string domain;
};
void DecodeFields(base::json::Decoder& d, AppDomainRequest& b) { d.Field("domain", b.domain); }

// Master, app and co-developer tokens, and the owner's own people without
// a token.
bool AppMailCaller(const Req& r) {
  auto [g, has] = GrantFrom(r.ctx);
  if (has) return g.kind == kKindMaster || g.kind == kKindApp || g.kind == kKindCodev;
  PeerInfo p = PeerFrom(r.ctx);
  return p.present && OwnPeople(Classify(p));
}

// The family I when the caller passes its test; else the refusal. Only a
// test of the admin's powers refuses one of the computer's own people
// without a token, so only they are told that the change is the admin's.
template <class I>
std::pair<I*, std::optional<Answer>> Caller(Req& r, bool (*test)(const Req&)) {
  I* b = Want<I>(r);
  if (!b) return {nullptr, NotFound()};
  if (!test(r)) return {nullptr, AdminOnly(r)};
  return {b, std::nullopt};
}

Answer BadSendDomain() { return Refuse(422, "QV-EMAIL-007"); }

// The refusal of a PUT's key and address, if any.
std::optional<Answer> EmailRefusal(std::string_view key, std::string_view to) {
  switch (EmailCheck(key, to)) {
    case 0:
      return std::nullopt;
    case 422:
      return Refuse(422, "QV-EMAIL-005");
    default:
      return BadRequest();
  }
}

}  // namespace

Answer hSetEmail(Req& r) {
  auto [b, refused] = Caller<EmailBackend>(r, MachineChanger);
  if (!b) return *refused;
  EmailRequest in;
  if (!r.Decode(in)) return BadRequest();
  if (auto refused = EmailRefusal(in.key, in.to)) return *refused;
  return Map(r, "", b->SetEmail(r.ctx, in.key, in.to));
}

Answer hTestEmail(Req& r) {
  auto [b, refused] = Caller<EmailBackend>(r, MachineChanger);
  if (!b) return *refused;
  return Map(r, "", b->TestEmail(r.ctx));
}

Answer hRemoveEmail(Req& r) {
  auto [b, refused] = Caller<EmailBackend>(r, MachineChanger);
  if (!b) return *refused;
  return MapStatus(r, "", b->RemoveEmail(r.ctx));
}

Answer hSendingDomains(Req& r) {
  auto [b, refused] = Caller<SendingDomainBackend>(r, AlertsCaller);
  if (!b) return *refused;
  auto list = b->SendingDomains(r.ctx);
  if (!list) return MapError(r, "", list.error());
  return r.s.Result("", List(*list), {});
}

Answer hAddSendingDomain(Req& r) {
  auto [b, refused] = Caller<SendingDomainBackend>(r, MachineChanger);
  if (!b) return *refused;
  NameRequest in;
  if (!r.Decode(in)) return BadRequest();
  auto name = NormalizeDomain(in.name);
  if (!name) return BadSendDomain();
  return Map(r, "", b->AddSendingDomain(r.ctx, *name));
}

Answer hCheckSendingDomain(Req& r) {
  auto [b, refused] = Caller<SendingDomainBackend>(r, MachineChanger);
  if (!b) return *refused;
  auto name = NormalizeDomain(r.Param("name"));
  if (!name) return NotFound();
  return Map(r, "", b->CheckSendingDomain(r.ctx, *name));
}

Answer hRemoveSendingDomain(Req& r) {
  auto [b, refused] = Caller<SendingDomainBackend>(r, MachineChanger);
  if (!b) return *refused;
  auto name = NormalizeDomain(r.Param("name"));
  if (!name) return NotFound();
  return MapStatus(r, "", b->RemoveSendingDomain(r.ctx, *name));
}

Answer hAppMailDomain(Req& r) {
  auto [b, refused] = Caller<SendingDomainBackend>(r, AppMailCaller);
  if (!b) return *refused;
  const std::string id = r.Param("id");
  if (auto [g, has] = GrantFrom(r.ctx); has && !g.Reaches(id)) return NotFound();
  return Map(r, id, b->AppMailDomain(r.ctx, id));
}

Answer hSetAppMailDomain(Req& r) {
  auto [b, refused] = Caller<SendingDomainBackend>(r, AppMailCaller);
  if (!b) return *refused;
  const std::string id = r.Param("id");
  if (auto [g, has] = GrantFrom(r.ctx); has && !g.Reaches(id)) return NotFound();
  AppDomainRequest in;
  if (!r.Decode(in)) return BadRequest();
  std::string domain;
  if (!in.domain.empty()) {
    auto d = NormalizeDomain(in.domain);
    if (!d) return BadSendDomain();
    domain = *d;
  }
  return Map(r, id, b->SetAppMailDomain(r.ctx, id, domain));
}

}  // namespace kit
}  // namespace qv::api
