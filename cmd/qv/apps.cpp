// Finding an app and the small commands that act on one: offline, online,
// delete, the risk notice, the password gate, preview, undo, logs and new.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
namespace fs = std::filesystem;
using base::Err;
using base::Result;
using remotes::Printable;

// Hands this command's JSON switch and streams to the free function, whose result the handlers
// return as their exit status. The client:: prefix is needed: inside the class a plain Fail would
// find this member first. Done works the same way.
int Cmd::Fail(const Err& e) { return client::Fail(json, out, err, e); }
int Cmd::Done(const json::Value& v, const std::function<void(std::ostream&)>& text) {
  return client::Done(json, out, v, text);
}
bool Cmd::Terminal() const { return IsTTY(in); }

// The returned CLI keeps the addresses of both streams, so they must outlive it.
remotes::CLI SharedCLI(int in, std::ostream& out, std::ostream& err) {
  remotes::CLI cli;
  cli.stdin_fd = in;
  cli.out = &out;
  cli.err = &err;
  return cli;
}
remotes::CLI Cmd::Shared() const { return SharedCLI(in, out, err); }
// The returned function holds a pointer to this Cmd and must not be called once the Cmd is gone.
std::function<base::Result<json::Value>(const std::string&)> Cmd::Finder() {
  return [this](const std::string& ref) { return FindProject(*this, ref); };
}

