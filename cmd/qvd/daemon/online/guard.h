// What every handler of the online address shares: its whole answers, the
// visitor's address, and the guard that counts each visitor's failures and
// holds the host names the address answers to.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::api {
struct Cred;
}  // namespace qv::api
namespace qv::http {
class Headers;
struct Request;
class Exchange;
}  // namespace qv::http

namespace qv::daemon {

// The names under which the front publishes the online address.
inline constexpr std::string_view kDashboardID = "quorvane-dashboard";
inline constexpr std::string_view kMCPID = "quorvane-mcp";

// What every handler of the online address shares.
namespace online {
// One whole answer: status, the extra header fields, then the body.
void Answer(http::Exchange& w, int status, http::Headers h, std::string_view body,
            std::string_view type = "application/json");
// The catalogued error with that id as JSON.
void WriteErr(http::Exchange& w, int status, std::string_view id);
void WriteErr(http::Exchange& w, int status, std::string_view id, http::Headers h,
              const std::map<std::string, std::string>& fill = {});
// The visitor's address: the front's X-Forwarded-For when it holds one
// address, else the connection's own.
std::string VisitorIP(const http::Request& r);
// The SHA-256 of text, its 32 bytes as they are: how tickets, sessions and
// sign-in names are kept and compared.
std::string Sha256(std::string_view text);
}  // namespace online

// Whether a sign-in's user name and password are the stored ones. Both are
// always compared, so the answer's time tells nothing about the user name.
bool RemoteCheck(const std::string& stored_user, const std::string& stored_hash, const std::string& user,
                 const std::string& password);

// The lower-case media type of a Content-Type value, without parameters.
std::string MediaType(std::string_view content_type);

// The online dashboard's session table as the connect page uses it.
class UISessions {
 public:
  virtual ~UISessions() = default;
  // A new session acting as cred that may only read and answer the OAuth
  // request given, ending at until; its token text, given out once.
  virtual base::Result<std::string> AddSession(const api::Cred& cred, const std::string& oauth_request,
                                               std::chrono::system_clock::time_point until) = 0;
};

// The online address's guard: the host names it answers to, failures per
// visitor (ten within fifteen minutes lock the visitor out), the failed
// sign-ins of the whole computer and the narrow lane that sign-ins pass
// while the computer is under attack. An IPv6 visitor is its /64: one
// machine is commonly handed a whole /64, so counting single addresses
// would give it 2^64 fresh tries.
class RemoteGuard {
 public:
  using Time = std::chrono::system_clock::time_point;
  static constexpr int kLockAt = 10;
  static constexpr std::chrono::seconds kWindow{900};
  static constexpr size_t kMaxVisitors = 1024;
  // 100 failed sign-ins within the hour put the computer under attack.
  static constexpr size_t kAttackFails = 100;
  static constexpr std::chrono::seconds kAttackWindow{3600};
  // Visitors that signed in within 30 days skip the slow lane.
  static constexpr size_t kMaxKnown = 64;
  static constexpr std::chrono::seconds kKnownAge{30 * 24 * 3600};
  static constexpr int kSlowSlots = 2;

  bool Locked(const std::string& ip, Time now);
  void Fail(const std::string& ip, Time now);
  // A wrong dashboard password: a failure of the visitor and one of the
  // computer's. Only these start the slow lane.
  void FailSignIn(const std::string& ip, Time now);
  // Remembers a visitor that signed in.
  void SignedIn(const std::string& ip, Time now);
  // Admission of one password check: the release to call right after it
  // (it holds the slot a while longer, then frees it), or none when no slot
  // came free in time.
  std::optional<std::function<void()>> SlowSlot(const std::string& ip, Time now);
  // The slow lane's longest wait for a slot and how long a slot stays
  // taken after its check.
  void SetSlowLane(std::chrono::milliseconds wait, std::chrono::milliseconds hold);

  // The dashboard's host name, without "https://".
  void SetHost(std::string_view address);
  std::string Host();
  // The AI address's host name, without "https://"; empty when AI agents
  // use the dashboard's host.
  void SetMCPHost(std::string_view address);
  // The own domain (lower case) and whether it is live yet.
  void SetDomain(std::string_view domain, bool live);
  struct Hosts {
    std::string host, mcp_host, domain;
    bool domain_live = false;
  };
  Hosts AllHosts();

  // The dashboard pages and the sign-in are served: on exactly while online
  // sign-in credentials are stored.
  std::atomic<bool> pages{false};
  // Why the online address can't be reached yet, when that is known: the
  // catalogued error's id and sentence.
  struct Why {
    std::string id, sentence;
  };
  void SetWhy(std::optional<Why> why);
  std::optional<Why> GetWhy();

  // What failures are counted under: an IPv4 address (also when written
  // as IPv4-mapped IPv6) as itself, an IPv6 address as its /64 prefix
  // ("2001:db8:1:2::/64"), anything else as it came.
  static std::string VisitorKey(const std::string& ip);

 private:
  struct Attempts {
    int n = 0;
    Time first{};
  };
  void Evict(Time now);          // mu_ held
  bool MachineLocked(Time now);  // mu_ held
  std::mutex mu_;
  std::string host_, mcp_host_, domain_;
  bool domain_live_ = false;
  std::optional<Why> why_;
  std::map<std::string, Attempts> tries_;
  std::deque<Time> fails_;
  std::map<std::string, Time> known_;
  // The slow lane: a counting semaphore of kSlowSlots.
  std::condition_variable slot_freed_;
  int slots_taken_ = 0;
  std::chrono::milliseconds slow_wait_{20000};
  std::chrono::milliseconds slow_hold_{3000};
};

}  // namespace qv::daemon
