/*
 * Counts suspicious requests per app and visitor and blocks a visitor who makes too many within a
 * window. Hit takes a finished answer's status and path, and once a rule's count is reached it
 * stores a block, drops the counts and tells the callback; Blocked then answers for later requests
 * until the block runs out. Visitors are known by a key, an IPv4 address or an IPv6 /64 network,
 * and tailnet addresses have none, so they are neither counted nor blocked. The maps are guarded
 * by mu_, with any_blocks_ as a lock-free shortcut that NoteBlocks must refresh after blocks
 * change.
 */
#include "qvd/proxy/shield.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace qv::proxy {

const std::string_view kBlockedPage =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Blocked</title></head>"
    "<body><h1>This address is blocked for a while. Try again later.</h1></body></html>\n";

namespace {

struct Addr {
  bool v4 = false;
  unsigned char b[16]{};  // v4: the first 4 bytes
};

std::optional<Addr> Parse(std::string_view ip) {
  std::string s(ip);
  // A zone suffix such as "%eth0" is cut off, because inet_pton doesn't take one.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  Addr a;
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    a.v4 = true;
    std::memcpy(a.b, &a4, 4);
    return a;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  // An IPv4 address mapped into IPv6 keeps its four bytes at the end; storing it as IPv4 gives a
  // visitor the same key in both forms.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    a.v4 = true;
    std::memcpy(a.b, a6.s6_addr + 12, 4);
    return a;
  }
  std::memcpy(a.b, a6.s6_addr, 16);
  return a;
}

bool Tailnet(const Addr& a) {
  // The mask keeps the top two bits of the second byte, so 100.64 to 100.127 match: 100 & 0xc0 is
  // 64, while 128 & 0xc0 is 128.
  if (a.v4) return a.b[0] == 100 && (a.b[1] & 0xc0) == 64;
  static constexpr unsigned char pre[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  return std::memcmp(a.b, pre, 6) == 0;
}

std::string Text(const Addr& a) {
  char out[INET6_ADDRSTRLEN];
  ::inet_ntop(a.v4 ? AF_INET : AF_INET6, a.b, out, sizeof out);
  return out;
}

std::string Net(Addr a) {
  if (a.v4) return Text(a);
  // Clears the lower 64 bits, since one IPv6 visitor can usually pick any address within a /64 and
  // would otherwise get a fresh key with each.
  std::memset(a.b + 8, 0, 8);
  return Text(a) + "/64";
}

bool Recent(std::vector<Time>& times, Time now, size_t at_least) {
  // Old entries go before the new one is added, so the count covers only the window; an entry
  // exactly kWindow old is already out.
  std::erase_if(times, [&](Time t) { return now - t >= Shield::kWindow; });
  times.push_back(now);
  return times.size() >= at_least;
}

}  // namespace

std::chrono::seconds RuleLength(std::string_view rule) {
  if (rule == kRuleScanner) return std::chrono::hours(1);
  if (rule == kRuleSignIn) return std::chrono::minutes(15);
  // Zero marks an unknown rule, which ValidBlock refuses.
  return std::chrono::seconds(0);
}

bool InTailnet(std::string_view ip) {
  auto a = Parse(ip);
  return a && Tailnet(*a);
}

std::optional<std::string> VisitorNet(std::string_view ip) {
  if (ip.empty()) return std::nullopt;
  auto a = Parse(ip);
  if (!a) return std::nullopt;
  return Net(*a);
}

std::optional<std::string> VisitorKey(std::string_view ip) {
  if (ip.empty()) return std::nullopt;
  auto a = Parse(ip);
  if (!a || Tailnet(*a)) return std::nullopt;
  return Net(*a);
}

// Accepts only the spelling that Net would produce, by turning the parsed bytes back into text and
// comparing. Were two spellings allowed, a block stored under one would be missed by a lookup
// under the other.
bool ValidVisitorKey(std::string_view key) {
  std::string s(key);
  if (s.find('%') != std::string::npos) return false;
  if (s.size() > 3 && s.ends_with("/64")) {
    in6_addr a6{};
    std::string head = s.substr(0, s.size() - 3);
    if (::inet_pton(AF_INET6, head.c_str(), &a6) != 1 || IN6_IS_ADDR_V4MAPPED(&a6)) return false;
    Addr a;
    std::memcpy(a.b, a6.s6_addr, 16);
    for (int i = 8; i < 16; ++i)
      if (a.b[i] != 0) return false;
    return !Tailnet(a) && Text(a) == head;
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) != 1) return false;
  Addr a;
  a.v4 = true;
  std::memcpy(a.b, &a4, 4);
  return !Tailnet(a) && Text(a) == s;
}

