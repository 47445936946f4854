// The payload records of the front link, each with one field list that
// both writing and strict reading use, so a key cannot be written without
// being read back. Records of other components travel in wire forms of
// their own here (Route, Event, Status, visitor lines, blocks); the
// Tailscale door's four records are written under their field names.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "core/errors/errors.h"
#include "qvd/front/tailscale.h"
#include "qvd/proxy/paths.h"

namespace qv::front {
// Written under their field names, as the Tailscale door names them.
template <class V>
void Fields(V& v, KeyInfo& r) {
  // One list serves both directions, so V may be a writer or a reader and r is taken by non-const
  // reference even when it is only written.
  v.Field("Set", r.set).Field("Added", r.added).Field("Refused", r.refused);
}
template <class V>
void Fields(V& v, Device& r) {
  v.Field("Name", r.name).Field("Slug", r.slug).Field("SignedOut", r.signed_out);
}
template <class V>
void Fields(V& v, Heal& r) {
  v.Field("Project", r.project)
      .Field("Address", r.address)
      .Field("Phase", r.phase)
      .Field("Fails", r.fails)
      .Field("Down", r.down)
      .Field("Retry", r.retry);
}
template <class V>
void Fields(V& v, KeyExpiry& r) {
  // Unlike the three records above, the keys here are lower case, and "expires" is left out when
  // empty, so a reader has to accept a record without it.
  v.Field("known", r.known).Field("on", r.on).Field("expires", r.expires, base::json::kOmitEmpty);
}
// Plain overloads in the same namespace as the records, so that argument-dependent lookup finds
// them when a front link record holds one of these types, as DeviceMsg holds a Device.
void DecodeFields(base::json::Decoder& d, KeyInfo& r);
void DecodeFields(base::json::Decoder& d, Device& r);
void DecodeFields(base::json::Decoder& d, Heal& r);
void DecodeFields(base::json::Decoder& d, KeyExpiry& r);
}  // namespace qv::front

