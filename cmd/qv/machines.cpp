// The machines commands and --on: everything goes to this computer's
// daemon, which relays calls meant for a paired machine.
#include "cmd/qv/machines.h"
#include "cmd/qv/remote_cmds/backups.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/run.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/grants.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// Names the same commands as OnCommand below; a command added to one has to be added to the other.
constexpr const char* kOnUsage =
    "usage: quorvane publish|status|logs|delete|offline|online|backups|backup|restore … --on <machine|any>\n";

bool OnCommand(const std::string& w) {
  for (const char* c : {"publish", "status", "logs", "delete", "offline", "online", "backups", "backup", "restore"})
    if (w == c) return true;
  return false;
}

// Gives hours and minutes in this computer's own time zone, whatever zone t was written in. A text
// that can't be parsed is returned unchanged.
std::string LocalClock(const std::string& t) {
  auto p = base::ParseRFC3339(t);
  if (!p) return t;
  std::time_t tt = std::chrono::system_clock::to_time_t(*p);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // "23:59" and its closing zero take six bytes, so eight are enough.
  char buf[8];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return buf;
}

// Prints one machine's summary line and its apps, for this computer and paired machines alike. A
// negative free_addresses means there is no fixed limit, while 0 means none are left; the code
// that picks a machine relies on the same reading.
void PrintCard(std::ostream& o, const std::string& title, const json::Value& card) {
  const int64_t free = Num(card, "free_addresses");
  const json::Value& apps = At(card, "apps");
  // A missing or malformed list counts as no apps, so the loop below never indexes something that
  // isn't an array.
  const size_t n = apps.is_array() ? apps.size() : 0;
  // The memory comes in units of 2^20 bytes and is shifted to bytes for Size: 2048 becomes
  // 2147483648.
  o << title << ", version " << Printable(Str(card, "version")) << ": "
    << (free >= 0 ? fmt::format("{} free public address(es)", free) : "no fixed limit on public addresses") << ", "
    << remotes::Size(Num(card, "memory_free_mb") << 20) << " memory free, " << n << " app(s)\n";
  for (size_t i = 0; i < n; ++i) {
    const json::Value& a = apps[i];
    o << "  " << Printable(Str(a, "name")) << "  " << Printable(Str(a, "state")) << "  "
      << Printable(Str(a, "address")) << '\n';
  }
}

void PrintMachines(std::ostream& o, const json::Value& m) {
  PrintCard(o, "This computer: " + Printable(Str(At(m, "this"), "name")), At(m, "this"));
  const json::Value& list = At(m, "machines");
  if (!list.is_array() || list.empty()) {
    o << "\nNo other machines yet. Add one with: quorvane machines add\n";
    return;
  }
  for (const auto& pm : list) {
    o << '\n';
    const std::string name = Printable(Str(pm, "name")), addr = Printable(Str(pm, "address"));
    // A machine that answered has a card; one that didn't may have an error instead, which is
    // shown on its line so that the machine doesn't drop out of the list.
    if (At(pm, "card").is_object()) {
      PrintCard(o, name + " (" + addr + ")", At(pm, "card"));
    } else if (const json::Value& e = At(pm, "error"); e.is_object()) {
      o << name << " (" << addr << "): not reachable now: " << ErrorLine(e) << '\n';
    }
    if (Flag(pm, "elsewhere")) o << "  In another building.\n";
  }
}

// Allows 1 to 40 ASCII letters, digits, dots, underscores and hyphens, so a slash or a space is
// refused before the name gets into a request path.
bool MachineNameOK(const std::string& name) {
  static const re2::RE2 re("^[A-Za-z0-9._-]{1,40}$");
  return re2::RE2::FullMatch(name, re);
}

