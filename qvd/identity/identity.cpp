#include "qvd/identity/identity.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"

namespace qv::identity {

using base::Err;
using base::Result;
using base::Status;

const std::string DefaultDir = "/var/lib/quorvane/identity";

namespace {

constexpr const char* kSignFile = "ed25519.pem";
constexpr const char* kAgreeFile = "x25519.pem";
constexpr const char* kPemType = "PRIVATE KEY";
// A key file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFile = 64 << 10;

Err Fail(std::string_view what) { return base::New(fmt::format("identity: {}", what)); }
Err SysErr(std::string_view op, const std::string& path, int e) {
  return Fail(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}
// The last OpenSSL failure as text; the queue is emptied so the next
// failure is not blamed on this one.
std::string SSLText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The type part of a mode in the ten-character notation.
std::string TypeString(mode_t m) {
  std::string s;
  if (S_ISDIR(m)) s = "d";
  else if (S_ISLNK(m)) s = "L";
  else if (S_ISBLK(m)) s = "D";
  else if (S_ISCHR(m)) s = "Dc";
  else if (S_ISFIFO(m)) s = "p";
  else if (S_ISSOCK(m)) s = "S";
  else if (!S_ISREG(m)) s = "?";
  else s = "-";
  return s + "---------";
}

Status CheckPrivate(const std::string& path, bool want_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysErr("lstat", path, errno);
  bool is_dir = S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode) || is_dir != want_dir || (!want_dir && !S_ISREG(st.st_mode)))
    return Fail(fmt::format("{}: unexpected file type {}", path, TypeString(st.st_mode)));
  if ((st.st_mode & 077) != 0)
    return Fail(fmt::format("{}: mode {:04o} is looser than {:04o}; refusing to use it", path, st.st_mode & 0777,
                            st.st_mode & 0700));
  if (st.st_uid != ::geteuid()) return Fail(fmt::format("{}: owned by uid {}, not {}", path, st.st_uid, ::geteuid()));
  return base::Ok();
}

Result<Pkey> ReadKey(const std::string& path) {
  QV_TRY(CheckPrivate(path, false));
  auto data = base::ReadFile(path, kMaxKeyFile);
  if (!data) return base::Wrap(data.error(), "identity");
  BIO* bio = BIO_new_mem_buf(data->data(), static_cast<int>(data->size()));
  if (bio == nullptr) return Fail(SSLText());
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &der, &len);
  BIO_free(bio);
  ERR_clear_error();
  Pkey key;
  bool right_type = ok == 1 && std::strcmp(name, kPemType) == 0;
  std::string cause;
  if (right_type) {
    const unsigned char* p = der;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info != nullptr) {
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (!key) cause = SSLText();
  }
  if (ok == 1) {
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block holds the private key: wipe it before it goes back.
    OPENSSL_clear_free(der, static_cast<size_t>(len));
  }
  if (!right_type) return Fail(fmt::format("{}: no PRIVATE KEY block", path));
  if (!key) return Fail(fmt::format("{}: {}", path, cause));
  return key;
}

