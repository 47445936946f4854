/*
 * Splits a command line into its words, --to and --json, finds the matching row in one table and
 * runs it, usually on a client for the named server. The same table supplies the help lines and
 * usage texts, so a command and its description change together. Dispatch stores JSON mode in the
 * CLI before a row runs, since Done and Fail read it to decide how an outcome is printed. Add,
 * List and Remove keep the saved server list, which ClientFor consults for the other commands.
 * Exit status is 0 for success, 1 for a failure and 2 for wrong words.
 */
#include "cmd/qv/remote_cmds/cli.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/text.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/remote_cmds/backend.h"
#include "cmd/qv/remote_cmds/backups.h"
#include "cmd/qv/remote_cmds/forms.h"
#include "core/api/client.h"
#include "core/api/git.h"
#include "core/api/records.h"

namespace qv::remotes {

using base::Err;
using base::Result;
namespace json = base::json;

// A marker that Fail recognises and passes over in silence with status 1, for an ending that needs
// no further words.
const Err ErrNotAsked = base::New("not asked");
// Means that no answer could be read at all, as opposed to an empty answer. ReadSecret returns it,
// and Add turns it into advice on running the command.
const Err ErrNoInput = base::New("no terminal and nothing on stdin");

namespace {

constexpr std::string_view kProgram = "quorvane";

// A command line with its two shared flags taken out, so the rows match on the remaining words
// wherever the flags stood.
struct Split {
  std::vector<std::string> words;
  bool json = false;
  std::string target;
  // Kept apart from target, because `--to` as the last word leaves the target empty and still has
  // to be answered as a command for a server.
  bool to = false;
};

// Turns `publish site --to home --json` into the words publish and site, the target home and json
// true. A repeated --to replaces the earlier one.
Split SplitArgs(const std::vector<std::string>& args) {
  Split s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--to") {
      s.to = true;
      // The next word is taken as the target whatever it looks like, even if it starts with a
      // dash; a missing one gives "", which the table refuses later.
      s.target = i + 1 < args.size() ? args[i + 1] : "";
      ++i;
    } else if (args[i] == "--json") {
      s.json = true;
    } else {
      s.words.push_back(args[i]);
    }
  }
  return s;
}

// These three work on this computer's own list and so belong here without --to. Other words after
// remote are claimed only when --to is present.
bool IsRemoteCommand(const std::vector<std::string>& w) {
  return w.size() >= 2 && w[0] == "remote" && (w[1] == "add" || w[1] == "list" || w[1] == "remove");
}

// Puts both values into the line as they are, so the caller has to make them printable first, as
// Fail does.
std::string NoticeLine(const std::string& name, const std::string& preview) {
  std::string s = "Nothing was made public: " + name + " runs on the server only";
  if (!preview.empty()) s += ", at " + preview + " there,";
  s += " until you accept the notice. ";
  s += "Accept it on the server itself (`" + std::string(kProgram) + " notice` there), then publish again.";
  return s;
}

}  // namespace

namespace {
struct Call;
const std::vector<Row<Call>>& Commands();
}  // namespace

// Prints the sentence with its id, and the log lines in the evidence only when there is a reason
// to: the sentence promises them, or the app missed its port. Other errors return early, so
// evidence they carry stays unprinted.
void ErrorLines(std::ostream& w, const errors::Error& e) {
  w << e.sentence << " (" << e.id << ")\n";
  // An id that is not in the catalogue gives null here, and then the error's own sentence is
  // searched for the promise instead.
  const errors::Entry* entry = errors::Lookup(e.id);
  const std::string& sentence = entry ? entry->sentence : e.sentence;
  // A start that missed its port makes no promise, but its evidence is
  // the only word of why: the port waited for, how long, what the last try
  // met, then the app's last log lines, in one text.
  const bool missed_port = e.id == "QV-START-001";
  // An error that wraps one of those (a restore whose database didn't
  // start) makes the same promise in its filled sentence.
  if (!missed_port && sentence.find("lines are below.") == std::string::npos &&
      e.sentence.find("lines are below.") == std::string::npos)
    return;
  for (const auto& text : e.evidence.log_lines) {
    if (!missed_port) {
      w << "  " << Printable(text) << '\n';
      continue;
    }
    // Cuts one text into lines: "a\nb" prints a from 0 to 1, goes on at 2, prints b, and stops at
    // 4, past the length of 3. Because the test is `<=`, an empty text gives one blank indented
    // line, and so does a newline at the end.
    for (size_t at = 0; at <= text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // Each piece is cut before Printable sees it, so the line breaks don't depend on what
      // Printable does with a newline.
      w << "  " << Printable(std::string_view(text).substr(at, end - at)) << '\n';
      at = end + 1;
    }
  }
}

// Built at the first call and kept for the life of the program, so callers may hold on to the
// reference.
const std::string& UsageText() {
  // The commands for other servers are the help's laptop group, word for
  // word: both are read from the rows below.
  static const std::string text =
      std::string(helpgroups::kUsageHead) + "\n" + helpgroups::GroupLines(HelpEntries(), "laptop");
  return text;
}

