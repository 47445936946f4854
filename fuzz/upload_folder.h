// What the upload targets check of a folder an unpack wrote into.
#pragma once

#include <functional>
#include <string>

#include "fuzz/fuzz.h"
#include "qvd/uploads/unpack.h"

namespace qv::fuzz {

// Nothing beside the folder (made at `sub` in the scratch folder); in it
// only plain folders and files, at names the name check lets through,
// files and bytes within the limits. each_file sees every file.
inline void CheckUnpacked(const ScratchDir& s, const std::string& sub, int64_t entries, int64_t bytes,
                          const std::function<void(const Found&)>& each_file = {}) {
  namespace fs = std::filesystem;
  if (Beside(s, sub)) Fail("an unpack wrote beside its folder");
  int64_t files = 0;
  uintmax_t total = 0;
  for (const Found& f : Walk(s.path() + "/" + sub)) {
    if (f.type != fs::file_type::regular && f.type != fs::file_type::directory)
      Fail("an unpack left something that is neither a file nor a folder: " + f.path);
    std::string shown;
    if (std::string why = uploads::CheckName(f.path, &shown); !why.empty())
      Fail("an unpack wrote " + f.path + ", a name it refuses (" + why + ")");
    if (f.type != fs::file_type::regular) continue;
    files++;
    total += f.size;
    if (each_file) each_file(f);
  }
  if (files > entries || total > uintmax_t(bytes)) Fail("an unpack wrote past its limits");
}

}  // namespace qv::fuzz
