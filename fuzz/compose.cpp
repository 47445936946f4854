// Compose files as an upload brings them: the YAML read, its services,
// builds, ports, environment and the Postgres and Redis beside the web
// service checked, through the detection that finds the file in a folder.
//
// The folder beside the file holds what a build's context and Dockerfile
// may name or must not: a Dockerfile, a folder with its own, a plain file,
// a link to a folder inside, a link out of the folder and a link to a
// Dockerfile. What must hold of a plan: it names only what is in the
// upload, as it is there: the compose file a regular file, the build
// context a real folder inside the upload reached through no link, the
// Dockerfile a regular file inside that context; and a port that is one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz/fuzz.h"
#include "qvd/detect/compose.h"
#include "qvd/detect/plan.h"

namespace {

void Put(const std::string& path, std::string_view body) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || (!body.empty() && ::write(fd, body.data(), body.size()) != ssize_t(body.size()))) std::abort();
  ::close(fd);
}

// rel, relative and clean, reaches a thing of type `type` in dir through
// real folders only.
bool Reached(const std::string& dir, const std::string& rel, mode_t type) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel == ".") return type == S_IFDIR;
  std::string at = dir;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = std::min(rel.find('/', i), rel.size());
    std::string seg = rel.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at += "/" + seg;
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return false;
    mode_t want = j == rel.size() ? type : S_IFDIR;
    if ((st.st_mode & S_IFMT) != want) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir s;
  const std::string dir = qv::fuzz::Nest(s, "up");
  Put(dir + "/compose.yaml", qv::fuzz::Bytes(data, size));
  // The web service's build needs a Dockerfile to go on to its checks.
  Put(dir + "/Dockerfile", "FROM debian\n");
  if (::mkdir((dir + "/web").c_str(), 0755) != 0) std::abort();
  Put(dir + "/web/Dockerfile", "FROM debian\n");
  Put(dir + "/web/notes", "");
  Put(s.path() + "/Dockerfile", "FROM debian\n");
  if (::symlink("web", (dir + "/inner").c_str()) != 0 || ::symlink("..", (dir + "/out").c_str()) != 0 ||
      ::symlink("Dockerfile", (dir + "/web/Linked").c_str()) != 0 || ::symlink("../..", (dir + "/web/up").c_str()) != 0)
    std::abort();

  auto plan = qv::detect::Detect(dir);
  if (!plan || !plan->compose) return 0;
  const qv::detect::ComposeApp& app = *plan->compose;
  if (!Reached(dir, app.file, S_IFREG)) qv::fuzz::Fail("a plan names the compose file " + app.file + ", not one here");
  if (!app.image.empty() && app.context.empty()) return 0;
  if (!Reached(dir, app.context, S_IFDIR))
    qv::fuzz::Fail("a plan builds in " + app.context + ", not a folder of the upload");
  std::string df = app.context == "." ? app.dockerfile : app.context + "/" + app.dockerfile;
  if (app.dockerfile.empty() || !Reached(dir, df, S_IFREG))
    qv::fuzz::Fail("a plan builds from " + app.dockerfile + " in " + app.context + ", not a file of its context");
  if (app.port < 0 || app.port > 65535) qv::fuzz::Fail("a plan serves on port " + std::to_string(app.port));
  return 0;
}
