// A backup file's contents once decrypted: its tar stream (settings, keys,
// the release's and data's files, the manifest and its MAC), restored into
// empty folders. The input is the plaintext, sealed here with a fixed key,
// so that the search reaches the reader behind the encryption; an input
// that is already an age file is read as it is.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/backup_key.h"
#include "base/io.h"
#include "qvd/backup/age.h"
#include "qvd/backup/format.h"

namespace {
struct StringWriter final : qv::backup::Writer {
  std::string out;
  qv::base::Status Write(std::string_view d) override {
    out.append(d);
    return {};
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& ids = qv::fuzz::BackupIdentities();
  std::string_view in = qv::fuzz::Bytes(data, size);
  std::string sealed;
  if (in.starts_with("age-encryption.org/")) {
    sealed = std::string(in);
  } else {
    StringWriter w;
    qv::backup::Encrypter e(w, ids[0].Public());
    if (!e.Write(in) || !e.Close()) std::abort();
    sealed = std::move(w.out);
  }
  qv::backup::Limits lim{8 << 20, 200};
  {
    qv::base::StringReader r(sealed);
    (void)qv::backup::ReadManifest(r, lim, ids);
  }
  {
    qv::fuzz::ScratchDir dir;
    qv::backup::Dest dest;
    dest.release_dir = dir.path() + "/release";
    dest.data_dir = dir.path() + "/data";
    qv::base::StringReader r(sealed);
    (void)qv::backup::Extract(r, dest, lim, ids);
  }
  if (size < 65536) (void)qv::backup::DecodeManifest(in);
  return 0;
}
