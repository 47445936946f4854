/*
 * Turns link messages into JSON envelopes and back, with one table of kinds as the rule book for
 * both ends. Encode writes an envelope from a kind, an id and either a payload or an error,
 * without consulting the table. Decode parses the envelope, looks its kind up, checks direction,
 * id and error against the entry, then runs the entry's maker to get a typed argument. The table
 * is built on first use and only read afterwards, so nothing here changes between messages.
 */
#include "qvd/frontlink/wire.h"

#include <map>

#include "qvd/frontlink/records.h"

namespace qv::front {
// These overloads sit in the namespace of the front types so that argument-dependent lookup finds
// them when a record holding such a type is decoded.
void DecodeFields(base::json::Decoder& d, KeyInfo& r) { base::json::ReadFields(d, r); }
void DecodeFields(base::json::Decoder& d, Device& r) { base::json::ReadFields(d, r); }
void DecodeFields(base::json::Decoder& d, Heal& r) { base::json::ReadFields(d, r); }
void DecodeFields(base::json::Decoder& d, KeyExpiry& r) { base::json::ReadFields(d, r); }
}  // namespace qv::front

namespace qv::frontlink {

// Defines one DecodeFields for each type in the QV_FRONTLINK_RECORDS list, so a record added there
// gets its decoder here.
#define QV_FRONTLINK_RECORD(T) \
  void DecodeFields(base::json::Decoder& d, T& r) { base::json::ReadFields(d, r); }
QV_FRONTLINK_RECORDS(QV_FRONTLINK_RECORD)
#undef QV_FRONTLINK_RECORD

const base::Err ErrTrailing = base::New("frontlink: trailing data");

namespace {

using base::json::Value;

// Decodes into a fresh T and fills out only on success, so a failed decode leaves out as it was.
// Readers must any_cast to exactly this T, as the table pairs it with the kind.
template <class T>
base::Status Make(const Value& v, std::any& out) {
  T rec{};
  QV_TRY(Strict(v, rec));
  out = std::move(rec);
  return base::Ok();
}

// Names for the first two columns of the table below: whether the kind travels to the front, and
// whether it is a call that needs an answer.
constexpr bool kTo = true, kFrom = false, kCall = true, kOneWay = false;
using Maker = base::Status (*)(const Value&, std::any&);
constexpr Maker kNone = nullptr;

// The columns after direction and call are the makers for the argument and for the answer's
// payload. For example, ts_free goes to the front as a call, takes no argument and is answered
// with an NMsg such as {"n":-1}. The transparent std::less<> lets a string_view be looked up
// without building a string.
const std::map<std::string, Spec, std::less<>>& Kinds() {
  // Allocated once and never freed, so pointers handed out by Kind stay valid even while static
  // objects are destroyed at exit.
  static const auto* kinds = new std::map<std::string, Spec, std::less<>>{
      {"exit", {kTo, kOneWay, kNone, kNone}},
      {"cancel", {kTo, kOneWay, kNone, kNone}},
      {"setup", {kTo, kOneWay, Make<Setup>, kNone}},
      {"set_projects", {kTo, kOneWay, Make<RoutesMsg>, kNone}},
      {"set_routes", {kTo, kOneWay, Make<RoutesMsg>, kNone}},
      {"set_upstreams", {kTo, kOneWay, Make<UpstreamsMsg>, kNone}},
      {"set_dashboard", {kTo, kOneWay, Make<DashboardMsg>, kNone}},
      {"cf_serve", {kTo, kOneWay, Make<ServeMsg>, kNone}},
      {"cf_release", {kTo, kOneWay, Make<ProjectMsg>, kNone}},
      {"set_shield", {kTo, kOneWay, Make<ShieldMsg>, kNone}},
      {"blocks", {kTo, kOneWay, Make<BlocksMsg>, kNone}},
      {"set_backend", {kTo, kOneWay, Make<BackendMsg>, kNone}},
      {"set_lan", {kTo, kOneWay, Make<LanMsg>, kNone}},
      {"edge_stream", {kTo, kOneWay, Make<EdgeStreamMsg>, kNone}},
      {"close", {kTo, kCall, kNone, kNone}},
      {"ts_close", {kTo, kCall, kNone, kNone}},
      {"cf_stop", {kTo, kCall, kNone, kNone}},
      {"wait_idle", {kTo, kCall, Make<WaitIdleMsg>, Make<YesMsg>}},
      {"upgraded", {kTo, kCall, Make<UpstreamMsg>, Make<NMsg>}},
      {"count_start", {kTo, kCall, Make<ProjectMsg>, Make<CountMsg>}},
      {"count_stop", {kTo, kCall, Make<CountMsg>, Make<NMsg>}},
      {"requests_hour", {kTo, kCall, Make<ProjectMsg>, Make<NMsg>}},
      {"forget", {kTo, kCall, Make<ProjectMsg>, kNone}},
      {"ts_open", {kTo, kCall, kNone, Make<YesMsg>}},
      {"ts_setup", {kTo, kCall, kNone, Make<EventMsg>}},
      {"ts_expose", {kTo, kCall, Make<ExposeMsg>, Make<AddressMsg>}},
      {"ts_unexpose", {kTo, kCall, Make<ProjectMsg>, kNone}},
      {"ts_remove", {kTo, kCall, Make<ProjectMsg>, Make<DeviceMsg>}},
      {"ts_status", {kTo, kCall, Make<ProjectMsg>, Make<StatusMsg>}},
      {"ts_dns_blocked", {kTo, kCall, Make<ProjectMsg>, Make<AddressMsg>}},
      {"ts_not_in_dns", {kTo, kCall, Make<ProjectMsg>, Make<AddressMsg>}},
      {"ts_key", {kTo, kCall, kNone, Make<KeyMsg>}},
      {"ts_key_expiry", {kTo, kCall, kNone, Make<ExpiryMsg>}},
      {"ts_set_key", {kTo, kCall, Make<SetKeyMsg>, kNone}},
      {"ts_free", {kTo, kCall, kNone, Make<NMsg>}},
      {"cf_prepare", {kTo, kCall, kNone, kNone}},
      {"set_certs", {kTo, kCall, Make<CertsMsg>, kNone}},
      {"cf_start", {kTo, kCall, Make<TokenMsg>, kNone}},
      {"cf_blocked", {kTo, kCall, kNone, Make<YesMsg>}},
      {"cf_hold", {kTo, kCall, Make<HoldMsg>, Make<NMsg>}},
      {"unblock", {kTo, kCall, Make<UnblockMsg>, kNone}},
      {"answer", {kFrom, kOneWay, kNone, kNone}},
      {"hello", {kFrom, kOneWay, Make<HelloMsg>, kNone}},
      {"setup_action", {kFrom, kOneWay, Make<EventMsg>, kNone}},
      {"online", {kFrom, kOneWay, Make<AddressMsg>, kNone}},
      {"heal", {kFrom, kOneWay, Make<HealMsg>, kNone}},
      {"visits", {kFrom, kOneWay, Make<VisitsMsg>, kNone}},
      {"block", {kFrom, kOneWay, Make<Block>, kNone}},
      // The front's calls to the daemon, which runs its Tailscale nodes;
      // the daemon's "node_answer" carries the call's id, and the listener
      // of a "node_listen" as a passed descriptor.
      {"node_start", {kFrom, kCall, Make<NodeMsg>, kNone}},
      {"node_listen", {kFrom, kCall, Make<NodeMsg>, kNone}},
      {"node_stop", {kFrom, kOneWay, Make<NodeMsg>, kNone}},
      {"node_answer", {kTo, kOneWay, kNone, kNone}},
  };
  return *kinds;
}

// The envelope as read: its four keys, nothing else.
struct Envelope {
  std::string t;
  // 0 means the message carries no id, so no call may use it as its number.
  uint64_t id = 0;
  std::optional<Value> a;
  std::optional<Value> err;
};
void DecodeFields(base::json::Decoder& d, Envelope& e) {
  d.Field("t", e.t).Field("id", e.id);
  // A null payload or error counts as left out.
  if (const Value* v = d.Find("a"); v && !v->is_null()) e.a = *v;
  if (const Value* v = d.Find("err"); v && !v->is_null()) e.err = *v;
}

struct ErrFields {
  std::optional<errors::Error> catalog;
  std::string msg;
};
void DecodeFields(base::json::Decoder& d, ErrFields& e) { d.Field("catalog", e.catalog).Field("msg", e.msg); }

// Dumping the kind as a JSON value quotes and escapes it, as in: frontlink: bad message "exit".
base::Err Bad(std::string_view kind) {
  return base::New("frontlink: bad message " + Value(std::string(kind)).dump());
}

}  // namespace

const Spec* Kind(std::string_view kind) {
  const auto& k = Kinds();
  auto it = k.find(kind);
  return it == k.end() ? nullptr : &it->second;
}

size_t KindCount() { return Kinds().size(); }

// Fills either catalog or msg, never both: a catalog error keeps its structure across the link,
// while other errors travel as their text alone.
std::optional<WireErr> ToWire(const base::Err& err) {
  if (!err) return std::nullopt;
  WireErr w;
  if (const auto* e = base::As<errors::Error>(err))
    w.catalog = *e;
  else
    w.msg = err.Message();
  return w;
}

base::Result<std::string> Encode(std::string_view kind, uint64_t id, const Value* payload, const base::Err& err) {
  Value env = Value::object();
  env["t"] = std::string(kind);
  if (id != 0) env["id"] = id;
  std::optional<WireErr> w = ToWire(err);
  // An error displaces the payload, so a failed call is answered with id and err but no a.
  if (payload && !w) env["a"] = *payload;
  if (w) {
    Value e = Value::object();
    if (w->catalog)
      e["catalog"] = errors::ToJSON(*w->catalog);
    else
      e["msg"] = w->msg;
    env["err"] = std::move(e);
  }
  return base::json::Marshal(env);
}

// The front flag tells which end is reading: true accepts kinds sent to the front, false those
// sent by it. A setup read with false is therefore refused as unknown.
base::Result<Message> Decode(std::string_view bytes, bool front) {
  auto parsed = base::json::ParseStrict(bytes);
  if (!parsed) {
    // Gives callers this package's own error to compare with, whatever the JSON layer calls it.
    if (base::Is(parsed.error(), base::json::ErrTrailingData)) return ErrTrailing;
    return parsed.error();
  }
  Envelope env;
  QV_TRY(Strict(*parsed, env));
  const Spec* spec = Kind(env.t);
  if (!spec || spec->to_front != front)
    return base::New("frontlink: unknown message " + Value(env.t).dump());
  const bool answer = env.t == "answer" || env.t == "node_answer";
  bool needs_id = spec->call || env.t == "cancel" || answer;
  // Refuses a mismatch both ways: a cancel without an id has nothing to name, and an exit with id
  // 3 would look like a call awaiting an answer.
  if (needs_id != (env.id != 0)) return Bad(env.t);
  if (env.err && !answer) return Bad(env.t);
  Message m;
  m.kind = env.t;
  m.id = env.id;
  m.payload = env.a;
  if (env.err) {
    ErrFields ef;
    if (auto st = Strict(*env.err, ef); !st) return base::Wrap(st.error(), "frontlink: answer");
    m.err = WireErr{std::move(ef.catalog), std::move(ef.msg)};
  }
  // The envelope does not say which call it answers except by id, so the payload stays raw in
  // m.payload for the caller to decode.
  if (env.t == "answer") return m;
  if (env.t == "node_answer") {
    // A node answer brings its result as a passed descriptor or an error, so a JSON payload is
    // refused.
    if (env.a) return Bad(env.t);
    return m;
  }
  if (spec->arg) {
    if (!env.a) return base::New("frontlink: " + env.t + " without its payload");
    if (auto st = spec->arg(*env.a, m.arg); !st) return base::Wrap(st.error(), "frontlink: " + env.t);
  } else if (env.a) {
    return Bad(env.t);
  }
  return m;
}

}  // namespace qv::frontlink
