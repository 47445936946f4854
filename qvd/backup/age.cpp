/*
 * Writes and reads age v1 streams: a text header wrapping a random file key for an X25519
 * recipient, then a 16-byte nonce and the payload in sealed chunks. When encrypting, Write and
 * Close pass plaintext to Seal, whose first call runs Start to build the header and payload key,
 * and Send hands the collected bytes to the writer. When decrypting, Open parses the header,
 * unwraps the file key, checks the MAC and derives the same payload key, after which Read pulls
 * chunks through Next. Both sides must count chunks and mark the last one alike, since the nonce
 * is made from these.
 */
#include "qvd/backup/age.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "base/random.h"
#include "base/text.h"

namespace qv::backup {
namespace {

// Plaintext bytes in a chunk. Each chunk but the last is exactly this long, so the stream needs no
// length fields: a full chunk takes 65536 + 16 = 65552 bytes. Another value could not read
// existing streams.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;
// Sealed chunks handed to the writer at once.
constexpr size_t kBatch = 16 * (kChunk + kTag);
constexpr std::string_view kIntro = "age-encryption.org/v1";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
// Lower case because Bech32Decode returns the prefix in lower case and Parse compares it with
// this.
constexpr std::string_view kSecretHRP = "age-secret-key-";
constexpr std::string_view kPublicHRP = "age";
constexpr size_t kMaxHeader = 64 * 1024;

base::Err AgeErr(std::string_view what) { return base::New("age: " + std::string(what)); }

std::string_view Sv(const std::array<uint8_t, 32>& a) { return {reinterpret_cast<const char*>(a.data()), a.size()}; }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded standard base64, as the header uses it.
std::string B64(std::string_view in) {
  // Three bytes become four characters; one left over becomes two, two become three. So 32 bytes
  // give 10 * 4 + 3 = 43 characters.
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  if (size_t r = in.size() - i; r > 0) {
    uint32_t v = uint8_t(in[i]) << 16 | (r == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    if (r == 2) out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Strict: no padding, no stray bits, only the alphabet.
base::Result<std::string> UnB64(std::string_view in) {
  // A lone character left after the groups of four carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return AgeErr("bad base64");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr also finds the terminator, so a NUL would pass as index 64 if it were not refused
    // first.
    const char* p = c ? std::strchr(kB64, c) : nullptr;
    if (!p) return AgeErr("bad base64");
    acc = acc << 6 | uint32_t(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that a value has one spelling: "QQ" decodes to "A", while "QR"
  // leaves a set bit and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return AgeErr("bad base64");
  return out;
}

// Writes the 32-byte shared secret to out, which counts only when this returns true. The free
// calls accept null, so every failure takes the same way out.
bool X25519(const uint8_t* sec, const uint8_t* pub, uint8_t* out) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sec, 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, 32);
  EVP_PKEY_CTX* c = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  size_t len = 32;
  bool ok = k && p && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, p) == 1 &&
            EVP_PKEY_derive(c, out, &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  if (!ok) return false;
  uint8_t any = 0;
  for (int i = 0; i < 32; i++) any |= out[i];
  return any != 0;  // a low-order point gives all zeros
}

// Any 32 bytes work as an X25519 secret, so a failure here is not about the input, and it aborts.
std::array<uint8_t, 32> PublicOf(const std::array<uint8_t, 32>& sec) {
  std::array<uint8_t, 32> pub{};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sec.data(), 32);
  size_t len = 32;
  if (!k || EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1) std::abort();
  EVP_PKEY_free(k);
  return pub;
}

// ChaCha20-Poly1305 with a 12-byte nonce and no associated data.
bool AeadSeal(const uint8_t* key, const uint8_t* nonce, std::string_view plain, std::string& out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  size_t base = out.size();
  // Appends to out. The room is made before any pointer into it is taken, and the ciphertext is as
  // long as the plaintext, so the tag starts at base + plain.size().
  out.resize(base + plain.size() + kTag);
  int len = 0, fin = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(&out[base]), &len,
                              reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(&out[base + len]), &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, &out[base + plain.size()]) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Replaces out, where AeadSeal appends. Decryption runs before the tag is checked, so the bytes in
// out count only when this returns true.
bool AeadOpen(const uint8_t* key, const uint8_t* nonce, std::string_view sealed, std::string& out) {
  if (sealed.size() < kTag) return false;
  size_t n = sealed.size() - kTag;
  out.resize(n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  uint8_t tag[kTag];
  std::memcpy(tag, sealed.data() + n, kTag);
  bool ok = c && EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key, nonce) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &len,
                              reinterpret_cast<const uint8_t*>(sealed.data()), int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// The counter is big-endian and ends at byte 10; byte 11 is the last flag. Counter 258 sets byte 9
// to 1 and byte 10 to 2. The flag makes a middle chunk fail to open as a last one, which is how a
// cut at a chunk edge shows.
void ChunkNonce(uint64_t counter, bool last, uint8_t nonce[12]) {
  std::memset(nonce, 0, 12);
  for (int i = 0; i < 8; i++) nonce[10 - i] = uint8_t(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
}

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t Polymod(const std::vector<uint8_t>& v) {
  static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t x : v) {
    // The state is 30 bits wide. The five bits about to be shifted out select which generators are
    // mixed back in.
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ x;
    for (int i = 0; i < 5; i++)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Splits each character into its high three and low five bits, with a zero between the two runs,
// as Polymod takes 5-bit values. "age" gives 3 3 3 0 1 7 5.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> v;
  for (char c : hrp) v.push_back(uint8_t(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(uint8_t(c) & 31);
  return v;
}

// Buffered line reading over a Reader, for the header.
struct HeaderReader {
  base::Reader& in;
  std::string buf;
  // First unread byte of buf. Reads run past the header, so after the last Line the bytes from
  // here on are payload, and Open must take them over.
  size_t pos = 0;
  size_t total = 0;
  base::Result<std::string> Line() {
    for (;;) {
      if (auto nl = buf.find('\n', pos); nl != std::string::npos) {
        // The newline is dropped, so Open adds it back when it rebuilds the bytes under the MAC.
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 1;
        return line;
      }
      // Bounds both a single endless line and many short ones. It is checked only before reading
      // more.
      if (buf.size() - pos > kMaxHeader || total > kMaxHeader) return AgeErr("header too long");
      char tmp[4096];
      auto n = in.Read(tmp, sizeof tmp);
      if (!n) return n.error();
      if (*n == 0) return AgeErr("header ends early");
      buf.append(tmp, *n);
      total += *n;
    }
  }
};

}  // namespace

std::array<uint8_t, 32> HMAC256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned len = 32;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
       out.data(), &len);
  return out;
}

std::array<uint8_t, 32> HKDF(std::string_view ikm, std::string_view salt, std::string_view info) {
  // HKDF puts a hash-length run of zeros in place of an absent salt.
  std::string zero(32, '\0');
  auto prk = HMAC256(salt.empty() ? std::string_view(zero) : salt, ikm);
  std::string t(info);
  // This is the block counter of HKDF's expand step. The 32 bytes wanted are exactly one SHA-256
  // block, so one round is enough.
  t += '\x01';
  return HMAC256(Sv(prk), t);
}

// One shared object, so that callers can tell this error from others with base::Is.
const base::Err& ErrNoMatch() {
  static const base::Err e = base::New("age: no identity matched any of the recipients");
  return e;
}

// Regroups bytes into 5-bit symbols, then adds six checksum symbols. A 32-byte key gives 51
// symbols and one spare bit, padded to a 52nd; with a 15-character prefix and the separator that
// makes 15 + 1 + 52 + 6 = 74 characters.
std::string Bech32Encode(std::string_view hrp, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> five;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      five.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) five.push_back((acc << (5 - bits)) & 31);
  std::string lh = base::Lower(hrp);
  auto v = HrpExpand(lh);
  v.insert(v.end(), five.begin(), five.end());
  // Six zeros hold the place of the checksum. The xor with 1 below makes Polymod over the finished
  // text come to 1, which Bech32Decode tests.
  v.insert(v.end(), 6, 0);
  uint32_t mod = Polymod(v) ^ 1;
  std::string out = lh + "1";
  for (uint8_t x : five) out += kCharset[x];
  for (int i = 0; i < 6; i++) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

base::Result<std::pair<std::string, std::vector<uint8_t>>> Bech32Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return AgeErr("bad key text");
    lower |= (c >= 'a' && c <= 'z');
    upper |= (c >= 'A' && c <= 'Z');
  }
  // Either case is accepted but not a mix. The checksum is computed over lower case, hence the
  // conversion that follows.
  if (lower && upper) return AgeErr("bad key text");
  std::string s = base::Lower(text);
  // The data alphabet has no '1', so the last one is the separator even if the prefix contains
  // others.
  size_t sep = s.rfind('1');
  // Requires a prefix and at least six symbols after the separator, so removing the checksum below
  // cannot underflow.
  if (sep == std::string::npos || sep < 1 || sep + 7 > s.size()) return AgeErr("bad key text");
  std::string hrp = s.substr(0, sep);
  std::vector<uint8_t> five;
  for (size_t i = sep + 1; i < s.size(); i++) {
    const char* p = std::strchr(kCharset, s[i]);
    if (!p || !s[i]) return AgeErr("bad key text");
    five.push_back(uint8_t(p - kCharset));
  }
  auto v = HrpExpand(hrp);
  v.insert(v.end(), five.begin(), five.end());
  if (Polymod(v) != 1) return AgeErr("bad key checksum");
  five.resize(five.size() - 6);
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t x : five) {
    acc = acc << 5 | x;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      data.push_back((acc >> bits) & 0xff);
    }
  }
  // Padding must be zero and shorter than one symbol: 52 symbols hold 260 bits, which is 32 bytes
  // and 4 zero bits.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return AgeErr("bad key padding");
  return std::pair{hrp, data};
}