std::optional<std::string> BlockKey(std::string_view s) {
  // A plain address is tried first and reduced to its key; a "/64" key doesn't parse as an address
  // and falls through to the check below.
  if (auto k = VisitorKey(s)) return k;
  if (ValidVisitorKey(s)) return std::string(s);
  return std::nullopt;
}

bool ValidBlock(const Block& b, Time now) {
  auto len = RuleLength(b.rule);
  if (len.count() == 0 || b.project.empty() || !ValidVisitorKey(b.visitor) || b.until == Time{}) return false;
  // Allows a minute of clock difference: a sign-in block may end at most 16 minutes from now.
  // Blocks already over pass here, and AddBlocks drops them.
  return b.until <= now + len + std::chrono::minutes(1);
}

bool ScannerPath(std::string_view path) {
  std::string p = base::CleanSlashPath("/" + std::string(path));
  for (auto& c : p) c = char(std::tolower(static_cast<unsigned char>(c)));
  while (p.size() > 1 && p.back() == '.' && p[p.size() - 2] != '/') p.pop_back();
  // The loop stops at a dot right after a slash, which is removed here: "/.env.." becomes "/.env",
  // and "/.git/." becomes "/.git/".
  if (p.size() > 1 && p.back() == '.') p.pop_back();
  for (std::string_view e : {"/.env", "/wp-login.php", "/config.php", "/xmlrpc.php"})
    if (p == e) return true;
  if (p.starts_with("/.env.")) return true;
  // A directory matches itself or anything below it: "/.git" and "/.git/config" do, "/.github"
  // doesn't.
  for (std::string_view d : {"/.git", "/wp-admin", "/phpmyadmin", "/.aws"})
    if (p == d || (p.starts_with(d) && p.size() > d.size() && p[d.size()] == '/')) return true;
  return false;
}

void Shield::SetShielded(const std::vector<std::string>& apps) {
  std::unordered_map<std::string, bool> on;
  for (auto& a : apps) on[a] = true;
  std::lock_guard lk(mu_);
  // Apps no longer listed lose their counts and blocks; those still listed keep them.
  std::erase_if(apps_, [&](const auto& kv) { return !on.contains(kv.first); });
  std::erase_if(no_ip_, [&](const auto& kv) { return !on.contains(kv.first); });
  for (auto& a : apps) apps_[a].on = true;
  NoteBlocks();
}

// The caller holds mu_. Store and Forget don't call this, so whoever changes the blocks must.
void Shield::NoteBlocks() {
  bool any = false;
  for (const auto& [id, a] : apps_)
    if (!a.blocks.empty()) {
      any = true;
      break;
    }
  any_blocks_.store(any, std::memory_order_release);
}

void Shield::Store(App& a, const std::string& key, BlockRec r, Time now) {
  a.blocks[key] = std::move(r);
  if (a.blocks.size() <= kMaxBlocks) return;
  // Over the limit, expired blocks go first, then those made earliest, until the map fits.
  std::erase_if(a.blocks, [&](const auto& kv) { return kv.second.until <= now; });
  while (a.blocks.size() > kMaxBlocks) {
    auto oldest = a.blocks.begin();
    for (auto it = a.blocks.begin(); it != a.blocks.end(); ++it)
      if (it->second.made < oldest->second.made) oldest = it;
    a.blocks.erase(oldest);
  }
}

void Shield::Forget(App& a, const std::string& key) {
  auto it = a.hits.find(key);
  if (it == a.hits.end()) return;
  // The list node goes first, while the map entry still holds its iterator.
  a.lru.erase(it->second);
  a.hits.erase(it);
}

void Shield::AddBlocks(const std::vector<Block>& blocks) {
  Time now = now_();
  std::lock_guard lk(mu_);
  for (const auto& b : blocks) {
    if (!ValidBlock(b, now) || !(now < b.until)) continue;
    auto len = RuleLength(b.rule);
    // The start time is worked out from the end, so Store can order these blocks by age along with
    // those made by Hit.
    Store(apps_[b.project], b.visitor, BlockRec{b.rule, b.until, b.until - len}, now);
  }
  NoteBlocks();
}

