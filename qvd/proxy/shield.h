// The bot shield: counts the answers a shielded app gives each visitor and
// blocks a visitor for a while when they show probing for well-known weak
// spots ("scanner") or repeated failed sign-ins ("sign-in"). What is counted
// and blocked is the visitor key: an IPv4 address, or an IPv6 address's
// /64, so that one machine's many addresses share one count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "qvd/proxy/counters.h"

namespace qv::proxy {

// One block, as it crosses the front link and as the daemon stores it.
struct Block {
  std::string project{};
  std::string visitor{};  // the visitor key
  std::string rule{};     // "scanner" or "sign-in"
  Time until{};
  bool operator==(const Block&) const = default;
};

inline constexpr std::string_view kRuleScanner = "scanner";
inline constexpr std::string_view kRuleSignIn = "sign-in";

// The block length of a rule; zero for a name that is no rule.
std::chrono::seconds RuleLength(std::string_view rule);
// In 100.64.0.0/10 or fd7a:115c:a1e0::/48 (IPv4-mapped judged as IPv4).
bool InTailnet(std::string_view ip);
// The visitor key of an address; nothing for a tailnet address, an empty
// text or text that is not an address.
std::optional<std::string> VisitorKey(std::string_view ip);
// The IPv4 address or the IPv6 /64 of an address, tailnet or not.
std::optional<std::string> VisitorNet(std::string_view ip);
// Exactly the form VisitorKey writes.
bool ValidVisitorKey(std::string_view key);
// The key of an address, or a text that is a key already.
std::optional<std::string> BlockKey(std::string_view address_or_key);
// A block the daemon or the front may take: a rule, an app, a key, an end
// no later than now + the rule's length + 1 minute.
bool ValidBlock(const Block& b, Time now);
// Top-level paths that scanners probe: "/.env", "/wp-login.php", "/.git/…".
bool ScannerPath(std::string_view path);

class Shield {
 public:
  static constexpr size_t kMaxVisitors = 10000;
  static constexpr size_t kMaxBlocks = 10000;
  static constexpr std::chrono::minutes kWindow{10};

  using Clock = std::function<Time()>;
  using OnBlock = std::function<void(const Block&)>;
  Shield(Clock now, base::Logger log, OnBlock block)
      : now_(std::move(now)), log_(std::move(log)), block_(std::move(block)) {}

  void SetShielded(const std::vector<std::string>& apps);
  void AddBlocks(const std::vector<Block>& blocks);
  void Unblock(const std::string& app, const std::string& address_or_key);

  bool Blocked(const std::string& app, const std::string& visitor);
  bool On(const std::string& app);
  // Whether an answer of this status can count for any rule, whatever its
  // method and path: callers skip working out the path for the rest.
  static bool MayCount(unsigned status) { return status < 200 || status >= 400; }
  // Counts one answered request. Decides from status, method and path,
  // before any lock, whether it can count at all.
  void Hit(const std::string& app, const std::string& visitor, std::string_view method, std::string_view path,
           unsigned status);

  // For tests: how many visitors and blocks an app holds.
  size_t Visitors(const std::string& app);
  size_t Blocks(const std::string& app);

 private:
  struct Hits {
    std::string key;
    std::vector<Time> scanner, sign_in;
  };
  struct BlockRec {
    std::string rule;
    Time until, made;
  };
  struct App {
    bool on = false;
    std::list<Hits> lru;  // most recently counted first
    std::unordered_map<std::string, std::list<Hits>::iterator> hits;
    std::unordered_map<std::string, BlockRec> blocks;
  };
  void Store(App& a, const std::string& key, BlockRec r, Time now);
  static void Forget(App& a, const std::string& key);
  // Called under mu_ after blocks were added or removed.
  void NoteBlocks();

  Clock now_;
  base::Logger log_;
  OnBlock block_;
  std::mutex mu_;
  std::unordered_map<std::string, App> apps_;
  std::unordered_map<std::string, Time> no_ip_;
  // Whether any app holds a block: while none does, Blocked answers
  // without parsing the address or taking mu_.
  std::atomic<bool> any_blocks_{false};
};

// The page a blocked visitor gets.
extern const std::string_view kBlockedPage;

}  // namespace qv::proxy