Identity Identity::Generate() {
  Identity id;
  std::string r = base::RandomBytes(32);
  std::memcpy(id.sec_.data(), r.data(), 32);
  id.pub_ = PublicOf(id.sec_);
  return id;
}

base::Result<Identity> Identity::Parse(std::string_view text) {
  QV_ASSIGN(auto d, Bech32Decode(text));
  // A recipient text also has a valid checksum, so the prefix is what tells it from a secret.
  if (d.first != kSecretHRP || d.second.size() != 32) return AgeErr("not an X25519 identity");
  Identity id;
  std::memcpy(id.sec_.data(), d.second.data(), 32);
  id.pub_ = PublicOf(id.sec_);
  return id;
}

std::string Identity::String() const {
  std::string s = Bech32Encode(kSecretHRP, {sec_.begin(), sec_.end()});
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string Identity::Recipient() const { return Bech32Encode(kPublicHRP, {pub_.begin(), pub_.end()}); }

// Checks form only. A recipient that gives an all-zero shared secret is refused later, in Start.
base::Result<std::array<uint8_t, 32>> ParseRecipient(std::string_view text) {
  QV_ASSIGN(auto d, Bech32Decode(text));
  if (d.first != kPublicHRP || d.second.size() != 32) return AgeErr("not an X25519 recipient");
  std::array<uint8_t, 32> out{};
  std::memcpy(out.data(), d.second.data(), 32);
  return out;
}

// Keeps a reference to out, which must outlive this object. Nothing is written yet: the header is
// built with the first sealed chunk.
Encrypter::Encrypter(Writer& out, const std::array<uint8_t, 32>& recipient) : out_(out), recipient_(recipient) {}

// Does not close the stream, so bytes still buffered are dropped.
Encrypter::~Encrypter() {
  OPENSSL_cleanse(key_.data(), key_.size());
  EVP_CIPHER_CTX_free(ctx_);
}

base::Status Encrypter::Write(std::string_view data) {
  // The first failure is kept and returned by all later calls, so nothing is written after a gap.
  if (err_) return err_;
  if (closed_) return AgeErr("write after close");
  while (!data.empty()) {
    // A full chunk goes out only once a byte beyond it is known, so that
    // the final chunk, which may be full, carries the last flag. Whole
    // chunks of the caller's bytes are sealed where they lie.
    if (buf_.empty() && data.size() > kChunk) {
      QV_TRY(Seal(data.substr(0, kChunk), false));
      data.remove_prefix(kChunk);
      continue;
    }
    // Fills the buffer to at most one byte over a chunk. With 62216 bytes held and 7777 written,
    // 3321 are taken, 65536 sealed and one kept; the other 4456 follow on the next turn.
    size_t take = std::min(data.size(), kChunk + 1 - buf_.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buf_.size() > kChunk) {
      QV_TRY(Seal(std::string_view(buf_).substr(0, kChunk), false));
      buf_.erase(0, kChunk);
    }
  }
  return base::Ok();
}

base::Status Encrypter::Close() {
  if (err_) return err_;
  if (closed_) return base::Ok();
  closed_ = true;
  // Runs even when nothing was written, giving a header and one empty chunk. After any written
  // byte the buffer is never empty here, so an empty last chunk can only be the first.
  QV_TRY(Seal(buf_, true));
  buf_.clear();
  return Send();
}

base::Status Encrypter::Start() {
  started_ = true;
  std::string fk = base::RandomBytes(16);
  std::string eph_s = base::RandomBytes(32);
  std::array<uint8_t, 32> eph{}, share{}, shared{};
  std::memcpy(eph.data(), eph_s.data(), 32);
  share = PublicOf(eph);
  if (!X25519(eph.data(), recipient_.data(), shared.data())) return err_ = AgeErr("bad recipient");
  // The ephemeral share comes first, then the recipient; Open must join them in the same order to
  // get the same wrap key.
  std::string salt = std::string(Sv(share)) + std::string(Sv(recipient_));
  auto wrap = HKDF(Sv(shared), salt, kX25519Label);
  // A fixed nonce is fine because the wrap key comes from a fresh ephemeral key and seals one
  // message.
  uint8_t zero[12] = {};
  std::string body;
  if (!AeadSeal(wrap.data(), zero, fk, body)) return err_ = AgeErr("encryption failed");
  // The 32-byte body encodes to 43 characters, so one line under 64 ends the stanza. The MAC
  // covers everything up to "---", without the space after it.
  std::string header = std::string(kIntro) + "\n-> X25519 " + B64(Sv(share)) + "\n" + B64(body) + "\n---";
  auto mk = HKDF(fk, "", "header");
  auto mac = HMAC256(Sv(mk), header);
  batch_ = header + " " + B64(Sv(mac)) + "\n";
  std::string nonce = base::RandomBytes(16);
  batch_ += nonce;
  // The header and nonce count as used bytes, so they leave with the first batch.
  used_ = batch_.size();
  key_ = HKDF(fk, nonce, "payload");
  OPENSSL_cleanse(fk.data(), fk.size());
  OPENSSL_cleanse(eph.data(), eph.size());
  // Only the cipher is set here; Seal supplies the key and nonce for each chunk and reuses the
  // context.
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1)
    return err_ = AgeErr("encryption failed");
  return base::Ok();
}

