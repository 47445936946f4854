// An app's own settings file, quorvane.json, as its upload brings it: the
// required keys, scheduled jobs, header rules and rewrites, each checked.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "qvd/releases/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir dir;
  int fd = ::open((dir.path() + "/quorvane.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || (size > 0 && ::write(fd, data, size) != ssize_t(size))) std::abort();
  ::close(fd);
  (void)qv::releases::ReadAppFile(dir.path());
  return 0;
}
