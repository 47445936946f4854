// Compose files as an upload brings them: the YAML read, its services,
// builds, ports, environment and the Postgres and Redis beside the web
// service checked, through the detection that finds the file in a folder.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "qvd/detect/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir dir;
  int fd = ::open((dir.path() + "/compose.yaml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || (size > 0 && ::write(fd, data, size) != ssize_t(size))) std::abort();
  ::close(fd);
  // The web service's build needs a Dockerfile to go on to its checks.
  fd = ::open((dir.path() + "/Dockerfile").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, "FROM debian\n", 12) != 12) std::abort();
  ::close(fd);
  (void)qv::detect::Detect(dir.path());
  return 0;
}