// The app a command line is about, for choosing where it runs.
std::string AppWordOf(const std::vector<std::string>& words) {
  // Outside publish the app is taken to be the last word: `logs shop` gives "shop", and `status`
  // alone gives "". The caller must pass at least one word.
  if (words[0] != "publish") return words.size() >= 2 ? words.back() : "";
  bool as_new = false;
  // Publish is parsed with the helpers from remotes, so that options aren't mistaken for the
  // source. A line they refuse gives "", which here means that no app is known, not that the
  // command fails.
  auto rest = remotes::TakeNew(std::vector<std::string>(words.begin() + 1, words.end()), &as_new);
  std::string into;
  remotes::PublishArgs pa;
  if (!remotes::TakeApp(rest, &into) || !remotes::ParsePublish(rest, &pa)) return "";
  // A name given on the command line goes before the folder's name.
  if (!pa.name.empty()) return pa.name;
  if (remotes::IsGitLink(pa.source)) return "";
  std::error_code ec;
  // The folder's name stands in for the app's. For `publish .` in /home/u/shop the normal form is
  // "/home/u/shop/", which has no last part, so the step to the parent path below is what yields
  // "shop".
  std::filesystem::path p = std::filesystem::absolute(pa.source, ec).lexically_normal();
  if (ec) return "";
  if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
  return p.filename().string();
}

// Names match whatever their case, ids only exactly.
bool HasApp(const json::Value& card, const std::string& app) {
  const json::Value& apps = At(card, "apps");
  if (!apps.is_array()) return false;
  for (const auto& a : apps)
    if (remotes::EqualFold(Str(a, "name"), app) || Str(a, "id") == app) return true;
  return false;
}

// When here is true machine stays empty, and the command runs on this computer. The sentence tells
// the user why the choice was made.
struct Choice {
  bool here = false;
  std::string machine, sentence;
};

// Decides where `--on any` runs. A machine that already has the app wins, this computer first and
// then the others in list order, so publishing again goes to the existing copy. Only publish may
// go on to a machine without the app; other commands end in an error, since there is nothing for
// them to act on.
base::Result<Choice> PickMachine(DaemonClient& dc, const std::vector<std::string>& words) {
  json::Value m;
  QV_TRY(api::call::Machines(dc, &m));
  const std::string app = AppWordOf(words);
  const json::Value& list = At(m, "machines");
  if (!app.empty()) {
    if (HasApp(At(m, "this"), app)) return Choice{true, "", "Using this computer: " + app + " is already here."};
    if (list.is_array()) {
      for (const auto& pm : list) {
        if (At(pm, "card").is_object() && HasApp(At(pm, "card"), app)) {
          return Choice{false, Str(pm, "name"),
                        "Using " + Printable(Str(pm, "name")) + ": " + app + " is already there."};
        }
      }
    }
  }
  if (words[0] == "publish") {
    Choice c;
    // Starting below zero lets a machine that reports 0 free memory still be chosen when it is the
    // only one with an address.
    int64_t best = -1;
    const json::Value& self = At(m, "this");
    // Compared with 0 and not with "greater than 0", because a negative count means no limit.
    if (Num(self, "free_addresses") != 0) {
      best = Num(self, "memory_free_mb");
      c.here = true;
    }
    if (list.is_array()) {
      for (const auto& pm : list) {
        const json::Value& card = At(pm, "card");
        if (!card.is_object() || Num(card, "free_addresses") == 0) continue;
        // Only strictly more memory wins, so a tie stays with this computer or the earlier
        // machine. With 4096 here, 4096 on the first machine and 8192 on the second, the second is
        // taken.
        if (Num(card, "memory_free_mb") > best) {
          best = Num(card, "memory_free_mb");
          c.here = false;
          c.machine = Str(pm, "name");
        }
      }
    }
    // Reached when neither this computer nor any machine with a card has an address to give.
    if (!c.here && c.machine.empty()) return remotes::AsErr(remotes::CatalogErr("QV-PAIR-013"));
    c.sentence = "Using " + (c.here ? std::string("this computer") : Printable(c.machine)) +
                 ": it has a free public address and the most free memory.";
    return c;
  }
  return base::New("no machine has an app called " + app);
}

