/*
 * Holds the asks in a map under one mutex and moves each from pending to approved, refused or
 * expired. Request stores the held-back work, and Decide hands it to the caller, who runs it after
 * the lock is released. Sweep expires and forgets asks by the injected clock, while Consume and
 * EndMaster handle approvals that permit one later call.
 */
#include "core/api/asks.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/json_value.h"
#include "base/random.h"
#include "base/text.h"
#include "core/api/approvals.h"

namespace qv::api {

const base::Err ErrAskExpired = base::New("expired");
const base::Err ErrAskDecided = base::New("already approved or refused");

namespace {

constexpr auto kAskLife = std::chrono::hours(24);
// Counted from expires_at, so a decided ask also stays readable until 48 hours after it was filed.
constexpr auto kAskKept = std::chrono::hours(24);

// Call with mu_ held. Clearing both functions also frees whatever they captured.
void Expire(Ask& a) {
  a.view.state = "expired";
  a.run = nullptr;
  a.show = nullptr;
}

}  // namespace

Json ToJSON(const AgentApproval& v) {
  Json j{{"id", v.id},           {"kind", v.kind},       {"action", v.action},
         {"project", v.project}, {"summary", v.summary}, {"token", v.token}};
  if (!v.agent.empty()) j["agent"] = v.agent;
  j["created"] = base::FormatRFC3339(v.created);
  j["expires_at"] = base::FormatRFC3339(v.expires_at);
  j["state"] = v.state;
  j["approve_url"] = v.approve_url;
  if (v.app_tokens != 0) j["app_tokens"] = v.app_tokens;
  return j;
}

base::Result<std::pair<AgentApproval, bool>> Asks::Request(const std::string& action, const std::string& project,
                                                           const std::string& target, const std::string& summary,
                                                           const Grant& g, AskWork run, AskShow show) {
  std::lock_guard l(mu_);
  Time now = now_();
  // Token, uid and summary are not compared, so different callers share one ask. The time is
  // checked as well because an unswept ask may still say pending.
  for (const auto& [_, a] : by_id_) {
    if (a.view.state == "pending" && a.view.expires_at > now && a.view.action == action &&
        a.view.project == project && a.target == target)
      return std::pair{a.view, false};
  }
  std::string id = "ask_" + base::RandomHex(10);
  Ask a;
  a.view.id = id;
  a.view.action = action;
  a.view.project = project;
  a.view.summary = summary;
  a.view.token = g.name;
  a.view.agent = g.agent;
  a.view.created = now;
  a.view.expires_at = now + kAskLife;
  a.view.state = "pending";
  a.uid = g.uid;
  a.run = std::move(run);
  a.target = target;
  a.show = std::move(show);
  a.master = g.kind == kKindMaster;
  // Copied before the ask is moved into the map, since a.view is empty or unspecified after the
  // move.
  AgentApproval view = a.view;
  by_id_.emplace(id, std::move(a));
  return std::pair{view, true};
}

std::vector<Ask> Asks::Sweep() {
  std::lock_guard l(mu_);
  Time now = now_();
  std::vector<Ask> out;
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    Ask& a = it->second;
    // An expiry equal to now counts as expired, as it does in Decide and Consume.
    if (a.view.state == "pending" && !(a.view.expires_at > now)) {
      Expire(a);
      // The copy is taken before the erase below, so an ask that is long overdue is still reported
      // once before it goes.
      out.push_back(a);
    }
    if (a.view.expires_at + kAskKept < now) {
      it = by_id_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Returns a copy without looking at the clock: an overdue ask reads as pending until Sweep or
// Decide has expired it. The same holds for List.
std::optional<Ask> Asks::Get(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

std::vector<AgentApproval> Asks::List() {
  std::lock_guard l(mu_);
  std::vector<AgentApproval> out;
  for (const auto& [_, a] : by_id_) out.push_back(a.view);
  std::stable_sort(out.begin(), out.end(), [](const AgentApproval& a, const AgentApproval& b) {
    bool pa = a.state == "pending", pb = b.state == "pending";
    // Asks created at the same moment keep the map's order, which is by id.
    if (pa != pb) return pa;
    return a.created > b.created;
  });
  return out;
}

base::Result<Ask> Asks::Decide(const std::string& id, bool approve) {
  std::lock_guard l(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return ErrApprovalGone;
  Ask& a = it->second;
  if (a.view.state == "expired") return ErrAskExpired;
  if (a.view.state != "pending") return ErrAskDecided;
  // Covers an ask that ran out since the last Sweep. It is expired here, so that Sweep will not
  // return it.
  if (!(a.view.expires_at > now_())) {
    Expire(a);
    return ErrAskExpired;
  }
  a.view.state = approve ? "approved" : "refused";
  // The copy must come before the two resets, or the caller would get an ask without its work.
  Ask out = a;
  a.run = nullptr;
  a.show = nullptr;
  return out;
}

void Asks::EndMaster(const std::string& token) {
  std::lock_guard l(mu_);
  for (auto& [_, a] : by_id_) {
    if (!a.master || a.view.token != token) continue;
    // Set on approved asks too, which stops Consume from accepting them.
    a.used = true;
    if (a.view.state == "pending") Expire(a);
  }
}

bool Asks::Consume(const std::string& token, const std::string& action, const std::string& target) {
  std::lock_guard l(mu_);
  Time now = now_();
  for (auto& [_, a] : by_id_) {
    // The original expiry still applies: an approval given at hour 23 can be used for one hour.
    if (a.view.state == "approved" && !a.used && a.view.token == token && a.view.action == action &&
        a.target == target && a.view.expires_at > now) {
      a.used = true;
      return true;
    }
  }
  return false;
}

void Asks::SetAppTokens(const std::string& id, int64_t n) {
  std::lock_guard l(mu_);
  if (auto it = by_id_.find(id); it != by_id_.end()) it->second.view.app_tokens = n;
}

bool AskIDOK(std::string_view id) {
  // Compiled once, on the first call.
  static const re2::RE2 re("^ask_[0-9a-f]{20}$");
  return re2::RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re);
}

std::string AskSummary(std::string_view action, std::string_view app) {
  if (action == "make_public") return "Make the new app " + std::string(app) + " public";
  if (action == "delete") return "Delete the app " + std::string(app) + " and its data";
  return "";
}

std::string AskDomainSummary(std::string_view app, std::string_view domain) {
  return "Put the app " + std::string(app) + " on " + std::string(domain);
}

std::string AskDomainRemoveSummary(std::string_view domain, std::string_view app, bool only_address) {
  std::string s = "Take " + std::string(domain) + " off the app " + std::string(app);
  if (only_address) s += "; " + std::string(app) + " will have no public address after this";
  return s;
}

}  // namespace qv::api