// The parts go into fixed sentences: task follows "no terminal here to", object follows "pass".
// "paste the token" and "it" give "There's no terminal here to paste the token" and "or pass it in
// from a file".
std::string NoTerminal(std::string_view task, std::string_view object, std::string_view command) {
  return "There's no terminal here to " + std::string(task) + ". Run this in a terminal, or pass " +
         std::string(object) + " in from a file: `" + std::string(command) + "`. Nothing changed.";
}

// Starts with a space so that it can be added straight to a suggested command; for this computer,
// whose server is "", it adds nothing.
std::string ToFlag(std::string_view server) { return server.empty() ? "" : " --to " + std::string(server); }

// Takes out the first --new only. A second one stays among the words, where ParsePublish refuses
// it as an unknown flag.
std::vector<std::string> TakeNew(std::vector<std::string> words, bool* as_new) {
  *as_new = false;
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (*it == "--new") {
      // Erasing ends the use of the iterator, so the loop has to stop right after it.
      words.erase(it);
      *as_new = true;
      break;
    }
  }
  return words;
}

// Takes `--app <app>` out from any position. On false the words are left as they were, though app
// may already hold a first value, so the caller shouldn't use it then.
bool TakeApp(std::vector<std::string>& words, std::string* app) {
  std::vector<std::string> rest;
  bool named = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--app") {
      rest.push_back(words[i]);
      continue;
    }
    // Refuses a second --app, and one at the end with no value after it.
    if (named || i + 1 >= words.size()) return false;
    *app = words[++i];
    named = true;
  }
  words = std::move(rest);
  return true;
}

// Decides from the text alone, without looking for a file or reaching a server. `user@host:app` is
// a link; `site.zip` and `user@host` are not.
bool IsGitLink(std::string_view source) {
  if (source.find("://") != std::string_view::npos) return true;
  // user@host: in the scp-like form ^[A-Za-z0-9._-]+@[A-Za-z0-9.-]+:
  size_t at = source.find('@');
  // Without an @, or with nothing in front of it, the text can't have the user@host form.
  if (at == 0 || at == std::string_view::npos) return false;
  for (char c : source.substr(0, at))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  size_t i = at + 1, start = i;
  while (i < source.size() &&
         (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '.' || source[i] == '-'))
    ++i;
  // Needs at least one host character and then a colon at once, so `user@:app` and `user@host/app`
  // both fail.
  return i > start && i < source.size() && source[i] == ':';
}

// Makes a refused ref fit to be quoted in an error: spaces, control characters and anything beyond
// ASCII are dropped, and long text is cut.
std::string PrintableRef(std::string_view ref) {
  std::string kept;
  size_t n = 0;
  for (char c : ref) {
    // Bytes above 127 are dropped whether char is signed or not: as negative values they are below
    // '!', as positive ones above '~'.
    if (c < '!' || c > '~') continue;
    // Only kept characters count. Exactly 60 come back unchanged; the 61st is replaced by the
    // ellipsis and ends the work.
    if (++n > 60) return kept + "…";
    kept += c;
  }
  return kept;
}

// The link is judged before the ref, so when both are wrong the link is reported. An empty ref
// means none was given and passes.
Err CheckGitLink(std::string_view link, std::string_view ref) {
  if (!api::ParseGitURL(link)) return AsErr(CatalogErr("QV-GIT-001"));
  if (!ref.empty() && !api::GitRefOK(ref)) return AsErr(CatalogErr("QV-GIT-004", {{"ref", PrintableRef(ref)}}));
  return Err();
}

// Reads what remains after TakeNew and TakeApp. The result is written only on success, so a
// refused line leaves out as it was.
bool ParsePublish(const std::vector<std::string>& words, PublishArgs* out) {
  PublishArgs a;
  bool have_source = false, have_ref = false;
  for (size_t i = 0; i < words.size(); ++i) {
    // Stays bound to the flag while i moves on to its value, which is why the test for --ref
    // further down still sees the flag.
    const std::string& w = words[i];
    if (w == "--name" || w == "--ref") {
      if (i + 1 >= words.size()) return false;
      (w == "--name" ? a.name : a.ref) = words[++i];
      if (w == "--ref") have_ref = true;
    } else if (w.starts_with("-")) {
      // Refuses unknown flags. This is why --new and --app have to be taken out before the words
      // come here; the value after --name or --ref is not tested this way.
      return false;
    } else {
      if (have_source) return false;
      a.source = w;
      have_source = true;
    }
  }
  if (!have_source) return false;
  // A branch or tag has a meaning only for a git link, so --ref with a folder, page or zip is
  // wrong usage. It is checked after the loop because --ref may stand before the source.
  if (have_ref && !IsGitLink(a.source)) return false;
  *out = std::move(a);
  return true;
}

// ---- output ---------------------------------------------------------------

