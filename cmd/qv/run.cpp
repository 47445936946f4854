#include "cmd/qv/run.h"

#include <sys/stat.h>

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
#include "cmd/qv/mcp_cmd.h"
#include "cmd/qv/machines.h"
#include "cmd/qv/output.h"
#include "core/remotes/backups.h"
#include "cmd/qv/tokens.h"
#include "core/remotes/cli.h"

#include <nlohmann/json.hpp>

namespace qv::client {

namespace hg = qv::helpgroups;

namespace {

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

bool IsAnyOf(const std::string& w, std::initializer_list<const char*> set) {
  for (const char* s : set)
    if (w == s) return true;
  return false;
}

class Runner {
 public:
  Runner(std::vector<std::string> args, int in, std::ostream& out, std::ostream& err, bool out_is_tty)
      : full_(std::move(args)), in_(in), out_(out), err_(err), out_is_tty_(out_is_tty) {}

  int Go();

 private:
  // The usage error of the words: what was wrong with them, and the
  // command's lines.
  int UsageOfWords() {
    std::vector<std::string> rest(w_.begin() + 1, w_.end());
    return hg::UsageErr(err_, w_[0], hg::WhatWrong(w_[0], rest));
  }
  int Table();
  Cmd Command() { return Cmd{json_, dc_, in_, out_, err_, w_.empty() ? "" : w_[0], {}}; }
  int Publish(const remotes::PublishArgs& pa, const std::string& into, bool as_new) {
    Cmd c = Command();
    return PublishFrom(c, PublishWhat{pa.source, pa.name, pa.ref, into, as_new});
  }

