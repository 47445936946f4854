// What a registry answers with, as the store keeps it: an image index or
// list, the manifest of this computer's platform and the configuration it
// names; and image references as an owner or a file writes them.
//
// Input: a reference, NUL, the index's JSON (empty: none, the top is the
// manifest), NUL, the manifest's JSON, NUL, the configuration's JSON. They
// are stored under the digests sha256:aaaa…, sha256:bbbb… and
// sha256:cccc… (64 of the letter), which the seeds' documents name.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "qvd/registry/client.h"
#include "qvd/registry/reference.h"
#include "qvd/registry/store.h"

namespace {
std::string Digest(char c) { return "sha256:" + std::string(64, c); }

void Put(const qv::registry::Store& s, const std::string& digest, std::string_view bytes) {
  int fd = ::open(s.BlobPath(digest).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))) std::abort();
  ::close(fd);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string_view ref = f.Next();
  std::string_view index = f.Next();
  std::string_view manifest = f.Next();
  std::string_view config = f.Rest();

  if (auto r = qv::registry::ParseReference(ref)) {
    // A reference written out reads back as itself.
    auto again = qv::registry::ParseReference(r->String());
    if (!again || again->String() != r->String()) std::abort();
  }

  qv::fuzz::ScratchDir dir;
  auto store = qv::registry::Store::Open(dir.path());
  if (!store) std::abort();
  qv::registry::Descriptor top;
  if (!index.empty()) {
    Put(*store, Digest('a'), index);
    top = {"application/vnd.oci.image.index.v1+json", Digest('a'), int64_t(index.size())};
  } else {
    top = {"application/vnd.oci.image.manifest.v1+json", Digest('b'), int64_t(manifest.size())};
  }
  Put(*store, Digest('b'), manifest);
  Put(*store, Digest('c'), config);
  qv::registry::Options o;
  o.max_manifest = 1 << 20;
  o.max_config = 1 << 20;
  (void)qv::registry::ReadConfig(*store, top, o);
  return 0;
}
