// The age v1 file-encryption format with X25519 recipients, on OpenSSL.
// Backups are one age stream to this computer's backup key, so any
// standard age tool with the key opens them, and this code opens what
// such a tool made.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

// OpenSSL's cipher state, kept by the encrypter between chunks.
struct evp_cipher_ctx_st;

namespace qv::backup {

// Where bytes are written; an error stops the writer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

// An X25519 identity: a 32-byte secret and its public half.
class Identity {
 public:
  // A fresh random identity.
  static Identity Generate();
  // Reads "AGE-SECRET-KEY-1..." (Bech32; either case).
  static base::Result<Identity> Parse(std::string_view text);
  // The text form, upper case.
  std::string String() const;
  // The recipient text "age1...".
  std::string Recipient() const;
  const std::array<uint8_t, 32>& Public() const { return pub_; }
  const std::array<uint8_t, 32>& Secret() const { return sec_; }

 private:
  std::array<uint8_t, 32> sec_{};
  std::array<uint8_t, 32> pub_{};
};

// Reads a recipient text "age1..." into its 32 bytes.
base::Result<std::array<uint8_t, 32>> ParseRecipient(std::string_view text);

// Bech32 (BIP 173 checksum, no length limit, as age uses it).
std::string Bech32Encode(std::string_view hrp, const std::vector<uint8_t>& data);
base::Result<std::pair<std::string, std::vector<uint8_t>>> Bech32Decode(std::string_view text);

// "age: no identity matched any of the recipients": none of the identities
// tried opens the stream.
const base::Err& ErrNoMatch();

// Encrypts to one X25519 recipient. Write the plaintext, then Close: the
// last chunk is only written there, and a stream without it is refused by
// every reader. Sealed chunks reach the writer in batches of about a MiB.
class Encrypter {
 public:
  Encrypter(Writer& out, const std::array<uint8_t, 32>& recipient);
  ~Encrypter();
  Encrypter(const Encrypter&) = delete;
  Encrypter& operator=(const Encrypter&) = delete;
  base::Status Write(std::string_view data);
  base::Status Close();

 private:
  base::Status Start();
  base::Status Seal(std::string_view plain, bool last);
  base::Status Send();
  Writer& out_;
  std::array<uint8_t, 32> recipient_;
  std::array<uint8_t, 32> key_{};
  ::evp_cipher_ctx_st* ctx_ = nullptr;
  std::string buf_;    // plaintext not yet sealed
  std::string batch_;  // sealed bytes not yet written: the first used_ of it
  size_t used_ = 0;
  uint64_t counter_ = 0;
  bool started_ = false, closed_ = false;
  base::Err err_;
};

// Decrypts an age stream with the first identity whose stanza opens it.
// Every chunk is authenticated before its bytes are handed out; a stream
// that ends before its last chunk fails rather than ending quietly.
class Decrypter final : public base::Reader {
 public:
  // Reads and checks the header. matched tells which identity opened it.
  static base::Result<std::unique_ptr<Decrypter>> Open(base::Reader& in, const std::vector<Identity>& ids);
  base::Result<size_t> Read(char* buf, size_t n) override;
  size_t Matched() const { return matched_; }

 private:
  explicit Decrypter(base::Reader& in) : in_(in) {}
  base::Status Next();
  base::Reader& in_;
  std::array<uint8_t, 32> key_{};
  std::string pending_;  // buffered ciphertext after the header
  std::string plain_;
  size_t off_ = 0;
  uint64_t counter_ = 0;
  bool done_ = false;
  size_t matched_ = 0;
};

// Building blocks shared with the backup's manifest MAC.
std::array<uint8_t, 32> HKDF(std::string_view ikm, std::string_view salt, std::string_view info);
std::array<uint8_t, 32> HMAC256(std::string_view key, std::string_view data);

}  // namespace qv::backup
