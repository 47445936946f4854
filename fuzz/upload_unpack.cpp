// Unpacking an upload as the helper does: the tar stream extracted into an
// empty folder (names, entry types, conflicts, limits), then what the folder
// holds decided, a lone zip unzipped, a page's title read; and the result
// line the daemon reads back.
#include "fuzz/fuzz.h"
#include "base/io.h"
#include "qvd/uploads/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir dir;
  qv::base::StringReader in{std::string(qv::fuzz::Bytes(data, size))};
  // Small limits, so that one input can't fill the disk.
  auto info = qv::uploads::Unpack(dir.path(), in, 200, 4 << 20);
  std::string line;
  if (info) {
    line = qv::uploads::InfoLine(*info);
  } else if (auto l = qv::uploads::RefusalLine(info.error())) {
    line = *l;
  }
  // What the helper prints, the daemon reads back.
  (void)qv::uploads::ParseHelperResult(line);
  return 0;
}