// Each form is matched by its word count together with its verb, so a missing or extra word falls
// through to the usage text and status 2 without a call to the daemon.
int MachinesCmd(Cmd& c, const std::vector<std::string>& w) {
  const size_t n = w.size();
  auto onoff = [](const std::string& s) { return s == "on" || s == "off"; };
  if (n == 0) {
    json::Value m;
    if (auto st = api::call::Machines(c.c, &m); !st) return c.Fail(st.error());
    return c.Done(m, [&](std::ostream& o) { PrintMachines(o, m); });
  }
  if (n == 1 && w[0] == "add") {
    json::Value code;
    if (auto st = api::call::MachineCode(c.c, nullptr, &code); !st) return c.Fail(st.error());
    return c.Done(code, [&](std::ostream& o) {
      // The daemon's line is shown for the user to copy; the expiry is turned into local time
      // because it is read off a clock on the wall.
      o << "On the other machine, run:\n\n  " << Str(code, "line") << "\n\nThe code works once, for 10 minutes (until "
        << LocalClock(Str(code, "expires")) << "). Making a new code cancels this one.\n";
    });
  }
  if (n == 3 && w[0] == "join") {
    json::Value body = {{"address", w[1]}, {"code", w[2]}}, pm;
    if (auto st = api::call::JoinMachine(c.c, &body, &pm); !st) return c.Fail(st.error());
    return c.Done(pm, [&](std::ostream& o) {
      const std::string name = Printable(Str(pm, "name"));
      o << "Paired with " << name << ". Both machines now list each other: quorvane machines\nPublish there with: "
        << "quorvane publish <folder> --on " << name << '\n';
    });
  }
  if (n == 2 && w[0] == "remove") {
    json::Value removed;
    // A machine named "." or ".." (paired before such names were refused)
    // can't be named in a path: the query names it.
    auto st = api::DotName(w[1]) ? api::call::RemoveMachineNamed(c.c, &removed, "name=" + w[1])
                                 : api::call::RemoveMachine(c.c, w[1], &removed);
    if (!st) {
      return c.Fail(st.error());
    }
    return c.Done(removed, [&](std::ostream& o) {
      const std::string name = Printable(Str(removed, "name"));
      // The removal here holds either way. "told" only says whether the other machine heard of it,
      // and if not, the user has to remove this computer there by hand.
      if (Flag(removed, "told")) {
        o << "Removed " << name << ". It removed this computer too.\n";
      } else {
        o << "Removed " << name
          << " here: its calls are refused from now on. It couldn't be told now, so it still lists this computer "
             "until you remove it there too.\n";
      }
    });
  }
  if (n == 2 && w[0] == "pairing" && onoff(w[1])) {
    json::Value body = {{"on", w[1] == "on"}}, card;
    if (auto st = api::call::SetPairing(c.c, &body, &card); !st) return c.Fail(st.error());
    return c.Done(card, [&](std::ostream& o) {
      if (w[1] == "on") {
        o << "Pairing is on: `quorvane machines add` makes a code again.\n";
      } else {
        o << "Pairing is off: this computer takes no new machines until you turn it on again.\n";
      }
    });
  }
  if (n == 3 && w[0] == "elsewhere" && onoff(w[2])) {
    // w[1] names the machine and goes into the call itself; the body carries only the new setting.
    json::Value body = {{"elsewhere", w[2] == "on"}}, pm;
    if (auto st = api::call::SetMachine(c.c, w[1], &body, &pm); !st) return c.Fail(st.error());
    return c.Done(pm, [&](std::ostream& o) {
      o << Str(pm, "name")
        << (Flag(pm, "elsewhere") ? " is marked as being in another building.\n" : " is marked as being in this building.\n");
    });
  }
  c.err << UsageOf("machines");
  return 2;
}

}  // namespace

// The name is checked first because it becomes part of the path: "nas" gives the prefix
// /v1/machines/nas. The requests travel over this computer's daemon socket, so the client needs no
// address for the other machine.
base::Result<remotes::Client> ForwardClient(const std::string& name) {
  if (!MachineNameOK(name)) return remotes::AsErr(remotes::CatalogErr("QV-PAIR-007", {{"name", name}}));
  return remotes::Client::NewForward("http://qvd/v1/machines/" + remotes::PathEscape(name),
                                     remotes::NewUnixTransport(APISocket()), NotRunningAt(APISocket()));
}

