// The client's own commands on this computer's daemon, and the helpers they
// share: finding an app, printing it, asking at a terminal, the risk
// notice, browser actions and running a program as the invoking user.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "cmd/qv/remote_cmds/resources.h"

namespace qv::remotes {
class CLI;
}  // namespace qv::remotes

namespace qv::client {

class DaemonClient;

// The shared command set (the commands that also run against other
// servers) on these streams, printing the way this client does.
remotes::CLI SharedCLI(int in, std::ostream& out, std::ostream& err);

// One command run: its mode, its streams, its daemon, and what it has shown
// already (each browser link once a run).
struct Cmd {
  bool json = false;
  DaemonClient& c;
  int in = -1;  // standard input, -1 for none
  std::ostream& out;
  std::ostream& err;
  std::string command;  // the command word, for the hints that name it
  std::set<std::string> shown;

  int Fail(const base::Err& e);
  int Done(const base::json::Value& v, const std::function<void(std::ostream&)>& text);
  bool Terminal() const;
  // The shared command set on this run's streams.
  remotes::CLI Shared() const;
  // The app resolver the shared commands take: FindProject on this run.
  std::function<base::Result<base::json::Value>(const std::string&)> Finder();
};

// One line of fd, at most max bytes, without its line end; nullopt at the
// end of input before anything was read.
std::optional<std::string> ReadLine(int fd, size_t max = 4096);

// ---- finding an app ----
std::string NoAppHere(const std::string& command, const std::string& folder);
// The app whose folder (links resolved) is the current folder's.
base::Result<base::json::Value> Here(Cmd& c);
// By id, then by name (case folded), then by folder; "" is Here.
base::Result<base::json::Value> FindProject(Cmd& c, const std::string& ref);
// The app's addresses after a change, and its error.
void PrintProject(std::ostream& w, DaemonClient& dc, const base::json::Value& app);
// The visitors' password of an app, cleaned; "" when it can't be read.
std::string GatePassword(DaemonClient& dc, const std::string& id);

// ---- the risk notice ----
// Asks at a terminal only; accepted is whether the user typed yes and the
// acceptance went through.
base::Result<bool> AskNotice(Cmd& c, const base::json::Value& notice, const std::string& prompt);
// Says that nothing was made public. 1.
int NoticeStop(Cmd& c, const base::Err& notice);

// publish from this computer: the daemon reads the source from its path.
struct PublishWhat {
  std::string source, name, ref, into;
  bool as_new = false;
};
int PublishFrom(Cmd& c, const PublishWhat& p);
// Whether `publish --app` or `publish --to <word>` still means an app on
// this computer: the reference and the words left.
struct Into {
  bool handled = false;
  std::string ref;
  std::vector<std::string> rest;
};
Into PublishInto(const std::vector<std::string>& words);

// ---- keys typed in ----
// A key or secret: hidden at a terminal, else one line of stdin.
std::optional<std::string> ReadKey(Cmd& c);

// ---- resources ----
// The size words are shared with the command on another server.
using remotes::MBText;
using remotes::ParseCopies;
using remotes::ParseMB;

// ---- database services ----
std::string DatabaseLine(const std::string& name, const base::json::Value& db);
int DatabaseCmd(Cmd& c, const std::vector<std::string>& words);

// ---- the LAN door ----
void PrintLAN(std::ostream& w, bool after_on, const base::json::Value& status);

// ---- browser actions ----
std::string ActionLine(const std::string& step, const std::string& url);
void ShowAction(Cmd& c, const std::string& provider, const std::string& step, const std::string& url);
// GET frontdoor and show every pending action; the list when it was read.
std::optional<base::json::Value> PendingActions(Cmd& c);
// Whether an app without an address will stay so: no door is at work for it
// and no own domain is connecting (doors: the GET frontdoor answer, if read).
bool AddressSettled(const base::json::Value& app, const std::optional<base::json::Value>& doors);
// Whether the daemon's LAN door is on, so that it can give a published app
// an address: a follow then waits for the address instead of ending early.
// A daemon that doesn't say (another server's, for a token that may not
// ask) counts as having none.
bool LANCanGive(DaemonClient& dc);
// The clock of the wait for a public address after a publish; empty: the
// steady clock. Tests move it past the wait's 30 minutes.
std::function<std::chrono::steady_clock::time_point()>& FollowClock();
void OpenURL(const std::string& url, std::ostream& err);
bool HasDisplay();

// ---- running as the invoking user ----
// The command line that runs argv as the user who invoked sudo (or as is
// when not root); nullopt when there is none.
std::optional<std::vector<std::string>> UserCommand(const std::vector<std::string>& argv);
// internal-as <uid> <gid> -- <command...>: only returns on a failure.
base::Status InternalAs(const std::vector<std::string>& words);
std::vector<std::string> UserEnv(const std::vector<std::string>& env, const std::string& user,
                                 const std::string& home, unsigned uid,
                                 const std::function<bool(const std::string&)>& exists);

}  // namespace qv::client