// Reads one line without its newline or a trailing carriage return. A bare newline gives an empty
// string, but end of input or an error before the first byte gives nullopt, so a caller can tell
// an empty answer from none. At max bytes it stops and leaves the remainder unread.
std::optional<std::string> ReadLine(int fd, size_t max) {
  if (fd < 0) return std::nullopt;
  std::string line;
  bool got = false;
  char ch;
  while (line.size() < max) {
    // One byte at a time, so nothing past the newline is taken from the descriptor and a later
    // read still finds it.
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got = true;
    if (ch == '\n') break;
    line += ch;
  }
  if (!got) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

namespace {

// The app's word in suggested commands: its name when that is a plain shell
// word, else its id.
std::string AppWordOf(const json::Value& app) { return api::CommandApp(Str(app, "name"), Str(app, "id")); }

// The current folder as the shell named it ($PWD, when that is the same
// folder), so that a folder reached through a link keeps the link's name.
std::string Getwd(std::error_code& ec) {
  fs::path cwd = fs::current_path(ec);
  if (ec) return "";
  // PWD is inherited text and may name another folder after a chdir, so it counts only when it is
  // absolute and leads to the same folder as the real path.
  if (const char* pwd = std::getenv("PWD"); pwd && pwd[0] == '/') {
    // A separate error code: a PWD that names a missing folder must not look to the caller like a
    // failure to read the current folder.
    std::error_code e2;
    if (fs::equivalent(pwd, cwd, e2) && !e2) return pwd;
  }
  return cwd.string();
}

// canonical needs the path to exist. For a folder that is gone the text comes back as given, so it
// can still be compared.
std::string Resolved(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

std::string AppTokensLine(int64_t n) {
  if (n <= 0) return "";
  if (n == 1) return "Its app token stops working.";
  return fmt::format("Its {} app tokens stop working.", n);
}

// Returns a copy, and an empty list when the answer holds no array, so callers can loop without a
// check of their own.
json::Value Projects(const json::Value& answer) {
  const json::Value& list = At(answer, "projects");
  return list.is_array() ? list : json::Value::array();
}


}  // namespace

// ---- finding an app -------------------------------------------------------

std::string NoAppHere(const std::string& command, const std::string& folder) {
  // Commands whose rows say the app is the word after the command.
  // `domain` names its domain first, so naming the app there would read as
  // a domain: it is run in the app's folder instead.
  if (NamesApp(command)) {
    return fmt::format("There's no app in this folder ({}). Name one: `quorvane {} <app>`; `quorvane status` lists "
                       "your apps.",
                       Printable(folder), command);
  }
  return fmt::format("There's no app in this folder ({}). Run it in an app's folder; `quorvane status` lists your "
                     "apps.",
                     Printable(folder));
}

// Both sides are resolved before they are compared, so a folder entered through a link matches the
// app recorded under the real path. The match is on the folder itself: a subfolder of an app finds
// nothing.
Result<json::Value> Here(Cmd& c) {
  std::error_code ec;
  std::string cwd = Getwd(ec);
  if (ec) return base::New("can't read the current folder: " + ec.message());
  const std::string here = Resolved(cwd);
  json::Value answer;
  QV_TRY(api::call::Projects(c.c, &answer));
  for (const auto& app : Projects(answer)) {
    const std::string path = Str(app, "path");
    if (!path.empty() && Resolved(path) == here) return app;
  }
  return SaidErr(NoAppHere(c.command, here));
}

// Tries the id, then the name without regard to case, then the folder; a later pass runs only if
// the earlier ones found nothing. So the id "Shop" wins over apps named Shop and shop. An empty
// reference goes to Here, which resolves links, while the folder pass doesn't.
Result<json::Value> FindProject(Cmd& c, const std::string& ref) {
  if (ref.empty()) return Here(c);
  json::Value answer;
  QV_TRY(api::call::Projects(c.c, &answer));
  // Set when a relative reference needs the current folder and it can't be read. The folder pass
  // then matches nothing, while ids and names still work.
  std::error_code ec;
  // Made absolute by text alone: in /srv, ../a/b becomes /a/b. The result must equal the recorded
  // path as written.
  const std::string abs =
      (ref.starts_with('/') ? fs::path(ref) : fs::path(Getwd(ec)) / ref).lexically_normal().string();
  std::string abs_clean = abs;
  // Normalizing "." in /srv/shop gives "/srv/shop/", which would not equal the recorded path. The
  // size test keeps the root folder "/" whole.
  if (abs_clean.size() > 1 && abs_clean.ends_with('/')) abs_clean.pop_back();
  const json::Value apps = Projects(answer);
  const std::function<bool(const json::Value&)> passes[] = {
      [&](const json::Value& a) { return Str(a, "id") == ref; },
      [&](const json::Value& a) { return remotes::EqualFold(Str(a, "name"), ref); },
      [&](const json::Value& a) { return !ec && Str(a, "path") == abs_clean; },
  };
  for (const auto& match : passes) {
    // These point into apps, so that list has to stay alive and unchanged until the match is
    // copied out.
    std::vector<const json::Value*> found;
    for (const auto& a : apps)
      if (!Str(a, "id").empty() && match(a)) found.push_back(&a);
    if (found.size() == 1) return *found[0];
    // A tie ends the search instead of falling through to the next pass: a guess between two apps
    // could delete the wrong one.
    if (found.size() > 1) {
      return SaidErr(fmt::format("{} apps are called {}; use the app's id (`quorvane status` lists them).",
                                 found.size(), base::Quote(Printable(ref))));
    }
  }
  return SaidErr(fmt::format("There's no app {} here; `quorvane status` lists your apps.",
                             base::Quote(Printable(ref))));
}

// A failed request gives an empty string, not an error, so a command whose main work is done can
// still finish. The text is cleaned here, which also covers the copy PasswordCmd puts in its JSON.
std::string GatePassword(DaemonClient& dc, const std::string& id) {
  json::Value v;
  if (!api::call::ProjectPassword(dc, id, &v)) return "";
  return Printable(Str(v, "password"));
}

// The address, the preview and the error are each left out when the record has none, so an app
// that was never published may print nothing. For an app in the "password" state this sends one
// more request, for the password.
void PrintProject(std::ostream& w, DaemonClient& dc, const json::Value& app) {
  if (std::string addr = Str(app, "address"); !addr.empty()) {
    if (Str(app, "state") == "password") {
      w << "Your app: " << Printable(addr) << "\nPassword: " << GatePassword(dc, Str(app, "id")) << '\n';
    } else {
      w << "Live at " << Printable(addr)
        << ". Anyone with the link can open it; add a password with `quorvane password on`.\n";
    }
  }
  if (std::string p = Str(app, "preview_url"); !p.empty()) w << "On this computer: " << Printable(p) << '\n';
  if (const json::Value& e = At(app, "error"); e.is_object()) {
    errors::Error ce;
    if (json::Unmarshal(json::Marshal(e), ce, json::Mode::kLenient)) remotes::ErrorLines(w, ce);
  }
}

// ---- the risk notice ------------------------------------------------------

Result<bool> AskNotice(Cmd& c, const json::Value& notice, const std::string& prompt) {
  // With nobody to answer, the result is false without a question. Callers have to tell that from
  // an error, which means the acceptance couldn't be recorded.
  if (c.json || !c.Terminal()) return false;
  c.out << '\n' << Printable(Str(notice, "text")) << "\n\n" << prompt << ' ';
  c.out.flush();
  // End of input counts as an empty answer and so as a refusal. The whole word is needed: YES
  // passes, y doesn't.
  auto line = ReadLine(c.in);
  std::string a = line ? base::TrimSpace(*line) : "";
  for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (a != "yes") return false;
  // Sends the version of the notice just shown, which ties the acceptance to the text the user
  // read.
  json::Value body = {{"version", Num(notice, "version")}, {"via", "terminal"}};
  QV_TRY(api::call::AcceptNotice(c.c, &body, nullptr));
  return true;
}

// The error may be of another type. Then n is null, JSON gets an empty object and the text falls
// back to the general sentence; the status is 1 on both paths.
int NoticeStop(Cmd& c, const Err& e) {
  const auto* n = base::As<remotes::NoticeRequired>(e);
  if (c.json) {
    json::Value v = json::Value::object();
    v["notice_required"] = n ? n->ToJSON() : json::Value::object();
    c.out << json::Marshal(v) << '\n';
    return 1;
  }
  if (n && !n->name.empty()) {
    std::string at = n->preview_url.empty() ? "" : ", at " + Printable(n->preview_url) + ",";
    c.err << "Nothing was made public: " << Printable(n->name) << " runs on this computer only" << at
          << " until you accept the notice. Accept it once by running `quorvane notice` in a terminal.\n";
  } else {
    c.err << "Not published: nothing was made public. Accept the notice once by running `quorvane notice` in a "
             "terminal.\n";
  }
  return 1;
}

namespace {

// The order of the checks matters: already accepted, then not allowed to accept, then no terminal,
// and the question last. Where no question can be asked, `notice accept` fails while plain
// `notice` prints the text and succeeds.
int NoticeCmd(Cmd& c, bool accept) {
  json::Value notice;
  if (auto st = api::call::Notice(c.c, &notice); !st) return c.Fail(st.error());
  const std::string text = Printable(Str(notice, "text"));
  if (Flag(notice, "accepted")) {
    return c.Done(notice, [&](std::ostream& o) {
      o << text << "\n\nAccepted " << remotes::LocalMinute(Str(notice, "accepted_at")) << " (" << Printable(Str(notice, "via"))
        << ").\n";
    });
  }
  // Only the admin's acceptance is taken: anyone else is told so before
  // being asked to type yes. A daemon that doesn't say is asked anyway.
  const json::Value& may = At(notice, "may_accept");
  if (may.is_boolean() && !may.get<bool>()) {
    if (accept) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-MACHINE-030")));
    return c.Done(notice, [&](std::ostream& o) { o << text << "\n\nNot accepted yet.\n"; });
  }
  if (c.json || !c.Terminal()) {
    if (accept) {
      c.err << "Accepting the notice needs you at a terminal: run `quorvane notice accept` yourself.\n";
      return 1;
    }
    return c.Done(notice, [&](std::ostream& o) { o << text << "\n\nNot accepted yet.\n"; });
  }
  auto ok = AskNotice(c, notice, "Publish apps to the internet? Type yes to continue:");
  if (!ok) return c.Fail(ok.error());
  if (*ok) {
    c.out << "Thanks. Your next publish goes live.\n";
    return 0;
  }
  c.out << "Not now. Nothing is made public until you accept.\n";
  return 1;
}

// Accepts without a question, for root only. The user check comes before the first request, so a
// normal user's call sends nothing. An acceptance already on record isn't sent again.
int NoticeAcceptTerms(Cmd& c) {
  if (::geteuid() != 0) {
    c.err << "--accept-terms is for the installer (install.sh --accept-terms). At a terminal, run `quorvane notice "
             "accept` yourself.\n";
    return 1;
  }
  c.json = false;  // the installer's form always speaks text
  json::Value notice;
  if (auto st = api::call::Notice(c.c, &notice); !st) return c.Fail(st.error());
  c.out << Printable(Str(notice, "text")) << "\n\n";
  if (!Flag(notice, "accepted")) {
    json::Value body = {{"version", Num(notice, "version")}, {"via", "install"}};
    if (auto st = api::call::AcceptNotice(c.c, &body, nullptr); !st) return c.Fail(st.error());
  }
  c.out << "Accepted with --accept-terms: your apps go public when you publish them.\n";
  return 0;
}

// ---- offline, online, delete, password ------------------------------------

int OfflineCmd(Cmd& c, const std::string& ref) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  json::Value after;
  if (auto st = api::call::Offline(c.c, Str(*app, "id"), nullptr, &after); !st) return c.Fail(st.error());
  const std::string name = Printable(Str(after, "name").empty() ? Str(*app, "name") : Str(after, "name"));
  return c.Done(after, [&](std::ostream& o) {
    o << name << " is offline. Its address stays the same; `quorvane online " << name << "` puts it back.\n";
  });
}

// Follows the app until it has an address, nothing can bring one, an error arrives or the deadline
// passes. An app with no release skips the wait and is shown at once.
int OnlineCmd(Cmd& c, const std::string& ref) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  json::Value page;
  // The cursor is read before the app is switched on, so events raised between the two requests
  // aren't missed by the first wait.
  if (auto st = api::call::Events(c.c, &page); !st) return c.Fail(st.error());
  int64_t cursor = Num(page, "next");
  const bool was_offline = Flag(*app, "taken_offline");
  json::Value rec;
  if (auto st = api::call::Online(c.c, Str(*app, "id"), nullptr, &rec); !st) return c.Fail(st.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(30);
  auto has_release = [](const json::Value& r) { return !Str(r, "release").empty(); };
  auto no_address = [](const json::Value& r) { return Str(r, "address").empty(); };
  if (!c.json && has_release(rec) && (no_address(rec) || was_offline)) c.out << "Going online…\n" << std::flush;
  const std::string id = Str(*app, "id");
  // A signed-in door may still be starting to expose the app, so it gets
  // one round; with no door ready nothing can bring an address, and the
  // follow ends at once instead of waiting out its deadline.
  auto door_ready = [](const std::optional<json::Value>& doors) {
    if (!doors) return false;
    if (const json::Value& l = At(*doors, "frontdoors"); l.is_array()) {
      for (const auto& d : l)
        if (Str(d, "state") == "ready") return true;
    }
    return false;
  };
  // While this is false, a ready door lets the loop skip the settled test. After one round it is
  // true and the test applies whatever the doors say.
  bool looked = false;
  // The doors as last read: here first, then by each round's pending actions.
  std::optional<json::Value> doors;
  if (has_release(rec) && no_address(rec)) {
    if (json::Value list; api::call::Frontdoors(c.c, &list)) doors = std::move(list);
  }
  while (has_release(rec) && no_address(rec)) {
    // LANCanGive comes last, so it runs only when the tests before it say that waiting has no more
    // use. Ending here is a success, not a failure: the app is online without a public address.
    if ((looked || !door_ready(doors)) && AddressSettled(rec, doors) && !LANCanGive(c.c)) {
      return c.Done(rec, [&](std::ostream& o) {
        PrintProject(o, c.c, rec);
        o << Printable(Str(rec, "name")) << " has no public address yet.\n";
      });
    }
    // A steady clock, so a change of the system time can't shorten or stretch the wait. It is
    // tested once a round, so a request already waiting can overrun it a little.
    if (std::chrono::steady_clock::now() >= deadline) return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-FRONTDOOR-014")));
    json::Value ev;
    if (auto st = api::call::Events(c.c, &ev, fmt::format("since={}&wait=25", cursor)); !st) {
      return c.Fail(st.error());
    }
    // Without this test an answer that lacks "next" could send the loop back over old events.
    if (At(ev, "next").is_number()) cursor = Num(ev, "next");
    if (const json::Value& list = At(ev, "events"); list.is_array()) {
      for (const auto& e : list) {
        const std::string type = Str(e, "type"), project = Str(e, "project");
        if (type == "frontdoor_action") {
          // An error stops the command when it names this app or no app. With p1 going online, an
          // error for p2 is passed over.
          ShowAction(c, Str(e, "provider"), Str(e, "step"), Str(e, "url"));
        } else if ((type == "project_error" || type == "frontdoor_error") && At(e, "error").is_object() &&
                   (project.empty() || project == id)) {
          errors::Error ce;
          if (json::Unmarshal(json::Marshal(At(e, "error")), ce, json::Mode::kLenient)) {
            return c.Fail(remotes::AsErr(std::move(ce)));
          }
        }
      }
    }
    doors = PendingActions(c);
    if (auto st = api::call::Project(c.c, Str(*app, "id"), &rec); !st) return c.Fail(st.error());
    looked = true;
  }
  return c.Done(rec, [&](std::ostream& o) { PrintProject(o, c.c, rec); });
}

// Status 2 means it couldn't ask, and 1 that the typed name didn't match; neither sends a delete
// request. The token count comes from the record read before the deletion.
int DeleteCmd(Cmd& c, const std::string& ref, bool yes) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  const std::string name = Str(*app, "name"), clean = Printable(name);
  const std::string tokens = AppTokensLine(Num(*app, "app_tokens"));
  const std::string tokens_tail = tokens.empty() ? "" : " " + tokens;
  if (!yes) {
    if (c.json || !c.Terminal()) {
      FailSentence(c.json, c.out, c.err,
                   SaidErr("To delete " + clean + ", run this in a terminal to confirm, or add --yes."));
      return 2;
    }
    c.out << "Delete " << clean
          << "? Its address stops working and its data on this computer is deleted. Your own folder is kept."
          << tokens_tail << "\nType the app's name (" << clean << ") to delete it: " << std::flush;
    auto line = ReadLine(c.in);
    // Exact apart from surrounding spaces: for "Blog Ü", "blog ü" is refused. End of input is a
    // refusal too.
    if (!line || base::TrimSpace(*line) != name) {
      c.out << "Not deleted.\n";
      return 1;
    }
  }
  json::Value answer;
  if (auto st = api::call::DeleteProject(c.c, Str(*app, "id"), &answer); !st) return c.Fail(st.error());
  const std::string note = Str(answer, "note");
  json::Value v = {{"deleted", true}, {"project", Str(*app, "id")}};
  if (!note.empty()) v["note"] = note;
  if (!tokens.empty()) v["tokens"] = tokens;
  return c.Done(v, [&](std::ostream& o) {
    o << clean << " is deleted." << tokens_tail << '\n';
    if (!note.empty()) o << Printable(note) << '\n';
  });
}

int PasswordCmd(Cmd& c, bool on) {
  auto app = Here(c);
  if (!app) return c.Fail(app.error());
  json::Value body = {{"visibility", on ? "password" : "public"}};
  json::Value rec;
  if (auto st = api::call::Visibility(c.c, Str(*app, "id"), &body, &rec); !st) return c.Fail(st.error());
  std::string pw = on ? GatePassword(c.c, Str(*app, "id")) : "";
  // Added to the record so that JSON output carries the password as well. Setting a key on an
  // array, string or number would throw, hence the object test.
  if (!pw.empty() && rec.is_object()) rec["password"] = pw;
  return c.Done(rec, [&](std::ostream& o) {
    if (on) {
      o << "Password on. Visitors need: " << pw << '\n';
    } else {
      o << "Password off. Anyone with the link can open it.\n";
    }
  });
}

// ---- preview, undo, logs, new ---------------------------------------------

int PreviewCmd(Cmd& c) {
  auto app = Here(c);
  if (!app) return c.Fail(app.error());
  json::Value rec;
  if (auto st = api::call::Preview(c.c, Str(*app, "id"), &rec); !st) return c.Fail(st.error());
  return c.Done(rec, [&](std::ostream& o) { o << "Preview: " << Printable(Str(rec, "url")) << '\n'; });
}

int UndoCmd(Cmd& c, const std::string& ref) {
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  json::Value answer = json::Value::object();
  if (auto st = api::call::Undo(c.c, Str(*app, "id"), nullptr, &answer); !st) return c.Fail(st.error());
  // Ids may come as strings or numbers. dump would put quotes around a string, so "r2" is printed
  // as r2 and 7 as 7.
  auto plain = [](const json::Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  return c.Done(answer, [&](std::ostream& o) {
    // The early return keeps the command from claiming a switch that still waits for approval.
    if (const json::Value& p = At(answer, "pending_approval"); p.is_object()) {
      o << "Needs your approval: sudo quorvane approve " << Printable(plain(At(p, "id"))) << '\n';
      return;
    }
    o << "Now serving release " << Printable(plain(At(answer, "release"))) << ".\n";
    // This one kind of detail is recognized by its opening words, so a change to that wording in
    // the daemon would silence the line.
    if (std::string d = Str(answer, "detail"); d.starts_with("Dropped requests during the switch:")) {
      o << Printable(d) << '\n';
    }
  });
}

// The words are checked in full before a request is sent. --tail may stand before or after the
// app, so `logs --tail 50 shop` equals `logs shop --tail 50`. The word selftest picks the sandbox
// log, so an app of that name needs its id.
int LogsCmd(Cmd& c, const std::vector<std::string>& words) {
  std::string ref, tail;
  bool have_tail = false, have_ref = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--tail") {
      // The index test also keeps the read of the next word inside the vector.
      if (have_tail || i + 1 >= words.size()) {
        return helpgroups::UsageErr(c.err, "logs", "--tail takes one number, from 1 to 1000");
      }
      tail = words[++i];
      have_tail = true;
    } else if (w.starts_with("-") || have_ref) {
      return helpgroups::UsageErr(c.err, "logs", helpgroups::WhatWrong("logs", words));
    } else {
      ref = w;
      have_ref = true;
    }
  }
  // Decided after the loop because --tail may come first: `logs --tail 2000 selftest` is valid,
  // though 2000 is too many for an app.
  const bool selftest = have_ref && ref == "selftest";
  const int limit = selftest ? 2000 : 1000;
  int lines = 200;
  if (have_tail) {
    std::string_view v = tail;
    // from_chars accepts a minus sign but no plus, so +50 loses its plus and reads as 50. The
    // minus stays, so -5 parses and is refused below as less than 1.
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(v[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), lines);
    // Parsing must reach the end of the text, or 50x would pass as 50. A number too large for int
    // sets ec and is refused as well.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || lines < 1 || lines > limit) {
      return helpgroups::UsageErr(c.err, "logs", fmt::format("--tail takes one number, from 1 to {}", limit));
    }
  }
  if (selftest) {
    // Without --tail the query stays empty and the daemon decides how many lines to send; the
    // default of 200 is for an app's log.
    const std::string query = have_tail ? "tail=" + remotes::QueryEscape(tail) : "";
    json::Value rec;
    if (auto st = api::call::Selftest(c.c, &rec, query); !st) return c.Fail(st.error());
    return c.Done(rec, [&](std::ostream& o) {
      const json::Value& s = At(rec, "selftest");
      if (!s.is_object()) {
        o << "The sandbox check hasn't run on this computer.\n";
      } else if (Flag(s, "ok")) {
        o << "Sandbox check passed (" << remotes::LocalMinute(Str(s, "time")) << ").\n";
      } else {
        o << "Sandbox check failed at " << Printable(Str(s, "step")) << ": " << Printable(Str(s, "msg")) << " ("
          << remotes::LocalMinute(Str(s, "time")) << ").\n";
      }
      if (const json::Value& l = At(rec, "lines"); l.is_array()) {
        for (const auto& line : l)
          if (line.is_string()) o << Printable(line.get<std::string>()) << '\n';
      }
    });
  }
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  return c.Shared().AppLogs(c.c, lines, c.json, *app);
}

