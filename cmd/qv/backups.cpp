/*
 * Runs the commands that find backups at the places, bring one back as a new app, accept another
 * computer's recovery key, and remove a deleted app's backups. BackupRows ties the command words
 * to handlers, which check those words first and refuse when a needed question can't be asked.
 * Restoring and removing then take a new listing through Found, match the user's word against it,
 * ask for a yes and send the request to the daemon. Matches are kept as pointers into that
 * listing, so it has to stay alive and unchanged until the handler returns.
 */
#include "cmd/qv/backups.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/backups.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/errors/errors.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// Limits how long the command watches a restore, not the restore itself: when it runs out the
// command exits and sends no cancel.
constexpr auto kRestoreWait = std::chrono::minutes(30);
// Pause before each look at the job; it becomes 300000 microseconds for usleep.
constexpr auto kRestorePoll = std::chrono::milliseconds(300);

// Reads one line and takes y or yes in either case, with blanks around it ignored, so " Yes"
// agrees. End of input counts as an empty line and therefore as no.
bool Yes(Cmd& c) {
  std::string a = base::TrimSpace(ReadLine(c.in).value_or(""));
  // Lowers ASCII letters by hand, so the answer doesn't depend on the locale.
  for (char& ch : a)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return a == "y" || a == "yes";
}

// Reports a sentence written here in the same form as other failures, JSON or plain, and returns
// the exit status for it.
int Refuse(Cmd& c, const std::string& s) { return FailSentence(c.json, c.out, c.err, SaidErr(s)); }

// The found apps and unreadable places, as the daemon has them now.
base::Result<json::Value> Found(Cmd& c) {
  // Callers may loop over "apps" without checking it, because the reply is put into shape here. A
  // reply of {"apps":null,"unopened":1} becomes {"apps":[],"unopened":1}, which is also what
  // --json prints.
  json::Value got;
  QV_TRY(api::call::FoundBackups(c.c, &got));
  // Has to come before the key is set: assigning a key to an array or a string would throw.
  if (!got.is_object()) got = json::Value::object();
  if (!At(got, "apps").is_array()) got["apps"] = json::Value::array();
  return got;
}

// Writes the plain-text listing: the apps, then the places that failed, then a hint on what to do
// next. Names, labels and ids go through Printable because they come from the backups.
void FoundList(std::ostream& o, const json::Value& found) {
  const std::string from = " · from ";
  for (const auto& a : At(found, "apps")) {
    const std::string tail = from + MadeBy(a) + " · newest " + remotes::WhenText(Str(a, "newest")) + " at " +
                             Printable(Str(a, "place_label"));
    // An entry that opens gets a second line with the exact command to type. One that doesn't open
    // is shown by its project id and error, with no command.
    if (Flag(a, "opens")) {
      o << Printable(Str(a, "name")) << tail << "\n    bring it back: quorvane restore --from "
        << Printable(Str(a, "backup")) << '\n';
      continue;
    }
    o << "an app (" << Printable(Str(a, "project_id")) << ")";
    if (const json::Value& e = At(a, "error"); e.is_object()) o << " · " << ErrorLine(e);
    o << tail << '\n';
  }
  if (const json::Value& places = At(found, "places"); places.is_array()) {
    for (const auto& p : places)
      if (const json::Value& e = At(p, "error"); e.is_object()) o << ErrorLine(e) << '\n';
  }
  const int64_t unopened = Num(found, "unopened");
  if (unopened == 1) o << "1 backup that the recovery key you entered doesn't open.\n";
  if (unopened > 1) o << unopened << " backups that the recovery key you entered doesn't open.\n";
  // The two hints exclude each other. With 3 unopened backups the user is sent to enter a key,
  // even if the app list is empty.
  if (unopened > 0) {
    o << "Enter the recovery key of the computer that made them: quorvane recovery-key enter\n";
  } else if (At(found, "apps").empty()) {
    // Printed when there are neither apps nor unopened backups; errors of places may already stand
    // above it.
    o << "No backups of other apps found at your places. Add the place that holds them (quorvane places add "
         "<folder>, or quorvane places add-bucket), then try again.\n";
  }
}