int CLI::Done(const json::Value& v, const std::function<void(std::ostream&)>& text) {
  // JSON mode prints the value and ignores text; otherwise text writes the answer, and an empty
  // function prints nothing.
  if (json) {
    *out << json::Marshal(v) << '\n';
  } else if (text) {
    text(*out);
  }
  // Pushes the answer out before the status is returned, so it does not wait in the stream's
  // buffer.
  out->flush();
  return 0;
}

// Tries the known kinds of error from the most specific on and falls back to the bare message. The
// status is 1 on each path, so callers can return the result directly.
int CLI::Fail(const Err& e) {
  if (base::Is(e, ErrNotAsked)) return 1;
  if (const auto* ce = base::As<errors::Error>(e)) {
    // In JSON mode the error goes to out, not err, so that a program reading out gets one JSON
    // value on failure too.
    if (json) {
      *out << json::Marshal(errors::ToJSON(*ce)) << '\n';
    } else {
      ErrorLines(*err, *ce);
    }
    return 1;
  }
  if (const auto* n = base::As<NoticeRequired>(e)) {
    if (json) {
      json::Value v = json::Value::object();
      v["notice_required"] = n->ToJSON();
      *out << json::Marshal(v) << '\n';
    } else {
      *err << Printable(n->text) << "\n\n";
      // Without a name there is no app to speak of, so a general sentence takes the place of
      // NoticeLine.
      if (!n->name.empty()) {
        *err << NoticeLine(Printable(n->name), Printable(n->preview_url)) << '\n';
      } else {
        *err << "Accept this notice on the server itself (`" << kProgram
             << " notice` there), then publish again. Nothing was made public.\n";
      }
    }
    return 1;
  }
  std::string msg = e.Message();
  // A refusal on this side is marked as such: a message "x" becomes "Nothing was sent: x." with
  // the closing full stop added here.
  if (IsRefused(e)) msg = "Nothing was sent: " + msg + ".";
  if (json) {
    json::Value v = json::Value::object();
    // Left empty because this kind of error has no catalogue id; the key is kept so that a reader
    // can rely on it.
    v["id"] = "";
    v["sentence"] = msg;
    *out << json::Marshal(v) << '\n';
  } else {
    *err << msg << '\n';
  }
  return 1;
}

// Returns 2, which tells a caller that the words were wrong, as opposed to 1 for a command that
// was understood but failed.
int CLI::UsageError() {
  *err << UsageText() << '\n';
  return 2;
}

// Asking for the terminal's settings fails on a pipe or a file, which is the whole test. A
// negative descriptor means there is no stdin.
bool CLI::Terminal() const {
  struct termios t;
  return stdin_fd >= 0 && ::tcgetattr(stdin_fd, &t) == 0;
}

// Asks on err and reads a single line from stdin, with echo off if that is a terminal. The answer
// comes back trimmed and may be empty; judging an empty one is left to the caller.
Result<std::string> CLI::ReadSecret(std::string_view prompt) {
  *err << prompt;
  // The prompt has to be visible before the read below blocks.
  err->flush();
  auto read_line = [this](bool* got) -> Result<std::string> {
    std::string line;
    *got = false;
    char c;
    while (true) {
      // Reads one byte at a time on purpose: a larger read would swallow the lines after this one,
      // which answer the next questions.
      ssize_t n = ::read(stdin_fd, &c, 1);
      if (n < 0) {
        // A signal can interrupt the read before any byte arrived; that is no error, so it is
        // tried again.
        if (errno == EINTR) continue;
        return base::SysErr("read stdin", errno);
      }
      // The end of input also ends the line, so a last line without a newline is still accepted
      // when it has at least one byte.
      if (n == 0) break;
      *got = true;
      if (c == '\n') break;
      line += c;
    }
    return line;
  };
  if (Terminal()) {
    struct termios old, quiet;
    ::tcgetattr(stdin_fd, &old);
    quiet = old;
    // Clears only the echo. The terminal goes on collecting whole lines, so the user can still
    // correct a typing slip before Enter.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW, not TCSAFLUSH: a flush would drop answers typed or pasted
    // ahead, which the next questions read.
    ::tcsetattr(stdin_fd, TCSANOW, &quiet);
    bool got = false;
    auto line = read_line(&got);
    ::tcsetattr(stdin_fd, TCSANOW, &old);
    *err << '\n';
    // Looked at only after the old settings are back, so a failed read does not leave the terminal
    // without echo.
    if (!line) return line.error();
    // At a terminal, got is not consulted: ending the input without typing gives an empty answer,
    // not ErrNoInput.
    return base::TrimSpace(*line);
  }
  *err << '\n';
  if (stdin_fd < 0) return ErrNoInput;
  bool got = false;
  auto line = read_line(&got);
  if (!line) return line.error();
  // Separates no input from an empty line: an empty file ends here, while a lone newline sets got
  // and returns "".
  if (!got) return ErrNoInput;
  return base::TrimSpace(*line);
}

std::string InstallLine() { return api::ClientInstallCommand(); }

// ---- clients --------------------------------------------------------------

