#include "qvd/registry/testing/local_registry.h"

#include <crypt.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fmt/format.h"
#include "testing/cert.h"

namespace qv::registry::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRegistryBin = "/usr/bin/docker-registry";
constexpr const char* kCurlBin = "/usr/bin/curl";
constexpr const char* kBusybox = "/bin/busybox";
constexpr const char* kUser = "pusher";
constexpr const char* kPassword = "push-secret";

void WriteFile(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::string ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

std::string Sha256Digest(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex = "sha256:";
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

Blob MakeBlob(std::string media_type, std::string data) {
  std::string d = Sha256Digest(data);
  return {std::move(media_type), std::move(data), std::move(d)};
}

base::Result<TestImage> BusyboxImage(const std::string& config_json) {
  char tmpl[] = "/tmp/qv-bbimg-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::New("mkdtemp failed");
  std::string dir = tmpl;
  std::error_code ec;
  fs::create_directories(dir + "/root/bin");
  fs::copy_file(kBusybox, dir + "/root/bin/busybox", ec);
  if (ec) return base::New("copy busybox: " + ec.message());
  for (const char* l : {"sh", "echo", "cat", "ls", "sleep", "id"}) fs::create_symlink("busybox", dir + "/root/bin/" + l);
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
    std::getline(parts, variant, '/');
    p["os"] = os;
    p["architecture"] = arch;
    if (!variant.empty()) p["variant"] = variant;
    list.push_back({{"mediaType", m.media_type}, {"digest", m.digest}, {"size", m.data.size()}, {"platform", p}});
  }
  json index = {{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"}, {"manifests", list}};
  return MakeBlob("application/vnd.oci.image.index.v1+json", index.dump());
}

std::string LocalRegistry::Missing() {
  for (const char* p : {kRegistryBin, kCurlBin, kBusybox}) {
    if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
  }
  return "";
}

base::Result<std::unique_ptr<LocalRegistry>> LocalRegistry::Start(Settings s) {
  const bool logins = s.logins;
  std::unique_ptr<LocalRegistry> r(new LocalRegistry());
  char tmpl[] = "/tmp/qv-registry-XXXXXX";
  if (!::mkdtemp(tmpl)) return base::New("mkdtemp failed");
  r->dir_ = tmpl;
  r->logins_ = logins;
  auto cert = qv::testing::MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
  WriteFile(r->dir_ + "/ca.pem", cert.cert_pem);
  WriteFile(r->dir_ + "/key.pem", cert.key_pem);
  int port = FreePort();
  r->host_ = fmt::format("127.0.0.1:{}", port);
  std::string cfg = fmt::format(
      "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: {0}/storage\n"
      "http:\n  addr: {1}\n  tls:\n    certificate: {0}/ca.pem\n    key: {0}/key.pem\n",
      r->dir_, r->host_);
  if (logins) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!::crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) return base::New("no bcrypt salt");
    crypt_data data{};
    const char* hash = ::crypt_r(kPassword, salt, &data);
    if (!hash || hash[0] == '*') return base::New("bcrypt failed");
    WriteFile(r->dir_ + "/htpasswd", std::string(kUser) + ":" + hash + "\n");
    cfg += fmt::format("auth:\n  htpasswd:\n    realm: test\n    path: {}/htpasswd\n", r->dir_);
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
  for (int i = 0; i < 100; ++i) {
    auto code = Run({kCurlBin, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", r->CAFile(),
                     "https://" + r->host_ + "/v2/"});
    if (code && (code->out == "200" || code->out == "401")) return r;
    std::this_thread::sleep_for(50ms);
  }
  return base::New("docker-registry did not answer on " + r->host_);
}

LocalRegistry::~LocalRegistry() {
  if (proc_) {
    (void)proc_->Signal(SIGKILL);
    (void)proc_->Wait();
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string LocalRegistry::BlobFile(const std::string& digest) const {
  std::string hex = digest.substr(7);
  return dir_ + "/storage/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

base::Result<std::string> LocalRegistry::Curl(std::vector<std::string> args) const {
  std::vector<std::string> argv = {kCurlBin, "-sS", "-f", "--cacert", CAFile()};
  if (logins_) {
    argv.push_back("-u");
    argv.push_back(std::string(kUser) + ":" + kPassword);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  QV_ASSIGN(base::RunResult r, Run(argv));
  if (!r.exit.Success()) return base::New("curl " + args.back() + ": " + r.err);
  return r.out;
}

base::Status LocalRegistry::Push(const std::string& repo, const Blob& blob) {
  std::string file = dir_ + "/upload-" + blob.digest.substr(7);
  WriteFile(file, blob.data);
  QV_ASSIGN(std::string head, Curl({"-X", "POST", "-D", "-", "-o", "/dev/null",
                                    "https://" + host_ + "/v2/" + repo + "/blobs/uploads/"}));
  std::string location;
  std::istringstream lines(head);
  for (std::string l; std::getline(lines, l);) {
    if (l.size() > 10 && (l.starts_with("Location: ") || l.starts_with("location: "))) {
      location = l.substr(10);
      if (!location.empty() && location.back() == '\r') location.pop_back();
    }
  }
  if (location.empty()) return base::New("no upload location");
  if (location.starts_with("/")) location = "https://" + host_ + location;
  location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + blob.digest;
  auto put = Curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file, "-o",
                   "/dev/null", location});
  ::unlink(file.c_str());
  if (!put) return put.error();
  return base::Ok();
}

base::Status LocalRegistry::PushManifest(const std::string& repo, const std::string& tag, const Blob& manifest) {
  std::string file = dir_ + "/manifest-" + manifest.digest.substr(7);
  WriteFile(file, manifest.data);
  auto put = Curl({"-X", "PUT", "-H", "Content-Type: " + manifest.media_type, "--data-binary", "@" + file, "-o",
                   "/dev/null", "https://" + host_ + "/v2/" + repo + "/manifests/" + tag});
  ::unlink(file.c_str());
  if (!put) return put.error();
  return base::Ok();
}

base::Status LocalRegistry::PushImage(const std::string& repo, const std::string& tag, const TestImage& img) {
  QV_TRY(Push(repo, img.layer));
  QV_TRY(Push(repo, img.config));
  return PushManifest(repo, tag, img.manifest);
}

}  // namespace qv::registry::testing
