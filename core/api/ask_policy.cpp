// The ask-first mark: an agent that asks first says so in a header, and its
// call carries the mark with the agent's cleaned name from here on.

#include "base/http/http.h"
#include "core/api/asks.h"
#include "core/api/policies.h"
#include "core/api/server.h"

namespace qv::api {

void AskFirstPolicy(Req& r) {
  if (!r.http.headers.Get("X-Quorvane-Ask-First").empty())
    r.ctx = WithAskFirst(r.ctx, AgentName(r.http.headers.Get("X-Quorvane-Agent")));
}

}  // namespace qv::api
