// The entry of the shared command set: the command lines that name another
// server (--to <name>) or a paired machine, and the three `remote` commands
// that keep the server catalogue. It also fixes how every command family
// prints: results on stdout (one compact JSON value in JSON mode), failures,
// prompts and usage on stderr, exit 0, 1 or 2.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/remotes.h"

namespace qv::api {
struct AddPlaceRequest;
}  // namespace qv::api

namespace qv::remotes {

class DBTunnel;
class StudioTunnel;

// Returned by code that has printed its own explanation already.
extern const base::Err ErrNotAsked;  // "not asked"
// readSecret found neither a terminal nor a line on standard input.
extern const base::Err ErrNoInput;  // "no terminal and nothing on stdin"

// "<sentence> (<id>)\n", then, for the errors whose sentence says their log
// lines are below, each log line indented by two spaces.
void ErrorLines(std::ostream& w, const errors::Error& e);

// The 44 lines that a usage error of this command set prints: the help's
// laptop group, read from this set's rows.
const std::string& UsageText();
// The help entries of this set's rows, in row order.
std::vector<helpgroups::Entry> HelpEntries();
// The usage line of this set's row of the command.
std::string_view UsageOf(std::string_view command);

struct PublishArgs {
  std::string source, name, ref;
};

class CLI {
 public:
  // Where answers and piped secrets come from: a descriptor, -1 for none.
  int stdin_fd = -1;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Carries every server call; null for the system's HTTPS.
  std::shared_ptr<Transport> http;
  // Makes the client for the name after --to instead of the catalogue (the
  // paired-machine road).
  std::function<base::Result<Client>(const std::string&)> machine;
  // The option word that names the target in messages; "" means "--to".
  std::string flag_word;

  // Whether Dispatch takes these arguments.
  static bool Wants(const std::vector<std::string>& args);
  // Runs the one command; handled is false exactly when Wants is false.
  struct Outcome {
    int status = 0;
    bool handled = false;
  };
  Outcome Dispatch(const std::vector<std::string>& args);

  // GET projects/<id>/logs?tail=<lines> and the lines; app is the record.
  int AppLogs(API& api, int lines, bool json_mode, const base::json::Value& app);

  int Add(const std::string& name, const std::string& address, const std::string* token);
  int List();
  int Remove(const std::string& name);

  // The client for a server name (or machine).
  base::Result<Client> ClientFor(const std::string& target);

  int Fail(const base::Err& e);
  int Done(const base::json::Value& v, const std::function<void(std::ostream&)>& text);
  std::string Flag() const { return flag_word.empty() ? "--to" : flag_word; }
  // Whether the input is a terminal (questions and hidden prompts need one).
  bool Terminal() const;
  // A one-line secret: prompt on stderr, read without echo at a terminal or
  // one line of stdin; ErrNoInput when there is neither.
  base::Result<std::string> ReadSecret(std::string_view prompt);

  bool json = false;

  // publish --to: pack, upload, add (asking when the name is taken),
  // publish and follow.
  int Publish(const std::string& server, const PublishArgs& pa, const std::string& app_ref, bool as_new);
  // The app a reference names on that server: id, else name (case folded);
  // no reference means the app named like the current folder.
  base::Result<base::json::Value> FindApp(API& api, const std::string& target, const std::string& ref);
  // The app commands on another server.
  int Status(Client& c, const std::string& server, const std::string& ref);
  int Delete(Client& c, const std::string& server, const std::string& ref, bool yes);
  int SetOnline(Client& c, const std::string& server, const std::string& ref, bool on);
  int Undo(Client& c, const std::string& server, const std::string& ref);
  // An app's scheduled jobs; server is "" for this computer.
  int Jobs(API& api, const std::string& server,
           const std::function<base::Result<base::json::Value>(const std::string&)>& find,
           const std::vector<std::string>& words, bool json_mode);

  // The app a reference names; "" is the app of the current folder.
  using Finder = std::function<base::Result<base::json::Value>(const std::string&)>;
  // An app's own domains (to is the server's name, "" for this computer).
  int Domain(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
             bool json_mode);
  // Moves here the names that point at a tunnel without a live connection.
  int DomainMove(API& api, const std::string& tunnel, bool json_mode);
  // An app's size, or every app's.
  int Resources(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
                bool json_mode);
  // The server's access tokens: list, create an app token, revoke.
  int Tokens(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
             bool json_mode);
  // An empty app on that server, to give an app token to.
  int New(const std::string& to, const std::string& name);
  // App keys, git access tokens and health; server is "" for this computer.
  int Keys(API& api, const std::string& server, const Finder& find, const std::vector<std::string>& words,
           bool json_mode);
  int GitTokens(API& api, const std::string& server, const Finder& find, const std::vector<std::string>& words,
                bool json_mode);
  int GitTokenList(API& api, const std::string& on);
  int Health(API& api, const std::string& to, const Finder& find, const std::vector<std::string>& words,
             bool json_mode);
  // A key's value: hidden at a terminal (kept exactly as typed), else all of
  // stdin up to 64 KB without its one final line end.
  base::Result<std::string> ReadValue(std::string_view prompt);
  // An app's database services there: shown, or one switched on or off.
  int Database(API& api, const std::string& server,
               const std::function<base::Result<base::json::Value>(const std::string&)>& find,
               const std::vector<std::string>& words, bool json_mode);
  // db connect there: a local port to the app's Postgres until Ctrl-C.
  int DBConnectTo(const std::string& server, const std::vector<std::string>& words);
  // Prints the login's URL for a local port and carries its connections
  // until ctx ends.
  int DBConnect(const base::Context& ctx, DBTunnel& tunnel, int port, const base::json::Value& app);
  // The app's Studio in the browser until Ctrl-C; api must be a Client.
  int StudioRun(API& api, int port, const base::json::Value& app);
  int Studio(const base::Context& ctx, StudioTunnel& tunnel, int port, const base::json::Value& app);