  std::vector<std::string> full_;
  std::vector<std::string> w_;
  bool json_ = false;
  int in_;
  std::ostream& out_;
  std::ostream& err_;
  bool out_is_tty_;
  DaemonClient dc_;
};

int Runner::Go() {
  for (const auto& a : full_) {
    if (a == "--json") {
      json_ = true;
    } else {
      w_.push_back(a);
    }
  }
  if (w_.empty()) {
    err_ << hg::Overview() << '\n';
    return 2;
  }
  if (w_.size() == 1 && w_[0] == "--version") {
    out_ << kVersion << '\n';
    return 0;
  }
  if (w_.size() >= 2 && w_[0] == "help") {
    std::string joined;
    for (size_t i = 1; i < w_.size(); ++i) joined += (i > 1 ? " " : "") + w_[i];
    std::string text = hg::GroupHelp(joined);
    if (!text.empty()) {
      out_ << text;
      return 0;
    }
  }
  if (std::string topic = hg::HelpTopic(w_); !topic.empty()) {
    out_ << hg::kUsageHead << '\n' << hg::CmdLines(topic);
    return 0;
  }
  const std::string& cmd = w_[0];
  if (cmd == "email" || cmd == "watch") {
    Cmd c = Command();
    std::vector<std::string> rest(w_.begin() + 1, w_.end());
    return cmd == "email" ? EmailCmd(c, rest) : WatchCmd(c, rest);
  }
  for (const auto& a : full_)
    if (a == "--on") return RunOn(full_, in_, out_, err_);

  if (cmd == "publish") {
    if (Into into = PublishInto(w_); into.handled) {
      std::vector<std::string> rest(into.rest.begin() + 1, into.rest.end());
      remotes::PublishArgs pa;
      if (!remotes::ParsePublish(rest, &pa)) return UsageOfWords();
      return Publish(pa, into.ref, false);
    }
  }

  remotes::Version = kVersion;
  remotes::CLI shared;
  shared.stdin_fd = in_;
  shared.out = &out_;
  shared.err = &err_;
  if (auto o = shared.Dispatch(full_); o.handled) return o.status;

  if (w_.size() == 1 && IsAnyOf(cmd, {"help", "--help", "-h"})) {
    out_ << hg::Overview() << '\n';
    return 0;
  }
  if (cmd == "help") return hg::HelpErr(err_);
  return Table();
}

int Runner::Table() {
  const std::string& c = w_[0];
  const size_t n = w_.size();
  auto second = [&](const char* s) { return n >= 2 && w_[1] == s; };

  if (c == "internal-as") {
    auto st = InternalAs(std::vector<std::string>(w_.begin() + 1, w_.end()));
    err_ << st.error().Message() << '\n';
    return 1;
  }
  if (c == "approve" || c == "refuse") {
    if (n != 2) return UsageOfWords();
    Cmd cmd = Command();
    if (AskIDOK(w_[1])) return AnswerAsk(cmd, w_[1], c == "approve");
    if (c == "refuse") {
      PrintErr(json_, err_, remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
      return 1;
    }
    return ApproveFlow(cmd, w_[1], out_is_tty_);
  }
  if (c == "activity") {
    Cmd cmd = Command();
    return ActivityCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "approvals") {
    if (n != 1) return UsageOfWords();
    Cmd cmd = Command();
    return ApprovalsCmd(cmd);
  }
  if (c == "events" && n == 3 && w_[1] == "--since") {
    int64_t since = -1;
    const std::string& v = w_[2];
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), since);
    if (ec != std::errc() || p != v.data() + v.size() || since < 0) {
      return hg::UsageErr(err_, "events", "--since takes an event number (0, or the next value it printed)");
    }
    Cmd cmd = Command();
    return EventsCmd(cmd, v);
  }
  if (c == "events" && n == 1) {
    Cmd cmd = Command();
    return EventsCmd(cmd, "0");
  }
  if (c == "frontdoor" && (n == 1 || (n == 2 && second("setup")) || (n == 3 && second("signout")))) {
    Cmd cmd = Command();
    return n == 1 ? FrontdoorsCmd(cmd) : n == 2 ? FrontdoorSetup(cmd) : FrontdoorSignOut(cmd, w_[2]);
  }
  if (c == "open" && (n == 1 || (n == 2 && second("--print")))) {
    Cmd cmd = Command();
    return OpenDashboard(cmd, n == 2);
  }
  if (c == "status" && n == 1) return StatusCmd(json_, dc_, out_, err_);
  if (c == "publish" && second("undo") && !Exists("undo")) {
    return hg::UsageErr(err_, "publish", "to put an app's previous release back online, run `quorvane undo [<app>]`");
  }
  if (c == "publish") {
    bool as_new = false;
    auto rest = remotes::TakeNew(std::vector<std::string>(w_.begin() + 1, w_.end()), &as_new);
    remotes::PublishArgs pa;
    if (!remotes::ParsePublish(rest, &pa)) return UsageOfWords();
    return Publish(pa, "", as_new);
  }
  if (c == "new" && n == 2) {
    Cmd cmd = Command();
    return NewApp(cmd, w_[1]);
  }
  if (c == "jobs") {
    Cmd cmd = Command();
    remotes::CLI shared;
    shared.stdin_fd = in_;
    shared.out = &out_;
    shared.err = &err_;
    return shared.Jobs(dc_, "", [&](const std::string& ref) { return FindProject(cmd, ref); },
                       std::vector<std::string>(w_.begin() + 1, w_.end()), json_);
  }
  if (IsAnyOf(c, {"git-token", "keys"})) {
    Cmd cmd = Command();
    remotes::CLI shared;
    shared.stdin_fd = in_;
    shared.out = &out_;
    shared.err = &err_;
    auto find = [&](const std::string& ref) { return FindProject(cmd, ref); };
    std::vector<std::string> rest(w_.begin() + 1, w_.end());
    return c == "keys" ? shared.Keys(dc_, "", find, rest, json_) : shared.GitTokens(dc_, "", find, rest, json_);
  }
  if (c == "restore" && (second("--list") || second("--from"))) {
    Cmd cmd = Command();
    return FreshRestore(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "recovery-key" && n == 2 && second("enter")) {
    Cmd cmd = Command();
    return RecoveryKeyEnter(cmd);
  }
  if (c == "backups" && second("remove")) {
    Cmd cmd = Command();
    return BackupsRemove(cmd, std::vector<std::string>(w_.begin() + 2, w_.end()));
  }
  if (c == "places") {
    Cmd cmd = Command();
    return PlacesCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (std::find(remotes::BackupCommands.begin(), remotes::BackupCommands.end(), c) != remotes::BackupCommands.end()) {
    Cmd cmd = Command();
    remotes::CLI shared;
    shared.stdin_fd = in_;
    shared.out = &out_;
    shared.err = &err_;
    return shared.Backups(dc_, "", [&](const std::string& ref) { return FindProject(cmd, ref); }, c, json_,
                          std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "recovery-key" && n == 1) {
    Cmd cmd = Command();
    return RecoveryKeyCmd(cmd);
  }
  if (c == "update" && (n == 1 || (n == 2 && second("--all")))) {
    Cmd cmd = Command();
    return n == 1 ? UpdateCmd(cmd) : UpdateAllCmd(cmd);
  }
  if (c == "notify" && n == 1) return NotifyCmd();
  if (IsAnyOf(c, {"health", "alerts", "alert"})) {
    Cmd cmd = Command();
    std::vector<std::string> rest(w_.begin() + 1, w_.end());
    return c == "health" ? HealthCmd(cmd, rest) : c == "alerts" ? AlertsCmd(cmd, rest) : AlertCmd(cmd, rest);
  }
  if (c == "notice" && (n == 1 || (n == 2 && second("accept")) || (n == 3 && second("accept") && w_[2] == "--accept-terms"))) {
    Cmd cmd = Command();
    return n == 3 ? NoticeAcceptTerms(cmd) : NoticeCmd(cmd, n == 2);
  }
  if (c == "password" && n == 2 && (second("on") || second("off"))) {
    Cmd cmd = Command();
    return PasswordCmd(cmd, second("on"));
  }
  if (c == "mcp") {
    bool agent = false, remote = false;
    for (size_t i = 1; i < n; i += 2) {
      bool* seen = w_[i] == "--agent" ? &agent : w_[i] == "--remote" ? &remote : nullptr;
      if (!seen || *seen || i + 1 >= n) return UsageOfWords();
      *seen = true;
    }
    std::string agent_name, remote_name;
    for (size_t i = 1; i + 1 < n; i += 2) (w_[i] == "--agent" ? agent_name : remote_name) = w_[i + 1];
    return ServeMCP(dc_, agent_name, remote_name, in_, out_, err_);
  }
  if (c == "agents" && n == 2 && second("prompt")) {
    Cmd cmd = Command();
    return AgentsPrompt(cmd);
  }
  if (c == "agents" && n == 3 && second("add")) return AgentsAdd(json_, w_[2], out_, err_);
  if (c == "logs") {
    Cmd cmd = Command();
    return LogsCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "preview" && n == 1) {
    Cmd cmd = Command();
    return PreviewCmd(cmd);
  }
  if ((c == "dashboard" || c == "remote") && n >= 2 && second("domain")) {
    Cmd cmd = Command();
    return DashboardCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if ((c == "offline" || c == "online") && n <= 2) {
    Cmd cmd = Command();
    const std::string ref = n == 2 ? w_[1] : "";
    return c == "offline" ? OfflineCmd(cmd, ref) : OnlineCmd(cmd, ref);
  }
  if (c == "delete" && n <= 3) {
    size_t first = second("--yes") ? 2 : 1;
    if (n - first > 1) return UsageOfWords();
    Cmd cmd = Command();
    return DeleteCmd(cmd, n > first ? w_[first] : "", first == 2);
  }
  if (c == "undo" && n <= 2) {
    Cmd cmd = Command();
    return UndoCmd(cmd, n == 2 ? w_[1] : "");
  }
  if (c == "domain") {
    Cmd cmd = Command();
    auto at = [&](size_t i) { return i < n ? w_[i] : std::string(); };
    if (second("list") && (n == 2 || n == 3)) return DomainListCmd(cmd, at(2));
    if (second("approve") && n == 4 && w_[2] == "--tunnel") {
      remotes::CLI shared;
      shared.stdin_fd = in_;
      shared.out = &out_;
      shared.err = &err_;
      return shared.DomainMove(dc_, w_[3], json_);
    }
    if (second("approve") && n == 3 && w_[2] == "--tunnel") {
      return hg::UsageErr(err_, "domain", "give the tunnel: its name, its id, or the name of a machine paired here");
    }
    if (second("approve") && (n == 3 || n == 4)) return DomainApprove(cmd, w_[2], at(3));
    if (second("remove") && (n == 4 || n == 5)) {
      size_t first = w_[2] == "--yes" ? 3 : 2;
      if (n - first != 2) {
        return hg::UsageErr(err_, "domain", "give the app and the domain: quorvane domain remove <app> <domain>");
      }
      return DomainRemove(cmd, w_[first], w_[first + 1], first == 3);
    }
    if (second("add") && (n == 3 || n == 4)) return DomainSet(cmd, w_[2], at(3));
    if (n == 2 || n == 3) return DomainSet(cmd, w_[1], at(2));
  }
  if (IsAnyOf(c, {"shield", "blocked", "unblock"})) {
    Cmd cmd = Command();
    std::vector<std::string> rest(w_.begin() + 1, w_.end());
    return c == "shield" ? ShieldCmd(cmd, rest) : c == "blocked" ? BlockedCmd(cmd, rest) : UnblockCmd(cmd, rest);
  }
  if (c == "host-service" || c == "updates") {
    Cmd cmd = Command();
    std::vector<std::string> rest(w_.begin() + 1, w_.end());
    return c == "updates" ? UpdatesCmd(cmd, rest) : HostServiceCmd(cmd, rest);
  }
  if (c == "resources") {
    Cmd cmd = Command();
    return ResourcesCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "lan") {
    Cmd cmd = Command();
    return LANCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "database") {
    Cmd cmd = Command();
    return DatabaseCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "backend") {
    Cmd cmd = Command();
    return BackendCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "db") {
    Cmd cmd = Command();
    return DbCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if ((c == "dashboard" || c == "remote") && (n == 1 || (n == 2 && (second("on") || second("off"))))) {
    Cmd cmd = Command();
    return DashboardCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "tokens") {
    Cmd cmd = Command();
    return TokensCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "machines") {
    Cmd cmd = Command();
    return MachinesCmd(cmd, std::vector<std::string>(w_.begin() + 1, w_.end()));
  }
  if (c == "cloudflare" && n == 2 && (second("connect") || second("disconnect"))) {
    Cmd cmd = Command();
    return second("connect") ? CloudflareConnect(cmd) : CloudflareDisconnect(cmd);
  }
  if (c == "tailscale" && (n == 2 || n == 3) && (second("on") || second("off"))) {
    Cmd cmd = Command();
    return TailscaleAddress(cmd, n == 3 ? w_[2] : "", second("on"));
  }
  if (c == "tailscale-key" && n == 1) {
    Cmd cmd = Command();
    return TailscaleKeyCmd(cmd);
  }
  return UsageOfWords();
}

}  // namespace

int Run(const std::vector<std::string>& args, int stdin_fd, std::ostream& out, std::ostream& err, int stdout_fd) {
  Runner r(args, stdin_fd, out, err, IsTTY(stdout_fd));
  int status = r.Go();
  out.flush();
  err.flush();
  return status;
}

}  // namespace qv::client
