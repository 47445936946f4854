/*
 * Runs a real docker-registry process on loopback over TLS and builds small images for tests to
 * push into it. Start fills a temporary folder with a certificate, a config and, if asked, login
 * or token settings, then launches the process and polls until it answers. The push methods drive
 * the registry through curl, with a token signed in this process when token auth is on. The token
 * server's handler and the getters share one Tokens object under its mutex. The destructor stops
 * the server and the process before it deletes the folder.
 */
#include "qvd/registry/testing/local_registry.h"

#include <crypt.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/http/server.h"
#include "base/random.h"
#include "fmt/format.h"
#include "testing/cert.h"
#include "testing/loopback.h"

namespace qv::registry::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRegistryBin = "/usr/bin/docker-registry";
constexpr const char* kCurlBin = "/usr/bin/curl";
constexpr const char* kBusybox = "/bin/busybox";
// Start hashes this pair into the htpasswd file and Curl sends it, so both sides have to use these
// constants.
constexpr const char* kUser = "pusher";
constexpr const char* kPassword = "push-secret";

// The temporary stream is closed at the end of the statement, so the data is in the file before a
// program started next reads it.
void WriteFile(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a program to its end, with up to 1 MiB kept of each output stream and a limit of 60
// seconds. Having a result does not mean that the program succeeded, so callers also look at its
// exit or its output.
base::Result<base::RunResult> Run(std::vector<std::string> argv, std::string in = "") {
  base::Command c;
  c.argv = std::move(argv);
  c.inherit_env = true;
  c.in = base::Input::Data(std::move(in));
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  c.timeout = 60s;
  return c.Run(base::Context::Background());
}

std::string Base64(std::string_view in, bool url) {
  // Base64 makes 4 characters from each 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence the +
  // 1. For a 64-byte signature that is room for 89, of which 88 are kept; the url form drops the
  // "==" and leaves 86.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& ch : out) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  }
  return out;
}

}  // namespace

// A token service the way registries' token auth expects one: ES256 JSON
// web tokens whose x5c header carries the signing certificate, which the
// registry trusts as its root.
struct LocalRegistry::Tokens {
  // The certificate and key are set before the server starts and do not change afterwards, so Sign
  // can read them without the lock, from the handler and from the push methods alike.
  std::string cert_pem, key_pem, cert_der;
  std::unique_ptr<qv::http::Server> server;
  int port = 0;
  // Guards asks and with_credentials, which the handler writes while a test may be reading them
  // through the getters.
  mutable std::mutex mu;
  std::vector<std::string> asks;
  bool with_credentials = false;

  // Builds "header.claims.signature": the first two parts are base64url JSON, and the third signs
  // the SHA-256 of those two with their dot. The token allows pull and push on repo alone.
  std::string Sign(const std::string& repo) const {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // x5c takes the DER certificate in plain base64, unlike the three parts of the token, so url
    // is false here.
    json header = {{"typ", "JWT"}, {"alg", "ES256"}, {"x5c", {Base64(cert_der, false)}}};
    // iss and aud have to equal the issuer and service that Start writes into the registry's
    // config, or the registry turns the token down. nbf lies 10 seconds back to allow for clocks
    // that differ a little.
    json claims = {{"iss", "qv-test-issuer"}, {"sub", ""},        {"aud", "qv-test-registry"},
                   {"exp", now + 300},        {"nbf", now - 10},   {"iat", now},
                   {"jti", base::RandomHex(8)},
                   {"access", {{{"type", "repository"}, {"name", repo}, {"actions", {"pull", "push"}}}}}};
    std::string input = Base64(header.dump(), true) + "." + Base64(claims.dump(), true);
    BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char md[32];
    unsigned int mdlen = 0;
    EVP_Digest(input.data(), input.size(), md, &mdlen, EVP_sha256(), nullptr);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(pctx);
    size_t siglen = 0;
    // With a null buffer this only reports the largest size a signature can have. The second call
    // sets siglen to the real length, which may be smaller, so siglen and not der.size() goes to
    // the decoder below.
    EVP_PKEY_sign(pctx, nullptr, &siglen, md, mdlen);
    std::string der(siglen, '\0');
    EVP_PKEY_sign(pctx, reinterpret_cast<unsigned char*>(der.data()), &siglen, md, mdlen);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(key);
    // JOSE wants r and s, 32 bytes each, not the DER sequence.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(siglen));
    std::string raw(64, '\0');
    // BN_bn2binpad fills up with zeros on the left, so a number that needs only 31 bytes still
    // takes its 32 and s starts at offset 32.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return input + "." + Base64(raw, true);
  }
};

