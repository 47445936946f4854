// A storage bucket's answers as the backup place reads them: a listing
// page (keys, sizes, times, the next page's token, XML escapes), and the
// endpoint and folder an owner types in.
//
// Input: a listing page's XML, NUL, an endpoint, NUL, a folder.
#include "fuzz/fuzz.h"
#include "qvd/backup/bucket.h"
#include "qvd/backup/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Fields f(data, size);
  std::string body(f.Next());
  std::string endpoint(f.Next());
  std::string folder(f.Rest());
  auto page = qv::backup::ParseListPage(body, "site/");
  for (const auto& o : page.objects)
    if (!qv::backup::NameOK(o.name)) std::abort();  // only backups' names are listed
  (void)qv::backup::ParseEndpoint(endpoint);
  if (auto p = qv::backup::NormalizePrefix(folder)) {
    // A folder made normal stays as it is.
    auto again = qv::backup::NormalizePrefix(*p);
    if (!again || *again != *p) std::abort();
  }
  return 0;
}
