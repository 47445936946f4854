#include "cmd/qv/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "cmd/qv/alerts.h"
#include "cmd/qv/approvals.h"
#include "cmd/qv/backend.h"
#include "cmd/qv/backups.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/computer.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/db.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/machines.h"
#include "cmd/qv/mcp_cmd.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/remote_cmds/forms.h"
#include "cmd/qv/tokens.h"

#include <nlohmann/json.hpp>

namespace qv::client {

namespace hg = qv::helpgroups;

namespace {

using Words = std::vector<std::string>;

// ^ask_[0-9a-f]{20}$
bool AskIDOK(const std::string& id) {
  if (id.size() != 24 || !id.starts_with("ask_")) return false;
  for (size_t i = 4; i < id.size(); ++i) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool Exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
}

// One command line being run: its arguments, the words without "--json",
// its streams and its daemon.
struct Runner {
  Runner(Words args, int in_fd, std::ostream& out_stream, std::ostream& err_stream, bool out_tty)
      : full(std::move(args)), in(in_fd), out(out_stream), err(err_stream), out_is_tty(out_tty) {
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
  int UsageOfWords() { return hg::UsageErr(err, w[0], hg::WhatWrong(w[0], From(1))); }
  int Publish(const remotes::PublishArgs& pa, const std::string& into, bool as_new) {
    return Do(PublishFrom, PublishWhat{pa.source, pa.name, pa.ref, into, as_new});
  }

  Words full;
  Words w;
  bool json = false;
  int in;
  std::ostream& out;
  std::ostream& err;
  bool out_is_tty;
  DaemonClient dc;
};

using Row = remotes::Row<Runner>;
using Handler = decltype(Row::run);

// Handlers of the commands that take this run's command and the words after
// the command word, or only the command.
Handler Rest(int (*f)(Cmd&, const Words&)) {
  return [f](Runner& r) { return r.Do(f, r.From(1)); };
}
Handler Bare(int (*f)(Cmd&)) {
  return [f](Runner& r) { return r.Do(f); };
}
// A family of the shared command set on this computer: the daemon client as
// its API, no server name, FindProject as its app resolver.
using Family = int (remotes::CLI::*)(remotes::API&, const std::string&, const remotes::CLI::Finder&, const Words&,
                                     bool);
Handler OnThisComputer(Family f) {
  return [f](Runner& r) {
    Cmd c = r.Command();
    return (c.Shared().*f)(r.dc, "", c.Finder(), r.From(1), r.json);
  };
}

// mcp: "--agent" and "--remote", each at most once and each with a value.
int MCP(Runner& r) {
  bool agent = false, remote = false;
  for (size_t i = 1; i < r.n(); i += 2) {
    bool* seen = r.w[i] == "--agent" ? &agent : r.w[i] == "--remote" ? &remote : nullptr;
    if (!seen || *seen || i + 1 >= r.n()) return r.UsageOfWords();
    *seen = true;
  }
  std::string agent_name, remote_name;
  for (size_t i = 1; i + 1 < r.n(); i += 2) (r.w[i] == "--agent" ? agent_name : remote_name) = r.w[i + 1];
  return ServeMCP(r.dc, agent_name, remote_name, r.in, r.out, r.err);
}

// The client's command lines, in the order they are tried; the first row
// whose form fits the words and that answers ends the run. The steps before
// the rows of single commands (help, email and watch, --on, publishing into
// an app, the shared command set) come first because they take words that
// rows further down would also fit.
const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {{""},
       [](Runner& r) {
         r.err << hg::Overview() << '\n';
         return 2;
       }},
      {{"--version"},
       [](Runner& r) {
         r.out << kVersion << '\n';
         return 0;
       }},
      {{"help <topic> ..."},
       [](Runner& r) -> std::optional<int> {
         std::string joined;
         for (size_t i = 1; i < r.n(); ++i) joined += (i > 1 ? " " : "") + r.w[i];
         std::string text = hg::GroupHelp(joined);
         if (text.empty()) return std::nullopt;
         r.out << text;
         return 0;
       }},
      {{"..."},
       [](Runner& r) -> std::optional<int> {
         std::string topic = hg::HelpTopic(r.w);
         if (topic.empty()) return std::nullopt;
         r.out << hg::kUsageHead << '\n' << hg::CmdLines(topic);
         return 0;
       }},
      // email and watch take any words, --on included.
      {{"email ..."}, Rest(EmailCmd)},
      {{"watch ..."}, Rest(WatchCmd)},
      // --on <machine> anywhere: the command runs on a paired machine.
      {{"..."},
       [](Runner& r) -> std::optional<int> {
         for (const auto& a : r.full)
           if (a == "--on") return RunOn(r.full, r.in, r.out, r.err);
         return std::nullopt;
       }},
      // publish --app <app>, or --to naming an app here and no server: into
      // that app on this computer.
      {{"publish ..."},
       [](Runner& r) -> std::optional<int> {
         Into into = PublishInto(r.w);
         if (!into.handled) return std::nullopt;
         remotes::PublishArgs pa;
         if (!remotes::ParsePublish(Words(into.rest.begin() + 1, into.rest.end()), &pa)) return r.UsageOfWords();
         return r.Publish(pa, into.ref, false);
       }},
      // --to <server> and the server catalogue.
      {{"..."},
       [](Runner& r) -> std::optional<int> {
         remotes::Version = kVersion;
         auto o = SharedCLI(r.in, r.out, r.err).Dispatch(r.full);
         if (!o.handled) return std::nullopt;
         return o.status;
       }},
      {{"help", "--help", "-h"},
       [](Runner& r) {
         r.out << hg::Overview() << '\n';
         return 0;
       }},
      {{"help ..."}, [](Runner& r) { return hg::HelpErr(r.err); }},

