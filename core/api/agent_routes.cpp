// The agent prompt as the daemon answers it, with the command this
// computer's agents run.

#include "base/json_value.h"
#include "core/api/agent_prompt.h"
#include "core/api/handler_kit.h"

namespace qv::api {

namespace kit {

Answer hAgentPrompt(Req& r) {
  const std::string& cmd = r.s.config().agent_command;
  return Answer::Value(200, Json{{"prompt", AgentPrompt(cmd.empty() ? "quorvane" : cmd)}});
}

}  // namespace kit

}  // namespace qv::api
