// age files as backups are stored: the header (version line, recipient
// stanzas, MAC) and the payload's chunks, opened with a fixed identity; and
// the key and recipient texts an owner pastes in.
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/backup_key.h"
#include "base/io.h"
#include "qvd/backup/age.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& ids = qv::fuzz::BackupIdentities();
  std::string_view text = qv::fuzz::Bytes(data, size);
  qv::base::StringReader in{std::string(text)};
  if (auto d = qv::backup::Decrypter::Open(in, ids)) {
    char buf[65536];
    for (;;) {
      auto n = (*d)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  if (size < 4096) {
    if (auto id = qv::backup::Identity::Parse(text)) {
      // A key read back is the key written.
      auto again = qv::backup::Identity::Parse(id->String());
      if (!again || again->Secret() != id->Secret()) std::abort();
    }
    (void)qv::backup::ParseRecipient(text);
    (void)qv::backup::Bech32Decode(text);
  }
  return 0;
}