Status WriteKey(const std::string& path, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return Fail(SSLText());
  if (PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Fail(SSLText());
  }
  char* mem = nullptr;
  long n = BIO_get_mem_data(bio, &mem);
  std::string pem(mem, static_cast<size_t>(n));
  BIO_free(bio);

  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(pem.data(), pem.size());
    return SysErr("open", tmp, errno);
  }
  Err err;
  // The umask may have narrowed the mode; it cannot have widened it, but
  // the file must be exactly 0600 for the next load to accept it.
  if (::fchmod(fd, 0600) != 0) err = SysErr("chmod", tmp, errno);
  for (size_t off = 0; !err && off < pem.size();) {
    ssize_t w = ::write(fd, pem.data() + off, pem.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) err = SysErr("write", tmp, errno);
    else off += static_cast<size_t>(w);
  }
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!err && ::fsync(fd) != 0) err = SysErr("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysErr("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysErr("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return base::Ok();
}

// Only a file that is surely not there counts as missing; any other
// failure to look is left for ReadKey's own test to report.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

Result<Identity> Identity::FromKeys(EVP_PKEY* sign, EVP_PKEY* agree) {
  Identity id;
  size_t n = 32;
  uint8_t seed[32];
  if (EVP_PKEY_get_raw_private_key(sign, seed, &n) != 1 || n != 32) return Fail(SSLText());
  n = 32;
  if (EVP_PKEY_get_raw_public_key(sign, id.sign_.data() + 32, &n) != 1 || n != 32) return Fail(SSLText());
  std::memcpy(id.sign_.data(), seed, 32);
  OPENSSL_cleanse(seed, sizeof seed);
  n = 32;
  if (EVP_PKEY_get_raw_private_key(agree, id.agree_.data(), &n) != 1 || n != 32) return Fail(SSLText());
  n = 32;
  if (EVP_PKEY_get_raw_public_key(agree, id.agree_pub_.data(), &n) != 1 || n != 32) return Fail(SSLText());
  if (EVP_PKEY_up_ref(sign) != 1) return Fail(SSLText());
  id.sign_key_.reset(sign, EVP_PKEY_free);
  return id;
}

Result<Identity> Load(const std::string& dir) {
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Wrap(st.error(), "identity");
  QV_TRY(CheckPrivate(dir, true));
  std::string sign_path = dir + "/" + kSignFile;
  std::string agree_path = dir + "/" + kAgreeFile;
  bool have_sign = !Missing(sign_path);
  bool have_agree = !Missing(agree_path);
  if (!have_sign && !have_agree) {
    Pkey sign(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!sign) return Fail(SSLText());
    Pkey agree(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!agree) return Fail(SSLText());
    // The agreement key first: when the second write fails, the lone file
    // left makes the next start refuse rather than make a new identity.
    QV_TRY(WriteKey(agree_path, agree.get()));
    QV_TRY(WriteKey(sign_path, sign.get()));
    return Identity::FromKeys(sign.get(), agree.get());
  }
  if (have_sign != have_agree)
    return Fail(fmt::format("only one of {}, {} exists in {}; refusing to regenerate", kSignFile, kAgreeFile, dir));
  QV_ASSIGN(Pkey sign, ReadKey(sign_path));
  if (EVP_PKEY_get_base_id(sign.get()) != EVP_PKEY_ED25519)
    return Fail(fmt::format("{} is not an Ed25519 key", sign_path));
  QV_ASSIGN(Pkey agree, ReadKey(agree_path));
  if (EVP_PKEY_get_base_id(agree.get()) != EVP_PKEY_X25519)
    return Fail(fmt::format("{} is not an X25519 key", agree_path));
  return Identity::FromKeys(sign.get(), agree.get());
}

std::string Identity::Sign(std::string_view message) const {
  std::string sig(64, '\0');
  size_t n = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, sign_key_.get()) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
            n == 64;
  EVP_MD_CTX_free(ctx);
  // Signing with a key that loaded cannot fail short of memory running out,
  // and an unsigned call must never leave as if it were signed.
  if (!ok) {
    fmt::print(stderr, "identity: signing failed: {}\n", SSLText());
    std::abort();
  }
  return sig;
}

std::pair<std::string, std::string> Identity::PublicKeys() const {
  return {std::string(reinterpret_cast<const char*>(sign_.data()) + 32, 32),
          std::string(reinterpret_cast<const char*>(agree_pub_.data()), 32)};
}

Result<ClientCertificate> Identity::TLSCertificate(const std::string& device_id) const {
  if (device_id.empty()) return Fail("empty device id");
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(SSLText());
  raw[0] &= 0x7f;  // below 2^127
  BIGNUM* serial = BN_bin2bn(raw, sizeof raw, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  auto failed = [&]() -> Err {
    BN_free(serial);
    return Fail(SSLText());
  };
  if (serial == nullptr || !cert) return failed();
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return failed();
  if (BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) == nullptr) return failed();
  BN_free(serial);
  serial = nullptr;

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(device_id.data()),
                                 static_cast<int>(device_id.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return failed();
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr) return failed();
  ASN1_TIME* until = X509_getm_notAfter(cert.get());
  if (ASN1_TIME_set_string_X509(until, "99991231235959Z") != 1) return failed();
  if (X509_set_pubkey(cert.get(), sign_key_.get()) != 1) return failed();

  auto add_ext = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
  };
  if (!add_ext(NID_key_usage, "critical,digitalSignature") || !add_ext(NID_ext_key_usage, "clientAuth"))
    return failed();
  // Ed25519 signs the whole certificate itself; there is no digest to name.
  if (X509_sign(cert.get(), sign_key_.get(), nullptr) <= 0) return failed();

  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return failed();
  std::string der(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(der.data());
  X509* leaf = d2i_X509(nullptr, &q, len);
  if (leaf == nullptr) return failed();

  ClientCertificate out;
  out.chain.push_back(std::move(der));
  out.leaf.reset(leaf, X509_free);
  if (EVP_PKEY_up_ref(sign_key_.get()) != 1) return failed();
  out.key.reset(sign_key_.get(), EVP_PKEY_free);
  return out;
}

}  // namespace qv::identity
