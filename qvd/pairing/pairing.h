// Pairing two machines through a short one-time code. Both machines turn
// the code and the answering machine's online address into one secret key
// without sending the code; the joining machine's hello carries a proof
// made with that key, and the answer carries one that binds it to that
// request. Afterwards the two talk only through signed calls (calls.h).
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace qv::pairing {

using Clock = std::function<std::chrono::system_clock::time_point()>;

extern const base::Err ErrCodeFormat;    // "pairing: not a pairing code"
extern const base::Err ErrWrongCode;     // "pairing: wrong, used or expired code"
extern const base::Err ErrTooManyTries;  // "pairing: the code was tried wrong too often and is void"

// A fresh code of 8 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ".
base::Result<std::string> NewCode();
// The code a person meant by what they typed: case, spaces and hyphens do
// not count, and I, L and O read as the digits they look like.
base::Result<std::string> NormalizeCode(std::string_view typed);
// "ABCD-EFGH" for an 8-character code; any other text unchanged.
std::string ShowCode(std::string_view code);
// The 32-byte pairing key of a code (as NormalizeCode gives it) and the
// answering machine's address (as CheckAddress gives it). Deliberately
// slow and memory-hard, so that guessing codes offline costs.
std::string CodeKey(std::string_view code, std::string_view address);

// The lower-case hexadecimal SHA-256 of a 32-byte Ed25519 public key.
std::string HostID(std::string_view sign_key);
bool HostIDOK(std::string_view s);
// 1 to 40 of A-Z, a-z, 0-9, ".", "_" and "-", and not "." or "..", which
// no request path can carry (the router refuses such a segment), so that
// a machine so named could be neither reached nor removed.
bool NameOK(std::string_view s);
// A machine name from a computer's host name; "machine" when nothing of
// its first label is usable.
std::string CleanName(std::string_view host_name);
// The normal form of an online address ("https://" and a lower-case DNS
// name, then ":port" unless it is 443), or an error quoting what was given.
base::Result<std::string> CheckAddress(std::string_view address);

// What each side sends once while pairing.
struct Hello {
  int64_t v = 0;
  std::string host_id;
  std::string name;
  std::string sign_key;  // standard base64 with padding of the 32-byte key
  std::string address;
  std::string proof;

  // The decoded signing key, in its one canonical spelling only.
  base::Result<std::string> Key() const;
  // Every rule but the proof's, first failure first.
  base::Status Check() const;
  // The text the proofs are made over; the proof itself is not part of it.
  std::string Canonical() const;
  bool operator==(const Hello&) const = default;
};
// The JSON of a hello, members in their fixed order.
std::string MarshalHello(const Hello& h);
// Reads a hello leniently: unknown keys ignored, key names in any case.
base::Result<Hello> UnmarshalHello(std::string_view text);

// The signing key text of a hello or a stored machine: canonical standard
// base64 of exactly 32 bytes, else "pairing: bad sign key".
base::Result<std::string> DecodeSignKey(std::string_view text);
// The standard base64 with padding of a 32-byte key.
std::string EncodeSignKey(std::string_view key);

std::string RequestProof(std::string_view key, const Hello& h);
std::string AnswerProof(std::string_view key, const Hello& answer, std::string_view request_proof);
// Whether a received proof (hexadecimal in either case) equals the
// expected one, in a time that does not depend on where they differ.
bool ProofOK(std::string_view got, std::string_view want);

// The one open pairing code of a machine.
class Codes {
 public:
  explicit Codes(Clock now = nullptr) : now_(std::move(now)) {}

  struct Opened {
    std::string code;
    std::chrono::system_clock::time_point expires;
  };
  // Opens a new code for address (this machine's own online address),
  // closing whatever was open. owner is handed back to whoever proves the
  // code.
  base::Result<Opened> Open(std::any owner, std::string_view address);
  // The open code's expiry; nothing when no valid code is open.
  std::optional<std::chrono::system_clock::time_point> Expires();
  void Void();
  // Calls proof_ok with the open code's key, under the lock: on yes the
  // code is closed and its owner returned. Five wrong proofs void a code.
  // proof_ok must not call back into this Codes.
  base::Result<std::any> Check(const std::function<bool(std::string_view key)>& proof_ok);

 private:
  std::chrono::system_clock::time_point Now() const;
  void CloseLocked();

  Clock now_;
  std::mutex mu_;
  std::string code_;
  std::string key_;
  std::chrono::system_clock::time_point exp_{};
  int tries_ = 0;
  std::any owner_;
};

namespace internal {
// HMAC-SHA256 under key over the parts written one after another.
std::string Mac(std::string_view key, std::initializer_list<std::string_view> parts);
}  // namespace internal

}  // namespace qv::pairing
