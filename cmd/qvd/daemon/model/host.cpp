// The host record and the risk notice the owner accepts once before any app
// goes public.
#include "cmd/qvd/daemon/model/host.h"

#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"

namespace qv::daemon {

namespace json = base::json;

namespace {

// The size limit handed to ReadFile, 1,048,576 bytes.
constexpr size_t kMaxHostFile = 1 << 20;

// An acceptance of another version does not count, so a changed kNoticeVersion makes
// NoticeRequired true again until the new notice is accepted.
bool Accepted(const HostState& h) { return h.risk_notice && h.risk_notice->version == api::kNoticeVersion; }

}  // namespace

void DecodeFields(json::Decoder& d, RiskNotice& v) {
  d.Field("version", v.version).Field("accepted_at", v.accepted_at).Field("via", v.via);
}
// The keys here must stay the ones EncodeHost writes; a field added on one side only would be lost
// between a save and the next Load.
void DecodeFields(json::Decoder& d, HostState& v) {
  d.Field("device_id", v.device_id).Field("risk_notice", v.risk_notice);
  d.Field("default_resources", v.default_resources).Field("pairing_off", v.pairing_off);
}

std::string EncodeHost(const HostState& h) {
  json::Value o = json::Value::object();
  json::SetIf(o, "device_id", h.device_id);
  if (h.risk_notice) {
    json::Value r = json::Value::object();
    r["version"] = h.risk_notice->version;
    r["accepted_at"] = base::FormatRFC3339(h.risk_notice->accepted_at);
    r["via"] = h.risk_notice->via;
    o["risk_notice"] = std::move(r);
  }
  // The same keys, order and omissions as the API writes a size with.
  if (h.default_resources) o["default_resources"] = api::ToJSON(*h.default_resources);
  json::SetIf(o, "pairing_off", h.pairing_off);
  return json::MarshalIndent(o, "  ");
}

base::Result<HostState> DecodeHost(std::string_view text) {
  HostState h;
  QV_TRY(json::Unmarshal(text, h, json::Mode::kLenient));
  return h;
}

// Reading and decoding happen before mu_ is taken, so other callers do not wait for the file. On
// either failure host_ keeps what it had.
void HostRecord::Load() {
  auto text = base::ReadFile(path_, kMaxHostFile);
  if (!text) return;
  auto h = DecodeHost(*text);
  if (!h) return;
  std::lock_guard lk(mu_);
  host_ = std::move(*h);
}

HostState HostRecord::Get() const {
  std::lock_guard lk(mu_);
  return host_;
}

// The change is made on a copy, which is dropped when the save fails. mu_ stays held through the
// write, so file and memory see concurrent updates in the same order. The callback must not call
// back into this record's locking methods, as mu_ is not recursive.
base::Status HostRecord::Update(const std::function<void(HostState&)>& change) {
  std::lock_guard lk(mu_);
  HostState next = host_;
  change(next);
  QV_TRY(Save(next));
  host_ = std::move(next);
  return base::Ok();
}

// Mode 0600 lets only the file's owner read and write it.
base::Status HostRecord::Save(const HostState& h) const { return base::WriteFileAtomic(path_, EncodeHost(h), 0600); }

void HostRecord::SetSession(std::string session) {
  std::lock_guard lk(mu_);
  session_ = std::move(session);
}

std::string HostRecord::Session() const {
  std::lock_guard lk(mu_);
  return session_;
}

api::Json HostRecord::Notice() const {
  std::lock_guard lk(mu_);
  api::Json n = {{"version", api::kNoticeVersion}, {"text", api::NoticeText()}, {"accepted", false}};
  if (Accepted(host_)) {
    n["accepted"] = true;
    // Accepted has already found risk_notice set, so it can be read directly.
    n["accepted_at"] = base::FormatRFC3339(host_.risk_notice->accepted_at);
    n["via"] = host_.risk_notice->via;
  }
  return n;
}

base::Status HostRecord::AcceptNotice(int64_t version, const std::string& via) {
  if (version != api::kNoticeVersion) return api::ErrNoticeVersion;
  std::lock_guard lk(mu_);
  // A repeated acceptance ends before the write, which leaves the stored time and via alone; an
  // acceptance of another version goes on and is replaced.
  if (Accepted(host_)) return base::Ok();
  HostState next = host_;
  next.risk_notice = RiskNotice{api::kNoticeVersion, now_(), via};
  if (base::Status st = Save(next); !st) return Internal(log_, "accept the notice", st.error());
  host_ = std::move(next);
  return base::Ok();
}

bool HostRecord::NoticeRequired() const {
  std::lock_guard lk(mu_);
  return !Accepted(host_);
}

api::Resources HostRecord::DefaultSize() const {
  std::lock_guard lk(mu_);
  if (!host_.default_resources) return api::SizeStandard;
  return host_.default_resources->Filled();
}

}  // namespace qv::daemon
