#include "cmd/qv/run.h"

#include <sys/stat.h>

#include <initializer_list>

#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/machines.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/remote_cmds/forms.h"
#include "cmd/qv/rows.h"

#include <nlohmann/json.hpp>

namespace qv::client {

namespace hg = qv::helpgroups;

namespace {

using Words = std::vector<std::string>;

bool Exists(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0;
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

int Publish(Runner& r, const remotes::PublishArgs& pa, const std::string& into, bool as_new) {
  return r.Do(PublishFrom, PublishWhat{pa.source, pa.name, pa.ref, into, as_new});
}

struct Built {
  std::vector<Row> rows;
  size_t commands = 0;
};

// The client's command lines, in the order they are tried; the first row
// whose form fits the words and that answers ends the run. The steps before
// the rows of single commands (help, email and watch, --on, publishing into
// an app, the shared command set) come first because they take words that
// rows further down would also fit.
const Built& Build() {
  static const Built built = [] {
    Built b;
    auto add = [&b](std::span<const Row> rows) { b.rows.insert(b.rows.end(), rows.begin(), rows.end()); };
    const Row help[] = {
        {{""},
         [](Runner& r) {
           r.err << hg::Overview() << '\n';
           return 2;
         }},
        {{"--version"},
         [](Runner& r) {
           r.out << Version() << '\n';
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
    };
    add(help);
    // email and watch take any words, --on included.
    add(EmailRows());
    add(WatchRows());
    const Row steps[] = {
        // --on <machine> anywhere: the command runs on a paired machine.
        {.forms = {"..."},
         .run = [](Runner& r) -> std::optional<int> {
           for (const auto& a : r.full)
             if (a == "--on") return RunOn(r.full, r.in, r.out, r.err);
           return std::nullopt;
         },
         .help = {{"machines", 50,
           R"(  publish|status|logs|delete|offline|online|backups|backup|restore … --on <machine|any>   (run it on a paired machine;
                   any: where the app already is, else one with a free address and the most free memory))"}}},
        // publish --app <app>, or --to naming an app here and no server: into
        // that app on this computer.
        {.forms = {"publish ..."},
         .run = [](Runner& r) -> std::optional<int> {
           Into into = PublishInto(r.w);
           if (!into.handled) return std::nullopt;
           remotes::PublishArgs pa;
           if (!remotes::ParsePublish(Words(into.rest.begin() + 1, into.rest.end()), &pa)) return r.UsageOfWords();
           return Publish(r, pa, into.ref, false);
         },
         .help = {{"publish", 40,
           R"(  publish <folder, page.html, site.zip or https git link> --app <app>   (publish into that app: a new release of it))"}}},
        // --to <server> and the server catalogue.
        {{"..."},
         [](Runner& r) -> std::optional<int> {
           remotes::Version = Version();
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
    };
    add(steps);

    b.commands = b.rows.size();
    for (auto family : {AsUserRows, ApprovalRows, EventRows, FrontdoorRows, OpenRows, StatusRows}) add(family());
    const Row own[] = {
        // Something named "undo" here is what the words publish; else they
        // are taken for the undo command.
        {{"publish undo ..."},
         [](Runner& r) -> std::optional<int> {
           if (Exists("undo")) return std::nullopt;
           return hg::UsageErr(r.err, "publish",
                               "to put an app's previous release back online, run `quorvane undo [<app>]`");
         }},
        {.forms = {"publish ..."},
         .run = [](Runner& r) {
           bool as_new = false;
           auto rest = remotes::TakeNew(r.From(1), &as_new);
           remotes::PublishArgs pa;
           if (!remotes::ParsePublish(rest, &pa)) return r.UsageOfWords();
           return Publish(r, pa, "", as_new);
         },
         .help = {{"publish", 10,
           R"(  publish [--name <name>] <folder, page.html or site.zip> | preview   (put a folder, a page or a zip online; default:
                   this folder; preview: run this folder's app on this computer only))"},
                  {"publish", 20,
           R"(  publish [--ref <branch or tag>] [--name <name>] <https git link>   (this computer fetches the link and publishes it;
                   default: the repository's main branch))"},
                  {"publish", 50,
           R"(  publish <folder, page.html, site.zip or https git link> --new   (a new app even when this source is published already))"}}},
        {.forms = {"git-token ..."},
         .run = OnThisComputer(&remotes::CLI::GitTokens),
         .names_app = kNamesApp,
         .help = {{"publish", 80,
           R"(  git-token add <host> --app <app> | git-token list | git-token remove --app <app>   (an app's own token for its
                   private repository; it asks for the token, never on the command line))"}}},
        {.forms = {"jobs ..."},
         .run = OnThisComputer(&remotes::CLI::Jobs),
         .names_app = kNamesApp,
         .help = {{"apps", 50,
           R"(  jobs [<app>]   (an app's scheduled jobs from its quorvane.json: schedule, next run, last run, last exit; times in UTC))"}}},
        {.forms = {"keys ..."},
         .run = OnThisComputer(&remotes::CLI::Keys),
         .names_app = kNamesApp,
         .help = {{"apps", 60,
           R"(  keys list | keys set <NAME> [--public] | keys remove <NAME>   (each with [--app <app>]: the app's keys; it asks for
                   the value, never on the command line; --public: also put into the website code, only for a value
                   meant to be seen; recommended: leave it off))"}}},
    };
    add(own);
    for (auto family : {BackupRows, PlaceRows, UpdateRows, NotifyRows, HealthRows, AlertRows, AppRows, MCPRows,
                        DashboardRows, ResourceRows, DatabaseRows, DbRows, BackendRows, ShieldRows, LANRows, TokenRows,
                        MachineRows})
      add(family());
    return b;
  }();
  return built;
}

}  // namespace

int Runner::UsageOfWords() { return hg::UsageErr(err, w[0], hg::WhatWrong(w[0], From(1))); }

const std::vector<Row>& Table() { return Build().rows; }
size_t CommandRowsStart() { return Build().commands; }

}  // namespace qv::client

namespace qv::helpgroups::detail {

std::vector<Entry> RowEntries() {
  std::vector<Entry> out = remotes::HelpEntries();
  for (const client::Row& row : client::Table()) out.insert(out.end(), row.help.begin(), row.help.end());
  return out;
}

}  // namespace qv::helpgroups::detail

namespace qv::client {

std::string_view UsageOf(std::string_view command) { return remotes::UsageOf(Table(), command); }

bool NamesApp(std::string_view command) {
  for (const Row& row : Table()) {
    if (!row.names_app) continue;
    for (std::string_view form : row.forms)
      if (form.substr(0, form.find(' ')) == command) return true;
  }
  return false;
}

int Run(const std::vector<std::string>& args, int stdin_fd, std::ostream& out, std::ostream& err, int stdout_fd) {
  DaemonClient dc;
  Runner r(args, stdin_fd, out, err, IsTTY(stdout_fd), dc);
  int status = remotes::Dispatch(Table(), r.w, r).value_or(-1);
  if (status < 0) status = r.UsageOfWords();
  out.flush();
  err.flush();
  return status;
}

}  // namespace qv::client
