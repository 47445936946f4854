// An app's backups and its protection, on this computer, another server or
// a paired machine: the daemon makes, checks and restores; this reads the
// words, follows the daemon's jobs and says what happened.
#include "cmd/qv/remote_cmds/backups.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/remotes/calls.h"
#include "core/remotes/fields.h"
#include "core/remotes/follow.h"

namespace qv::remotes {

using base::Err;
namespace json = base::json;
using Clock = std::chrono::system_clock;

// The command words that Backups takes as its word argument. Its dispatch names the first three
// and treats whatever is left as protection, so a word added here also needs its own branch there.
const std::vector<std::string> BackupCommands = {"backups", "backup", "restore", "protection"};

namespace {

constexpr std::string_view kProgram = "quorvane";
// Longest time one command follows a job. Reaching it ends the waiting with a message saying the
// job is still running.
constexpr auto kJobWait = std::chrono::hours(2);

// Turns the daemon's reason code into words for the list. A code with no match is shown as it
// came, passed through Printable, so a new reason still appears.
std::string ReasonWord(const std::string& r) {
  if (r == "nightly") return "nightly";
  if (r == "before-update") return "before an update";
  if (r == "before-restore") return "before a restore";
  if (r == "now") return "backed up now";
  return Printable(r);
}

// True when the check's error carries this one catalog id. Show and Check both print its sentence
// plainly instead of reporting a problem found in the backup, so they must test for it apart from
// other errors.
bool IsLowMemory(const json::Value& check) { return Str(At(check, "error"), "id") == errors::Id("QV-BACKUP-013"); }

// What one command works on, and how it names the server.
struct Target {
  API& api;
  std::string id;    // the app's id
  std::string app;   // the app's name, printable
  std::string on;    // " on <server>" or ""
  std::string flag;  // " --to <server>" or ""
  std::string server;
};

// Runs one command for one app that has already been looked up. Each public method returns the
// exit code, and jobs started on the daemon are followed through WaitJob.
class BackupRun {
 public:
  BackupRun(CLI& cli, Target t) : c_(cli), t_(std::move(t)) {}

  int List();
  int Check();
  int Now();
  int Restore(const std::string& id, bool yes);
  int Show();
  int Set(const std::string& level, bool places_given, const json::Value& places);

 private:
  Waited WaitJob(const std::string& action, json::Value job);
  void PrintProtection(std::ostream& o, const std::map<std::string, std::string>& labels, const json::Value& p);
  std::string CheckWorks(const std::map<std::string, std::string>& labels, const json::Value& check);
  base::Result<json::Value> BackupList() { return BackupsNewestFirst(t_.api, "projects/" + PathEscape(t_.id)); }