Result<Client> CLI::ClientFor(const std::string& target) {
  // When this hook is set it makes the client in place of the saved list, so the name need not be
  // a saved server.
  if (machine) return machine(target);
  QV_ASSIGN(Remote r, Find(target));
  QV_ASSIGN(Client c, Client::New(r, http));
  // The callback keeps this pointer and its own copy of the name, not the CLI itself. The stream
  // has to live as long as the client may call back.
  std::ostream* e = err;
  c.OnNewer([e, target](const std::string& theirs) {
    *e << "This " << kProgram << " command is " << Version << "; " << target << " runs " << theirs
       << ". Update it: " << InstallLine() << "\n";
  });
  return c;
}

// ---- app commands ---------------------------------------------------------

int CLI::AppLogs(API& api, int lines, bool json_mode, const json::Value& app) {
  // Done and Fail read the member, so the caller's choice has to be stored before either can run.
  json = json_mode;
  // An app value without a text id gives "", so a badly shaped record causes no exception here.
  std::string id = app.is_object() && app.contains("id") && app["id"].is_string() ? app["id"].get<std::string>() : "";
  json::Value answer = json::Value::object();
  if (auto st = api::call::Logs(api, id, &answer, "tail=" + std::to_string(lines)); !st) {
    return Fail(st.error());
  }
  // A missing or misshapen list becomes an empty array, so the JSON answer has "lines" as an array
  // either way.
  json::Value list = answer.contains("lines") && answer["lines"].is_array() ? answer["lines"] : json::Value::array();
  json::Value v = json::Value::object();
  v["lines"] = list;
  return Done(v, [&](std::ostream& o) {
    // Gives "" for a field that is absent or not text, so one odd entry can't stop the rest from
    // printing.
    auto field = [](const json::Value& l, const char* k) {
      auto it = l.find(k);
      return it != l.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& l : list) {
      // Skipped in the text form only; the JSON form passes such an entry on as it came.
      if (!l.is_object()) continue;
      o << Printable(field(l, "time")) << ' ' << Printable(field(l, "stream")) << ' ' << Printable(field(l, "text"))
        << '\n';
    }
  });
}

// ---- the remote commands --------------------------------------------------

int CLI::Add(const std::string& name, const std::string& address, const std::string* given) {
  // Nothing is stored until a real request with the token has succeeded. The cheap checks of name
  // and address come first, so nobody pastes a token only to learn that the name was wrong.
  if (!ValidName(name)) {
    return Fail(SentenceErr("Use letters, digits and . _ - for the server's name (40 at most). Nothing was saved."));
  }
  auto addr = CheckAddress(address);
  if (!addr) return Fail(addr.error());
  std::string token;
  if (given) {
    token = *given;
  } else {
    auto t = ReadSecret("Paste the token `" + std::string(kProgram) +
                        " tokens create` showed on the server (it isn't shown here): ");
    if (!t) {
      // Having no input at all gets advice with the full command to run; a real read error is
      // reported as itself.
      if (base::Is(t.error(), ErrNoInput)) {
        return Fail(SentenceErr(NoTerminal("paste the token", "it",
                                           std::string(kProgram) + " remote add " + name + " " + *addr +
                                               " < token.txt")));
      }
      return Fail(t.error());
    }
    token = *t;
  }
  // Repeated for a token given on the command line, which did not pass through ReadSecret and its
  // trimming.
  token = base::TrimSpace(token);
  bool bad = token.empty();
  // Refuses spaces, control characters and DEL inside the token, since it travels in a request
  // header, where a line break would end the value. Pasting two words is caught here as well.
  for (unsigned char c : token)
    if (c <= 0x20 || c == 0x7F) bad = true;
  if (bad) return Fail(SentenceErr("That isn't a token. Nothing was saved."));

  // Made from values that are not saved yet, so a bad token can be tried without touching the
  // list.
  auto client = Client::New(Remote{name, *addr, token}, http);
  if (!client) return Fail(client.error());
  json::Value answer;
  // Asking for the apps proves address and token together, and its answer supplies the count
  // printed at the end.
  if (auto st = api::call::Projects(*client, &answer); !st) {
    Fail(st.error());
    // Text mode only: in JSON mode the error is already the one value printed.
    if (!json) *err << "Nothing was saved.\n";
    return 1;
  }
  // Stays 0 when the answer has an unexpected shape; the server did accept the token, so that
  // alone does not stop the saving.
  size_t apps = 0;
  if (answer.is_object()) {
    auto it = answer.find("projects");
    if (it != answer.end() && it->is_array()) apps = it->size();
  }

  // Loaded after the question and the request, not before, so the time spent waiting on them does
  // not make the list older when it is written back.
  auto list = Load();
  if (!list) return Fail(list.error());
  bool replaced = false;
  for (auto& r : *list) {
    if (r.name == name) {
      // Adding a known name again replaces its address and token in place, so the entry keeps its
      // position. This is the way to renew a token.
      r = Remote{name, *addr, token};
      replaced = true;
    }
  }
  if (!replaced) list->push_back(Remote{name, *addr, token});
  if (auto st = Save(*list); !st) return Fail(st.error());

  json::Value v = json::Value::object();
  v["name"] = name;
  v["address"] = *addr;
  v["apps"] = apps;
  json::SortKeys(v);  // a map in the answer: its keys go out in order
  const std::string a = *addr;
  return Done(v, [&](std::ostream& o) {
    o << "Added " << name << " (" << a << "): " << apps << " app(s) there.\nPublish to it with: " << kProgram
      << " publish <folder> --to " << name << "\n";
  });
}

