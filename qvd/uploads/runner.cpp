// The default run function: the daemon's own program as the unpack helper,
// dropped to the uploader's user, fed the upload's bytes on its standard
// input, and its one-line answer read back.

#include <csignal>
#include <pthread.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "core/pagetext/pagetext.h"
#include "qvd/uploads/unpack.h"
#include "qvd/uploads/uploads.h"

#include <nlohmann/json.hpp>

namespace qv::uploads {

void DecodeFields(base::json::Decoder& d, Info& i) {
  d.Field("kind", i.kind).Field("source_name", i.source_name).Field("title", i.title);
}

namespace {

constexpr size_t kCapture = 4096;


// Copies the upload into the helper's standard input until either ends. A
// helper that stops reading early (a refusal) makes the write fail with
// EPIPE; the signal for it is blocked on this thread so that it cannot end
// the daemon.
void Pump(base::Reader& body, base::Fd stdin_fd) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  char buf[65536];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n || *n == 0) break;
    if (!base::WriteAll(stdin_fd.Get(), std::string_view(buf, *n))) break;
  }
  stdin_fd.Reset();
  // A SIGPIPE left pending on this thread goes with it.
  struct timespec zero = {0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

}  // namespace

RunFunc CommandRunner(std::string self) {
  return [self = std::move(self)](const base::Context& ctx, int64_t uid, int64_t gid, const std::string& dir,
                                  Limits limits, base::Reader& body) -> base::Result<Info> {
    base::Command cmd;
    cmd.argv = {self, "internal-extract", dir, std::to_string(limits.entries), std::to_string(limits.bytes)};
    // The child takes the uploader's credentials between fork and exec
    // (groups cleared), so the daemon's program loads once per upload.
    if (uid != static_cast<int64_t>(::geteuid())) {
      if (uid <= 0 || gid <= 0) return base::New("refusing to unpack as root: the uploader's uid and gid are needed");
      cmd.uid = static_cast<uid_t>(uid);
      cmd.gid = static_cast<gid_t>(gid);
    }
    cmd.in = base::Input::Pipe();
    cmd.end_with_parent = true;
    cmd.out = base::Output::Capture(kCapture);
    cmd.err = base::Output::Capture(kCapture);
    cmd.kill_grace = std::chrono::milliseconds(0);
    cmd.wait_delay = std::chrono::milliseconds(2000);
    auto run = [&]() -> base::Result<base::RunResult> {
      QV_ASSIGN(auto proc, cmd.Start(ctx));
      std::thread pump(Pump, std::ref(body), std::move(proc->Stdin()));
      auto r = proc->Wait();
      pump.join();
      return r;
    };
    base::Result<base::RunResult> res = run();
    if (!res || !res->exit.Success()) {
      if (res) {
        if (base::Err refusal = ParseHelperResult(res->out)) return refusal;
      }
      if (ctx.Done()) return ctx.Error();
      base::Err cause = res ? base::New(res->exit.String()) : res.error();
      std::string err = res ? std::string(base::TrimSpace(res->err)) : std::string();
      return base::WrapWith(cause, "extract helper: " + cause.Message() + ": " + err);
    }
    auto v = base::json::ParseStrict(base::TrimSpace(res->out));
    Info info;
    if (!v || !v->is_object() || !base::json::Decoder::Decode(*v, info, base::json::Mode::kLenient) ||
        !KnownKind(info.kind))
      return base::New("extract helper: no result line");
    info.source_name = pagetext::Clean(info.source_name);
    info.title = pagetext::Clean(info.title);
    return info;
  };
}

}  // namespace qv::uploads
