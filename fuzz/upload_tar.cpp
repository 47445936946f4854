// The upload tar reader: headers, PAX and GNU long-name records, entry data,
// and the name check every entry's name goes through.
#include "fuzz/fuzz.h"
#include "base/io.h"
#include "qvd/uploads/tar.h"
#include "qvd/uploads/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::base::StringReader in{std::string(qv::fuzz::Bytes(data, size))};
  qv::uploads::TarReader tar(in);
  char buf[4096];
  for (int i = 0; i < 1000; i++) {
    auto h = tar.Next();
    if (!h || !*h) break;
    std::string shown;
    (void)qv::uploads::CheckName((*h)->name, &shown);
    for (;;) {
      auto n = tar.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