// Shows names and addresses only; the tokens are left out of the JSON form as well as the text.
int CLI::List() {
  auto list = Load();
  if (!list) return Fail(list.error());
  json::Value arr = json::Value::array();
  for (const auto& r : *list) {
    json::Value o = json::Value::object();
    o["name"] = r.name;
    o["address"] = r.address;
    arr.push_back(std::move(o));
  }
  json::Value v = json::Value::object();
  v["remotes"] = std::move(arr);
  return Done(v, [&](std::ostream& o) {
    if (list->empty()) {
      o << "No servers yet. Add one with: " << kProgram << " remote add <name> <address>\n";
      return;
    }
    for (const auto& r : *list) o << r.name << "  " << r.address << "\n";
  });
}

int CLI::Remove(const std::string& name) {
  auto list = Load();
  if (!list) return Fail(list.error());
  // Comparing sizes before and after tells whether the name existed. An unknown one ends in an
  // error, and the list is not written again.
  size_t before = list->size();
  std::erase_if(*list, [&](const Remote& r) { return r.name == name; });
  if (list->size() == before) return Fail(AsErr(CatalogErr("QV-REMOTE-001", {{"name", name}})));
  if (auto st = Save(*list); !st) return Fail(st.error());
  json::Value v = json::Value::object();
  v["removed"] = name;
  return Done(v, [&](std::ostream& o) {
    o << "Removed " << name << " from this computer. Its token still works until you revoke it on the server (`"
      << kProgram << " tokens revoke <name>` there).\n";
  });
}

// ---- dispatch -------------------------------------------------------------

bool CLI::Wants(const std::vector<std::string>& args) {
  // Tells whether Dispatch will take this line. `remote` with some other word and no --to is left
  // to the caller, so it can mean something else there.
  Split s = SplitArgs(args);
  return s.to || IsRemoteCommand(s.words);
}

namespace {

// One command line of the shared set being run: the words without "--to
// <target>" and "--json", and the words after the command word.
struct Call {
  // A reference, so the CLI has to outlive the call; rows change its state and print through it.
  CLI& cli;
  Split s;
  // For `remote add home <address>` the first entry is "add", so the name is at 1 and the address
  // at 2, and a size of 4 means that a token was given too.
  std::vector<std::string> rest;