// Brings an app back as a new one. The source is a backup id or an app name; both are looked up in
// the listing, then the job is started and followed to its end.
int RestoreFrom(Cmd& c, const std::string& source, const std::string& name, bool yes) {
  // JSON mode doesn't ask even at a terminal, since the question would mix with the JSON on
  // standard output. The check comes before the first request, so "Nothing was changed" holds.
  if (!yes && (c.json || !c.Terminal())) {
    return Refuse(c, "Bringing an app back needs you at a terminal, or add --yes: `quorvane restore --from " +
                         Printable(source) + " --yes`. Nothing was changed.");
  }
  auto found = Found(c);
  if (!found) return c.Fail(found.error());
  const json::Value* match = nullptr;
  for (const auto& a : At(*found, "apps")) {
    if (!Flag(a, "opens")) continue;
    // A backup id must match exactly, a name in any case. With apps "Blog" and "blog" listed, the
    // source "BLOG" fits both and is refused, while an id picks one of them.
    if (Str(a, "backup") != source && !remotes::EqualFold(Str(a, "name"), source)) continue;
    if (match) {
      return Refuse(c, "More than one app is called " + Printable(source) +
                           ". Use its backup id from `quorvane restore --list`. Nothing was changed.");
    }
    match = &a;
  }
  // A source that matches nothing is sent on as typed, and the daemon decides about it.
  std::string backup = source;
  if (match) {
    backup = Str(*match, "backup");
    if (!yes) {
      c.out << "This brings back " << Printable(Str(*match, "name")) << " from "
            << remotes::WhenText(Str(*match, "newest"))
            << " as a new app on this computer, with this computer's address. Bring it back? [y/N] " << std::flush;
      if (!Yes(c)) {
        c.out << "Not brought back.\n";
        return 1;
      }
    }
  }
  json::Value body = json::Value::object();
  body["backup"] = backup;
  // The key is left out when no name was given, so the daemon doesn't receive an empty name.
  if (!name.empty()) body["name"] = name;
  json::Value job;
  if (auto st = api::call::RestoreNew(c.c, &body, &job); !st) {
    // A required notice is the one failure that can be continued: after a yes the same body is
    // sent a second time. A failure of that second request ends the command, whatever its kind.
    const auto* n = base::As<remotes::NoticeRequired>(st.error());
    if (!n) return c.Fail(st.error());
    auto ok = AskNotice(c, n->ToJSON(), "Publish apps to the internet? Type yes to continue:");
    if (!ok) return c.Fail(ok.error());
    if (!*ok) return NoticeStop(c, st.error());
    job = json::Value();
    if (auto again = api::call::RestoreNew(c.c, &body, &job); !again) return c.Fail(again.error());
  }
  // Kept out of JSON mode, where standard output carries just the final object.
  if (!c.json) c.out << "Bringing the app back…\n" << std::flush;
  // A steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + kRestoreWait;
  while (true) {
    const std::string st = Str(job, "state");
    // An empty state counts as still waiting. A state not named here ends the loop and is then
    // treated as a failure below, unless it is "done".
    if (!st.empty() && st != "queued" && st != "running") break;
    if (std::chrono::steady_clock::now() > deadline) {
      return Refuse(c, "It's still going; `quorvane status` shows when it's live.");
    }
    ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kRestorePoll).count()));
    PendingActions(c);
    json::Value next;
    // The job id is read from the latest reply, so each reply has to repeat it for the next round
    // to work. The same goes for "project", which is read after the loop.
    if (auto s = api::call::Job(c.c, Str(job, "job_id"), &next); !s) {
      return c.Fail(s.error());
    }
    job = std::move(next);
  }
  if (Str(job, "state") != "done") {
    base::Err e = remotes::ErrorOf(At(job, "error"));
    // Used when the failed job carries no error of its own, so that the command still ends with a
    // message.
    return c.Fail(e ? e : remotes::AsErr(remotes::CatalogErr("QV-MACHINE-004", {{"action", "restore"}})));
  }
  json::Value app;
  // The job names just the project's id; the name and addresses to print come from this request.
  if (auto s = api::call::Project(c.c, Str(job, "project"), &app); !s) {
    return c.Fail(s.error());
  }
  return c.Done(app, [&](std::ostream& o) {
    o << "Brought back " << Printable(Str(app, "name")) << ".\n";
    PrintProject(o, c.c, app);
  });
}

}  // namespace

std::string MadeBy(const json::Value& f) {
  const std::string by = Str(f, "made_by"), host = Str(f, "host_id");
  // A name equal to the host id tells the user nothing new, so it is shortened like a missing one:
  // "0123456789abcdef" becomes "01234567". An id shorter than eight characters stays whole.
  return Printable(!by.empty() && by != host ? by : host.substr(0, 8));
}