int NewApp(Cmd& c, const std::string& name) {
  json::Value body = {{"name", name}, {"empty", true}};
  json::Value app;
  if (auto st = api::call::AddProject(c.c, &body, &app); !st) return c.Fail(st.error());
  return c.Done(app, [&](std::ostream& o) {
    const std::string clean = Printable(Str(app, "name"));
    if (std::string taken = Str(app, "name_taken"); !taken.empty()) {
      o << "An app called " << Printable(taken) << " is already here, so this one is called " << clean << ".\n";
    }
    // The commands are meant to be copied, so the app must be one shell word: "shop 2" is written
    // as its id, such as p9.
    const std::string w = AppWordOf(app);
    o << "Made " << clean << ". Nothing is public yet: it gets its address when you first publish it.\n"
      << "  quorvane resources " << w << " small|standard|large   (its size)\n"
      << "  quorvane database " << w << " postgres|redis on   (its own database)\n"
      << "  quorvane keys set <NAME> --app " << w << "   (a key in its environment)\n"
      << "  quorvane tokens create --name <name> --app " << w << "   (a token that reaches only this app)\n"
      << "Publish its code into it: `quorvane publish <folder> --app " << w << "`\n";
  });
}

}  // namespace

// The rows tie command words to the functions above. The array is static because the returned span
// only points at it.
std::span<const Row> AppRows() {
  static const Row rows[] = {
      {.forms = {"new <name>"},
       .run = [](Runner& r) { return r.Do(NewApp, r.w[1]); },
       .help = {{"publish", 30,
         R"(  new <name>   (an app with no code yet, to publish into later))"}}},
      {{"notice accept --accept-terms"}, Bare(NoticeAcceptTerms)},
      {.forms = {"notice", "notice accept"},
       .run = [](Runner& r) { return r.Do(NoticeCmd, r.n() == 2); },
       .help = {{"publish", 90,
         R"(  notice | notice accept   (what putting apps on this computer means; accept it once, before the first publish))"}}},
      {.forms = {"password on", "password off"},
       .run = [](Runner& r) { return r.Do(PasswordCmd, r.w[1] == "on"); },
       .help = {{"apps", 70,
         R"(  password on | password off   (ask the visitors of this folder's app for a password, or stop asking))"}}},
      {.forms = {"logs ..."},
       .run = Rest(LogsCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 40,
         R"(  logs [<app>] [--tail <n>] | logs selftest [--tail <n>]   (an app's last log lines, 200 unless --tail, at most 1000;
                   selftest: the log of the last sandbox check))"}}},
      {{"preview"}, Bare(PreviewCmd)},
      {.forms = {"offline [<app>]", "online [<app>]"},
       .run = [](Runner& r) {
         Cmd c = r.Command();
         return r.w[0] == "offline" ? OfflineCmd(c, r.At(1)) : OnlineCmd(c, r.At(1));
       },
       .names_app = kNamesApp,
       .help = {{"apps", 20,
         R"(  offline [<app>] | online [<app>]   (take an app off its public addresses, or put it back; default: this folder's))"}}},
      // "--yes" counts only as the second word.
      {.forms = {"delete [<a>] [<b>]"},
       .run = [](Runner& r) {
         // For `delete --yes shop` first is 2 and one word is left, the app. For `delete shop
         // --yes` first is 1 and two words are left, which is a usage error.
         size_t first = r.At(1) == "--yes" ? 2 : 1;
         if (r.n() - first > 1) return r.UsageOfWords();
         Cmd c = r.Command();
         return DeleteCmd(c, r.At(first), first == 2);
       },
       .names_app = kNamesApp,
       .help = {{"apps", 30,
         R"(  delete [--yes] [<app>]   (delete an app with its releases and data; it asks first unless --yes))"}}},
      {.forms = {"undo [<app>]"},
       .run = [](Runner& r) { return r.Do(UndoCmd, r.At(1)); },
       .names_app = kNamesApp,
       .help = {{"publish", 60,
         R"(  undo [<app>]   (put an app's previous release back online; default: this folder's; with --to <name>: on that server))"}}},
  };
  return rows;
}

}  // namespace qv::client
