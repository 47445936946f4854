// The password gate in front of an app: a small password page, a signed
// cookie that lets the browser in for seven days, a form token against
// cross-site posts and a lockout after ten wrong passwords in ten minutes.
// The key only ever feeds HMAC-SHA-256; it is never written anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "base/result.h"

#include "qvd/proxy/counters.h"
#include "qvd/proxy/lines.h"

namespace qv::proxy {

// Every gate cookie's name begins with this; the forwarding step removes
// such cookies before a request reaches an app.
inline constexpr std::string_view kCookiePrefix = "__Host-quorvane-gate";

// The app's cookie name: the prefix, "-", and 8 hex digits of the SHA-256
// of the app id.
std::string CookieName(std::string_view app);

// A bcrypt hash (cost 10) of password.
base::Result<std::string> HashPassword(const std::string& password);
// True only for a non-empty hash that password matches.
bool RightPassword(const std::string& hash, const std::string& password);

// Unpadded base64url both ways; the decoder refuses padding and any other
// character.
using base::Base64URL;
using base::FromBase64URL;

class Gate {
 public:
  static constexpr int64_t kCookieLife = 604800;  // seconds
  static constexpr int kMaxFails = 10;
  static constexpr std::chrono::minutes kWindow{10};
  static constexpr std::chrono::minutes kLockout{15};

  using Clock = std::function<Time()>;
  Gate(std::vector<uint8_t> key, Clock now);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // A cookie value for the app, issued now.
  std::string Cookie(std::string_view app) const;
  // Whether the request's first cookie of the app's name opens the app now.
  bool ValidCookie(const Fields& head, std::string_view app) const;
  // The form token of an app for an hour number (Unix seconds / 3600).
  std::string CSRF(std::string_view app, int64_t hour) const;
  // The token of this hour or the one before.
  bool ValidCSRF(std::string_view app, std::string_view token) const;
  bool Locked(const std::string& key);
  void Fail(const std::string& key);
  // The password page, with the current hour's token.
  std::string Page(std::string_view app, bool wrong) const;
  int64_t Seconds() const;

  // The cookie value of a request head, or nothing.
  static std::optional<std::string_view> CookieValue(const Fields& head, std::string_view name);

 private:
  using Tag = std::array<unsigned char, 32>;
  Tag Mac(std::initializer_list<std::string_view> parts) const;
  struct Tries {
    std::vector<Time> fails;
    Time locked{};
  };
  // The SHA-256 states with the key's inner and outer blocks absorbed: a
  // tag starts from copies of them.
  struct Pads;
  std::unique_ptr<Pads> pads_;
  // Each gate's own number, never reused: a thread's remembered verdicts
  // belong to the gate (and so the key) that made them.
  uint64_t serial_;
  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Tries> tries_;
};

// The page a locked-out visitor gets.
extern const std::string_view kTooManyTriesPage;

// The fields of an application/x-www-form-urlencoded body; the first value
// of each name. Nothing when the body doesn't decode.
std::optional<std::unordered_map<std::string, std::string>> ParseForm(std::string_view body);

}  // namespace qv::proxy
