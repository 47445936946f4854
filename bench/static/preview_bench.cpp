// Serves a folder as a preview serves a published site, on 127.0.0.1:<port>
// (between 47000 and 47999), until it is sent SIGINT or SIGTERM.
//
//   qv-preview-bench <port> <folder>
//
// The site is asked for on every request, as the daemon's preview asks it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvd/proxy/preview.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qv-preview-bench <port> <folder>\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Every thread the preview starts inherits the mask, so the signal waits
  // for sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string folder = argv[2];
  qv::proxy::PreviewFuncs f;
  f.site = [folder]() -> qv::base::Result<qv::proxy::Site> { return qv::proxy::Site{folder, {}}; };
  auto p = qv::proxy::StartPreviewFor(std::atoi(argv[1]), f);
  if (!p) {
    std::fprintf(stderr, "qv-preview-bench: %s\n", p.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", (*p)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*p)->Close();
  return 0;
}