// Takes `--on` and its value out of the arguments, then either runs the rest here or hands it to
// the shared remote commands with the machine added as `--to`.
int RunOn(const std::vector<std::string>& args, int in, std::ostream& out, std::ostream& err) {
  std::string target;
  std::vector<std::string> line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--on") {
      // If `--on` is given twice the last value wins. As the very last word it sets nothing, and
      // without an earlier value the usage text follows.
      if (i + 1 < args.size()) target = args[++i];
      continue;
    }
    line.push_back(args[i]);
  }
  bool json_mode = false;
  // words leaves out `--json` so that words[0] is the command even when the flag comes first; line
  // keeps it, because the command that runs in the end still needs it.
  std::vector<std::string> words;
  std::string joined;
  for (const auto& a : line) {
    joined += (joined.empty() ? "" : " ") + a;
    if (a == "--json") {
      json_mode = true;
    } else {
      words.push_back(a);
    }
  }
  // The empty check has to come before words[0] is read. `--to` is refused wherever it appears in
  // the text, `--to=x` included, because this function adds that option itself further down.
  if (target.empty() || words.empty() || !OnCommand(words[0]) || joined.find("--to") != std::string::npos) {
    err << kOnUsage;
    return 2;
  }
  if (target == "any") {
    DaemonClient dc;
    auto choice = PickMachine(dc, words);
    if (!choice) return Fail(json_mode, out, err, choice.error());
    // Left out in JSON mode, where a sentence in front would keep the output from being parsed.
    if (!json_mode) out << choice->sentence << '\n';
    // line no longer holds `--on`, so this runs as an ordinary local command.
    if (choice->here) return Run(line, in, out, err);
    target = choice->machine;
  }
  remotes::CLI shared = SharedCLI(in, out, err);
  // Makes the shared commands reach the machine through the daemon; they read its name from the
  // `--to` added below, while the user typed `--on`, which flag_word records.
  shared.machine = ForwardClient;
  shared.flag_word = "--on";
  line.push_back("--to");
  line.push_back(target);
  auto o = shared.Dispatch(line);
  return o.status;
}

// The hint is an extra after a failure that is already being reported, so whatever goes wrong in
// here ends it silently.
void FreeMachineHint(bool json_mode, const base::Err& e, const std::string& source, std::ostream& err) {
  if (json_mode) return;
  const auto* ce = base::As<errors::Error>(e);
  // Only these two errors lead to a hint; after any other failure another machine's address would
  // be beside the point.
  if (!ce || (ce->id != errors::Id("QV-FRONTDOOR-003") && ce->id != errors::Id("QV-FRONTDOOR-017"))) return;
  DaemonClient dc;
  json::Value m;
  if (!api::call::Machines(dc, &m)) return;
  const json::Value& list = At(m, "machines");
  if (!list.is_array()) return;
  for (const auto& pm : list) {
    const json::Value& card = At(pm, "card");
    // Machines without a card are passed over because nothing is known about their addresses.
    // Unlike PickMachine, this takes the first match in list order and doesn't compare memory.
    if (!card.is_object() || Num(card, "free_addresses") == 0) continue;
    const std::string name = Printable(Str(pm, "name"));
    err << name << " has a free public address. Publish there with: quorvane publish " << source << " --on " << name
        << '\n';
    return;
  }
}

// One row covers all the `machines` forms, and MachinesCmd tells them apart. The table is static,
// so the returned span outlives the call.
std::span<const Row> MachineRows() {
  static const Row rows[] = {
      {.forms = {"machines ..."},
       .run = Rest(MachinesCmd),
       .help = {{"machines", 10,
         R"(  machines | machines add | machines join <address> <code>   (the machines paired with this one; add: show a
                   one-time code; join: pair with the machine that showed it))"},
                {"machines", 20,
         R"(  machines remove <name> | machines elsewhere <name> on|off   (unpair a machine; elsewhere: let it keep this
                   computer's backups))"},
                {"machines", 30,
         R"(  machines pairing on|off   (whether other machines may pair with this one))"}},
       .usage = "usage: quorvane machines | machines add | machines join <address> <code> | machines remove "
                   "<name> | machines elsewhere <name> on|off | machines pairing on|off\n"},
  };
  return rows;
}

}  // namespace qv::client
