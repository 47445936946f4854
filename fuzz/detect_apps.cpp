// Detection of what an upload holds, for every kind but compose (which has
// a target of its own): static sites, Node.js with its package managers,
// Procfiles and their workers, Python, Go, a Dockerfile.
//
// Input: files, each a name and its contents, NUL after each. A name is
// taken as a path under the upload (folders made as needed); one that
// isn't plain ("..", an absolute path, a byte outside a few) is passed
// over, and a name ending in "@" is made a link to the contents instead.
//
// What must hold: a plan names only files the upload has: the install's
// manifests, the Python or Node.js file it starts (when no Procfile says),
// the Go package it builds; its
// output is a folder within the upload; its start and build commands are
// whole words.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fuzz/fuzz.h"
#include "qvd/detect/plan.h"

namespace {

bool Plain(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find('/', start);
    const std::string_view seg = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
  });
}

bool Regular(const std::string& dir, const std::string& rel) {
  struct stat st {};
  return ::lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Folder(const std::string& dir, const std::string& rel) {
  struct stat st {};
  return ::lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::ScratchDir dir;
  const std::string& root = dir.path();
  qv::fuzz::Fields f(data, size);
  for (int files = 0; !f.Empty() && files < 32; ++files) {
    std::string name(f.Next());
    const std::string_view body = f.Next();
    const bool link = name.ends_with('@');
    if (link) name.pop_back();
    if (!Plain(name)) continue;
    const std::string path = root + "/" + name;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (link) {
      (void)::symlink(std::string(body).c_str(), path.c_str());
      continue;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) continue;
    if (!body.empty() && ::write(fd, body.data(), body.size()) != ssize_t(body.size())) std::abort();
    ::close(fd);
  }

  auto plan = qv::detect::Detect(root);
  if (!plan) return 0;
  if (plan->framework == "compose") return 0;
  for (const std::string& m : plan->manifests)
    if (!Regular(root, m)) std::abort();
  if (plan->output.empty() || plan->output.front() == '/' || plan->output.find("..") != std::string::npos)
    std::abort();
  if (plan->kind == qv::detect::kStatic && plan->build.empty() && !Folder(root, plan->output)) std::abort();
  // A Procfile's command is the owner's own: only a start detection chose
  // itself must name a file that is there.
  if (!Regular(root, "Procfile") && plan->start.size() == 2 &&
      (plan->start[0] == "python" || plan->start[0] == "node") && !Regular(root, plan->start[1]))
    std::abort();
  if (plan->framework == "go") {
    const std::string& pkg = plan->build.back();
    if (pkg != "." && (!pkg.starts_with("./") || !Folder(root, pkg.substr(2)))) std::abort();
  }
  for (const auto* cmd : {&plan->install, &plan->build, &plan->start})
    for (const std::string& word : *cmd)
      if (word.empty()) std::abort();
  for (const auto& w : plan->workers)
    if (w.name.empty() || w.command.empty()) std::abort();
  (void)plan->JSON();
  (void)plan->String();
  return 0;
}