base::Status Encrypter::Seal(std::string_view plain, bool last) {
  if (!started_) QV_TRY(Start());
  // The room grows once and is written over after: no batch clears it.
  if (batch_.size() < used_ + plain.size() + kTag) batch_.resize(used_ + plain.size() + kTag);
  uint8_t nonce[12];
  ChunkNonce(counter_++, last, nonce);
  // Taken after the resize, which may move the bytes.
  auto* at = reinterpret_cast<uint8_t*>(&batch_[used_]);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx_, at, &len, reinterpret_cast<const uint8_t*>(plain.data()), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_, at + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, at + plain.size()) != 1)
    return err_ = AgeErr("encryption failed");
  used_ += plain.size() + kTag;
  if (used_ >= kBatch) return Send();
  return base::Ok();
}

base::Status Encrypter::Send() {
  // Close gets here with nothing to send when its last chunk has just filled a batch.
  if (used_ == 0) return base::Ok();
  auto st = out_.Write(std::string_view(batch_.data(), used_));
  used_ = 0;
  if (!st) return err_ = st.error();
  return base::Ok();
}

// The decrypter keeps a reference to in, which must outlive it and continue from where the header
// reader stopped.
base::Result<std::unique_ptr<Decrypter>> Decrypter::Open(base::Reader& in, const std::vector<Identity>& ids) {
  HeaderReader hr{in, {}, 0, 0};
  QV_ASSIGN(std::string intro, hr.Line());
  if (intro != kIntro) return AgeErr("not an age v1 file");
  // Collects the exact bytes the MAC covers, so each line must go back in unchanged with its
  // newline.
  std::string header = intro + "\n";
  struct Stanza {
    std::vector<std::string> args;
    std::string body;
  };
  std::vector<Stanza> stanzas;
  std::string mac_b64;
  for (;;) {
    // Read in place rather than moved out: GCC 12 at -O3 takes the bytes of
    // a short string moved into a new one for uninitialised.
    auto got = hr.Line();
    if (!got) return base::Err(std::move(got).error());
    const std::string& line = *got;
    if (line.rfind("--- ", 0) == 0) {
      header += "---";
      mac_b64 = line.substr(4);
      break;
    }
    if (line.rfind("-> ", 0) != 0) return AgeErr("bad header line");
    header += line + "\n";
    Stanza st;
    std::string_view rest = std::string_view(line).substr(3);
    while (!rest.empty()) {
      // Arguments are split at single spaces; a doubled or trailing space is an error.
      size_t sp = rest.find(' ');
      std::string arg(rest.substr(0, sp));
      if (arg.empty()) return AgeErr("bad stanza");
      st.args.push_back(arg);
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (sp != std::string_view::npos && rest.empty()) return AgeErr("bad stanza");
    }
    if (st.args.empty()) return AgeErr("bad stanza");
    std::string b64;
    for (;;) {
      QV_ASSIGN(std::string bl, hr.Line());
      header += bl + "\n";
      if (bl.size() > 64) return AgeErr("bad stanza body");
      b64 += bl;
      // A line under 64 characters ends the body, so a body of exactly 64 needs an empty line
      // after it.
      if (bl.size() < 64) break;
    }
    QV_ASSIGN(st.body, UnB64(b64));
    stanzas.push_back(std::move(st));
  }
  QV_ASSIGN(std::string mac, UnB64(mac_b64));
  if (mac.size() != 32) return AgeErr("bad header MAC");

  std::string fk;
  size_t matched = 0;
  bool found = false;
  for (size_t i = 0; i < ids.size() && !found; i++) {
    for (const auto& st : stanzas) {
      // Stanzas of other types are passed over, though their lines still count in the MAC.
      if (st.args[0] != "X25519") continue;
      if (st.args.size() != 2 || st.body.size() != 32) return AgeErr("bad X25519 stanza");
      auto share = UnB64(st.args[1]);
      if (!share || share->size() != 32) return AgeErr("bad X25519 stanza");
      std::array<uint8_t, 32> shared{};
      if (!X25519(ids[i].Secret().data(), reinterpret_cast<const uint8_t*>(share->data()), shared.data())) continue;
      std::string salt = *share + std::string(Sv(ids[i].Public()));
      auto wrap = HKDF(Sv(shared), salt, kX25519Label);
      uint8_t zero[12] = {};
      std::string key;
      // A failure here only means that the stanza is for another key, so the search goes on.
      if (AeadOpen(wrap.data(), zero, st.body, key) && key.size() == 16) {
        fk = key;
        matched = i;
        found = true;
        break;
      }
    }
  }
  if (!found) return ErrNoMatch();
  // The MAC key comes from the file key, so the header can be checked only after a stanza has
  // opened.
  auto mk = HKDF(fk, "", "header");
  auto want = HMAC256(Sv(mk), header);
  if (CRYPTO_memcmp(want.data(), mac.data(), 32) != 0) return AgeErr("header MAC mismatch");

  std::unique_ptr<Decrypter> d(new Decrypter(in));
  d->matched_ = matched;
  // Bytes the header reader took beyond the header; losing them would shift the whole payload.
  d->pending_ = hr.buf.substr(hr.pos);
  // The payload nonce.
  while (d->pending_.size() < 16) {
    char tmp[4096];
    QV_ASSIGN(size_t n, in.Read(tmp, sizeof tmp));
    if (n == 0) return AgeErr("payload ends early");
    d->pending_.append(tmp, n);
  }
  d->key_ = HKDF(fk, std::string_view(d->pending_).substr(0, 16), "payload");
  d->pending_.erase(0, 16);
  OPENSSL_cleanse(fk.data(), fk.size());
  return d;
}

