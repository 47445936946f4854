// Owner approvals: changes that wait until the computer's owner confirms
// them at the computer itself, by a code that only root can read (one file
// per approval in the approvals folder) or through the desktop's polkit.
// They live in memory only; a start empties the folder of old codes.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "core/api/records.h"

namespace qv::api {

// What callers see of an owner approval.
struct PendingApproval {
  std::string id;  // 20 lower-case hex digits
  std::string action;
  std::string summary;
  Time expires_at{};
  bool operator==(const PendingApproval&) const = default;
};
Json ToJSON(const PendingApproval& v);

extern const base::Err ErrApprovalGone;       // "approval unknown, used, cancelled or expired"
extern const base::Err ErrApprovalBusy;       // "approval is being confirmed"
extern const base::Err ErrWrongCode;          // "wrong code"
extern const base::Err ErrApprovalCancelled;  // "cancelled after 3 wrong codes"

class Approvals {
 public:
  // One approval taken out of the store (or claimed): its work runs next.
  struct Pending {
    PendingApproval view;
    std::string project;
    std::string request;
    std::string code;
    int wrong = 0;
    bool busy = false;
    std::function<base::Status(const base::Context&)> run;
  };

  // Makes the folder (mode 0700) and removes the code files left in it.
  static base::Result<std::unique_ptr<Approvals>> Open(std::string dir, std::function<Time()> now);

  // Files an approval, or returns the pending one with the same non-empty
  // request key.
  base::Result<PendingApproval> Request(const std::string& request_key, const std::string& action,
                                        const std::string& project, const std::string& summary,
                                        std::function<base::Status(const base::Context&)> run);
  // Every pending approval, earliest expiry first.
  std::vector<PendingApproval> List();
  base::Result<PendingApproval> Peek(const std::string& id);
  // The app a pending approval is about; empty when it names none or is gone.
  std::string ProjectOf(const std::string& id);
  // The approval, taken out, when code is its code (case and surrounding
  // space aside); the third wrong code cancels it.
  base::Result<Pending> UseCode(const std::string& id, std::string_view code);
  // Marks an approval busy for a polkit check; Finish ends the claim.
  base::Result<Pending> Claim(const std::string& id);
  void Finish(const std::string& id, bool approved);

 private:
  Approvals(std::string dir, std::function<Time()> now) : dir_(std::move(dir)), now_(std::move(now)) {}
  void SweepLocked();
  void DropLocked(const std::string& id);

  std::mutex mu_;
  std::map<std::string, Pending> by_id_;
  std::string dir_;
  std::function<Time()> now_;
};

// The approval whose work a context runs for.
struct ApprovalKey {
  std::string id;
};
const std::string* ApprovalFrom(const base::Context& ctx);

// "XXXX-XXXX" from 8 random bytes, and the 20-digit id from 10.
std::pair<std::string, std::string> NewIDAndCode(std::string_view random18);

}  // namespace qv::api
