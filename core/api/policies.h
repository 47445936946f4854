// The policies the router applies to every request, each in a file of its
// own. In the router's order: a call for a paired machine is forwarded
// (forward.cpp); a matched request meets the app reach of local users
// (reach_policy.cpp), the ask-first mark of agents' calls (ask_policy.cpp)
// and the rules of full-control tokens (master.cpp); its handler then runs
// under the audit (audit_policy.cpp). A policy that answers ends the
// request there; the answer is written by the router.
#pragma once

#include <optional>
#include <string>

#include "core/api/server.h"

namespace qv::api {

// Carries a call on to the paired machine the path names, or refuses it:
// only the computer's own callers forward, never to another machine's
// pairing or backup routes, and only an inner path that machine reads as
// its own route.
void ForwardPolicy(Server& s, const http::Request& r, const base::Context& ctx, http::Exchange& w, const PathRead& p);

// A local user reaches only the apps the daemon's gate lets them reach; the
// refusal when this request names one they don't.
std::optional<Answer> ReachPolicy(Server& s, Req& r);

// An agent's call that must ask first carries the mark (and the agent's
// name) in its context, where handlers and the audit look for it.
void AskFirstPolicy(Req& r);

// A full-control token's request under its route's rule: the refusal, or
// the ask filed for the owner; nothing when it runs now (r.ctx may then
// carry the mark that it was let through).
std::optional<Answer> MasterPolicy(Server& s, Req& r, Handler h);
// The ask of a full-control request that waits for the owner; its approval
// replays the request.
Answer MasterAskFirst(Server& s, Req& r, Handler h, const Grant& g);

// Runs the handler; a local user's change, and every call of an agent, is
// written to the audit log with the answer's status.
Answer AuditPolicy(Server& s, Req& r, Handler h);

}  // namespace qv::api