void Shield::Unblock(const std::string& app, const std::string& address_or_key) {
  auto key = BlockKey(address_or_key);
  if (!key) return;
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) return;
  it->second.blocks.erase(*key);
  Forget(it->second, *key);
  NoteBlocks();
}

bool Shield::Blocked(const std::string& app, const std::string& visitor) {
  // Spares requests the lock and the address parsing while no app has a block.
  if (!any_blocks_.load(std::memory_order_acquire)) return false;
  auto key = VisitorKey(visitor);
  if (!key) return false;
  Time now = now_();
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end() || !it->second.on) return false;
  auto b = it->second.blocks.find(*key);
  if (b == it->second.blocks.end()) return false;
  if (now < b->second.until) return true;
  // Expired blocks are removed when their visitor next asks, so until then Blocks still counts
  // them.
  it->second.blocks.erase(b);
  NoteBlocks();
  return false;
}

bool Shield::On(const std::string& app) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  return it != apps_.end() && it->second.on;
}

void Shield::Hit(const std::string& app, const std::string& visitor, std::string_view method, std::string_view path,
                 unsigned status) {
  // A scanner path counts only when the answer isn't a 2xx or 3xx: "/config.php" with 404 does,
  // but an app that really serves it with 200 doesn't.
  bool scanner = (status < 200 || status >= 400) && ScannerPath(path);
  bool sign_in = method == "POST" && (status == 401 || status == 403);
  if (!scanner && !sign_in) return;
  std::optional<Block> made;
  {
    std::lock_guard lk(mu_);
    auto it = apps_.find(app);
    if (it == apps_.end() || !it->second.on) return;
    App& a = it->second;
    Time now = now_();
    auto key = VisitorKey(visitor);
    if (!key) {
      if (visitor.empty()) {
        auto n = no_ip_.find(app);
        if (n == no_ip_.end() || now - n->second >= std::chrono::seconds(60)) {
          no_ip_[app] = now;
          log_.Logf("proxy: shield: {}: a request without a visitor address isn't counted (at most one line a minute)",
                    app);
        }
      }
      return;
    }
    // Requests during a running block aren't counted, so they don't prolong it.
    if (auto b = a.blocks.find(*key); b != a.blocks.end() && now < b->second.until) return;
    Hits* h;
    if (auto f = a.hits.find(*key); f != a.hits.end()) {
      // Moves the visitor to the front; splice keeps list iterators valid, so the one in hits
      // needs no update.
      a.lru.splice(a.lru.begin(), a.lru, f->second);
      h = &*f->second;
    } else {
      if (a.lru.size() >= kMaxVisitors) {
        // The least recently counted visitor makes room. The key lives in the list node, so the
        // map entry must go before the node.
        a.hits.erase(a.lru.back().key);
        a.lru.pop_back();
      }
      a.lru.push_front(Hits{*key, {}, {}});
      a.hits[*key] = a.lru.begin();
      h = &a.lru.front();
    }
    std::string_view rule;
    // The third scanner hit in the window blocks for an hour, the tenth refused sign-in for 15
    // minutes. A request that is both tries the scanner rule first.
    if (scanner && Recent(h->scanner, now, 3))
      rule = kRuleScanner;
    else if (rule.empty() && sign_in && Recent(h->sign_in, now, 10))
      rule = kRuleSignIn;
    if (rule.empty()) return;
    Time until = std::chrono::time_point_cast<Time::duration>(now + RuleLength(rule));
    Store(a, *key, BlockRec{std::string(rule), until, now}, now);
    // Frees the entry h points to, so h can't be used after this. Counting starts from zero once
    // the block ends.
    Forget(a, *key);
    NoteBlocks();
    made = Block{app, *key, std::string(rule), until};
  }
  // Outside the lock: the callback may wait or call back into the proxy.
  if (block_) block_(*made);
}

size_t Shield::Visitors(const std::string& app) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  return it == apps_.end() ? 0 : it->second.lru.size();
}

size_t Shield::Blocks(const std::string& app) {
  std::lock_guard lk(mu_);
  auto it = apps_.find(app);
  return it == apps_.end() ? 0 : it->second.blocks.size();
}

}  // namespace qv::proxy
