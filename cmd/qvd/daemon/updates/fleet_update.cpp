/*
 * Runs one update request across the fleet and gives back one answer line for each machine.
 * UpdateAll reads the newest release from this computer's site, sends the ask to the paired
 * machines on a thread apiece, joins those threads, and only then starts the local update.
 * AskUpdate turns one peer's reply, or the lack of one, into a line. MachineUpdateFrom is the
 * receiving end of the same ask. Failures end up as catalogued errors in the lines, so one
 * machine's trouble doesn't stop the others.
 */
#include "cmd/qvd/daemon/updates/fleet_update.h"

#include <thread>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/updates/peer_answers.h"
#include "cmd/qvd/daemon/updates/release_fetch.h"
#include "cmd/qvd/daemon/updates/self_update.h"
#include "core/api/route_list.h"

namespace qv::daemon {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// How long a paired machine has to answer the ask; its update itself runs
// on there afterwards.
constexpr auto kAskLimit = 10s;
constexpr const char* kThisComputer = "This computer";

}  // namespace

// Found by argument lookup, so outside the unnamed namespace.
template <class V>
void Fields(V& v, MachineUpdate& m) {
  v.Field("name", m.name)
      .Field("state", m.state)
      .Field("version", m.version)
      .Field("error", m.error, json::kOmitEmpty);
}

api::Json ToJSON(const FleetUpdate& f) {
  api::Json out = api::Json::object();
  if (!f.newest.empty()) out["newest"] = f.newest;
  api::Json lines = api::Json::array();
  for (const MachineUpdate& m : f.machines) lines.push_back(json::Encode(m));
  out["machines"] = std::move(lines);
  return out;
}

FleetUpdates::FleetUpdates(Uses u) : u_(std::move(u)) {}

// The dereference relies on Internal giving back an error that holds an errors::Error; As would
// return null otherwise.
errors::Error FleetUpdates::AsCatalog(const base::Err& err) const {
  base::Err e = Internal(u_.log, "update", err);
  return *base::As<errors::Error>(e);
}

FleetUpdate FleetUpdates::UpdateAll(const base::Context& ctx) {
  const base::Context run = base::Context::WithoutCancel(ctx);
  MachineUpdate self;
  self.name = kThisComputer;
  self.version = u_.self.Running();
  std::string newest;
  const std::string site = u_.self.Site();
  // An error set in these branches also serves as the flag that keeps Start from running below.
  // The peers are asked all the same.
  if (site.empty()) {
    self.error = CatalogErr("QV-UPDATE-001", {}, "site file " + u_.cfg.site_file);
  } else if (auto rel = ReadRelease(run, MakeUpdateClient(u_.cfg, u_.hooks), site); rel) {
    newest = rel->version;
  } else if (const auto* e = base::As<errors::Error>(rel.error())) {
    self.error = *e;
  } else {
    self.error = AsCatalog(rel.error());
  }

  const std::vector<pairing::Machine> paired = u_.paired ? u_.paired() : std::vector<pairing::Machine>{};
  json::Value req = json::Value::object();
  // With a known release the body is {"version":"1.0.16"}, without one it is {}.
  if (!newest.empty()) req["version"] = newest;
  const std::string body = req.dump();
  // Sized before the threads start: each thread writes only its own slot, so no lock is needed and
  // the lines keep the order of paired.
  std::vector<MachineUpdate> lines(paired.size());
  {
    std::vector<std::thread> asks;
    asks.reserve(paired.size());
    for (size_t i = 0; i < paired.size(); ++i) {
      // i is taken by value because the loop goes on changing it; the references stay good because
      // the threads are joined before this block ends.
      asks.emplace_back([&, i] { lines[i] = AskUpdate(run, body, paired[i]); });
    }
    for (auto& t : asks) t.join();
  }

  // Only now, whatever the asks gave: an install here restarts this daemon,
  // and the asks must have gone out before that.
  if (!self.error) {
    if (auto st = u_.self.Start(newest); st) {
      self.state = st->state;
    } else {
      self.error = AsCatalog(st.error());
    }
  }
  // Covers both sources of failure, the site read and a refused Start.
  if (self.error) self.state = "failed";
  u_.log.Logf("qvd: update: asked {} paired machine(s) to update; this machine's site has {}", paired.size(),
              base::Quote(newest));

  FleetUpdate out;
  out.newest = newest;
  out.machines.reserve(lines.size() + 1);
  out.machines.push_back(std::move(self));
  for (auto& l : lines) out.machines.push_back(std::move(l));
  return out;
}

MachineUpdate FleetUpdates::AskUpdate(const base::Context& ctx, const std::string& body, const pairing::Machine& m) {
  MachineUpdate line;
  line.name = m.name;
  // Stands for every early return; only a readable 202 answer replaces it.
  line.state = "failed";
  auto [cctx, cancel] = base::Context::WithTimeout(ctx, kAskLimit);
  const api::Route& update = api::route::MachineUpdate;
  auto got = u_.call(cctx, m, std::string(update.method), std::string(update.path), body);
  cancel();
  if (u_.sent) u_.sent(m, got ? got->first : 0);
  if (!got) {
    line.error = PeerError(m.name, got.error());
    return line;
  }
  // 202 alone counts as accepted, so even a 200 is turned into an error line.
  if (got->first != 202) {
    line.error = PeerAnswer(m.name, got->first, got->second);
    return line;
  }
  UpdateState st;
  // A body that parses but names no state, such as {"state":""}, is as useless as HTML and gets
  // the same error.
  if (!json::Unmarshal(got->second, st, json::Mode::kLenient) || st.state.empty()) {
    line.error = CatalogErr("QV-PAIR-004", {{"name", m.name}, {"reason", "it answered something unexpected"}}, "");
    return line;
  }
  line.state = st.state;
  line.version = Printable(st.version, 40);
  if (st.state == "failed") line.error = std::move(st.error);
  return line;
}

base::Result<UpdateState> FleetUpdates::MachineUpdateFrom(const base::Context&, const std::string& from,
                                                          const std::string& version) {
  // The version is the peer's text, so Printable drops its control characters and cuts it to 64
  // bytes before it reaches the log.
  u_.log.Logf(
      "qvd: update: machine {} asked for {}; this machine installs its own site's newest release when it is newer",
      from, base::Quote(Printable(version, 64)));
  // The asked version is never the target: what this machine installs is
  // its own site's to say. The run goes on with the daemon's context.
  return u_.self.Start("");
}

}  // namespace qv::daemon
