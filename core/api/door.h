// A door's own rules for the calls it hands the API in process. The online
// address lets an access token make only the calls its grant covers; those
// rules are judged by the router, on the route it matched and will serve,
// so that no door reads a request's path apart from the API and comes to
// another route than the one that runs.
#pragma once

#include <string_view>

#include "base/context.h"

namespace qv::http {
struct Request;
class Exchange;
}  // namespace qv::http

namespace qv::api {

struct Match;
class Body;

// What the router knows of a call when it asks the door.
struct DoorCall {
  const http::Request& http;
  const base::Context& ctx;
  // The path as routed: decoded once, and nothing else.
  std::string_view path;
  // The row matched, with its parameters; null when the path names no
  // route this API serves (none matches, or it is a call for a paired
  // machine).
  const Match* match;
  // The request body under the route's limit, for a rule judged by its
  // first bytes (bytes read are put back with Unread); null with match.
  Body* body;
  // Where a refusal is written.
  http::Exchange& w;
};

class DoorJudge {
 public:
  virtual ~DoorJudge() = default;
  // Called once for every call whose path could be read, before any
  // policy of the API's own. 0 lets the call go on; any other value is the
  // status the judge has already answered the call with.
  virtual int Judge(const DoorCall& call) = 0;
};

// The context of a call handed in by a door, which judge judges. The judge
// must outlive the call; the router takes it out of the context the
// handler and every later policy see, so that nothing kept from the call
// (an ask waiting for the owner) holds on to it.
base::Context WithDoorJudge(const base::Context& ctx, DoorJudge* judge);
DoorJudge* DoorJudgeOf(const base::Context& ctx);

}  // namespace qv::api
