/*
 * Tells visitors apart, counts their failures and slows password checks while many sign-ins fail;
 * it also holds the helpers that write answers. Fail and Locked work on counts per VisitorKey.
 * FailSignIn adds to that count and to a machine-wide list of failure times, from which SlowSlot
 * decides whether a check must wait for a slot; SignedIn records visitors who may skip the wait.
 * One mutex, mu_, covers this state and the host names, and Evict and MachineLocked expect the
 * caller to hold it.
 */
#include "cmd/qvd/daemon/online/guard.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/server.h"
#include "qvd/proxy/gate.h"

namespace qv::daemon {

namespace online {

std::string Sha256(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}


void WriteErr(http::Exchange& w, int status, std::string_view id) { WriteErr(w, status, id, http::Headers{}); }

// One whole answer: status, the extra header fields, then the body.
void Answer(http::Exchange& w, int status, http::Headers h, std::string_view body,
            std::string_view type) {
  if (!body.empty()) h.Set("Content-Type", std::string(type));
  if (status != 204 && status != 304) h.Set("Content-Length", std::to_string(body.size()));
  if (!w.WriteHeader(status, h)) return;
  if (!body.empty()) (void)w.Write(body);
}

void WriteErr(http::Exchange& w, int status, std::string_view id, http::Headers h,
              const std::map<std::string, std::string>& fill) {
  Answer(w, status, std::move(h), base::json::Marshal(api::Server::CatalogOf(id, fill)) + "\n");
}

std::string VisitorIP(const http::Request& r) {
  std::string fwd = base::TrimSpace(r.headers.Get("X-Forwarded-For"));
  if (!fwd.empty() && fwd.find(',') == std::string::npos) return fwd;
  const std::string& a = r.peer.address;
  // The last colon ends the host, as IPv6 has colons of its own: [::1]:5000 gives ::1.
  size_t colon = a.rfind(':');
  if (colon == std::string::npos) return "";
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace online

std::string MediaType(std::string_view ct) {
  size_t semi = ct.find(';');
  return base::Lower(base::TrimSpace(ct.substr(0, semi)));
}

bool RemoteCheck(const std::string& stored_user, const std::string& stored_hash, const std::string& user,
                 const std::string& password) {
  // Both digests are 32 bytes, so names of different lengths can go through the constant-time
  // comparison without a length check first.
  const std::string a = online::Sha256(stored_user), b = online::Sha256(user);
  const bool user_ok = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  // The password is checked whatever the user name gave.
  const bool password_ok = proxy::RightPassword(stored_hash, password);
  // Without a stored hash nothing matches, even when both user names are empty and their digests
  // agree.
  return !stored_hash.empty() && user_ok && password_ok;
}

// ---- the guard ------------------------------------------------------------------

std::string RemoteGuard::VisitorKey(const std::string& ip) {
  in6_addr a6{};
  if (::inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return ip;
  char text[INET6_ADDRSTRLEN];
  // This has to come before the cut to /64: the first 64 bits of a mapped address are zero, so all
  // IPv4 visitors written this way would share ::/64 and one count.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr a4{};
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    if (::inet_ntop(AF_INET, &a4, text, sizeof text) == nullptr) return ip;
    return text;
  }
  std::memset(a6.s6_addr + 8, 0, 8);
  if (::inet_ntop(AF_INET6, &a6, text, sizeof text) == nullptr) return ip;
  return std::string(text) + "/64";
}

bool RemoteGuard::Locked(const std::string& visitor, Time now) {
  const std::string ip = VisitorKey(visitor);
  std::lock_guard lk(mu_);
  auto it = tries_.find(ip);
  if (it == tries_.end()) return false;
  // The window runs from the first failure and later ones don't move it: ten failures that end at
  // minute 14 lock the visitor for about one more minute.
  if (now - it->second.first > kWindow) {
    tries_.erase(it);
    return false;
  }
  return it->second.n >= kLockAt;
}

void RemoteGuard::Fail(const std::string& visitor, Time now) {
  const std::string ip = VisitorKey(visitor);
  std::lock_guard lk(mu_);
  auto it = tries_.find(ip);
  if (it == tries_.end() || now - it->second.first > kWindow) {
    // An expired entry is restarted in place, so room is made only for a visitor not yet in the
    // table.
    if (it == tries_.end() && tries_.size() >= kMaxVisitors) Evict(now);
    tries_[ip] = Attempts{0, now};
  }
  ++tries_[ip].n;
}

void RemoteGuard::Evict(Time now) {
  for (auto it = tries_.begin(); it != tries_.end();) {
    it = now - it->second.first > kWindow ? tries_.erase(it) : std::next(it);
  }
  // If too few entries had expired, the one with the earliest start goes, which leaves a place for
  // the caller's new one.
  if (tries_.size() >= kMaxVisitors) {
    auto oldest = std::min_element(tries_.begin(), tries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    tries_.erase(oldest);
  }
}

void RemoteGuard::FailSignIn(const std::string& visitor, Time now) {
  // Fail takes mu_ itself, and one thread can't lock a std::mutex twice, so it has to finish
  // before the lock below.
  Fail(visitor, now);
  std::lock_guard lk(mu_);
  // Called to drop the old times; its result isn't needed.
  MachineLocked(now);
  if (fails_.size() >= kAttackFails) fails_.pop_front();
  fails_.push_back(now);
}

// FailSignIn keeps at most kAttackFails times, so a full list means that many failures within
// kAttackWindow. Only the front is looked at, which relies on the times being added in order.
bool RemoteGuard::MachineLocked(Time now) {
  while (!fails_.empty() && now - fails_.front() >= kAttackWindow) fails_.pop_front();
  return fails_.size() >= kAttackFails;
}

void RemoteGuard::SignedIn(const std::string& visitor, Time now) {
  const std::string ip = VisitorKey(visitor);
  std::lock_guard lk(mu_);
  if (!known_.count(ip) && known_.size() >= kMaxKnown) {
    auto oldest = std::min_element(known_.begin(), known_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    known_.erase(oldest);
  }
  known_[ip] = now;
}

void RemoteGuard::SetSlowLane(std::chrono::milliseconds wait, std::chrono::milliseconds hold) {
  std::lock_guard lk(mu_);
  slow_wait_ = wait;
  slow_hold_ = hold;
}

// Gives a function to call once the password check is over, or none when no slot came free within
// slow_wait_. A taken slot is given back only by that function, so a caller that drops it uncalled
// keeps the slot occupied.
std::optional<std::function<void()>> RemoteGuard::SlowSlot(const std::string& visitor, Time now) {
  const std::string ip = VisitorKey(visitor);
  std::unique_lock lk(mu_);
  if (!MachineLocked(now)) return std::function<void()>([] {});
  if (auto it = known_.find(ip); it != known_.end() && now - it->second <= kKnownAge)
    return std::function<void()>([] {});
  // Under attack only two password checks run at a time, so a flood of
  // guesses can't keep bcrypt busy on every core.
  if (!slot_freed_.wait_for(lk, slow_wait_, [this] { return slots_taken_ < kSlowSlots; })) return std::nullopt;
  ++slots_taken_;
  const auto hold = slow_hold_;
  return std::function<void()>([this, hold] {
    // The slot stays taken through this sleep, which runs on the caller's thread without mu_. With
    // two slots and a hold of one second, no more than about two checks a second get through.
    std::this_thread::sleep_for(hold);
    {
      std::lock_guard held(mu_);
      --slots_taken_;
    }
    slot_freed_.notify_one();
  });
}

void RemoteGuard::SetHost(std::string_view address) {
  if (address.starts_with("https://")) address.remove_prefix(8);
  std::lock_guard lk(mu_);
  host_ = std::string(address);
}

std::string RemoteGuard::Host() {
  std::lock_guard lk(mu_);
  return host_;
}

void RemoteGuard::SetMCPHost(std::string_view address) {
  if (address.starts_with("https://")) address.remove_prefix(8);
  std::lock_guard lk(mu_);
  mcp_host_ = std::string(address);
}

void RemoteGuard::SetDomain(std::string_view domain, bool live) {
  std::lock_guard lk(mu_);
  domain_ = base::Lower(domain);
  domain_live_ = live;
}

RemoteGuard::Hosts RemoteGuard::AllHosts() {
  std::lock_guard lk(mu_);
  // Everything is copied under one lock, so the domain and its live flag come from the same
  // SetDomain call.
  return Hosts{host_, mcp_host_, domain_, domain_live_};
}

void RemoteGuard::SetWhy(std::optional<Why> why) {
  std::lock_guard lk(mu_);
  why_ = std::move(why);
}

std::optional<RemoteGuard::Why> RemoteGuard::GetWhy() {
  std::lock_guard lk(mu_);
  return why_;
}

}  // namespace qv::daemon
