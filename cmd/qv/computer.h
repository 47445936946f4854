// Commands for the desktop and the online dashboard of this computer:
// dashboard on/off and its own domain, open (a one-time sign-in in the
// browser) and notify (alerts as desktop notifications).
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qv::client {

struct Cmd;
class DaemonClient;

// What these commands do to the world, replaced by tests.
struct Hooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<unsigned()> geteuid;
  // Starts the browser on a file, without waiting for it.
  std::function<base::Status(const std::string&)> browser_open;
  // Ends the process from the signal watcher.
  std::function<void(int)> exit_on_sig;
};
Hooks& Hook();

// The lines that show the AI address (base + "/mcp", its second base, and
// the port-443 advice when the port is odd and no Tailscale key is set).
std::vector<std::string> MCPLines(const std::string& base, const std::string& also, bool key_set);

// `dashboard` / `remote` with the words after it.
int DashboardCmd(Cmd& c, const std::vector<std::string>& words);
void PrintRemote(std::ostream& o, DaemonClient& dc, const base::json::Value& remote);
void PrintRemoteDomain(std::ostream& o, const base::json::Value& remote);

// `open` and `open --print`.
int OpenDashboard(Cmd& c, bool print);
// A private page under runtime that posts the ticket to url + "ui/session".
base::Result<std::string> WriteOpenPage(const std::string& runtime, const std::string& url,
                                        const std::string& ticket);

}  // namespace qv::client