std::string Sha256Digest(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Blob MakeBlob(std::string media_type, std::string data) {
  // The digest is taken before data is moved into the result.
  std::string d = Sha256Digest(data);
  return {std::move(media_type), std::move(data), std::move(d)};
}

// Builds a one-layer image around busybox. The order is fixed, since each part names the digest of
// the one before: the config lists the layer, and the manifest lists both. config_json supplies
// the rest of the config, and any rootfs in it is replaced.
base::Result<TestImage> BusyboxImage(const std::string& config_json) {
  char tmpl[] = "/tmp/qv-bbimg-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::New("mkdtemp failed");
  std::string dir = tmpl;
  std::error_code ec;
  fs::create_directories(dir + "/root/bin");
  fs::copy_file(kBusybox, dir + "/root/bin/busybox", ec);
  if (ec) return base::New("copy busybox: " + ec.message());
  for (const char* l : {"sh", "echo", "cat", "ls", "sleep", "id"}) fs::create_symlink("busybox", dir + "/root/bin/" + l);
  // Fixed owner and time keep the user and the clock of this computer out of the layer.
  auto t = Run({"tar", "--numeric-owner", "--owner=0", "--group=0", "--mtime=@0", "-C", dir + "/root", "-cf",
                dir + "/layer.tar", "bin"});
  if (!t || !t->exit.Success()) {
    fs::remove_all(dir, ec);
    return base::New("tar failed: " + (t ? t->err : t.error().Message()));
  }
  TestImage img;
  img.layer = MakeBlob("application/vnd.oci.image.layer.v1.tar", ReadAll(dir + "/layer.tar"));
  fs::remove_all(dir, ec);
  json cfg = json::parse(config_json, nullptr, false);
  if (!cfg.is_object()) return base::New("config is not a JSON object");
  // The layer is an uncompressed tar, so its blob digest is its diff_id as well. A compressed
  // layer would need the two computed apart.
  cfg["rootfs"] = {{"type", "layers"}, {"diff_ids", {img.layer.digest}}};
  img.config = MakeBlob("application/vnd.oci.image.config.v1+json", cfg.dump());
  json man = {{"schemaVersion", 2},
              {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
              {"config", {{"mediaType", img.config.media_type}, {"digest", img.config.digest}, {"size", img.config.data.size()}}},
              {"layers", {{{"mediaType", img.layer.media_type}, {"digest", img.layer.digest}, {"size", img.layer.data.size()}}}}};
  img.manifest = MakeBlob("application/vnd.oci.image.manifest.v1+json", man.dump());
  return img;
}

Blob MakeIndex(const std::vector<std::pair<Blob, std::string>>& manifests) {
  json list = json::array();
  for (const auto& [m, platform] : manifests) {
    json p;
    std::istringstream parts(platform);
    std::string os, arch, variant;
    std::getline(parts, os, '/');
    std::getline(parts, arch, '/');
    // For "linux/amd64" the stream is used up by now and variant stays empty, so the member is
    // left out; "linux/arm64/v8" gives "v8".
    std::getline(parts, variant, '/');
    p["os"] = os;
    p["architecture"] = arch;
    if (!variant.empty()) p["variant"] = variant;
    list.push_back({{"mediaType", m.media_type}, {"digest", m.digest}, {"size", m.data.size()}, {"platform", p}});
  }
  json index = {{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"}, {"manifests", list}};
  return MakeBlob("application/vnd.oci.image.index.v1+json", index.dump());
}

// An empty result means that all the programs are there; otherwise it names the first one that is
// not.
std::string LocalRegistry::Missing() {
  for (const char* p : {kRegistryBin, kCurlBin, kBusybox}) {
    if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
  }
  return "";
}

// From here on r owns whatever has been made, so an early return runs its destructor, which
// removes the folder and kills a process already started. That is why dir_ is set straight after
// mkdtemp.
base::Result<std::unique_ptr<LocalRegistry>> LocalRegistry::Start(Settings s) {
  const bool logins = s.logins;
  std::unique_ptr<LocalRegistry> r(new LocalRegistry());
  char tmpl[] = "/tmp/qv-registry-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::New("mkdtemp failed");
  r->dir_ = tmpl;
  r->logins_ = logins;
  // The certificate is self-signed, so ca.pem serves both as the registry's certificate and as the
  // root to check it against. It carries an IP entry because clients connect by address.
  auto cert = qv::testing::MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
  WriteFile(r->dir_ + "/ca.pem", cert.cert_pem);
  WriteFile(r->dir_ + "/key.pem", cert.key_pem);
  int port = qv::testing::FreePort();
  r->host_ = fmt::format("127.0.0.1:{}", port);
  std::string cfg = fmt::format(
      "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: {0}/storage\n"
      "http:\n  addr: {1}\n  tls:\n    certificate: {0}/ca.pem\n    key: {0}/key.pem\n",
      r->dir_, r->host_);
  if (logins) {
    // The registry's htpasswd auth accepts bcrypt hashes only, hence the "$2b$" prefix.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!::crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) return base::New("no bcrypt salt");
    crypt_data data{};
    const char* hash = ::crypt_r(kPassword, salt, &data);
    // crypt_r can report a failure as a string starting with "*" instead of null, and such a
    // string must not end up in the htpasswd file.
    if (!hash || hash[0] == '*') return base::New("bcrypt failed");
    WriteFile(r->dir_ + "/htpasswd", std::string(kUser) + ":" + hash + "\n");
    cfg += fmt::format("auth:\n  htpasswd:\n    realm: test\n    path: {}/htpasswd\n", r->dir_);
  }
  if (s.tokens) {
    auto t = std::make_shared<Tokens>();
    auto signer = qv::testing::MakeSelfSigned("qv-test-token-signer", "DNS:token.test");
    t->cert_pem = signer.cert_pem;
    t->key_pem = signer.key_pem;
    BIO* bio = BIO_new_mem_buf(t->cert_pem.data(), static_cast<int>(t->cert_pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, so it is released with OPENSSL_free
    // once copied.
    int len = i2d_X509(x, &der);
    t->cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    X509_free(x);
    WriteFile(r->dir_ + "/token-root.pem", t->cert_pem);
    qv::http::ServerOptions so;
    // The handler holds a plain pointer: Tokens owns the server that keeps the handler, so a
    // shared_ptr in it would keep the object alive for ever.
    Tokens* raw = t.get();
    so.handler = [raw](const qv::http::Request& req) {
      qv::http::Response resp;
      std::lock_guard l(raw->mu);
      raw->asks.push_back(req.query);
      if (req.headers.Has("Authorization")) raw->with_credentials = true;
      std::string repo;
      // The query is still percent-encoded and the text searched for is 19 characters long. From
      // "scope=repository%3Alibrary%2Fnode%3Apull" the rest is "library%2Fnode%3Apull", cut at
      // "%3A" and decoded to "library/node". Without such a scope repo stays empty.
      size_t at = req.query.find("scope=repository%3A");
      if (at != std::string::npos) {
        std::string rest = req.query.substr(at + 19);
        repo = rest.substr(0, rest.find("%3A"));
        for (size_t p; (p = repo.find("%2F")) != std::string::npos;) repo.replace(p, 3, "/");
      }
      resp.headers.Set("Content-Type", "application/json");
      resp.body = json{{"token", raw->Sign(repo)}}.dump();
      return resp;
    };
    QV_ASSIGN(t->server, qv::http::Server::Start(std::move(so)));
    // Port 0 lets the system choose. The config below needs the chosen port, so the token server
    // has to listen before the registry is started.
    QV_ASSIGN(t->port, t->server->ListenTcp("127.0.0.1", 0));
    cfg += fmt::format(
        "auth:\n  token:\n    realm: http://127.0.0.1:{}/token\n    service: qv-test-registry\n"
        "    issuer: qv-test-issuer\n    rootcertbundle: {}/token-root.pem\n",
        t->port, r->dir_);
    r->tokens_ = t;
  }
  if (!s.redirect_blobs_to.empty()) {
    cfg += fmt::format("middleware:\n  storage:\n    - name: redirect\n      options:\n        baseurl: {}\n",
                       s.redirect_blobs_to);
  }
  WriteFile(r->dir_ + "/config.yml", cfg);
  base::Command c;
  c.argv = {kRegistryBin, "serve", r->dir_ + "/config.yml"};
  c.inherit_env = true;
  c.out = base::Output::Null();
  c.err = base::Output::Null();
  QV_ASSIGN(r->proc_, c.Start(base::Context::Background()));
  // Up to 100 tries with 50 ms between them, about 5 seconds plus the time curl takes. 401 counts
  // as an answer, because with auth switched on a bare request to /v2/ is refused by a registry
  // that is up.
  for (int i = 0; i < 100; ++i) {
    auto code = Run({kCurlBin, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", r->CAFile(),
                     "https://" + r->host_ + "/v2/"});
    if (code && (code->out == "200" || code->out == "401")) return r;
    std::this_thread::sleep_for(50ms);
  }
  return base::New("docker-registry did not answer on " + r->host_);
}

std::vector<std::string> LocalRegistry::TokenAsks() const {
  if (!tokens_) return {};
  // The list is copied under the lock, so the caller's copy does not change with later requests.
  std::lock_guard l(tokens_->mu);
  return tokens_->asks;
}

bool LocalRegistry::TokenAskedWithCredentials() const {
  if (!tokens_) return false;
  std::lock_guard l(tokens_->mu);
  return tokens_->with_credentials;
}

// Also runs for a fixture that Start gave up on, so tokens_, proc_ and dir_ may each be unset. The
// folder goes last because the running registry keeps its storage there.
LocalRegistry::~LocalRegistry() {
  if (tokens_ && tokens_->server) (void)tokens_->server->Close(base::Context::Background());
  if (proc_) {
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// Follows the registry's own storage layout, with a folder for the first two hex digits:
// "sha256:ab12…" is at "ab/ab12…/data". The digest must have its "sha256:" prefix, as 7 characters
// are cut off unchecked.
std::string LocalRegistry::BlobFile(const std::string& digest) const {
  std::string hex = digest.substr(7);
  return dir_ + "/storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

base::Result<std::string> LocalRegistry::Curl(std::vector<std::string> args) const {
  // -f makes curl fail on an HTTP error status, which would otherwise pass for success. -sS hides
  // the progress meter but keeps the error text that is returned below.
  std::vector<std::string> argv = {kCurlBin, "-sS", "-f", "--cacert", CAFile()};
  if (logins_) {
    argv.push_back("-u");
    argv.push_back(std::string(kUser) + ":" + kPassword);
  }
  // args must not be empty and should end with the URL, because the error message names
  // args.back().
  argv.insert(argv.end(), args.begin(), args.end());
  QV_ASSIGN(base::RunResult r, Run(argv));
  if (!r.exit.Success()) return base::New("curl " + args.back() + ": " + r.err);
  return r.out;
}

// Uploads in two steps, as the registry API wants it: a POST opens an upload and answers with its
// location, then a PUT there sends the bytes and the digest.
base::Status LocalRegistry::Push(const std::string& repo, const Blob& blob) {
  std::string file = dir_ + "/upload-" + blob.digest.substr(7);
  WriteFile(file, blob.data);
  // With token auth the fixture signs itself a token for its pushes.
  std::string bearer = tokens_ ? "Authorization: Bearer " + tokens_->Sign(repo) : "X-No-Token: 1";
  QV_ASSIGN(std::string head, Curl({"-H", bearer, "-X", "POST", "-D", "-", "-o", "/dev/null",
                                    "https://" + host_ + "/v2/" + repo + "/blobs/uploads/"}));
  std::string location;
  std::istringstream lines(head);
  for (std::string l; std::getline(lines, l);) {
    // Both spellings are looked for because HTTP/2 sends header names in lower case. getline
    // leaves the "\r" of the line end, which would otherwise become part of the URL.
    if (l.size() > 10 && (l.starts_with("Location: ") || l.starts_with("location: "))) {
      location = l.substr(10);
      if (!location.empty() && location.back() == '\r') location.pop_back();
    }
  }
  if (location.empty()) return base::New("no upload location");
  if (location.starts_with("/")) location = "https://" + host_ + location;
  // The location may already have a query, and then the digest is joined with "&":
  // ".../uploads/x?s=1" becomes ".../uploads/x?s=1&digest=sha256:…".
  location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + blob.digest;
  // The outcome is held until the upload file has been removed, so a failed PUT leaves no file
  // behind either.
  auto put = Curl({"-H", bearer, "-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file, "-o",
                   "/dev/null", location});
  ::unlink(file.c_str());
  if (!put) return put.error();
  return base::Ok();
}

base::Status LocalRegistry::PushManifest(const std::string& repo, const std::string& tag, const Blob& manifest) {
  std::string file = dir_ + "/manifest-" + manifest.digest.substr(7);
  WriteFile(file, manifest.data);
  std::string bearer = tokens_ ? "Authorization: Bearer " + tokens_->Sign(repo) : "X-No-Token: 1";
  // The Content-Type is the manifest's own media type, by which the registry tells an image
  // manifest from an index.
  auto put = Curl({"-H", bearer, "-X", "PUT", "-H", "Content-Type: " + manifest.media_type, "--data-binary", "@" + file, "-o",
                   "/dev/null", "https://" + host_ + "/v2/" + repo + "/manifests/" + tag});
  ::unlink(file.c_str());
  if (!put) return put.error();
  return base::Ok();
}

base::Status LocalRegistry::PushImage(const std::string& repo, const std::string& tag, const TestImage& img) {
  // Layer and config go first, because the registry refuses a manifest that names blobs it does
  // not have. The first failure ends the push, so the tag is not set.
  QV_TRY(Push(repo, img.layer));
  QV_TRY(Push(repo, img.config));
  return PushManifest(repo, tag, img.manifest);
}

}  // namespace qv::registry::testing
