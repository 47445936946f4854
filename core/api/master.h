// What a full-control token may do: every route has one rule for such a
// caller. Allowed routes run as for anyone, denied ones are refused, and the
// rest wait for the owner's approval unless asking is optional there and the
// token does not ask first.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "core/api/grants.h"
#include "core/api/routes.h"

namespace qv::api {

// A route missing from the table counts as denied.
MasterRule MasterRuleOf(const Route& r);
// Whether a token without ask-first runs this ask route at once.
bool MasterAskOptional(const Route& r);

// The grant in ctx and whether it is a full-control grant.
std::pair<Grant, bool> IsMaster(const base::Context& ctx);
// Marks a full-control request as allowed to run: it was approved, or was
// not required to ask.
base::Context WithMasterOK(const base::Context& ctx);
bool MasterApproved(const base::Context& ctx);
// What an ask route's text found: the sentence, or that the request names
// nothing there to ask about.
struct AskSentence {
  std::string text;
  bool found = true;
};

// The ask texts the route rows name, one per ask route (DELETE of an app is
// asked as any agent's deletion is, and has none). Each reads the request
// and its body, read whole.
namespace ask {
AskSentence RemovePlace(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence DeleteStored(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence RemoveFoundBackups(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence FrontdoorSignOut(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence TailscaleKey(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence CloudflareKey(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence FrontdoorSetup(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence Login(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence LoginState(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence MachineCode(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence JoinMachine(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence RemoveMachine(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence RecoveryKey(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence EnterRecoveryKey(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence SetRemoteDomain(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence RemoveRemoteDomain(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence SetEmail(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence RemoveEmail(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence RemoveSendingDomain(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence SetAlertKind(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence WatchOn(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence WatchOff(Server& s, Req& r, const Grant& g, const base::json::Value& body);
AskSentence SetShield(Server& s, Req& r, const Grant& g, const base::json::Value& body);
}  // namespace ask

// The summary of an ask built from one name.
std::string MasterSummary(std::string_view action, std::string_view name);

}  // namespace qv::api
