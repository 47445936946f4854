#include "qvd/runtime/apps.h"

namespace qv::runtime {
namespace {
base::Err NotBuilt() { return base::New("runtime: copies folders are not built yet"); }
}  // namespace

bool NextCacheOK(const std::string&) { return false; }
bool NextServerOK(const std::string&) { return false; }
std::string Apps::CopiesDir(const std::string& project) const { return Root + "/" + project + "/copies"; }
base::Status Apps::SweepCopies() { return NotBuilt(); }
base::Result<std::string> Apps::SeedNextServer(const std::string&, const std::string&, const std::string&, uint32_t) {
  return NotBuilt();
}
base::Status Apps::RemoveCopy(const std::string&, const std::string&) const { return NotBuilt(); }

}  // namespace qv::runtime
