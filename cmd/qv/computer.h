// Commands for the desktop and the online dashboard of this computer:
// dashboard on/off and its own domain, open (a one-time sign-in in the
// browser) and notify (alerts as desktop notifications).
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/result.h"
#include "core/remotes/remotes.h"

namespace qv::client {

struct Cmd;
class DaemonClient;

// Where desktop notifications go.
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual base::Result<std::vector<std::string>> Capabilities() = 0;
  virtual base::Status Close() = 0;
  // Ends when the sink is gone.
  virtual base::Context Done() = 0;
  virtual base::Status Notify(const std::string& title, const std::string& body) = 0;
};

// What these commands do to the world, replaced by tests.
struct Hooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<unsigned()> geteuid;
  // Starts the browser on a file, without waiting for it.
  std::function<base::Status(const std::string&)> browser_open;
  // Ends the process from the signal watcher.
  std::function<void(int)> exit_on_sig;
  // The notification sink of the session whose runtime folder is given.
  std::function<base::Result<std::unique_ptr<Desktop>>(const std::string&)> open_desktop;
};
Hooks& Hook();

// While it lives, the first SIGINT or SIGTERM runs on_signal on a thread of
// its own instead of ending the process.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  static inline std::atomic<int> write_end_{-1};
  std::function<void()> on_signal_;
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {}, old_term_ {};
  std::thread watcher_;
};

// The lines that show the AI address (base + "/mcp", its second base, and
// the port-443 advice when the port is odd and no Tailscale key is set).
std::vector<std::string> MCPLines(const std::string& base, const std::string& also, bool key_set);

void PrintRemote(std::ostream& o, DaemonClient& dc, const base::json::Value& remote);
void PrintRemoteDomain(std::ostream& o, const base::json::Value& remote);

// A private page under runtime that posts the ticket to url + "ui/session".
base::Result<std::string> WriteOpenPage(const std::string& runtime, const std::string& url,
                                        const std::string& ticket);

// `notify`: alerts as desktop notifications, for the life of the session.
// Always 0.
int NotifyCmd();
// The lock that keeps a second notify of this session out; nullopt when
// it is held or the folder isn't this user's.
std::optional<base::Fd> NotifyLock(const std::string& runtime);
// A pass over the alerts at once, then one every interval, until ctx or
// the desktop ends.
void NotifyLoop(const base::Context& ctx, remotes::API& api, Desktop& d, std::chrono::milliseconds interval);
// The desktop over the session's D-Bus.
base::Result<std::unique_ptr<Desktop>> SessionDesktop(const std::string& runtime);

}  // namespace qv::client
