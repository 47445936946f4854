// Updating this computer, and this computer with every paired machine: the
// daemon does the work; the client starts it and follows it to its end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/machines.h"
#include "cmd/qv/output.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"

namespace qv::client {

namespace json = base::json;
namespace fs = std::filesystem;
using remotes::Printable;
using Clock = std::chrono::steady_clock;

namespace {

// Waits through the hook in UpdateTimes if one is set. Now reads its partner hook, and the two
// have to be replaced together: the loops below end by the clock, so a faked sleep that doesn't
// move the clock would keep them polling.
void Pause(std::chrono::milliseconds d) {
  auto& t = UpdateTimes();
  if (t.sleep) {
    t.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}
Clock::time_point Now() {
  auto& t = UpdateTimes();
  return t.now ? t.now() : Clock::now();
}
// Whole minutes, rounded down: 90 seconds gives 1 and 59 seconds gives 0.
int64_t Minutes(std::chrono::milliseconds d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

// An unknown or missing state gives an empty string, so a daemon that reports a state this client
// doesn't know causes no stray output and the polling goes on.
std::string UpdateLine(const json::Value& s) {
  const std::string st = Str(s, "state"), to = Str(s, "to");
  if (st == "checking") return "Looking for a newer version of Quorvane...\n";
  if (st == "downloading") return "Downloading Quorvane " + to + "...\n";
  if (st == "verifying") return "Checking that " + to + " is a genuine Quorvane release...\n";
  if (st == "installing") return "Installing " + to + ". Quorvane restarts for about a minute; this waits for it.\n";
  if (st == "done") {
    std::string out = "Updated to " + to + ".\n";
    if (const json::Value& notes = At(s, "notes"); notes.is_array()) {
      for (const auto& n : notes)
        if (n.is_string()) out += Printable(n.get<std::string>()) + "\n";
    }
    return out;
  }
  if (st == "current") return "Already on " + to + ": this is the newest version.\n";
  return "";
}

// The states that stop the polling. Anything else, an empty state included, counts as still
// running, and then the deadline is what ends the wait.
bool Ended(const std::string& st) { return st == "done" || st == "failed" || st == "current"; }

// Turns the daemon's error object into a typed error by writing it out and reading it back
// leniently. One without an id counts as no error at all and gets the general sentence, so a
// failed update always has something to say.
base::Err ErrorOf(const json::Value& e) {
  errors::Error out;
  if (e.is_object() && json::Unmarshal(json::Marshal(e), out, json::Mode::kLenient) && !out.id.empty()) {
    return remotes::AsErr(std::move(out));
  }
  return base::New("update: the update failed without saying why");
}

// Describes one machine, both at the start and in the result. A machine may end on a version other
// than the one asked for: with newest 1.4.0, a machine "box" that is done at 1.3.9 gives "box:
// updated to 1.3.9. (asked for 1.4.0; its site has 1.3.9)".
std::string FleetLine(const json::Value& l, const std::string& newest) {
  const std::string st = Str(l, "state"), version = Printable(Str(l, "version"));
  std::string out = Printable(Str(l, "name")) + ": ";
  if (st == "done") {
    out += "updated to " + version + ".";
  } else if (st == "failed") {
    out += "not updated.";
    if (const json::Value& e = At(l, "error"); e.is_object()) {
      out += " " + ErrorLine(e);
    }
  } else if (st == "current") {
    out += "already on " + version + ", the newest version on its site.";
  } else if (st == "installing") {
    out += "installing; Quorvane there restarts for about a minute.";
  } else {
    out += "updating (" + Printable(st) + ")...";
  }
  if (!newest.empty() && !version.empty() && version != newest && (st == "done" || st == "current")) {
    out += " (asked for " + Printable(newest) + "; its site has " + version + ")";
  }
  return out;
}

// stat follows symbolic links, so a link to a program counts. Directories are ruled out because
// they normally carry execute bits as well.
bool Executable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// One object for the whole process, handed out by reference: whatever a caller changes in it
// applies to the waits of both update commands.
UpdateTiming& UpdateTimes() {
  static UpdateTiming t;
  return t;
}

namespace {

// Starts the update, then polls until an ending state or the deadline. `shown` holds the last
// state printed, so a state that lasts over many polls gets its line once. An update that has
// already ended in the first reply skips the loop.
int UpdateCmd(Cmd& c) {
  const UpdateTiming& t = UpdateTimes();
  json::Value body = json::Value::object(), state;
  if (auto st = api::call::StartUpdate(c.c, &body, &state); !st) return c.Fail(st.error());
  std::string shown;
  if (!c.json && !Str(state, "state").empty()) {
    c.out << UpdateLine(state) << std::flush;
    shown = Str(state, "state");
  }
  const auto deadline = Now() + t.wait;
  while (!Ended(Str(state, "state"))) {
    if (Now() >= deadline) {
      return FailSentence(c.json, c.out, c.err,
                          SaidErr(fmt::format("Still installing {} after {} minutes. `quorvane status` shows the "
                                              "version this computer runs now.",
                                              Printable(Str(state, "to")), Minutes(t.wait))));
    }
    Pause(t.poll);
    json::Value next;
    if (auto st = api::call::Update(c.c, &next); !st) {
      // Quorvane restarts while installing, so a failed request is expected then and is tried
      // again. `state` keeps its old value, and `continue` leads back to the deadline check, so
      // this can't go on forever. In another state the failure is reported at once.
      if (Str(state, "state") == "installing") continue;
      return c.Fail(st.error());
    }
    state = std::move(next);
    if (!c.json && Str(state, "state") != shown) {
      c.out << UpdateLine(state) << std::flush;
      shown = Str(state, "state");
    }
  }
  if (Str(state, "state") == "failed") return c.Fail(ErrorOf(At(state, "error")));
  return c.Done(state, [&](std::ostream& o) {
    if (std::string note = ShadowNote(Str(state, "to")); !note.empty()) o << note << '\n';
  });
}

// Starts the update everywhere, then copies each machine's progress from its card into `lines`
// until all have ended or time is up. A timeout isn't an error by itself here: the result names
// the machines still at work, and the exit status is 1.
int UpdateAllCmd(Cmd& c) {
  const UpdateTiming& t = UpdateTimes();
  json::Value fleet;
  if (auto st = api::call::UpdateMachines(c.c, nullptr, &fleet); !st) return c.Fail(st.error());
  const std::string newest = Str(fleet, "newest");
  json::Value lines = At(fleet, "machines").is_array() ? At(fleet, "machines") : json::Value::array();
  if (!c.json) {
    for (const auto& l : lines) c.out << FleetLine(l, newest) << '\n';
  }
  // False for an empty list, so with no machines there is no waiting and the command returns 0.
  auto unfinished = [&] {
    for (const auto& l : lines)
      if (!Ended(Str(l, "state"))) return true;
    return false;
  };
  if (!c.json && unfinished()) {
    c.out << "Waiting for the machines to finish (up to " << Minutes(t.fleet_wait) << " minutes)...\n" << std::flush;
  }
  const auto deadline = Now() + t.fleet_wait;
  while (unfinished() && Now() < deadline) {
    Pause(t.poll);
    json::Value m;
    // A failed poll is skipped in any state, since this computer may itself be restarting; the
    // loop's own condition still limits the time.
    if (!api::call::Machines(c.c, &m)) continue;
    for (auto& l : lines) {
      if (Ended(Str(l, "state"))) continue;
      json::Value card;
      if (Str(l, "name") == "This computer") {
        card = At(m, "this");
      } else if (const json::Value& list = At(m, "machines"); list.is_array()) {
        for (const auto& pm : list)
          if (Str(pm, "name") == Str(l, "name")) card = At(pm, "card");
      }
      // Without a card or an update state there is no news, so the line keeps its last state and
      // goes on counting as unfinished.
      if (!card.is_object() || Str(card, "update").empty()) continue;
      l["state"] = Str(card, "update");
      l["version"] = Str(card, "version");
      if (const json::Value& e = At(card, "update_error"); e.is_object()) {
        l["error"] = e;
      } else {
        // Removes an error left by an earlier poll, so that text and JSON don't show it beside a
        // newer state.
        l.erase("error");
      }
    }
  }
  bool all_ok = true;
  for (const auto& l : lines) {
    const std::string st = Str(l, "state");
    if (st != "done" && st != "current") all_ok = false;
  }
  json::Value result = json::Value::object();
  if (!newest.empty()) result["newest"] = newest;
  result["machines"] = lines;
  Done(c.json, c.out, result, [&](std::ostream& o) {
    o << "\nResult:\n";
    for (const auto& l : lines) {
      o << "  ";
      if (!Ended(Str(l, "state"))) {
        o << Printable(Str(l, "name")) << ": still " << Printable(Str(l, "state")) << " after "
          << Minutes(t.fleet_wait) << " minutes; `quorvane machines` shows its version later.\n";
      } else {
        o << FleetLine(l, newest) << '\n';
      }
    }
  });
  return all_ok ? 0 : 1;
}

}  // namespace

// Looks along PATH for another quorvane that comes before the running one, and returns a note
// about it or an empty string. It is advice only, so anything that goes wrong on the way gives the
// empty string and never fails the update.
std::string ShadowNote(const std::string& version) {
  if (version.empty()) return "";
  std::error_code ec;
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec || self.empty()) return "";
  const char* path_env = std::getenv("PATH");
  if (!path_env) return "";
  std::string_view rest = path_env;
  fs::path first;
  bool reached = false;
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Empty and relative entries are passed over: what they point to depends on the current
    // directory.
    if (!dir.empty() && dir[0] == '/') {
      fs::path f = fs::path(dir) / "quorvane";
      if (Executable(f)) {
        std::error_code e2;
        fs::path real = fs::canonical(f, e2);
        // Both sides are resolved paths, so a symbolic link to this program counts as reaching it.
        // The scan stops there, because later entries can't hide it.
        if (!e2 && real == self) {
          reached = true;
          break;
        }
        if (first.empty()) first = f;
      }
    }
    if (colon == std::string_view::npos) break;
  }
  // Both are needed: this program has to be on PATH, and another has to come before it. For /a:/b
  // with this program in /b, a different quorvane in /a is `first`; if /a has none, there is no
  // note.
  if (!reached || first.empty()) return "";
  base::Command cmd;
  cmd.argv = {first.string(), "--version"};
  // The other program is unknown until it answers, so its output is capped, its errors are
  // discarded and its time is limited to two seconds.
  cmd.out = base::Output::Capture(4096);
  cmd.err = base::Output::Null();
  cmd.timeout = std::chrono::seconds(2);
  cmd.kill_grace = std::chrono::milliseconds(0);
  cmd.wait_delay = std::chrono::milliseconds(100);
  auto r = cmd.Run(base::Context::Background());
  if (!r || r->stopped || !r->exit.Success()) return "";
  const std::string out = base::TrimSpace(r->out);
  const std::string theirs = base::TrimSpace(std::string_view(out).substr(0, out.find('\n')));
  // Nothing is said if both report the same version, or if the first line is empty or longer than
  // 40 characters and so hardly a version.
  if (theirs.empty() || theirs == version || theirs.size() > 40) return "";
  return "Note: " + Printable(first.string()) + " is an older quorvane (" + Printable(theirs) + ") that comes before " +
         Printable(self.string()) + " on your PATH; remove it.";
}

// The array is static because the returned span only points at it; a local array would be gone
// when the caller reads the rows.
std::span<const Row> UpdateRows() {
  static const Row rows[] = {
      {.forms = {"update"},
       .run = Bare(UpdateCmd),
       .help = {{"computer", 40,
         R"(  update   (update this computer to the latest release))"}}},
      {.forms = {"update --all"},
       .run = Bare(UpdateAllCmd),
       .help = {{"machines", 60,
         R"(  update --all   (update this computer and every paired machine))"}}},
  };
  return rows;
}

}  // namespace qv::client