  // Needs at least one word. Dispatch leaves rest empty for an empty line but does not add a
  // command word.
  const std::string& word() const { return s.words[0]; }
  const std::string& target() const { return s.target; }
  int Usage() { return cli.UsageError(); }
  // f with the client of the target, or the reason there is none.
  int OnClient(const std::function<int(Client&)>& f) {
    // The client lives in this function, so f must finish its work with it before returning and
    // keep no reference to it.
    auto client = cli.ClientFor(target());
    if (!client) return cli.Fail(client.error());
    return f(*client);
  }
  // The app resolver on that client.
  CLI::Finder Finder(Client& c) {
    // Holds this call and the client by reference and is meant for use inside an OnClient
    // callback, while both still exist.
    return [this, &c](const std::string& ref) { return cli.FindApp(c, target(), ref); };
  }
};

// A family of commands on the target's client, with its app resolver.
using Family = int (CLI::*)(API&, const std::string&, const CLI::Finder&, const std::vector<std::string>&, bool);
// Makes a row's run function from a CLI member, for commands that need nothing but a client, the
// app resolver, the words and JSON mode. The member judges the words itself, so the client is made
// before a wrong word is noticed.
std::function<std::optional<int>(Call&)> There(Family f) {
  return [f](Call& k) {
    return k.OnClient([&](Client& c) { return (k.cli.*f)(c, k.target(), k.Finder(c), k.rest, k.cli.json); });
  };
}

// The commands of the shared set, in the order they are tried.
const std::vector<Row<Call>>& Commands() {
  // The order carries meaning. The remote rows come first because they need no target; the "..."
  // row after them stops a line without a target, so the rows below can rely on having one.
  static const std::vector<Row<Call>> rows = {
      {{""}, [](Call& k) { return k.Usage(); }},
      // The catalogue's commands name no server.
      {{"remote ..."}, [](Call& k) -> std::optional<int> {
         // Managing the saved list is done on this computer, so `remote list --to home` is wrong
         // usage.
         if (k.s.to) return k.Usage();
         // No status means that this row has no answer, and the search goes on with the next ones.
         return std::nullopt;
       }},
      {.forms = {"remote add <name> <address> [<token>]"},
       .run = [](Call& k) { return k.cli.Add(k.rest[1], k.rest[2], k.rest.size() == 4 ? &k.rest[3] : nullptr); },
       .help = {{"laptop", 10,
         R"(  remote add <name> <address>   (a home server: its address; it asks for the token `quorvane tokens create` made there at a
                   hidden prompt, or reads it from stdin))"}}},
      {.forms = {"remote list"},
       .run = [](Call& k) { return k.cli.List(); },
       .help = {{"laptop", 20,
         R"(  remote list | remote remove <name>)"}}},
      {{"remote remove <name>"}, [](Call& k) { return k.cli.Remove(k.rest[1]); }},
      {{"remote ..."}, [](Call& k) { return k.Usage(); }},
      {{"..."}, [](Call& k) -> std::optional<int> {
         // Catches `publish site --to` with the name forgotten, before a command tries to look up
         // a server called "".
         if (k.target().empty()) return k.Usage();
         return std::nullopt;
       }},

      {.forms = {"publish ..."},
       .run = [](Call& k) {
         // The flags are peeled off in steps: --new, then --app, then the rest by ParsePublish,
         // which would refuse either of the first two as unknown.
         bool as_new = false;
         auto rest = TakeNew(k.rest, &as_new);
         std::string app;
         if (!TakeApp(rest, &app)) return k.Usage();
         PublishArgs pa;
         if (!ParsePublish(rest, &pa)) return k.Usage();
         return k.cli.Publish(k.target(), pa, app, as_new);
       },
       .help = {{"laptop", 30,
         R"(  publish [--name <name>] <folder, page.html or site.zip> [--app <app>] --to <name>   (publish on that server;
                   --app: into that app there))"},
                {"laptop", 40,
         R"(  publish [--ref <branch or tag>] [--name <name>] <https git link> [--app <app>] --to <name>   (that server fetches
                   it; --app: points that app there at the link and branch))"}}},
      {.forms = {"new <name>"},
       .run = [](Call& k) {
         // A word with a dash is a mistyped flag, not a name for an app.
         if (k.rest[0].starts_with("-")) return k.Usage();
         return k.cli.New(k.target(), k.rest[0]);
       },
       .help = {{"laptop", 50,
         R"(  new <name> --to <name>   (an app with no code there yet))"}}},
      {.forms = {"domain ..."},
       .run = There(&CLI::Domain),
       .help = {{"laptop", 190,
         R"(  domain <domain> [<app>] | domain list [<app>]   (each with --to <name>: an app's own domain there, through
                   that server's Cloudflare account))"},
                {"laptop", 210,
         R"(  domain approve --tunnel <tunnel> --to <name>   (with a full-control Server token: move every name from a dead
                   machine's tunnel to that server; it asks first))"}},
       .usage = "usage: quorvane domain <domain> [<app>] | domain list [<app>] | domain remove [--yes] <app> "
                   "<domain> | domain approve --tunnel <tunnel>   (each with --to <name>)\n"},
      {.forms = {"resources ..."},
       .run = There(&CLI::Resources),
       .help = {{"laptop", 200,
         R"(  resources [<app>] [small|standard|large] [--cpus N] [--memory 1g] [--disk 8g] [--copies N | --copies LEAST-MOST] --to <name>   (an
                   app's CPU, memory, disk, copies there))"}},
       .usage = "usage: quorvane resources [<app>] [small|standard|large] [--cpus N] [--memory 1g] [--disk 8g] "
                   "[--copies N | --copies LEAST-MOST] --to <name>\n"},
      {.forms = {"tokens ..."},
       .run = There(&CLI::Tokens),
       .help = {{"laptop", 60,
         R"(  tokens | tokens create --name <name> --app <app> [--scope read|full] [--expires 1d|7d|30d|90d] |
                   tokens revoke <name>   (each with --to <name>: tokens for your apps there, for other devs))"}},
       .usage = "usage: quorvane tokens | tokens create --name <name> --app <app> [--scope read|full] [--expires "
                   "1d|7d|30d|90d] | tokens revoke <name>   (each with --to <name>)\n"},
      {.forms = {"status [<app>]", "online [<app>]", "offline [<app>]"},
       .run = [](Call& k) {
         return k.OnClient([&](Client& c) {
           // Hands the CLI's own way of waiting to the client when one is set, so both wait by the
           // same means.
           if (k.cli.sleep) c.sleep = k.cli.sleep;
           const std::string ref = k.rest.empty() ? "" : k.rest[0];
           if (k.word() == "status") return k.cli.Status(c, k.target(), ref);
           // The forms of this row admit three command words, so whatever is neither status nor
           // online is offline.
           return k.cli.SetOnline(c, k.target(), ref, k.word() == "online");
         });
       },
       .help = {{"laptop", 150,
         R"(  status | logs [<app>] [--tail <n>] | delete [--yes] <app> | offline <app> | online <app>   (each with --to <name>))"}}},
      {{"logs ..."},
       [](Call& k) {
         auto& rest = k.rest;
         int lines = 200;
         // Seen only as the last two words: `logs blog --tail 50` leaves blog, while `logs --tail
         // 50 blog` keeps three words and ends in the usage text.
         if (rest.size() >= 2 && rest[rest.size() - 2] == "--tail") {
           const std::string& n = rest.back();
           // At most four digits keep the number at 9999 or below, so stoi can neither fail nor
           // overflow; the range of 1 to 1000 is checked after it.
           if (n.empty() || n.size() > 4 || !std::all_of(n.begin(), n.end(), ::isdigit)) return k.Usage();
           lines = std::stoi(n);
           if (lines < 1 || lines > 1000) return k.Usage();
           rest.resize(rest.size() - 2);
         }
         // Checked before the client is made, so wrong words are answered without looking up the
         // server.
         if (rest.size() > 1) return k.Usage();
         return k.OnClient([&](Client& c) {
           auto app = k.cli.FindApp(c, k.target(), rest.empty() ? "" : rest[0]);
           if (!app) return k.cli.Fail(app.error());
           return k.cli.AppLogs(c, lines, k.cli.json, *app);
         });
       }},
      // "--yes" counts only as the first word after delete.
      {{"delete ..."},
       [](Call& k) {
         auto& rest = k.rest;
         bool yes = !rest.empty() && rest[0] == "--yes";
         if (yes) rest.erase(rest.begin());
         // `delete blog --yes` still has two words here and is refused, so consent in the wrong
         // place deletes nothing.
         if (rest.size() > 1) return k.Usage();
         return k.OnClient(
             [&](Client& c) { return k.cli.Delete(c, k.target(), rest.empty() ? "" : rest[0], yes); });
       }},
      {.forms = {"undo <app>"},
       .run = [](Call& k) { return k.OnClient([&](Client& c) { return k.cli.Undo(c, k.target(), k.rest[0]); }); },
       .help = {{"laptop", 160,
         R"(  undo <app> --to <name>   (put the app's previous release back online there))"}}},
      {.forms = {"jobs ..."},
       .run = There(&CLI::Jobs),
       .help = {{"laptop", 170,
         R"(  jobs [<app>] --to <name>   (an app's scheduled jobs there: schedule, next run, last run, last exit))"}},
       .usage = "usage: quorvane jobs [<app>]   (an app's scheduled jobs; with --to <name>: there)\n"},
      {.forms = {"backend ..."},
       .run = [](Call& k) { return BackendTo(k.cli, k.target(), k.rest); },
       .help = {{"laptop", 140,
         R"(  backend [<app>] [on|off] | backend [<app>] keys [--show-secret] | backend [<app>] keys rotate publishable|secret|s3 |
                   backend [<app>] auth [confirm-email on|off | redirect add|remove <url> | redirect list |
                   google|github on|off] | backend [<app>] storage [on|off] | backend [<app>] realtime [on|off] |
                   backend [<app>] functions [on|off] | backend [<app>] studio [--port N] | backend [<app>] import
                   (each with --to <name>: an app's or website's Backend there: on or off (recommended: off until the app
                   uses supabase-js), its URL and keys, sign-in, file storage, live updates, functions, Studio on this
                   computer's 127.0.0.1, an app on hosted Supabase brought into it; a provider's client ID and secret,
                   Supabase's connection string and key are asked for, never on the command line))"}}},
      {.forms = {"backups ...", "backup ...", "restore ...", "protection ..."},
       .run = [](Call& k) {
         // Four command words share this row, so the word itself is passed on for Backups to tell
         // them apart.
         return k.OnClient(
             [&](Client& c) { return k.cli.Backups(c, k.target(), k.Finder(c), k.word(), k.cli.json, k.rest); });
       },
       .help = {{"laptop", 90,
         R"(  backups [<app>] | backups check [<app>] | backup [<app>] | protection [<app>] [on|off]   (each with --to <name>:
                   that app's backups there: what they protect against, the last check, back up now))"},
                {"laptop", 100,
         R"(  restore [<app>] [--backup <id>] [--yes] --to <name>   (put back an app's data there; it asks first unless --yes))"}},
       .usage = "usage: quorvane backups [<app>] | backups check [<app>] | backup [<app>] | restore [<app>] "
                   "[--backup <id>] [--yes] | protection [<app>] [on|off] [--places all|<id>,…]   (each may end with "
                   "--to <name>)\n"},
      {.forms = {"places ..."},
       .run = [](Call& k) {
         // Passes a way to make the client, not a client: Places can then refuse words and ask its
         // questions before the server is looked up.
         return k.cli.Places([&k] { return k.cli.ClientFor(k.target()); }, k.target(), k.rest, k.cli.json);
       },
       .help = {{"laptop", 110,
         R"(  places | places add-bucket [--endpoint <address>] [--bucket <name>] [--prefix <folder>] [--region <region>]
                   [--access-key-id <id>] | places add-machine <name>   (each with --to <name>: that server's backup
                   places; it asks for the bucket's secret, never on the command line; a disk is added there itself))"}},
       .usage = "usage: quorvane places | places add-bucket [--endpoint <address>] [--bucket <name>] [--prefix "
                   "<folder>] [--region <region>] [--access-key-id <id>] | places add-machine <name>   (each ends "
                   "with --to <name>; the bucket's secret is asked for, or read from stdin, never put on the "
                   "command line)\n"},
      {.forms = {"health ..."},
       .run = There(&CLI::Health),
       .help = {{"laptop", 180,
         R"(  health [<app>] --to <name>   (the server's health, or one app's there: CPU and memory now and the 24-hour highs))"}},
       .usage = "usage: quorvane health [<app>]   (this server's health, or one app's; with --to <name>: there)\n"},
      {.forms = {"keys ..."},
       .run = There(&CLI::Keys),
       .help = {{"laptop", 80,
         R"(  keys list | keys set <NAME> [--public] | keys remove <NAME>   (each with [--app <app>] --to <name>: the app's
                   keys there; it asks for the value, which never goes on the command line; --public: also put into
                   the website code, only for a value meant to be seen; recommended: leave it off))"}},
       .usage = "usage: quorvane keys list | keys set <NAME> [--public] | keys remove <NAME>   (each may add "
                   "--app <app> and --to <name>; the value is asked for, or read from stdin, never put on the "
                   "command line)\n"},
      {.forms = {"git-token ..."},
       .run = There(&CLI::GitTokens),
       .help = {{"laptop", 70,
         R"(  git-token add <host> --app <app> | git-token list | git-token remove --app <app>   (each with --to <name>: an
                   app's own token for its private repository there; it asks for the token, never on the command line))"}},
       .usage = "usage: quorvane git-token add <host> --app <app> | git-token list | git-token remove --app <app>"
                   "   (each may end with --to <name>)\n"},
      {.forms = {"database ..."},
       .run = There(&CLI::Database),
       .help = {{"laptop", 120,
         R"(  database [<app>] [postgres|redis|postgis on|off] --to <name>   (the app's own Postgres, Redis or PostGIS there))"}},
       .usage = "usage: quorvane database [<app>] [postgres|redis|postgis on|off] --to <name>   (the app's own "
                   "Postgres, Redis or PostGIS there)\n"},
      {.forms = {"db ..."},
       .run = [](Call& k) { return k.cli.DBConnectTo(k.target(), k.rest); },
       .help = {{"laptop", 130,
         R"(  db connect <app> [--port N] --to <name>   (the app's own Postgres there on this computer's 127.0.0.1, for psql,
                   Prisma, Drizzle or supabase db push; open until Ctrl-C))"}},
       .usage = "usage: quorvane db connect <app> [--port N] [--to <name>]   (the app's own Postgres on this "
                   "computer's 127.0.0.1)\n"},
      {{"recovery-key ..."},
       [](Call& k) {
         // Answered here without a client, so the reply is the same whether or not the named
         // server is known.
         return k.cli.Fail(SentenceErr("The recovery key is only set up on the computer itself: run `" +
                                       std::string(kProgram) + " " + k.word() + "` there. Nothing was sent."));
       }},
      // The laptop's mcp connects with --remote, as the client's own row
      // runs it; with --to it is no command of this set.
      {.forms = {"mcp ..."},
       .run = [](Call& k) { return k.Usage(); },
       .help = {{"laptop", 220,
         R"(  mcp --remote <name>   (the AI-tool connection, publishing to that server))"}}},
  };
  return rows;
}

}  // namespace

// Collects the help of the rows in table order. Rows without help, such as the usage fallbacks,
// add nothing.
std::vector<helpgroups::Entry> HelpEntries() {
  std::vector<helpgroups::Entry> out;
  for (const auto& row : Commands()) out.insert(out.end(), row.help.begin(), row.help.end());
  return out;
}

std::string_view UsageOf(std::string_view command) { return remotes::UsageOf(Commands(), command); }

// Runs one line if it belongs to this set. The result says whether it was handled; when it was
// not, the status of 0 has no meaning and the caller should try its other commands.
CLI::Outcome CLI::Dispatch(const std::vector<std::string>& args) {
  if (!Wants(args)) return {0, false};
  Call k{*this, SplitArgs(args), {}};
  // Has to be stored before a row runs, since an early failure such as an unknown server is
  // already printed by it.
  json = k.s.json;
  // The test for an empty list matters: a line of only `--to home` has no first word to step over.
  if (!k.s.words.empty()) k.rest.assign(k.s.words.begin() + 1, k.s.words.end());
  // The qualified name is needed, because inside the class plain Dispatch would mean this member
  // function.
  std::optional<int> status = remotes::Dispatch(Commands(), k.s.words, k);
  // When no row gives a status the words are unknown, which counts as handled and prints the usage
  // text with status 2.
  return {status ? *status : UsageError(), true};
}

}  // namespace qv::remotes
