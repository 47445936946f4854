/*
 * Keeps blobs as files named by the hex of their digest, and an index.json that gives some of them
 * names. A blob passes through Begin, which opens a file in the ingest folder, Write, which hashes
 * and appends, and Commit, which checks size and digest and renames the file into blobs/sha256.
 * Has and Read look only at that final path, so they do not see a blob that is still being
 * written. A Writer carries its own paths and descriptor and does not refer back to the Store.
 */
#include "qvd/registry/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/registry/errors.h"
#include "qvd/registry/reference.h"

namespace qv::registry {

namespace {

// Reads errno while building the message, so call it directly after the system call that failed.
base::Err Errno(const std::string& what) { return base::New(fmt::format("registry: {}: {}", what, std::strerror(errno))); }

constexpr int64_t kMaxIndex = 4 << 20;

}  // namespace

base::Result<Store> Store::Open(const std::string& dir) {
  QV_TRY(base::MkdirAll(dir + "/blobs/sha256", 0755));
  QV_TRY(base::MkdirAll(dir + "/ingest", 0700));
  if (::access((dir + "/oci-layout").c_str(), F_OK) != 0) {
    QV_TRY(base::WriteFileAtomic(dir + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})", 0644));
  }
  // An existing index is left alone, so opening a store again keeps the names given by Tag.
  if (::access((dir + "/index.json").c_str(), F_OK) != 0) {
    QV_TRY(base::WriteFileAtomic(dir + "/index.json", R"({"schemaVersion":2,"manifests":[]})", 0644));
  }
  return Store(dir);
}

// Does not check the digest: without a ":" the whole text is used, as npos + 1 wraps to 0. That is
// why Has, Read and Begin call DigestOK first.
std::string Store::BlobPath(std::string_view digest) const {
  return dir_ + "/blobs/sha256/" + std::string(digest.substr(digest.find(':') + 1));
}

// Compares the size only and does not hash the file again; the digest was checked in Commit.
bool Store::Has(const Descriptor& d) const {
  if (!DigestOK(d.digest)) return false;
  struct stat st{};
  return ::stat(BlobPath(d.digest).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == d.size;
}

base::Result<std::string> Store::Read(std::string_view digest, int64_t max) const {
  if (!DigestOK(digest)) return base::New("registry: bad digest " + std::string(digest));
  struct stat st{};
  std::string path = BlobPath(digest);
  if (::stat(path.c_str(), &st) != 0) return Errno("blob " + std::string(digest));
  if (st.st_size > max) {
    return base::New(fmt::format("registry: blob {} is {} bytes, more than the {} allowed", digest, st.st_size, max));
  }
  return base::ReadFile(path, static_cast<size_t>(max));
}

base::Status Store::Tag(const Descriptor& desc, const std::string& name) const {
  QV_ASSIGN(std::string text, base::ReadFile(dir_ + "/index.json", kMaxIndex));
  nlohmann::json index = nlohmann::json::parse(text, nullptr, false);
  if (index.is_discarded() || !index.is_object()) return base::New("registry: the layout's index.json is not JSON");
  nlohmann::json kept = nlohmann::json::array();
  if (index.contains("manifests") && index["manifests"].is_array()) {
    for (auto& m : index["manifests"]) {
      auto ann = m.find("annotations");
      if (ann != m.end() && ann->is_object() && ann->value("org.opencontainers.image.ref.name", "") == name) continue;
      // Entries with another name, or with no annotations, are carried over as they were.
      kept.push_back(m);
    }
  }
  kept.push_back({{"mediaType", desc.media_type},
                  {"digest", desc.digest},
                  {"size", desc.size},
                  {"annotations", {{"org.opencontainers.image.ref.name", name}}}});
  index["schemaVersion"] = 2;
  index["manifests"] = kept;
  return base::WriteFileAtomic(dir_ + "/index.json", index.dump(), 0644);
}

struct Store::Writer::State {
  Descriptor want;
  std::string tmp;
  std::string final_path;
  // -1 means there is nothing to close, either before the open or after Commit.
  int fd = -1;
  int64_t written = 0;
  EVP_MD_CTX* md = nullptr;
  bool committed = false;
};

Store::Writer::Writer(std::unique_ptr<State> s) : s_(std::move(s)) {}

// After a successful Commit, fd is -1 and committed is true, so only the hash context is left to
// free. In any other case the ingest file is removed.
Store::Writer::~Writer() {
  if (s_->fd >= 0) ::close(s_->fd);
  if (!s_->committed) ::unlink(s_->tmp.c_str());
  if (s_->md) EVP_MD_CTX_free(s_->md);
}

int64_t Store::Writer::Written() const { return s_->written; }

base::Result<std::unique_ptr<Store::Writer>> Store::Begin(const Descriptor& d) const {
  if (!DigestOK(d.digest)) return base::New("registry: bad digest " + base::Quote(d.digest));
  if (d.size < 0) return base::New(fmt::format("registry: blob {} has a negative size", d.digest));
  auto s = std::make_unique<Writer::State>();
  s->want = d;
  s->tmp = dir_ + "/ingest/" + base::RandomHex(8);
  s->final_path = BlobPath(d.digest);
  // The random name with O_EXCL gives each Writer a file of its own, even when two fetch the same
  // blob.
  s->fd = ::open(s->tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (s->fd < 0) return Errno("ingest " + d.digest);
  s->md = EVP_MD_CTX_new();
  if (!s->md || EVP_DigestInit_ex(s->md, EVP_sha256(), nullptr) != 1) return base::New("registry: sha256 unavailable");
  return std::unique_ptr<Writer>(new Writer(std::move(s)));
}

base::Status Store::Writer::Write(std::string_view bytes) {
  // Checked before hashing and writing, so a refused piece changes nothing: with 8 of 10 bytes
  // written, a piece of 3 is turned down whole.
  if (s_->written + static_cast<int64_t>(bytes.size()) > s_->want.size) {
    return base::New(fmt::format("registry: blob {} is longer than its {} bytes", s_->want.digest, s_->want.size));
  }
  // The piece is hashed once, outside the loop, because ::write may take only part of it and the
  // loop then goes on with the rest.
  EVP_DigestUpdate(s_->md, bytes.data(), bytes.size());
  while (!bytes.empty()) {
    ssize_t n = ::write(s_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write " + s_->want.digest);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    s_->written += n;
  }
  return base::Ok();
}

base::Status Store::Writer::Commit() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // This ends the hash, so Commit has to be the last call on a Writer.
  EVP_DigestFinal_ex(s_->md, md, &n);
  std::string got = "sha256:";
  for (unsigned i = 0; i < n; ++i) got += fmt::format("{:02x}", md[i]);
  // The size is compared first, so a blob cut short is reported as short and not as a digest
  // mismatch.
  if (s_->written != s_->want.size) {
    return base::New(fmt::format("registry: blob {} has {} bytes, not {}", s_->want.digest, s_->written, s_->want.size));
  }
  if (got != s_->want.digest) {
    return base::WrapWith(ErrDigestMismatch, fmt::format("{}: unexpected commit digest {}, expected {}",
                                                         ErrDigestMismatch.Message(), got, s_->want.digest));
  }
  // The bytes are flushed before the rename, so that the final name does not appear ahead of its
  // data after a crash.
  if (::fsync(s_->fd) != 0) return Errno("fsync " + s_->want.digest);
  ::close(s_->fd);
  s_->fd = -1;
  if (::rename(s_->tmp.c_str(), s_->final_path.c_str()) != 0) return Errno("commit " + s_->want.digest);
  s_->committed = true;
  return base::Ok();
}

}  // namespace qv::registry
