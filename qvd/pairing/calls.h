// Signed calls between paired machines. Every call carries, in its
// Authorization header, an Ed25519 signature over the method, the request
// target, the machine called, the time, a fresh nonce, the body's digest
// (or a streamed body's length) and the caller's online address. The
// receiver accepts it only from a paired sender, signed for itself, within
// five minutes of its own clock, after its daemon started, and once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/err.h"
#include "base/result.h"
#include "qvd/pairing/pairing.h"

namespace qv::pairing {

inline constexpr std::string_view Scheme = "Quorvane-Machine";
inline constexpr std::string_view BodyHeader = "X-Quorvane-Body-SHA256";
inline constexpr std::string_view AddressHeader = "X-Quorvane-Address";
// The body sum of a streamed body, whose length is signed instead.
inline constexpr std::string_view kUnsignedPayload = "unsigned-payload";

extern const base::Err ErrNotSigned;  // "pairing: not a signed call"
extern const base::Err ErrUnknown;    // "pairing: unknown sender"
extern const base::Err ErrBadSig;     // "pairing: bad signature"
extern const base::Err ErrClock;      // "pairing: the time is off by more than 5 minutes"
extern const base::Err ErrBefore;     // "pairing: the call was signed before this machine's daemon started"
extern const base::Err ErrReplay;     // "pairing: the nonce was seen before"
extern const base::Err ErrBusy;       // "pairing: too many recent calls to remember"

// What signs this machine's calls: its identity.
class Signer {
 public:
  virtual ~Signer() = default;
  // The 64-byte Ed25519 signature of message.
  virtual std::string Sign(std::string_view message) const = 0;
};

// The lower-case hexadecimal SHA-256 of a body held whole.
std::string BodySum(std::string_view body);
// "length:" and n, what a streamed body's signature covers.
std::string LengthSum(int64_t n);

struct Sum {
  std::string sum;  // what the signature must cover
  bool streamed = false;
};
// The sum to verify a call against, from its BodyHeader value and its
// content length (-1 when not stated); nothing when the header is neither
// a lower-case digest nor, on a route that allows streaming and with a
// stated length, the streamed-body mark.
std::optional<Sum> SignedSum(std::string_view header, int64_t content_length, bool stream_ok);

std::string StringToSign(std::string_view method, std::string_view target, std::string_view to, int64_t time,
                         std::string_view nonce, std::string_view body_sum, std::string_view address);

// The Authorization header of a call from `from` to `to`, with a fresh
// nonce and the time now.
base::Result<std::string> Authorization(const Signer& signer, std::string_view from, std::string_view to,
                                        std::string_view method, std::string_view target,
                                        std::string_view body_sum, std::string_view address,
                                        std::chrono::system_clock::time_point now);

// The sender a header of the right form names, its signature unchecked.
base::Result<std::string> Sender(std::string_view header);
// Whether a header is meant as a signed call (begins with the scheme).
bool IsSigned(std::string_view header);

// A sender's public key by its host id, when it is paired.
using KeyOf = std::function<std::optional<std::string>(const std::string& host_id)>;

class Verifier {
 public:
  Verifier(std::string self, std::chrono::system_clock::time_point since, Clock now = nullptr)
      : self_(std::move(self)), since_(since), now_(std::move(now)) {}

  // The sender's host id when the call is good. The nonce is remembered
  // only for a call that passes, so a refused nonce can still be used.
  base::Result<std::string> Verify(std::string_view header, std::string_view method, std::string_view target,
                                   std::string_view body_sum, std::string_view address, const KeyOf& key_of);

 private:
  using Time = std::chrono::system_clock::time_point;
  Time Now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  const std::string self_;
  const Time since_;
  const Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, Time>> seen_;
  Time swept_{};
};

namespace internal {
struct Auth {
  std::string from, nonce;
  int64_t s = 0;
  std::string sig;
};
base::Result<Auth> Parse(std::string_view header);
// Authorization with the time and nonce given.
std::string AuthorizationWith(const Signer& signer, std::string_view from, std::string_view to,
                              std::string_view method, std::string_view target, std::string_view body_sum,
                              std::string_view address, int64_t time, std::string_view nonce);
}  // namespace internal

}  // namespace qv::pairing
