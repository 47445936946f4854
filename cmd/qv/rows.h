// The rows of the client's command table, as each command family writes its
// own: the run a row's handler gets and the helpers that turn a command
// function into a handler. The table itself, the families' rows put
// together in their fixed order, is run.cpp's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/qv/commands.h"
#include "cmd/qv/remote_cmds/forms.h"

namespace qv::client {

class DaemonClient;

// One command line being run: its arguments, the words without "--json",
// its streams and its daemon.
struct Runner {
  using Words = std::vector<std::string>;

  Runner(Words args, int in_fd, std::ostream& out_stream, std::ostream& err_stream, bool out_tty,
         DaemonClient& daemon)
      : full(std::move(args)), in(in_fd), out(out_stream), err(err_stream), out_is_tty(out_tty), dc(daemon) {
    for (const auto& a : full) {
      if (a == "--json") {
        json = true;
      } else {
        w.push_back(a);
      }
    }
  }

  size_t n() const { return w.size(); }
  // The words from the k-th on (the command word is the 0th).
  Words From(size_t k) const { return Words(w.begin() + static_cast<ptrdiff_t>(std::min(k, w.size())), w.end()); }
  std::string At(size_t i) const { return i < w.size() ? w[i] : std::string(); }
  Cmd Command() { return Cmd{json, dc, in, out, err, At(0), {}}; }
  // f on this run's command and the other arguments given.
  template <class F, class... Args>
  int Do(F f, Args&&... args) {
    Cmd c = Command();
    return f(c, std::forward<Args>(args)...);
  }
  // The usage error of the words: what was wrong with them, and the
  // command's lines.
  int UsageOfWords();

  Words full;
  Words w;
  bool json = false;
  int in;
  std::ostream& out;
  std::ostream& err;
  bool out_is_tty;
  DaemonClient& dc;
};

using Row = remotes::Row<Runner>;
using Handler = decltype(Row::run);
// A row's mark: its command names its app as the word after it.
inline constexpr bool kNamesApp = true;

// Handlers of the commands that take this run's command and the words after
// the command word, or only the command.
inline Handler Rest(int (*f)(Cmd&, const std::vector<std::string>&)) {
  return [f](Runner& r) { return r.Do(f, r.From(1)); };
}
inline Handler Bare(int (*f)(Cmd&)) {
  return [f](Runner& r) { return r.Do(f); };
}

// Each family's rows, in the order they are tried among themselves. A
// family keeps its rows in a function-local table, so that nothing depends
// on the order in which the files' statics are made.
std::span<const Row> EmailRows();      // email.cpp: takes any words, --on included
std::span<const Row> WatchRows();      // watch.cpp: takes any words, --on included
std::span<const Row> AsUserRows();     // actions.cpp
std::span<const Row> ApprovalRows();   // approvals.cpp
std::span<const Row> EventRows();      // publish.cpp
std::span<const Row> FrontdoorRows();  // frontdoor.cpp: front doors and own domains
std::span<const Row> OpenRows();       // open.cpp
std::span<const Row> StatusRows();     // status.cpp
std::span<const Row> BackupRows();     // backups.cpp
std::span<const Row> PlaceRows();      // places.cpp
std::span<const Row> UpdateRows();     // update.cpp
std::span<const Row> NotifyRows();     // notify.cpp
std::span<const Row> HealthRows();     // watch.cpp
std::span<const Row> AlertRows();      // alerts.cpp
std::span<const Row> AppRows();        // apps.cpp
std::span<const Row> MCPRows();        // mcp_cmd.cpp: mcp and agents
std::span<const Row> DashboardRows();  // dashboard.cpp
std::span<const Row> ResourceRows();   // resources.cpp
std::span<const Row> DatabaseRows();   // database.cpp
std::span<const Row> DbRows();         // db.cpp
std::span<const Row> BackendRows();    // backend.cpp
std::span<const Row> ShieldRows();     // shield.cpp: the shield, host services, updates, the Tailscale key
std::span<const Row> LANRows();        // lan.cpp
std::span<const Row> TokenRows();      // tokens.cpp
std::span<const Row> MachineRows();    // machines.cpp

// The client's whole table, in the order Run tries it. The steps, the rows
// that look at any words and pass on what they don't take, come first; the
// families' rows follow them.
const std::vector<Row>& Table();
// The index in Table of the first row after the steps.
size_t CommandRowsStart();
// Whether a row of the command word is marked kNamesApp.
bool NamesApp(std::string_view command);
// The usage line of the command's row in Table, "" when it has none.
std::string_view UsageOf(std::string_view command);

}  // namespace qv::client