namespace {

// Takes the key from a hidden prompt at a terminal, or from one line of piped input. With no input
// at all (c.in below zero) the key stays empty and is refused below.
int RecoveryKeyEnter(Cmd& c) {
  std::string key;
  if (c.Terminal()) {
    auto typed = c.Shared().ReadSecret("Recovery key (it isn't shown here): ");
    if (!typed) return c.Fail(typed.error());
    key = *typed;
  } else if (c.in >= 0) {
    key = ReadLine(c.in, 4096).value_or("");
  }
  // Blanks picked up while pasting are dropped, and a key of nothing but blanks is refused before
  // the daemon is asked.
  key = base::TrimSpace(key);
  if (key.empty()) {
    return Refuse(c, "Nothing was entered: type the recovery key at the prompt, or pipe it in. Nothing was saved.");
  }
  json::Value body = {{"key", key}};
  if (auto st = api::call::EnterRecoveryKey(c.c, &body, nullptr); !st) return c.Fail(st.error());
  // The result says just that a key was entered; the key itself isn't printed.
  return c.Done(json::Value{{"entered", true}}, [](std::ostream& o) {
    o << "Recovery key entered. `quorvane restore --list` shows the apps its backups hold.\n";
  });
}

// The words after restore: --list, or --from <source> [--name <n>] [--yes].
int FreshRestore(Cmd& c, const std::vector<std::string>& w) {
  // --list has to stand alone. With another word beside it, it falls through to the loop, which
  // doesn't know it and ends in the usage text.
  if (w.size() == 1 && w[0] == "--list") {
    auto found = Found(c);
    if (!found) return c.Fail(found.error());
    return c.Done(*found, [&](std::ostream& o) { FoundList(o, *found); });
  }
  bool yes = false, have_from = false, have_name = false, clean = true;
  std::string source, name;
  for (size_t i = 0; i < w.size() && clean; ++i) {
    // Says whether a word follows that can serve as the option's value, so a trailing "--from" is
    // a usage error.
    const bool value = i + 1 < w.size();
    if (w[i] == "--yes") {
      yes = true;
    } else if (w[i] == "--from" && !have_from && value) {
      source = w[++i];
      have_from = true;
    } else if (w[i] == "--name" && !have_name && value) {
      name = w[++i];
      // An empty --name counts as not given, and the restore is then sent without a name.
      have_name = !name.empty();
    } else {
      clean = false;
    }
  }
  if (!clean || !have_from) {
    c.err << UsageOf("restore");
    return 2;
  }
  return RestoreFrom(c, source, name, yes);
}

// The words after backups remove.
int BackupsRemove(Cmd& c, const std::vector<std::string>& w) {
  bool yes = false;
  std::string app;
  for (const auto& x : w) {
    if (x == "--yes") {
      yes = true;
    } else if (app.empty() && !x.starts_with("-")) {
      app = x;
    } else {
      return helpgroups::UsageErr(c.err, "backups", "give the app's name, and --yes to skip the question");
    }
  }
  if (app.empty())
    return helpgroups::UsageErr(c.err, "backups", "give the name of the deleted app whose backups to remove");
  const std::string shown = Printable(app);
  if (!yes && (c.json || !c.Terminal())) {
    return Refuse(c, "Removing backups needs you at a terminal, or add --yes: `quorvane backups remove " + shown +
                         " --yes`. Nothing was changed.");
  }
  auto found = Found(c);
  if (!found) return c.Fail(found.error());
  std::vector<const json::Value*> here;
  const json::Value* elsewhere = nullptr;
  for (const auto& a : At(*found, "apps")) {
    // The project id works for every entry, the name just for those that open. An entry that can't
    // be opened therefore has to be given by its id.
    if (Str(a, "project_id") != app && !(Flag(a, "opens") && remotes::EqualFold(Str(a, "name"), app))) continue;
    // Backups made by this computer are candidates for removal. Of the others the first match is
    // enough, as it serves to name the machine in the refusal.
    if (Flag(a, "this")) {
      here.push_back(&a);
    } else if (!elsewhere) {
      elsewhere = &a;
    }
  }
  if (here.size() > 1) {
    std::vector<std::string> ids;
    for (const auto* a : here) ids.push_back(Printable(Str(*a, "project_id")));
    return Refuse(c, "More than one deleted app is called " + shown + ". Use its id instead: " + Join(ids, ", ") +
                         ". Nothing was changed.");
  }
  // Shared by both ways of removing. The exit status comes from the "places" in the reply, not
  // from Done: if some place kept its backups the command returns 1, though the removed count is
  // still printed.
  auto report = [&](const json::Value& removed, const std::string& display) {
    const json::Value& places = At(removed, "places");
    const bool left = places.is_array() && !places.empty();
    c.Done(removed, [&](std::ostream& o) {
      const int64_t n = Num(removed, "removed");
      o << "Removed " << n << (n == 1 ? " backup" : " backups") << " of " << display << ".\n";
      if (!left) return;
      for (const auto& p : places) {
        if (const json::Value& e = At(p, "error"); e.is_object()) o << ErrorLine(e) << '\n';
        o << "Its backups at " << Printable(Str(p, "label")) << " are still there: run `quorvane backups remove "
          << display << "` again once it can be reached.\n";
      }
    });
    return left ? 1 : 0;
  };
  // Another computer's match is reported before looking for an app that still exists here under
  // that name.
  if (here.empty()) {
    if (elsewhere) {
      return Refuse(c, shown + "'s backups were made by " + MadeBy(*elsewhere) +
                           ", not this computer. Remove them on that machine: `quorvane backups remove " + shown +
                           "`.");
    }
    auto existing = FindProject(c, app);
    // The daemon's own failure is reported as such; only "no such app"
    // becomes the sentence below.
    if (!existing && base::As<errors::Error>(existing.error())) return c.Fail(existing.error());
    if (!existing) {
      return Refuse(c,
                    "There are no backups of a deleted app called " + shown +
                        " at this computer's places. `quorvane restore --list` shows the apps whose backups are kept.");
    }
    json::Value removed;
    // The app still exists, so whether its backups may go is left to the daemon, and its refusal
    // is shown as it comes.
    if (auto st = api::call::RemoveFoundBackups(c.c, Str(*existing, "id"), &removed); !st) {
      return c.Fail(st.error());
    }
    return report(removed, Printable(Str(*existing, "name")));
  }
  const json::Value& m = *here[0];
  // An entry without a name is shown by its project id, so the question and the report still say
  // what is meant.
  const std::string display = Printable(Str(m, "name").empty() ? Str(m, "project_id") : Str(m, "name"));
  if (!yes) {
    c.out << "Remove every backup of " << display << " (newest " << remotes::WhenText(Str(m, "newest"))
          << ") from every place? It can't be brought back after this. [y/N] " << std::flush;
    if (!Yes(c)) {
      c.out << "Not removed.\n";
      return 1;
    }
  }
  json::Value removed;
  // Sends the matched entry's id, not the word typed, which may differ in case or be a name.
  if (auto st = api::call::RemoveFoundBackups(c.c, Str(m, "project_id"), &removed); !st) {
    return c.Fail(st.error());
  }
  return report(removed, display);
}

}  // namespace

