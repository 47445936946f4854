/*
 * Keeps the named secrets of each owner in one encrypted file, dir/owner.keys, under a 32-byte
 * master key that Open reads from the same folder or creates on first use. A change loads the
 * whole map, edits it in memory and writes the whole file again, with the store's mutex held
 * throughout. Load checks the file's type, mode and owner, decrypts it with the owner name bound
 * in and parses the JSON; Save goes the opposite way. The public methods check the owner name
 * before it becomes part of a path, and Load and Save rely on that.
 */
#include "qvd/keys/keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"

namespace qv::keys {

using base::Err;
using base::Result;
using base::Status;

namespace {

// A sealed text is 28 bytes longer than its plaintext: an empty map, "{}", makes a file of 12 + 2
// + 16 = 30 bytes.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// A map of many keys is still small; anything near this is not ours.
constexpr size_t kMaxFile = 64 << 20;

// Compares ASCII ranges directly, so the current locale cannot widen what counts as a letter.
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z_][A-Za-z0-9_]*$
bool NameShape(std::string_view s) {
  if (s.empty() || !(IsAlpha(s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(IsAlpha(c) || IsDigit(c) || c == '_')) return false;
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$: app ids and "host". Nothing else may
// become part of a file name in the store.
bool OwnerOK(std::string_view s) {
  // Neither '.' nor '/' passes, so an owner such as "../x" cannot lead out of the store folder,
  // and a leading '-' or '_' is refused too.
  if (s.empty() || s.size() > 64 || !(IsAlpha(s[0]) || IsDigit(s[0]))) return false;
  for (char c : s)
    if (!(IsAlpha(c) || IsDigit(c) || c == '_' || c == '-')) return false;
  return true;
}

Err OwnerErr(std::string_view owner) { return base::New("keys: invalid project id " + base::Quote(owner)); }

Err KeysErr(Err cause) { return base::Wrap(std::move(cause), "keys"); }

// The type bits of a mode in the ten-character notation: "d---------" for
// a folder, "L---------" for a link, "----------" for a regular file.
std::string TypeString(mode_t m) {
  // A character device gets two letters, "Dc---------"; the other types get one.
  std::string s;
  if (S_ISDIR(m)) s += 'd';
  if (S_ISLNK(m)) s += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) s += 'D';
  if (S_ISFIFO(m)) s += 'p';
  if (S_ISSOCK(m)) s += 'S';
  if (S_ISCHR(m)) s += 'c';
  if (s.empty()) s = "-";
  return s + "---------";
}

// Refuses a store folder or file that someone else could read, change or
// swap: no link, the expected type, no group or other permission, and our
// own effective user as owner.
Status CheckPrivate(const std::string& path, bool dir) {
  struct stat st {};
  // lstat looks at the entry itself, so a link fails the type check even when its target would
  // pass.
  if (::lstat(path.c_str(), &st) != 0) return KeysErr(base::SysErr("lstat " + path, errno));
  bool ok_type = dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!ok_type) return base::New(fmt::format("keys: {}: unexpected file type {}", path, TypeString(st.st_mode)));
  mode_t perm = st.st_mode & 0777;
  // For example, mode 0644 leaves 0044 here and is refused, and the message names 0600 as the
  // limit. Only the owner's bits may be set.
  if (perm & 0077) {
    return base::New(fmt::format("keys: {}: mode {:04o} is looser than {:04o}; refusing to use it", path, perm,
                                 perm & 0700));
  }
  if (st.st_uid != ::geteuid()) {
    return base::New(fmt::format("keys: {}: owned by uid {}, not {}", path, st.st_uid, ::geteuid()));
  }
  return base::Ok();
}

Result<std::string> ReadWhole(const std::string& path) {
  // O_NOFOLLOW refuses a link that took the file's place after the lstat check, and O_NONBLOCK
  // keeps the open from hanging on a pipe. The fstat below then judges the file that was really
  // opened.
  base::Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return KeysErr(base::SysErr("open " + path, errno));
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) return KeysErr(base::SysErr("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    return base::New(fmt::format("keys: {}: unexpected file type {}", path, TypeString(st.st_mode)));
  }
  // Checked before the buffer is sized, so a huge file does not cause a huge allocation.
  if (static_cast<uint64_t>(st.st_size) > kMaxFile) {
    return base::New(fmt::format("keys: {}: {} bytes is too large", path, st.st_size));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    // The size from fstat is only a first guess; the end is known when read returns 0. A 32-byte
    // file fills the buffer, which grows to 4128 bytes for one more read and is cut back to 32
    // afterwards.
    if (got == out.size()) {
      // Ends the loop for a file that keeps growing while it is read.
      if (out.size() >= kMaxFile) break;
      out.resize(out.size() + 4096);
    }
    ssize_t n = ::read(f.Get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return KeysErr(base::SysErr("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Wipes a buffer that held key material or decrypted entries.
void Wipe(std::string& s) {
  // OPENSSL_cleanse instead of memset, because a compiler may drop a plain write to memory that is
  // not read again.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Err CryptoErr(const char* what) { return base::New(std::string("keys: ") + what + " failed"); }

// nonce || ciphertext || tag, with aad bound in.
Result<std::string> Seal(const std::array<uint8_t, 32>& key, std::string_view plain, std::string_view aad) {
  // GCM ciphertext is as long as its plaintext, so the whole result can be sized at once and the
  // tag's place is known beforehand.
  std::string out(kNonce + plain.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Each seal needs a new nonce: using one twice with the same key breaks GCM's secrecy and its
  // authentication. The nonce is not secret and travels in front of the ciphertext.
  if (RAND_bytes(o, static_cast<int>(kNonce)) != 1) return CryptoErr("random nonce");
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the aad (an update without
  // an output buffer), then the plaintext. The tag can be fetched only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), o + kNonce + plain.size()) != 1) {
    return CryptoErr("sealing");
  }
  return out;
}

// Undoes Seal. A wrong key, another aad and changed bytes all give the same error, since GCM
// cannot tell them apart.
Result<std::string> Unseal(const std::array<uint8_t, 32>& key, std::string_view sealed, std::string_view aad) {
  // Without this check the subtraction for clen would wrap around. Exactly 28 bytes passes and
  // stands for an empty plaintext.
  if (sealed.size() < kNonce + kTag) return base::New("message authentication failed");
  auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t clen = sealed.size() - kNonce - kTag;
  std::string plain(clen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(plain.data());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::array<unsigned char, kTag> tag{};
  std::copy(in + kNonce + clen, in + sealed.size(), tag.begin());
  // The decrypted bytes count for nothing until the final call has compared the tag, which must be
  // set before it.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), p, &len, in + kNonce, static_cast<int>(clen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), p + len, &len) == 1;
  if (!ok) {
    // Wiped because these bytes failed authentication and must not reach a caller or linger.
    Wipe(plain);
    return base::New("message authentication failed");
  }
  return plain;
}

Status WriteFile(const std::string& path, std::string_view data) {
  // Mode 0600 is what CheckPrivate demands when the file is read again.
  if (auto st = base::WriteFileAtomic(path, data, 0600); !st) return KeysErr(st.error());
  return base::Ok();
}

}  // namespace

bool NameOK(std::string_view name) { return name.size() <= 128 && NameShape(name); }

Store::Store(std::string dir, const std::array<uint8_t, 32>& key) : dir_(std::move(dir)), key_(key) {}

// The store holds its own copy of the key for its whole life, so it is cleared here.
Store::~Store() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::unique_ptr<Store>> Open(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return KeysErr(st.error());
  QV_TRY(CheckPrivate(dir, true));
  const std::string master = dir + "/master.key";
  struct stat st {};
  if (::lstat(master.c_str(), &st) != 0) {
    // Only a missing file leads to a new key. Creating one after some other error could replace a
    // key that existing files are sealed with, and those could then no longer be decrypted.
    if (errno != ENOENT) return KeysErr(base::SysErr("lstat " + master, errno));
    std::string fresh(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), 32) != 1) {
      return CryptoErr("random master key");
    }
    // The status is held back so that the buffer is wiped before QV_TRY may return.
    auto w = WriteFile(master, fresh);
    Wipe(fresh);
    QV_TRY(w);
  }
  // A key just created takes the same way as an old one: it is checked and read back from disk.
  QV_TRY(CheckPrivate(master, false));
  QV_ASSIGN(std::string raw, ReadWhole(master));
  if (raw.size() != 32) {
    // Taken first, because Wipe leaves the string empty.
    size_t n = raw.size();
    Wipe(raw);
    return base::New(fmt::format("keys: {}: {} bytes, want 32", master, n));
  }
  std::array<uint8_t, 32> key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  Wipe(raw);
  std::unique_ptr<Store> s(new Store(dir, key));
  OPENSSL_cleanse(key.data(), key.size());
  return s;
}

// The caller must hold mu_ and have checked the owner name.
Result<Store::Map> Store::Load(const std::string& owner) {
  const std::string path = dir_ + "/" + owner + ".keys";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An owner without a file simply has no keys, which lets the first Set create the file.
    if (errno == ENOENT) return Map{};
    return KeysErr(base::SysErr("lstat " + path, errno));
  }
  QV_TRY(CheckPrivate(path, false));
  QV_ASSIGN(std::string sealed, ReadWhole(path));
  // Catches only files shorter than a nonce; one of 12 to 27 bytes fails in Unseal instead.
  if (sealed.size() < kNonce) return base::New(fmt::format("keys: {}: truncated", path));
  // The owner name is the aad, so a file renamed from one owner to another does not decrypt.
  auto plain = Unseal(key_, sealed, owner);
  if (!plain) return base::WrapWith(plain.error(), fmt::format("keys: {}: cannot decrypt: {}", path, plain.error().Message()));
  // The parser's own messages quote the text around a fault, and that text
  // is decrypted secrets: say only that the map is malformed.
  Map m;
  auto doc = nlohmann::json::parse(*plain, nullptr, /*allow_exceptions=*/false);
  Wipe(*plain);
  bool good = doc.is_object();
  if (good) {
    for (auto& [name, e] : doc.items()) {
      if (!e.is_object()) {
        good = false;
        break;
      }
      Entry entry;
      // A missing field keeps the entry's default, but a field of the wrong type rejects the whole
      // map.
      if (auto it = e.find("scope"); it != e.end()) {
        if (!it->is_string()) { good = false; break; }
        entry.scope = it->get<std::string>();
      }
      if (auto it = e.find("value"); it != e.end()) {
        if (!it->is_string()) { good = false; break; }
        entry.value = it->get<std::string>();
      }
      m.emplace(name, std::move(entry));
    }
  }
  if (!good) return base::New(fmt::format("keys: {}: malformed key map", path));
  return m;
}

// Returns the encrypted bytes as they lie on disk, with no decryption. An owner without a file
// gives an empty string, not an error.
Result<std::string> Store::Sealed(std::string_view owner) const {
  if (!OwnerOK(owner)) return OwnerErr(owner);
  auto sealed = base::ReadFile(dir_ + "/" + std::string(owner) + ".keys", 1 << 20);
  if (!sealed && base::ErrnoOf(sealed.error()) == ENOENT) return std::string();
  return sealed;
}

Status Store::Save(const std::string& owner, const Map& m) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, e] : m) doc[name] = {{"scope", e.scope}, {"value", e.value}};
  std::string plain = doc.dump();
  // Must use the same aad as Load, or the file could not be opened again.
  auto sealed = Seal(key_, plain, owner);
  Wipe(plain);
  if (!sealed) return sealed.error();
  auto st = WriteFile(dir_ + "/" + owner + ".keys", *sealed);
  // Even a failed write may have left the file changed.
  writes_.fetch_add(1, std::memory_order_release);
  return st;
}

Status Store::Set(std::string_view owner, std::string_view name, std::string_view scope, std::string_view value) {
  if (!OwnerOK(owner)) return OwnerErr(owner);
  if (!NameShape(name)) return base::New("keys: invalid key name " + base::Quote(name));
  if (scope != kPrivate && scope != kPublic) return base::New("keys: invalid scope " + base::Quote(scope));
  // JSON text holds only valid UTF-8; rather than store a changed secret,
  // refuse it. The value itself is never put into the message.
  for (std::string_view rest = value; !rest.empty();) {
    base::Rune r = base::DecodeRune(rest);
    // A genuine U+FFFD in the value decodes to the same rune but with size 3, so only size 1 marks
    // a broken byte.
    if (r.r == base::kRuneError && r.size == 1) {
      return base::New("keys: the value of " + base::Quote(name) + " is not valid UTF-8");
    }
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  // Held from Load to Save; otherwise, of two changes at the same time, the later write would undo
  // the earlier one.
  std::lock_guard lk(mu_);
  const std::string o(owner);
  // If loading fails this returns before Save, so a file that cannot be read or decrypted is not
  // overwritten.
  QV_ASSIGN(Map m, Load(o));
  m[std::string(name)] = Entry{std::string(scope), std::string(value)};
  auto st = Save(o, m);
  // Runs whether or not the save worked, which is why the status is returned only afterwards.
  for (auto& [_, e] : m) Wipe(e.value);
  return st;
}

Status Store::Delete(std::string_view owner, std::string_view name) {
  if (!OwnerOK(owner)) return OwnerErr(owner);
  std::lock_guard lk(mu_);
  const std::string o(owner);
  QV_ASSIGN(Map m, Load(o));
  // An absent name is no error: the map is saved again anyway, and an owner without a file gets
  // one with an empty map.
  m.erase(std::string(name));
  auto st = Save(o, m);
  for (auto& [_, e] : m) Wipe(e.value);
  return st;
}

Result<std::vector<Info>> Store::List(std::string_view owner) {
  if (!OwnerOK(owner)) return OwnerErr(owner);
  std::lock_guard lk(mu_);
  QV_ASSIGN(Map m, Load(std::string(owner)));
  std::vector<Info> out;
  out.reserve(m.size());
  for (auto& [name, e] : m) {
    // Only the name and scope are copied out; the value is wiped without leaving the store.
    out.push_back(Info{name, e.scope, true});
    Wipe(e.value);
  }
  return out;
}

Result<std::vector<std::string>> Store::Missing(std::string_view owner, const std::vector<std::string>& required) {
  if (!OwnerOK(owner)) return OwnerErr(owner);
  std::lock_guard lk(mu_);
  QV_ASSIGN(Map m, Load(std::string(owner)));
  for (auto& [_, e] : m) Wipe(e.value);
  std::vector<std::string> out;
  for (const auto& n : required) {
    // Presence alone counts, so a key stored with an empty value is not missing.
    if (m.count(n)) continue;
    // Names each missing key once, in the order first required: with only A stored, B, A, B gives
    // just B.
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(n);
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::Values(std::string_view owner, std::string_view scope) {
  if (!OwnerOK(owner)) return OwnerErr(owner);
  std::lock_guard lk(mu_);
  QV_ASSIGN(Map m, Load(std::string(owner)));
  std::map<std::string, std::string> out;
  for (auto& [name, e] : m) {
    // The scope is compared as given, so an unknown one yields an empty map. The caller receives
    // plaintext copies, which the wipe below does not reach.
    if (e.scope == scope) out.emplace(name, e.value);
    Wipe(e.value);
  }
  return out;
}

}  // namespace qv::keys