      {{"internal-as ..."},
       [](Runner& r) {
         auto st = InternalAs(r.From(1));
         r.err << st.error().Message() << '\n';
         return 1;
       }},
      {{"approve ...", "refuse ..."},
       [](Runner& r) {
         if (r.n() != 2) return r.UsageOfWords();
         Cmd c = r.Command();
         if (AskIDOK(r.w[1])) return AnswerAsk(c, r.w[1], r.w[0] == "approve");
         if (r.w[0] == "refuse") {
           PrintErr(r.json, r.err, remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
           return 1;
         }
         return ApproveFlow(c, r.w[1], r.out_is_tty);
       }},
      {{"activity ..."}, Rest(ActivityCmd)},
      {{"approvals ..."},
       [](Runner& r) {
         if (r.n() != 1) return r.UsageOfWords();
         Cmd c = r.Command();
         return ApprovalsCmd(c);
       }},
      {{"events", "events --since <n>"},
       [](Runner& r) {
         if (r.n() == 1) {
           Cmd c = r.Command();
           return EventsCmd(c, "0");
         }
         int64_t since = -1;
         const std::string& v = r.w[2];
         auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), since);
         if (ec != std::errc() || p != v.data() + v.size() || since < 0) {
           return hg::UsageErr(r.err, "events", "--since takes an event number (0, or the next value it printed)");
         }
         Cmd c = r.Command();
         return EventsCmd(c, v);
       }},
      {{"frontdoor"}, Bare(FrontdoorsCmd)},
      {{"frontdoor setup"}, Bare(FrontdoorSetup)},
      {{"frontdoor signout <provider>"},
       [](Runner& r) { return r.Do(FrontdoorSignOut, r.w[2]); }},
      {{"open", "open --print"},
       [](Runner& r) { return r.Do(OpenDashboard, r.n() == 2); }},
      {{"status"}, [](Runner& r) { return StatusCmd(r.json, r.dc, r.out, r.err); }},
      // Something named "undo" here is what the words publish; else they
      // are taken for the undo command.
      {{"publish undo ..."},
       [](Runner& r) -> std::optional<int> {
         if (Exists("undo")) return std::nullopt;
         return hg::UsageErr(r.err, "publish",
                             "to put an app's previous release back online, run `quorvane undo [<app>]`");
       }},
      {{"publish ..."},
       [](Runner& r) {
         bool as_new = false;
         auto rest = remotes::TakeNew(r.From(1), &as_new);
         remotes::PublishArgs pa;
         if (!remotes::ParsePublish(rest, &pa)) return r.UsageOfWords();
         return r.Publish(pa, "", as_new);
       }},
      {{"new <name>"},
       [](Runner& r) { return r.Do(NewApp, r.w[1]); }},
      {{"git-token ..."}, OnThisComputer(&remotes::CLI::GitTokens)},
      {{"jobs ..."}, OnThisComputer(&remotes::CLI::Jobs)},
      {{"keys ..."}, OnThisComputer(&remotes::CLI::Keys)},
      {{"restore --list ...", "restore --from ..."}, Rest(FreshRestore)},
      {{"recovery-key enter"}, Bare(RecoveryKeyEnter)},
      {{"backups remove ..."},
       [](Runner& r) { return r.Do(BackupsRemove, r.From(2)); }},
      {{"backups ...", "backup ...", "restore ...", "protection ..."},
       [](Runner& r) {
         Cmd c = r.Command();
         return c.Shared().Backups(r.dc, "", c.Finder(), r.w[0], r.json, r.From(1));
       }},
      {{"places ..."}, Rest(PlacesCmd)},
      {{"recovery-key"}, Bare(RecoveryKeyCmd)},
      {{"update"}, Bare(UpdateCmd)},
      {{"update --all"}, Bare(UpdateAllCmd)},
      {{"notify"}, [](Runner&) { return NotifyCmd(); }},
      {{"health ..."}, Rest(HealthCmd)},
      {{"alerts ..."}, Rest(AlertsCmd)},
      {{"alert ..."}, Rest(AlertCmd)},
      {{"notice accept --accept-terms"}, Bare(NoticeAcceptTerms)},
      {{"notice", "notice accept"},
       [](Runner& r) { return r.Do(NoticeCmd, r.n() == 2); }},
      {{"password on", "password off"},
       [](Runner& r) { return r.Do(PasswordCmd, r.w[1] == "on"); }},
      {{"mcp ..."}, MCP},
      {{"agents prompt"}, Bare(AgentsPrompt)},
      {{"agents add <id>"}, [](Runner& r) { return AgentsAdd(r.json, r.w[2], r.out, r.err); }},
      {{"logs ..."}, Rest(LogsCmd)},
      {{"preview"}, Bare(PreviewCmd)},
      {{"dashboard domain ...", "remote domain ..."}, Rest(DashboardCmd)},
      {{"offline [<app>]", "online [<app>]"},
       [](Runner& r) {
         Cmd c = r.Command();
         return r.w[0] == "offline" ? OfflineCmd(c, r.At(1)) : OnlineCmd(c, r.At(1));
       }},
      // "--yes" counts only as the second word.
      {{"delete [<a>] [<b>]"},
       [](Runner& r) {
         size_t first = r.At(1) == "--yes" ? 2 : 1;
         if (r.n() - first > 1) return r.UsageOfWords();
         Cmd c = r.Command();
         return DeleteCmd(c, r.At(first), first == 2);
       }},
      {{"undo [<app>]"},
       [](Runner& r) { return r.Do(UndoCmd, r.At(1)); }},
      {{"domain list [<app>]"},
       [](Runner& r) { return r.Do(DomainListCmd, r.At(2)); }},
      {{"domain approve --tunnel <tunnel>"},
       [](Runner& r) { return SharedCLI(r.in, r.out, r.err).DomainMove(r.dc, r.w[3], r.json); }},
      {{"domain approve --tunnel"},
       [](Runner& r) {
         return hg::UsageErr(r.err, "domain", "give the tunnel: its name, its id, or the name of a machine paired here");
       }},
      {{"domain approve <domain> [<app>]"},
       [](Runner& r) { return r.Do(DomainApprove, r.w[2], r.At(3)); }},
      // "--yes" counts only as the third word.
      {{"domain remove <a> <b> [<c>]"},
       [](Runner& r) {
         size_t first = r.w[2] == "--yes" ? 3 : 2;
         if (r.n() - first != 2) {
           return hg::UsageErr(r.err, "domain", "give the app and the domain: quorvane domain remove <app> <domain>");
         }
         Cmd c = r.Command();
         return DomainRemove(c, r.w[first], r.w[first + 1], first == 3);
       }},
      {{"domain add <domain> [<app>]"},
       [](Runner& r) { return r.Do(DomainSet, r.w[2], r.At(3)); }},
      {{"domain <domain> [<app>]"},
       [](Runner& r) { return r.Do(DomainSet, r.w[1], r.At(2)); }},
      {{"resources ..."}, Rest(ResourcesCmd)},
      {{"database ..."}, Rest(DatabaseCmd)},
      {{"db ..."}, Rest(DbCmd)},
      {{"backend ..."}, Rest(BackendCmd)},
      {{"updates ..."}, Rest(UpdatesCmd)},
      {{"shield ..."}, Rest(ShieldCmd)},
      {{"host-service ..."}, Rest(HostServiceCmd)},
      {{"lan ..."}, Rest(LANCmd)},
      {{"blocked ..."}, Rest(BlockedCmd)},
      {{"unblock ..."}, Rest(UnblockCmd)},
      {{"dashboard", "dashboard on", "dashboard off", "remote", "remote on", "remote off"}, Rest(DashboardCmd)},
      {{"tokens ..."}, [](Runner& r) { return r.Do(TokensCmd, r.From(1), TokenPause{}); }},
      {{"machines ..."}, Rest(MachinesCmd)},
      {{"cloudflare connect"}, Bare(CloudflareConnect)},
      {{"cloudflare disconnect"}, Bare(CloudflareDisconnect)},
      {{"tailscale on [<app>]", "tailscale off [<app>]"},
       [](Runner& r) { return r.Do(TailscaleAddress, r.At(2), r.w[1] == "on"); }},
      {{"tailscale-key"}, Bare(TailscaleKeyCmd)},
  };
  return rows;
}

}  // namespace

int Run(const std::vector<std::string>& args, int stdin_fd, std::ostream& out, std::ostream& err, int stdout_fd) {
  Runner r(args, stdin_fd, out, err, IsTTY(stdout_fd));
  int status = remotes::Dispatch(Table(), r.w, r).value_or(-1);
  if (status < 0) status = r.UsageOfWords();
  out.flush();
  err.flush();
  return status;
}

}  // namespace qv::client