  CLI& c_;
  Target t_;
};

// Follows a job to its end through the CLI's sleep and clock. Only the StillRunning error is
// reworded, into a sentence pointing at the list; other errors pass through unchanged. Callers
// must test w.err before they use w.job.
Waited BackupRun::WaitJob(const std::string& action, json::Value job) {
  Waited w = WaitForJob(t_.api, action, std::move(job), kJobWait, c_.sleep, c_.now);
  if (base::As<StillRunning>(w.err)) {
    w.err = SentenceErr(fmt::format("The {} is still running; `{} backups` shows when it's done.", action, kProgram));
  }
  return w;
}

std::string BackupRun::CheckWorks(const std::map<std::string, std::string>& labels, const json::Value& check) {
  return fmt::format("Your backup works (checked {}; copy from {} at {}).\n", WhenText(Str(check, "time")),
                     WhenText(Str(check, "backup_time")), Label(labels, Str(check, "place")));
}

// Prints the protection state shared by List, Show and Set: what is covered, the last backup, the
// next step, then the last check. With the level off it prints only how to turn backups on, and
// nothing about older backups or checks.
void BackupRun::PrintProtection(std::ostream& o, const std::map<std::string, std::string>& labels,
                                const json::Value& p) {
  if (Str(p, "level") == "off") {
    o << "Backups are off for " << t_.app << ". Turn them on with: " << kProgram << " protection " << t_.app << " on"
      << t_.flag << '\n';
    return;
  }
  const json::Value& cv = At(p, "covers");
  // The four values are positional and ProtectionLine labels them by field, so their order has to
  // stay mistake, disk, machine, fire.
  o << ProtectionLine({remotes::Flag(cv, "mistake"), remotes::Flag(cv, "disk"), remotes::Flag(cv, "machine"), remotes::Flag(cv, "fire")}) << '\n';
  if (const json::Value& last = At(p, "last_backup"); last.is_object()) {
    o << "Last backup: " << WhenText(Str(last, "time")) << " at " << Label(labels, Str(last, "place")) << ".\n";
  } else {
    o << "No backup yet.\n";
  }
  if (const std::string step = Str(p, "next_step"); !step.empty()) {
    o << "Next step: " << Printable(step) << " (`" << kProgram << " places add <folder>` or `" << kProgram
      << " places add-bucket`" << (t_.flag.empty() ? "" : " on that computer") << ").\n";
  }
  // The order of the branches matters. A low-memory result also has an error object, so it must be
  // caught before the general error branch, which would announce a problem. A failed check without
  // an error object still gets a line, with only its time.
  const json::Value& check = At(p, "last_check");
  if (!check.is_object()) {
    o << "Not checked yet.\n";
  } else if (IsLowMemory(check)) {
    o << Printable(Str(At(check, "error"), "sentence")) << '\n';
  } else if (remotes::Flag(check, "ok")) {
    o << CheckWorks(labels, check);
  } else if (const json::Value& e = At(check, "error"); e.is_object()) {
    o << "The last check (" << WhenText(Str(check, "time")) << ") found a problem: " << Printable(Str(e, "sentence"))
      << " (" << Printable(Str(e, "id")) << ")\n";
  } else {
    o << "The last check (" << WhenText(Str(check, "time")) << ") found a problem.\n";
  }
}

// Both replies are fetched before anything is printed, so a failed call gives an error and no
// half-written list. The value handed to Done holds the two together under "backups" and
// "protection".
int BackupRun::List() {
  json::Value prot;
  if (auto s = api::call::Protection(t_.api, t_.id, &prot); !s) return c_.Fail(s.error());
  auto list = BackupList();
  if (!list) return c_.Fail(list.error());
  json::Value v = json::Value::object();
  v["backups"] = *list;
  v["protection"] = prot;
  return c_.Done(v, [&](std::ostream& o) {
    const auto labels = PlaceLabels(t_.api);
    PrintProtection(o, labels, prot);
    if (list->empty()) {
      o << "No backups of " << t_.app << t_.on << " yet. Make one now with: " << kProgram << " backup " << t_.app
        << t_.flag << '\n';
      return;
    }
    o << "Backups of " << t_.app << t_.on << ":\n";
    for (const auto& b : *list) {
      o << "  " << WhenText(Str(b, "time")) << "  " << ReasonWord(Str(b, "reason")) << "  "
        << Label(labels, Str(b, "place")) << "  " << Size(Num(b, "size")) << "  " << Printable(Str(b, "id"))
        << '\n';
    }
  });
}

int BackupRun::Check() {
  json::Value job;
  if (auto s = api::call::CheckBackups(t_.api, t_.id, nullptr, &job); !s) return c_.Fail(s.error());
  // Progress text is left out in JSON mode so that it doesn't mix with the JSON on the same
  // stream. The flush makes it visible before the wait starts.
  if (!c_.json) *c_.out << "Checking " << t_.app << "'s newest backups" << t_.on << "…\n" << std::flush;
  if (auto w = WaitJob("check", std::move(job)); w.err) return c_.Fail(w.err);
  // The outcome is read from the app's protection after the job ends, not from the job itself, so
  // this call has to follow the wait.
  json::Value prot;
  if (auto s = api::call::Protection(t_.api, t_.id, &prot); !s) return c_.Fail(s.error());
  const json::Value& check = At(prot, "last_check");
  // A check that ran and found a problem makes the command fail with the daemon's own error. Low
  // memory is let through and is printed below as an ordinary result.
  if (check.is_object() && !remotes::Flag(check, "ok") && At(check, "error").is_object() && !IsLowMemory(check)) {
    if (Err e = ErrorOf(At(check, "error"))) return c_.Fail(e);
  }
  return c_.Done(prot, [&](std::ostream& o) {
    if (check.is_object() && IsLowMemory(check)) {
      o << Printable(Str(At(check, "error"), "sentence")) << '\n';
    } else if (check.is_object() && remotes::Flag(check, "ok")) {
      o << CheckWorks(PlaceLabels(t_.api), check);
    } else {
      o << "Not checked yet. It is checked again after the next nightly backup.\n";
    }
  });
}

int BackupRun::Now() {
  json::Value job;
  if (auto s = api::call::BackUpNow(t_.api, t_.id, nullptr, &job); !s) return c_.Fail(s.error());
  if (!c_.json) *c_.out << "Backing up " << t_.app << t_.on << "…\n" << std::flush;
  auto w = WaitJob("backup", std::move(job));
  if (w.err) return c_.Fail(w.err);
  return c_.Done(w.job, [&](std::ostream& o) {
    o << "Backed up " << t_.app << t_.on << ". `" << kProgram << " backups " << t_.app << t_.flag
      << "` lists its backups.\n";
  });
}

// Picks a backup, asks unless yes is set, starts the restore and waits for it. An empty id or
// "latest" means the newest backup.
int BackupRun::Restore(const std::string& id, bool yes) {
  // Without --yes the question below needs someone to answer it, so JSON mode and input that isn't
  // a terminal are refused before the daemon is called.
  if (!yes && (c_.json || !c_.Terminal())) {
    return c_.Fail(SentenceErr(
        fmt::format("Restoring needs you at a terminal, or add --yes: `{} restore --yes {}{}`. Nothing was changed.",
                    kProgram, t_.app, t_.flag)));
  }
  auto list = BackupList();
  if (!list) return c_.Fail(list.error());
  const bool newest = id.empty() || id == "latest";
  const json::Value* chosen = nullptr;
  // The list comes newest first, so for "latest" the first entry is taken; otherwise the loop
  // stops at the matching id. chosen points into list, which must stay alive and unchanged until
  // the id is sent.
  for (const auto& b : *list) {
    if (newest || Str(b, "id") == id) {
      chosen = &b;
      break;
    }
  }
  if (!chosen) {
    if (newest) return c_.Fail(AsErr(CatalogErr("QV-BACKUP-006", {{"name", t_.app}})));
    return c_.Fail(SentenceErr(fmt::format("{} has no backup {}{}; `{} backups {}{}` lists them. Nothing was changed.",
                                           t_.app, Printable(id), t_.on, kProgram, t_.app, t_.flag)));
  }
  const std::string from = WhenText(Str(*chosen, "time"));
  if (!yes) {
    *c_.out << "This puts back " << t_.app << "'s data from " << from
            << ". Its current data is backed up first. Restore? [y/N] " << std::flush;
    // Reads one byte at a time up to the newline, so nothing after it is taken from the input. End
    // of input or a read error also ends the loop, and an empty answer counts as no: " Yes "
    // restores, while "" or "yep" does not.
    std::string line;
    char ch;
    while (::read(c_.stdin_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    const std::string a = base::Lower(base::TrimSpace(line));
    if (a != "y" && a != "yes") {
      *c_.out << "Not restored.\n";
      return 1;
    }
  }
  // Sends the exact id even when "latest" was asked for. The backup named in the question is then
  // the one restored, even if a newer one appears while the question waits or when the current
  // data is backed up first.
  json::Value body = {{"backup", Str(*chosen, "id")}}, job;
  if (auto s = api::call::Restore(t_.api, t_.id, &body, &job); !s) return c_.Fail(s.error());
  if (!c_.json) *c_.out << "Restoring " << t_.app << t_.on << " (its current data is backed up first)…\n" << std::flush;
  if (auto w = WaitJob("restore", std::move(job)); w.err) return c_.Fail(w.err);
  json::Value after;
  if (auto s = api::call::Project(t_.api, t_.id, &after); !s) return c_.Fail(s.error());
  return c_.Done(after, [&](std::ostream& o) {
    o << "Restored " << t_.app << " from " << from << ".\n";
    if (const std::string addr = Str(after, "address"); !addr.empty()) {
      o << "Live at " << addr << " (the same address).\n";
    } else if (const std::string preview = Str(after, "preview_url"); t_.server.empty() && !preview.empty()) {
      o << "On this computer: " << preview << '\n';
    }
  });
}

int BackupRun::Show() {
  json::Value prot;
  if (auto s = api::call::Protection(t_.api, t_.id, &prot); !s) return c_.Fail(s.error());
  return c_.Done(prot, [&](std::ostream& o) { PrintProtection(o, PlaceLabels(t_.api), prot); });
}

// Changes the level, the places or both. Whatever wasn't given is filled in from the current
// settings, so `protection web --places all` keeps the level and `protection web on` keeps the
// places.
int BackupRun::Set(const std::string& level, bool places_given, const json::Value& places) {
  json::Value cur;
  if (auto s = api::call::Protection(t_.api, t_.id, &cur); !s) return c_.Fail(s.error());
  json::Value body = json::Value::object();
  body["level"] = level.empty() ? Str(cur, "level") : level;
  body["places"] = places_given ? places : At(cur, "places");
  json::Value got;
  if (auto s = api::call::SetProtection(t_.api, t_.id, &body, &got); !s) return c_.Fail(s.error());
  return c_.Done(got, [&](std::ostream& o) {
    // Tests the level that was sent, which may be the kept one: changing only the places while
    // backups are off still reports them as off.
    if (body["level"] == "off") {
      o << "Backups are off for " << t_.app << t_.on
        << ": no new backups are made. Turn them on again with: " << kProgram << " protection " << t_.app << " on"
        << t_.flag << '\n';
      return;
    }
    o << "Backups are on for " << t_.app << t_.on << ": every night, and before each update and restore.\n";
    PrintProtection(o, PlaceLabels(t_.api), got);
  });
}

}  // namespace

// Sizes use steps of 1000, not 1024: 999 gives "999 bytes", 1500 gives "1.5 KB" and 2500000 gives
// "2.5 MB".
std::string Size(int64_t n) {
  if (n < 1000) return std::to_string(n) + " bytes";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1000;
  size_t u = 0;
  // The bound on u keeps the index inside kUnits, so very large sizes stay in TB: 5000 TB prints
  // as "5000.0 TB".
  while (v >= 1000 && u + 1 < std::size(kUnits)) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string ProtectionLine(const api::Covers& c) {
  auto mark = [](bool b) { return b ? "✓" : "✗"; };
  return fmt::format(
      "Protected against: deleted by mistake {} · disk dies {} · machine dies {} · house fire or theft {}",
      mark(c.mistake), mark(c.disk), mark(c.machine), mark(c.fire));
}

// Gives the time in this computer's time zone, to the minute, also for backups made on another
// server.
std::string When(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Text that doesn't parse as a time is shown as it came, through Printable, so a row is never
// dropped for it.
std::string WhenText(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  return t ? When(*t) : Printable(rfc3339);
}

// A missing label and an empty one are treated alike: the place's id is shown instead.
std::string Label(const std::map<std::string, std::string>& labels, const std::string& id) {
  auto it = labels.find(id);
  return it != labels.end() && !it->second.empty() ? it->second : Printable(id);
}

// Reads the words, checks them, finds the app and hands over to BackupRun. Bad options, place ids
// and backup ids are turned away before find is called.
int CLI::Backups(API& api, const std::string& server,
                 const std::function<base::Result<json::Value>(const std::string&)>& find, const std::string& word,
                 bool json_mode, const std::vector<std::string>& words) {
  // Set first because BackupRun and the messages below depend on the mode. json::Value further
  // down still means the namespace, since a name before :: is never looked up as a data member.
  json = json_mode;
  const std::string on = server.empty() ? "" : " on " + server;
  const std::string flag = server.empty() ? "" : " " + Flag() + " " + server;
  auto usage = [this] {
    *err << UsageOf("backups") << std::flush;
    return 2;
  };
  bool yes = false, have_backup = false, have_places = false;
  std::string backup_id, place_list;
  std::vector<std::string> pos;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool has_value = i + 1 < words.size();
    if (word == "restore" && w == "--yes") {
      yes = true;
    } else if (word == "restore" && w == "--backup" && !have_backup && has_value) {
      backup_id = words[++i];
      have_backup = true;
    } else if (word == "protection" && w == "--places" && !have_places && has_value) {
      place_list = words[++i];
      have_places = true;
    } else if (w.starts_with("-")) {
      return usage();
    } else {
      pos.push_back(w);
    }
  }
  // Only a leading "check" selects the check, and it is removed so that what remains is at most
  // the app's name.
  const bool check = word == "backups" && !pos.empty() && pos[0] == "check";
  if (check) pos.erase(pos.begin());
  std::string level;
  json::Value places;  // null: every place
  if (word == "protection") {
    // The level is the last word: `protection web off` leaves "web" as the app, and `protection
    // off` leaves no name, so find gets an empty string.
    if (!pos.empty() && (pos.back() == "on" || pos.back() == "off")) {
      level = pos.back() == "on" ? "backed_up" : "off";
      pos.pop_back();
    }
    // With "all", places stays null while have_places is true, and Set then sends that null
    // instead of keeping the current places.
    if (have_places && place_list != "all") {
      places = json::Value::array();
      size_t start = 0;
      while (true) {
        // Cuts the list at its commas: for "a,b" the first pass takes "a" and moves start to 2,
        // the second finds no comma, takes "b" and stops. Empty pieces, as in "a,,b", go through
        // the same id check.
        size_t comma = place_list.find(',', start);
        std::string piece = place_list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!api::PlaceIDOK(piece)) {
          return Fail(SentenceErr(base::Quote(Printable(piece)) + " isn't a place's id; `" + std::string(kProgram) +
                                  " places` on the computer lists them. Nothing was changed."));
        }
        places.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  if (pos.size() > 1) return usage();
  if (have_backup && backup_id != "latest" && !api::BackupIDOK(backup_id)) {
    return Fail(SentenceErr(
        fmt::format("That isn't a backup id; `{} backups{}` lists them. Nothing was changed.", kProgram, flag)));
  }
  auto project = find(pos.empty() ? "" : pos[0]);
  if (!project) return Fail(project.error());
  BackupRun b(*this, Target{api, Str(*project, "id"), Printable(Str(*project, "name")), on,
                            flag, server});
  if (check) return b.Check();
  if (word == "backups") return b.List();
  if (word == "backup") return b.Now();
  if (word == "restore") return b.Restore(backup_id, yes);
  // With neither a level nor places there is nothing to change, so protection only shows the
  // current state.
  if (level.empty() && !have_places) return b.Show();
  return b.Set(level, have_places, places);
}

}  // namespace qv::remotes