namespace qv::frontlink {

using base::json::kOmitEmpty;
using Time = std::chrono::system_clock::time_point;

// Declares the reading function of one record. The macro ends in its own semicolon, which lets the
// list at the end of the file be expanded with nothing between its entries.
#define QV_FRONTLINK_RECORD(T) void DecodeFields(base::json::Decoder& d, T& r);

// One entry of the maps in Setup and RoutesMsg. The map's key is held outside the record, and
// project is a separate value that may be left out when empty.
struct Route {
  std::string project;
  bool gated = false;
  std::string password_hash;
  std::vector<proxy::HeaderRule> headers;
};
template <class V>
void Fields(V& v, Route& r) {
  // With every key left out when empty, a route at its defaults is written as an empty object; an
  // ungated route and one with no "gated" key therefore mean the same.
  v.Field("project", r.project, kOmitEmpty)
      .Field("gated", r.gated, kOmitEmpty)
      .Field("password_hash", r.password_hash, kOmitEmpty)
      .Field("headers", r.headers, kOmitEmpty);
}

struct Event {
  std::string provider;
  std::string step;
  std::string url;
  bool ready = false;
  // Set only when the step failed: ToWire fills it from a non-null error, and without one the key
  // is absent.
  std::optional<errors::Error> error;
};
template <class V>
void Fields(V& v, Event& r) {
  v.Field("provider", r.provider)
      .Field("step", r.step, kOmitEmpty)
      .Field("url", r.url, kOmitEmpty)
      .Field("ready", r.ready, kOmitEmpty)
      .Field("error", r.error, kOmitEmpty);
}

struct Status {
  std::string state;
  std::string address;
  std::optional<errors::Error> error;
  // Held by value, so Event has to be complete before this point; the order of the two structs
  // matters.
  std::optional<Event> action;
};
template <class V>
void Fields(V& v, Status& r) {
  v.Field("state", r.state)
      .Field("address", r.address, kOmitEmpty)
      .Field("error", r.error, kOmitEmpty)
      .Field("action", r.action, kOmitEmpty);
}

// One line of an app's visitor log.
struct VisitorLine {
  // ToLink and ToProxy fill this record by position. Hostname, address and method are all strings,
  // so swapping two of them here would still compile and would put values under the wrong keys.
  Time time{};
  std::string hostname;
  std::string visitor_ip;
  std::string method;
  int status = 0;
  int64_t bytes = 0;
  double duration = 0;  // seconds
};
template <class V>
void Fields(V& v, VisitorLine& r) {
  v.Field("time", r.time)
      .Field("hostname", r.hostname)
      .Field("visitor_ip", r.visitor_ip)
      .Field("method", r.method)
      .Field("status", r.status)
      .Field("bytes", r.bytes)
      .Field("duration", r.duration);
}

// One bot-shield block.
struct Block {
  // Filled by position as well, with three strings in a row: keep the order project, visitor,
  // rule, until in step with the conversions.
  std::string project;
  std::string visitor;
  std::string rule;
  Time until{};
};
template <class V>
void Fields(V& v, Block& r) {
  v.Field("project", r.project).Field("visitor", r.visitor).Field("rule", r.rule).Field("until", r.until);
}

struct HelloMsg {
  // The front's first frame carries its kVersion here, before it has read anything.
  int version = 0;
};
template <class V>
void Fields(V& v, HelloMsg& r) {
  v.Field("version", r.version);
}

struct DashboardMsg {
  std::string project;
  std::string url;
};
template <class V>
void Fields(V& v, DashboardMsg& r) {
  v.Field("project", r.project).Field("url", r.url);
}

// Used in two places: as the payload of the "cf_hold" call, which reads project and port only, and
// within CloudflaredSetup, where serve is read too.
struct HoldMsg {
  std::string project;
  int port = 0;
  bool serve = false;
};
template <class V>
void Fields(V& v, HoldMsg& r) {
  v.Field("project", r.project).Field("port", r.port).Field("serve", r.serve, kOmitEmpty);
}

struct CloudflaredSetup {
  // Empty means that the ports are held but no start is made at setup; a later "cf_start" call
  // brings a token of its own.
  std::string token;
  std::vector<HoldMsg> holds;
};
template <class V>
void Fields(V& v, CloudflaredSetup& r) {
  v.Field("token", r.token, kOmitEmpty).Field("holds", r.holds);
}

struct BackendMsg {
  std::vector<std::string> projects;
  std::string gateway;
  // Compares the projects in order, so the same names listed in another order count as a different
  // backend.
  bool operator==(const BackendMsg&) const = default;
};
template <class V>
void Fields(V& v, BackendMsg& r) {
  v.Field("projects", r.projects).Field("gateway", r.gateway);
}

// Where the Tailscale probe looks names up and what it trusts, as the
// daemon's configuration names them (front::ProbeSettings).
struct ProbeMsg {
  std::vector<std::string> dns;
  std::vector<std::string> doh;
  std::string roots_pem;
};
template <class V>
void Fields(V& v, ProbeMsg& r) {
  v.Field("dns", r.dns, kOmitEmpty).Field("doh", r.doh, kOmitEmpty).Field("roots_pem", r.roots_pem, kOmitEmpty);
}

// The state a front needs before it can serve, sent once at the start of a link. An absent
// dashboard, backend or cloudflared makes the front skip that step, while the maps and the
// shielded list are written even when empty.
struct Setup {
  // The daemon runs this front's Tailscale nodes when it asks.
  bool nodes = false;
  std::string host_id;
  std::vector<uint8_t> gate_key;
  std::map<std::string, Route> projects;
  std::map<std::string, Route> routes;
  // From an app to its upstream URLs; each entry is applied with its own SetUpstreams call.
  std::map<std::string, std::vector<std::string>> upstreams;
  std::optional<DashboardMsg> dashboard;
  std::optional<CloudflaredSetup> cloudflared;
  std::vector<std::string> shielded;
  std::optional<BackendMsg> backend;
  // Absent: the probe's public defaults.
  std::optional<ProbeMsg> probe;
};
template <class V>
void Fields(V& v, Setup& r) {
  v.Field("nodes", r.nodes, kOmitEmpty)
      .Field("host_id", r.host_id)
      .Field("gate_key", r.gate_key)
      .Field("projects", r.projects)
      .Field("routes", r.routes)
      .Field("upstreams", r.upstreams)
      .Field("dashboard", r.dashboard, kOmitEmpty)
      .Field("cloudflared", r.cloudflared, kOmitEmpty)
      .Field("shielded", r.shielded)
      .Field("backend", r.backend, kOmitEmpty)
      .Field("probe", r.probe, kOmitEmpty);
}

// Carries a whole map for both "set_projects" and "set_routes"; the message kind alone tells which
// of the two is meant.
struct RoutesMsg {
  std::map<std::string, Route> routes;
};
template <class V>
void Fields(V& v, RoutesMsg& r) {
  v.Field("routes", r.routes);
}

struct UpstreamsMsg {
  std::string project;
  std::vector<std::string> urls;
};
template <class V>
void Fields(V& v, UpstreamsMsg& r) {
  v.Field("project", r.project).Field("urls", r.urls);
}

struct ServeMsg {
  std::string project;
  bool on = false;
};
template <class V>
void Fields(V& v, ServeMsg& r) {
  v.Field("project", r.project).Field("on", r.on);
}

struct ProjectMsg {
  std::string project;
};
template <class V>
void Fields(V& v, ProjectMsg& r) {
  v.Field("project", r.project);
}

// The full list of shielded projects, not a change to it: an empty list is a valid message.
struct ShieldMsg {
  std::vector<std::string> projects;
};
template <class V>
void Fields(V& v, ShieldMsg& r) {
  v.Field("projects", r.projects);
}

struct BlocksMsg {
  std::vector<Block> blocks;
};
template <class V>
void Fields(V& v, BlocksMsg& r) {
  v.Field("blocks", r.blocks);
}

struct LanApp {
  std::string project;
  std::string hostname;
};
template <class V>
void Fields(V& v, LanApp& r) {
  v.Field("project", r.project).Field("hostname", r.hostname);
}

// The listening sockets are not in the payload. They come as passed descriptors, one for each
// entry of apps and in the same order, so sorting or filtering apps on one side alone would pair
// sockets with the wrong hostnames.
struct LanMsg {
  std::vector<uint8_t> cert;
  std::vector<uint8_t> key;
  std::vector<LanApp> apps;
  std::map<std::string, std::vector<proxy::Mount>> mounts;
};
template <class V>
void Fields(V& v, LanMsg& r) {
  v.Field("cert", r.cert, kOmitEmpty)
      .Field("key", r.key, kOmitEmpty)
      .Field("apps", r.apps)
      .Field("mounts", r.mounts, kOmitEmpty);
}

// The certificates of own domains the daemon got, for the front's
// handshakes; a challenge one answers only the authority's check.
struct CertEntry {
  std::string name;
  bool challenge = false;
  std::string chain;
  std::string key;
};
template <class V>
void Fields(V& v, CertEntry& r) {
  v.Field("name", r.name).Field("challenge", r.challenge).Field("chain", r.chain).Field("key", r.key);
}

// Handed over as one complete list in a single call, so a certificate that should stay has to be
// sent again.
struct CertsMsg {
  std::vector<CertEntry> certs;
};
template <class V>
void Fields(V& v, CertsMsg& r) {
  v.Field("certs", r.certs);
}

// A relay stream handed to the front with the descriptor of its end.
struct EdgeStreamMsg {
  std::string kind;
  std::string hostname;
  std::string src;
};
template <class V>
void Fields(V& v, EdgeStreamMsg& r) {
  v.Field("kind", r.kind).Field("hostname", r.hostname).Field("src", r.src);
}

struct WaitIdleMsg {
  std::string upstream;
  // A duration in nanoseconds; a caller with seconds relies on the chrono conversion, where 2 s
  // becomes 2000000000.
  std::chrono::nanoseconds grace{0};
};
template <class V>
void Fields(V& v, WaitIdleMsg& r) {
  v.Field("upstream", r.upstream).Field("grace", r.grace);
}

struct UpstreamMsg {
  std::string upstream;
};
template <class V>
void Fields(V& v, UpstreamMsg& r) {
  v.Field("upstream", r.upstream);
}

struct CountMsg {
  // The handle of a running count: "count_start" answers with it and "count_stop" brings it back.
  // The front casts from its own value to unsigned and back to int64_t, so the number has to
  // return unchanged.
  uint64_t count = 0;
};
template <class V>
void Fields(V& v, CountMsg& r) {
  v.Field("count", r.count);
}

// One of the front's Tailscale nodes: its folder under the front's
// tailscale folder, and its host name.
struct NodeMsg {
  std::string folder;
  // Needed only when a node is started. Listening and stopping name the folder alone, and the key
  // is then left out.
  std::string hostname;
};
template <class V>
void Fields(V& v, NodeMsg& r) {
  v.Field("folder", r.folder).Field("hostname", r.hostname, kOmitEmpty);
}

struct NMsg {
  int64_t n = 0;
};
template <class V>
void Fields(V& v, NMsg& r) {
  v.Field("n", r.n);
}

struct YesMsg {
  bool yes = false;
};
template <class V>
void Fields(V& v, YesMsg& r) {
  v.Field("yes", r.yes);
}

struct ExposeMsg {
  std::string project;
  std::vector<std::string> hostnames;
};
template <class V>
void Fields(V& v, ExposeMsg& r) {
  v.Field("project", r.project).Field("hostnames", r.hostnames);
}

// Shared by several messages. "online" fills project and address, the answer to "ts_expose" only
// address, and the two DNS questions address and yes; the unused keys are left out, but "address"
// is written even when empty.
struct AddressMsg {
  std::string project;
  std::string address;
  bool yes = false;
};
template <class V>
void Fields(V& v, AddressMsg& r) {
  v.Field("project", r.project, kOmitEmpty).Field("address", r.address).Field("yes", r.yes, kOmitEmpty);
}

struct DeviceMsg {
  front::Device device;
};
template <class V>
void Fields(V& v, DeviceMsg& r) {
  v.Field("device", r.device);
}

struct StatusMsg {
  Status status;
};
template <class V>
void Fields(V& v, StatusMsg& r) {
  v.Field("status", r.status);
}

struct EventMsg {
  Event event;
};
template <class V>
void Fields(V& v, EventMsg& r) {
  v.Field("event", r.event);
}

struct KeyMsg {
  front::KeyInfo key;
};
template <class V>
void Fields(V& v, KeyMsg& r) {
  v.Field("key", r.key);
}

struct ExpiryMsg {
  front::KeyExpiry expiry;
};
template <class V>
void Fields(V& v, ExpiryMsg& r) {
  v.Field("expiry", r.expiry);
}

struct SetKeyMsg {
  std::string key;
  // The sender's time travels with the key, so the front does not read its own clock when it
  // stores the key.
  Time now{};
};
template <class V>
void Fields(V& v, SetKeyMsg& r) {
  v.Field("key", r.key).Field("now", r.now);
}

struct TokenMsg {
  std::string token;
};
template <class V>
void Fields(V& v, TokenMsg& r) {
  v.Field("token", r.token);
}

struct UnblockMsg {
  std::string project;
  std::string visitor;
};
template <class V>
void Fields(V& v, UnblockMsg& r) {
  v.Field("project", r.project).Field("visitor", r.visitor);
}

struct HealMsg {
  front::Heal heal;
};
template <class V>
void Fields(V& v, HealMsg& r) {
  v.Field("heal", r.heal);
}

struct Visit {
  std::string project;
  VisitorLine line;
};
template <class V>
void Fields(V& v, Visit& r) {
  v.Field("project", r.project).Field("line", r.line);
}

struct VisitsMsg {
  // The front puts at most kVisitBatch lines in one message, which bounds the size of the frame.
  std::vector<Visit> lines;
};
template <class V>
void Fields(V& v, VisitsMsg& r) {
  v.Field("lines", r.lines);
}

// The list of records that need a DecodeFields declaration. A new record has to be added here as
// well as given its Fields. The list stays defined after this header, so another file can expand
// it with a macro of its own.
#define QV_FRONTLINK_RECORDS(X)                                                                                \
  X(Route) X(Event) X(Status) X(VisitorLine) X(Block) X(HelloMsg) X(DashboardMsg) X(HoldMsg) X(CloudflaredSetup) \
  X(BackendMsg) X(ProbeMsg) X(Setup) X(RoutesMsg) X(UpstreamsMsg) X(ServeMsg) X(ProjectMsg) X(ShieldMsg) X(BlocksMsg)      \
  X(LanApp) X(LanMsg) X(WaitIdleMsg) X(UpstreamMsg) X(CountMsg) X(NMsg) X(YesMsg) X(ExposeMsg) X(AddressMsg)  \
  X(DeviceMsg) X(StatusMsg) X(EventMsg) X(KeyMsg) X(ExpiryMsg) X(SetKeyMsg) X(TokenMsg) X(UnblockMsg)        \
  X(HealMsg) X(Visit) X(VisitsMsg) X(CertEntry) X(CertsMsg) X(EdgeStreamMsg) X(NodeMsg)

// Expanded after every struct, so the order of names in the list does not matter.
QV_FRONTLINK_RECORDS(QV_FRONTLINK_RECORD)
#undef QV_FRONTLINK_RECORD

}  // namespace qv::frontlink