  // Pauses of a follow, replaced by tests.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The clock of a follow's deadline, replaced by tests.
  std::function<std::chrono::steady_clock::time_point()> now;

  // backups, backup, restore and protection for one app; server is "" on
  // this computer, find turns an app reference into the app's record.
  int Backups(API& api, const std::string& server,
              const std::function<base::Result<base::json::Value>(const std::string&)>& find,
              const std::string& word, bool json_mode, const std::vector<std::string>& words);
  // places on another server; server makes its client when first needed.
  int Places(const std::function<base::Result<Client>()>& server, const std::string& name,
             const std::vector<std::string>& words, bool json_mode);
  // Asks for the bucket's fields still empty, then for its secret, hidden.
  base::Result<api::AddPlaceRequest> AskBucket(api::AddPlaceRequest req);

  // The usage text on stderr. 2.
  int UsageError();

 private:
  base::Result<base::json::Value> AddAsking(Client& c, const std::string& server, bool as_new,
                                            const std::string& what, base::json::Value add);
  int PublishAdded(Client& c, const base::json::Value& app);
  int PrintResult(Client& c, const base::json::Value* job, const base::Err& err, const base::json::Value& app);
  // Follows an app put back online until it has its address, and says so.
  int FollowOnline(Client& c, const base::json::Value& app);
};

// "There's no terminal here to <task>. Run this in a terminal, or pass
// <object> in from a file: `<command>`. Nothing changed."
std::string NoTerminal(std::string_view task, std::string_view object, std::string_view command);
// The one line that installs the current client.
std::string InstallLine();
// " --to <name>", or "" for this computer.
std::string ToFlag(std::string_view server);
// "Not published yet", "going online" or the app's state.
std::string StateWord(const base::json::Value& app);
// The automatic copies of an app, or "".
std::string CopiesNowLine(const base::json::Value& app);
// "Workers: <name> <state> · ...", or "".
std::string WorkersLine(const base::json::Value& workers);
// "<name>: Postgres on, Redis off." with where kept data stays.
std::string DatabaseLine(const std::string& name, const base::json::Value& db, const std::string& place);
// The words of domain answers; to is the server name, "" for this computer.
void DomainSaved(std::ostream& w, const std::string& app, const std::string& to, const base::json::Value& domain);
void PrintDomain(std::ostream& w, const std::string& app, const base::json::Value& domain);
void DomainList(std::ostream& w, const std::string& app, const base::json::Value& domains, const std::string& to);
std::string DomainRemoveAsk(const std::string& domain, const std::string& app, bool only_address);
void DomainRemoved(std::ostream& w, const std::string& domain, const std::string& app, const base::json::Value& app_rec);
// The app's word in suggested commands: its name when it is a plain shell
// word, else its id.
std::string AppWord(const base::json::Value& app);
// Removes the first "--new".
std::vector<std::string> TakeNew(std::vector<std::string> words, bool* as_new);
// Takes "--app <app>" out; false when "--app" is last or comes twice.
bool TakeApp(std::vector<std::string>& words, std::string* app);
// The words after publish (without --to, --json, --new and --app <app>).
bool ParsePublish(const std::vector<std::string>& words, PublishArgs* out);
bool IsGitLink(std::string_view source);
// nil, QV-GIT-001 for a link that is no acceptable https git link, or
// QV-GIT-004 for a malformed ref; checked before anything is sent.
base::Err CheckGitLink(std::string_view link, std::string_view ref);
// The ref as it may be shown: "!" to "~" only, at most 60 of them and "…".
std::string PrintableRef(std::string_view ref);
// The words after "db": connect, one app, and --port N (1 to 65535).
bool ParseDBConnect(const std::vector<std::string>& words, std::string* app, int* port);
// "Studio for <name>: http://<host>:<port>/quorvane-open/<key> (open it in
// your browser)."
std::string StudioLine(const std::string& name, const std::string& host, int port, const std::string& key);
// A letter or "_", then at most 127 letters, digits or "_".
bool KeyNameOK(std::string_view name);
// The git host of a host name (with an optional port) or of an https link
// to one, lower-cased and normalised; nullopt when it is neither.
std::optional<std::string> GitHost(std::string_view text);
// An RFC 3339 time as local year-month-day hour:minute.
std::string LocalMinute(std::string_view rfc3339);
// The health report of a server and of one app, and their figures.
std::string HealthLines(const base::json::Value& health);
std::string AppHealthLines(const base::json::Value& app);
std::string AppNowWords(const base::json::Value& now);
std::string Pct(double v);
std::string GBOf(double mb);
std::string DegC(double v);

}  // namespace qv::remotes
