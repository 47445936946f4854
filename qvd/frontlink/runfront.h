// The front process's side of the link: its state-folder check, the dial
// loop and one session per connection. A session builds everything public
// afresh from the daemon's setup message, applies one-way messages in
// arrival order on its reading task, runs each call on a task of its own,
// and takes everything public down when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/fd.h"
#include "base/log.h"
#include "qvd/front/local.h"
#include "qvd/frontlink/nodes.h"

namespace qv::frontlink {

// The daemon said "exit": the program stops (status 1) and its service
// starts it again.
extern const base::Err ErrExit;  // "frontlink: the core told this front to exit"

struct FrontConfig {
  std::string sock{};
  std::string state_dir{};
  // Makes the Tailscale provider; empty where none can run here.
  front::TailscaleFactory tailscale{};
  // Without tailscale: the provider over nodes the daemon runs, made when
  // the daemon's setup says it runs them.
  std::function<front::TailscaleFactory(std::shared_ptr<FrontNodes>)> daemon_nodes{};
  front::ProbeFunc probe{};
  front::HealConfig heal{};
  std::shared_ptr<front::CloudflareRunner> runner{};
  proxy::NowFunc now{};
  base::Logger log{};
  // The pause between dials; true when ctx ended first. Tests give a clock
  // of their own.
  std::function<bool(const base::Context&, std::chrono::milliseconds)> pause{};
};

// Accepts the state folder only when it is a folder (not a link), owned by
// this process's effective user and writable by nobody else.
base::Status CheckStateDir(const std::string& dir);

// Dials the daemon until ctx ends (then Ok), a session ends with ErrExit,
// or the state folder is refused. Failing dials wait 50 ms, doubling up to
// 5 s; after any session the next dial comes 50 ms later.
base::Status RunFront(const base::Context& ctx, FrontConfig cfg);

// Runs one session on a connected socket; always gives why it ended.
base::Err ServeCore(const base::Context& ctx, base::Fd conn, const FrontConfig& cfg);

}  // namespace qv::frontlink