base::Status Decrypter::Next() {
  constexpr size_t full = kChunk + kTag;
  bool eof = false;
  // Reads until there is a byte beyond a full chunk or the input ends, since only that tells
  // whether the chunk is the last. A 65552-byte payload is one last chunk; with 17 bytes more, the
  // first is a middle one.
  while (pending_.size() <= full && !eof) {
    char tmp[65536];
    QV_ASSIGN(size_t n, in_.Read(tmp, sizeof tmp));
    if (n == 0) eof = true;
    pending_.append(tmp, n);
  }
  bool last = pending_.size() <= full;
  size_t take = last ? pending_.size() : full;
  if (take < kTag) return AgeErr("payload ends early");
  // Only an empty plaintext may end in an empty chunk, and then it is the first.
  if (last && take == kTag && counter_ > 0) return AgeErr("empty last chunk");
  uint8_t nonce[12];
  ChunkNonce(counter_, last, nonce);
  if (!AeadOpen(key_.data(), nonce, std::string_view(pending_).substr(0, take), plain_)) {
    // A full chunk that does not open as a middle one may still be a
    // stream cut right after it; either way the bytes are not trusted.
    return AgeErr(last ? "payload ends early or was changed" : "payload was changed");
  }
  counter_++;
  pending_.erase(0, take);
  off_ = 0;
  done_ = last;
  return base::Ok();
}

base::Result<size_t> Decrypter::Read(char* buf, size_t n) {
  // A loop, because an empty last chunk leaves nothing to return and the next turn must report the
  // end. One call gives bytes from a single chunk, so short reads are normal.
  while (off_ == plain_.size()) {
    if (done_) return size_t{0};
    QV_TRY(Next());
  }
  size_t k = std::min(n, plain_.size() - off_);
  std::memcpy(buf, plain_.data() + off_, k);
  off_ += k;
  return k;
}

}  // namespace qv::backup