std::span<const Row> BackupRows() {
  // Static, because the returned span points into this table and has to outlive the call.
  static const Row rows[] = {
      {.forms = {"restore --list ...", "restore --from ..."},
       .run = Rest(FreshRestore),
       .usage = "usage: quorvane restore --list | restore --from <backup id or app name> [--name <name>] "
                   "[--yes]\n"},
      {.forms = {"recovery-key enter"},
       .run = Bare(RecoveryKeyEnter),
       .help = {{"backups", 70,
         R"(  recovery-key enter | restore --list | restore --from <backup id or app name> [--name <name>] [--yes]   (on a new
                   computer: enter the recovery key, list the backups at the places, bring an app back from one))"}}},
      {.forms = {"backups remove ..."},
       .run = [](Runner& r) { return r.Do(BackupsRemove, r.From(2)); },
       .help = {{"backups", 20,
         R"(  backups remove <app> [--yes]   (remove an app's old backups from the places; it asks first unless --yes))"}}},
      {.forms = {"backups ...", "backup ...", "restore ...", "protection ..."},
       .run = [](Runner& r) {
         // One handler serves four command words, so the first word is passed on to tell them
         // apart, followed by the words after it.
         Cmd c = r.Command();
         return c.Shared().Backups(r.dc, "", c.Finder(), r.w[0], r.json, r.From(1));
       },
       .names_app = kNamesApp,
       .help = {{"backups", 10,
         R"(  backups [<app>] | backups check [<app>]   (an app's backups: what they protect against and the last check; check:
                   open the last backup to make sure it can be restored))"},
                {"backups", 30,
         R"(  backup [<app>] | restore [<app>] [--backup <id>] [--yes]   (back up now; put back an app's data from the last backup
                   or the one named; it asks first unless --yes))"},
                {"backups", 40,
         R"(  protection [<app>] [on|off] [--places all|<id>,…]   (an app's nightly backups and the places they go to))"}}},
  };
  return rows;
}

}  // namespace qv::client
