/*
 * Runs a Python script as the HTTPS git server in a child process and fills its repositories by
 * running git locally. The constructor starts the child and a reader thread, then waits for the
 * first line of output, the port; each later line is kept as a request. Commit works in a tree
 * under work/ and pushes to the bare repository under repos/, the folder the server is given as
 * its root. State is shared between the reader and the callers.
 */
#include "testing/git_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "testing/cert.h"
#include "testing/temp_dir.h"

namespace qv::testing {

struct GitServer::State {
  TempDir dir{"qv-git-server"};
  std::unique_ptr<base::Process> proc;
  std::thread reader;
  // Guards port, ended and requests, which the reader thread writes while callers read them.
  mutable std::mutex mu;
  std::condition_variable cv;
  int port = 0;
  bool ended = false;
  std::vector<std::string> requests;
};

namespace {

// Keeps the machine's and the user's git settings out, so the names that a commit needs have to be
// given here.
std::vector<std::string> Env() {
  return {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=test@example.com", "GIT_COMMITTER_NAME=Test",
          "GIT_COMMITTER_EMAIL=test@example.com"};
}

// False both when git could not be run and when it exited with an error; out is written on success
// alone.
bool RunGit(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
  base::Command c;
  c.argv = {"git", "-c", "protocol.file.allow=always"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = Env();
  c.dir = dir;
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 20);
  auto r = c.Run(base::Context::Background());
  if (!r || !r->exit.Success()) return false;
  if (out) *out = r->out;
  return true;
}

}  // namespace

GitServer::GitServer(std::string user, std::string password)
    : GitServer(std::move(user), std::move(password), {}, "127.0.0.1") {}

GitServer::GitServer(std::string user, std::string password, std::vector<std::string> wrap, std::string addr)
    : s_(std::make_shared<State>()) {
  ::chmod(s_->dir.path().c_str(), 0755);
  TestCert cert = MakeSelfSigned(kHost, std::string("DNS:") + kHost);
  s_->dir.Write("tls/cert.pem", cert.cert_pem, 0644);
  s_->dir.Write("tls/key.pem", cert.key_pem, 0600);
  ::chmod((s_->dir / "tls").c_str(), 0755);
  std::filesystem::create_directories(s_->dir / "repos");
  std::filesystem::create_directories(s_->dir / "work");
  base::Command c;
  // The words of wrap come first and the server's command line becomes their arguments: {"env",
  // "A=1"} runs "env A=1 python3 ...".
  c.argv = std::move(wrap);
  c.argv.insert(c.argv.end(), {"python3", QV_GIT_SERVER_SCRIPT, "--root", s_->dir / "repos", "--cert",
                               s_->dir / "tls/cert.pem", "--key", s_->dir / "tls/key.pem", "--user", user,
                               "--password", password, "--addr", addr});
  c.env = {"PATH=/usr/bin:/bin"};
  c.in = base::Input::Pipe();
  c.out = base::Output::Pipe();
  c.err = base::Output::Inherit();
  auto p = c.Start(base::Context::Background());
  if (!p) return;
  s_->proc = std::move(*p);
  // The descriptor still belongs to proc, so proc has to stay until the reader has been joined.
  int fd = s_->proc->Stdout().Get();
  std::shared_ptr<State> s = s_;
  s_->reader = std::thread([s, fd] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // A read can end inside a line or hold several. "443" followed by "21\nGET" gives the line
      // "44321" and leaves "GET" in buf for the next read.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        std::lock_guard l(s->mu);
        if (s->port == 0)
          s->port = std::atoi(line.c_str());
        else
          s->requests.push_back(line);
        s->cv.notify_all();
      }
    }
    std::lock_guard l(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  std::unique_lock l(s_->mu);
  // Waking on ended as well means that a server which dies at once does not cost the full 20
  // seconds. After a timeout port is still 0 and Running() is false.
  s_->cv.wait_for(l, std::chrono::seconds(20), [&] { return s_->port != 0 || s_->ended; });
}

GitServer::~GitServer() {
  if (s_->proc) {
    s_->proc->Stdin().Reset();
    (void)s_->proc->Signal(SIGKILL);
    (void)s_->proc->Wait();
  }
  // The child is killed first: the reader leaves its loop when the pipe reaches its end or a read
  // fails.
  if (s_->reader.joinable()) s_->reader.join();
}

bool GitServer::Running() const {
  std::lock_guard l(s_->mu);
  return s_->port != 0 && !s_->ended;
}

int GitServer::port() const {
  std::lock_guard l(s_->mu);
  return s_->port;
}

std::string GitServer::ca_file() const { return s_->dir / "tls/cert.pem"; }

std::string GitServer::Url(const std::string& rel) const {
  return "https://" + std::string(kHost) + ":" + std::to_string(port()) + "/" + rel;
}

// Files of earlier commits stay in the work tree unless overwritten. checkout -B puts branch at
// the current HEAD, so a commit on "dev" after one on "main" builds on main's, and going back to
// "main" moves it onto dev's. Such a move can drop commits the bare repository has on that branch,
// hence the forced push.
std::string GitServer::Commit(const std::string& rel, const std::map<std::string, std::string>& files,
                              const std::string& branch, const std::string& subject) {
  std::string bare = s_->dir / ("repos/" + rel);
  std::string work = s_->dir / ("work/" + rel);
  if (!std::filesystem::exists(bare)) {
    std::filesystem::create_directories(bare);
    std::filesystem::create_directories(work);
    if (!RunGit(bare, {"init", "--quiet", "--bare", "-b", branch})) return "";
    if (!RunGit(work, {"init", "--quiet", "-b", branch})) return "";
  }
  (void)RunGit(work, {"checkout", "--quiet", "-B", branch});
  for (const auto& [path, content] : files) {
    std::filesystem::path p = std::filesystem::path(work) / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  if (!RunGit(work, {"add", "-A"})) return "";
  // With --allow-empty, unchanged or no files still give a new commit.
  if (!RunGit(work, {"commit", "--quiet", "--allow-empty", "-m", subject})) return "";
  if (!RunGit(work, {"push", "--quiet", "--force", bare, "HEAD:refs/heads/" + branch})) return "";
  std::string id;
  if (!RunGit(work, {"rev-parse", "HEAD"}, &id)) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Needs an earlier Commit for rel, which creates the work tree. That tree has no remote set up, so
// a push through here must name its target.
bool GitServer::Git(const std::string& rel, const std::vector<std::string>& args) {
  return RunGit(s_->dir / ("work/" + rel), args);
}

std::vector<std::string> GitServer::Requests() const {
  std::lock_guard l(s_->mu);
  return s_->requests;
}

}  // namespace qv::testing
