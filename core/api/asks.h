// Agent asks: changes an AI agent, or a token that must ask first, may not
// make on its own. The ask waits in memory until the user approves or
// refuses it; approving runs the work that was held back. Asks are lost at
// restart, expire after 24 hours and are forgotten a day after that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "core/api/ask_text.h"
#include "core/api/grants.h"
#include "core/api/records.h"

namespace qv::api {

// What callers see of an ask.
struct AgentApproval {
  std::string id;  // "ask_" + 20 lower-case hex digits
  std::string kind = "agent";
  std::string action;
  std::string project;
  std::string summary;
  std::string token;
  std::string agent;
  Time created{};
  Time expires_at{};
  std::string state;  // "pending", "approved", "refused", "expired"
  std::string approve_url;
  int64_t app_tokens = 0;
  bool operator==(const AgentApproval&) const = default;
};
Json ToJSON(const AgentApproval& v);

// The held-back work, or a replay that answers a status and a value.
using AskWork = std::function<base::Status(const base::Context&)>;
using AskShow = std::function<std::pair<int, Json>(const base::Context&)>;

struct Ask {
  AgentApproval view;
  int64_t uid = 0;
  AskWork run;
  std::string target;
  AskShow show;
  bool used = false;
  bool master = false;
};

extern const base::Err ErrAskExpired;  // "expired"
extern const base::Err ErrAskDecided;  // "already approved or refused"
// An unknown ask is ErrApprovalGone (approvals.h).

class Asks {
 public:
  explicit Asks(std::function<Time()> now) : now_(std::move(now)) {}

  // The pending ask of the same action, app and target, or a new one.
  base::Result<std::pair<AgentApproval, bool>> Request(const std::string& action, const std::string& project,
                                                       const std::string& target, const std::string& summary,
                                                       const Grant& g, AskWork run, AskShow show);
  // The asks that expired just now.
  std::vector<Ask> Sweep();
  std::optional<Ask> Get(const std::string& id);
  // Pending first, then the rest; newest first within each.
  std::vector<AgentApproval> List();
  // The ask as it was, with its work, in its new state. The store keeps
  // no work of a decided ask, so the work can run only once.
  base::Result<Ask> Decide(const std::string& id, bool approve);
  // Ends every full-control ask of a revoked token.
  void EndMaster(const std::string& token);
  // Uses up an approved full-control ask of this token, action and target.
  bool Consume(const std::string& token, const std::string& action, const std::string& target);
  void SetAppTokens(const std::string& id, int64_t n);

 private:
  std::mutex mu_;
  std::map<std::string, Ask> by_id_;
  std::function<Time()> now_;
};

// Marks for the domain operations an ask runs: a new domain must lie in a
// zone that already exists; a removal cleans up a name left over for the app.
struct NoNewZoneKey {};
struct DomainCleanupKey {};
inline base::Context WithNoNewZone(const base::Context& ctx) { return base::Context::WithValue(ctx, NoNewZoneKey{}); }
inline bool NoNewZone(const base::Context& ctx) { return ctx.Value<NoNewZoneKey>() != nullptr; }
inline base::Context WithDomainCleanup(const base::Context& ctx) {
  return base::Context::WithValue(ctx, DomainCleanupKey{});
}
inline bool DomainCleanup(const base::Context& ctx) { return ctx.Value<DomainCleanupKey>() != nullptr; }

bool AskIDOK(std::string_view id);
std::string AskSummary(std::string_view action, std::string_view app);
std::string AskDomainSummary(std::string_view app, std::string_view domain);
std::string AskDomainRemoveSummary(std::string_view domain, std::string_view app, bool only_address);

}  // namespace qv::api
