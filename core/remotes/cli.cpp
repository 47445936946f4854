/*
 * Runs the commands that act on another server: remote add, list and remove, and the words given
 * with --to. Dispatch splits the arguments, checks what it can of the command's shape, gets a
 * Client through ClientFor where it needs one and hands over to the code for that word. Results
 * leave through Done, which returns 0, and failures through Fail, which returns 1; both look at
 * the json member, so it has to be set before either runs. Wrong usage returns 2, and {0, false}
 * from Dispatch means the arguments were not for this code.
 */
#include "core/remotes/cli.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "core/remotes/backups.h"
#include "core/api/git.h"
#include "core/remotes/backend.h"

namespace qv::remotes {

using base::Err;
using base::Result;
namespace json = base::json;

#ifndef QV_INSTALL_SCRIPT_URL
#define QV_INSTALL_SCRIPT_URL "https://quorvane.dev/install.sh"
#endif

// Fail prints nothing for this one and just returns 1.
const Err ErrNotAsked = base::New("not asked");
// ReadSecret's answer when stdin is missing or ends before its first byte. Add turns it into the
// NoTerminal sentence.
const Err ErrNoInput = base::New("no terminal and nothing on stdin");

namespace {

constexpr std::string_view kProgram = "quorvane";

// The result is a view into s and must not outlive it. After the all-blank case has returned,
// find_last_not_of is sure to find something.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The arguments with --to and --json taken out, wherever they stood. The flag `to` is kept apart
// from target so that a --to with nothing after it is still seen: Wants then says yes and Dispatch
// answers with the usage text.
struct Split {
  std::vector<std::string> words;
  bool json = false;
  std::string target;
  bool to = false;
};

// For example, publish ./a --to home --json gives the words publish and ./a, target home and json
// true. The word after --to is taken whatever it looks like, and a later --to replaces an earlier
// one.
Split SplitArgs(const std::vector<std::string>& args) {
  Split s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--to") {
      s.to = true;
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

// Other words after remote don't count, so without --to they make Dispatch return {0, false}.
bool IsRemoteCommand(const std::vector<std::string>& w) {
  return w.size() >= 2 && w[0] == "remote" && (w[1] == "add" || w[1] == "list" || w[1] == "remove");
}

// Name and preview are printed as they come; Fail passes them through Printable first. An empty
// preview leaves out the "at ... there" part and the sentence still reads whole.
std::string NoticeLine(const std::string& name, const std::string& preview) {
  std::string s = "Nothing was made public: " + name + " runs on the server only";
  if (!preview.empty()) s += ", at " + preview + " there,";
  s += " until you accept the notice. ";
  s += "Accept it on the server itself (`" + std::string(kProgram) + " notice` there), then publish again.";
  return s;
}

}  // namespace

bool IsRefused(const Err& err) { return base::As<Refused>(err) != nullptr; }

const std::string& UsageText() {
  static const std::string text =
#include "core/remotes/usage_text.inc"
      ;
  return text;
}

// Add uses it with the task "paste the token", the object "it" and a command that ends in <
// token.txt.
std::string NoTerminal(std::string_view task, std::string_view object, std::string_view command) {
  return "There's no terminal here to " + std::string(task) + ". Run this in a terminal, or pass " +
         std::string(object) + " in from a file: `" + std::string(command) + "`. Nothing changed.";
}

// The leading space belongs to the result, so it can be appended straight to a command; with no
// server it adds nothing.
std::string ToFlag(std::string_view server) { return server.empty() ? "" : " --to " + std::string(server); }

// Takes out the first --new and no more. A second one stays in the words, and ParsePublish then
// refuses it as an unknown flag.
std::vector<std::string> TakeNew(std::vector<std::string> words, bool* as_new) {
  *as_new = false;
  for (auto it = words.begin(); it != words.end(); ++it) {
    if (*it == "--new") {
      words.erase(it);
      *as_new = true;
      break;
    }
  }
  return words;
}

// From ./a --app blog it leaves ./a in words and puts blog in app. A second --app, or one with no
// word after it, gives false; words is then unchanged, but app may already have been written.
bool TakeApp(std::vector<std::string>& words, std::string* app) {
  std::vector<std::string> rest;
  bool named = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "--app") {
      rest.push_back(words[i]);
      continue;
    }
    if (named || i + 1 >= words.size()) return false;
    *app = words[++i];
    named = true;
  }
  words = std::move(rest);
  return true;
}

bool IsGitLink(std::string_view source) {
  if (source.find("://") != std::string_view::npos) return true;
  // user@host: in the scp-like form ^[A-Za-z0-9._-]+@[A-Za-z0-9.-]+:
  size_t at = source.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  for (char c : source.substr(0, at))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  size_t i = at + 1, start = i;
  while (i < source.size() &&
         (std::isalnum(static_cast<unsigned char>(source[i])) || source[i] == '.' || source[i] == '-'))
    ++i;
  return i > start && i < source.size() && source[i] == ':';
}

// Makes a ref fit to show in an error sentence. Spaces, control characters and bytes outside ASCII
// are dropped and don't count; 60 kept characters come back whole, while a 61st cuts the text
// there and adds the ellipsis.
std::string PrintableRef(std::string_view ref) {
  std::string kept;
  size_t n = 0;
  for (char c : ref) {
    if (c < '!' || c > '~') continue;
    if (++n > 60) return kept + "…";
    kept += c;
  }
  return kept;
}

// An empty Err means both are fine. The link is judged first, so a bad link hides a bad ref; an
// empty ref stands for none and isn't checked.
Err CheckGitLink(std::string_view link, std::string_view ref) {
  if (!api::ParseGitURL(link)) return AsErr(CatalogErr("QV-GIT-001"));
  if (!ref.empty() && !api::GitRefOK(ref)) return AsErr(CatalogErr("QV-GIT-004", {{"ref", PrintableRef(ref)}}));
  return Err();
}

// Takes one source, with --name and --ref before or after it, and writes to out only on success.
// Whatever else starts with "-" is refused, so --app and --new must have been taken out before.
bool ParsePublish(const std::vector<std::string>& words, PublishArgs* out) {
  PublishArgs a;
  bool have_source = false, have_ref = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The next word is the value even when it starts with "-", and a repeated flag keeps the last
    // value.
    if (w == "--name" || w == "--ref") {
      if (i + 1 >= words.size()) return false;
      (w == "--name" ? a.name : a.ref) = words[++i];
      if (w == "--ref") have_ref = true;
    } else if (w.starts_with("-")) {
      return false;
    } else {
      if (have_source) return false;
      a.source = w;
      have_source = true;
    }
  }
  if (!have_source) return false;
  // Checked after the loop because --ref may come before the source. A ref means something for a
  // git link, not for a folder.
  if (have_ref && !IsGitLink(a.source)) return false;
  *out = std::move(a);
  return true;
}

// ---- output ---------------------------------------------------------------

int CLI::Done(const json::Value& v, const std::function<void(std::ostream&)>& text) {
  // With --json the answer is one value on one line and the text function isn't called. Without
  // it, an empty function prints nothing.
  if (json) {
    *out << json::Marshal(v) << '\n';
  } else if (text) {
    text(*out);
  }
  out->flush();
  return 0;
}

// Turns an error into output and the return value 1. With json set the answer goes to out as one
// JSON value; otherwise the text goes to err. The kinds are tried in turn: not asked, a catalogue
// error, a notice to accept, and last the plain message.
int CLI::Fail(const Err& e) {
  if (base::Is(e, ErrNotAsked)) return 1;
  if (const auto* ce = base::As<errors::Error>(e)) {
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
      // Without an app name NoticeLine has nothing to say about where the app runs, so a shorter
      // sentence is used.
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
  // The message is put in the middle of a sentence here, so it should carry no full stop of its
  // own.
  if (IsRefused(e)) msg = "Nothing was sent: " + msg + ".";
  if (json) {
    json::Value v = json::Value::object();
    // An error without a catalogue id still gets the id field, as "", so a reader of the JSON can
    // look it up without testing for it.
    v["id"] = "";
    v["sentence"] = msg;
    *out << json::Marshal(v) << '\n';
  } else {
    *err << msg << '\n';
  }
  return 1;
}

// Goes to err as plain text even with --json, and returns 2 to tell wrong usage from a command
// that failed.
int CLI::UsageError() {
  *err << UsageText() << '\n';
  return 2;
}

// tcgetattr works on a terminal and fails on a pipe or file, which is the whole test. A negative
// stdin_fd means there is no stdin.
bool CLI::Terminal() const {
  struct termios t;
  return stdin_fd >= 0 && ::tcgetattr(stdin_fd, &t) == 0;
}

// Reads one line, without echo on a terminal, and returns it trimmed. The prompt goes to err, so
// out holds nothing but the answer. On a terminal an immediate end of input gives "", not
// ErrNoInput.
Result<std::string> CLI::ReadSecret(std::string_view prompt) {
  *err << prompt;
  err->flush();
  auto read_line = [this](bool* got) -> Result<std::string> {
    std::string line;
    *got = false;
    char c;
    while (true) {
      // One byte at a time, because whatever was read past the newline would be lost to the next
      // question. A last line without a newline counts: "abc" and then the end gives "abc".
      ssize_t n = ::read(stdin_fd, &c, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::SysErr("read stdin", errno);
      }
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
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSANOW, not TCSAFLUSH: a flush would drop answers typed or pasted
    // ahead, which the next questions read.
    ::tcsetattr(stdin_fd, TCSANOW, &quiet);
    bool got = false;
    // The result is looked at only after the old settings are back, so a failed read can't leave
    // the terminal without echo. The newline is printed because the user's own wasn't echoed.
    auto line = read_line(&got);
    ::tcsetattr(stdin_fd, TCSANOW, &old);
    *err << '\n';
    if (!line) return line.error();
    return std::string(Trim(*line));
  }
  *err << '\n';
  if (stdin_fd < 0) return ErrNoInput;
  bool got = false;
  auto line = read_line(&got);
  if (!line) return line.error();
  // Tells an empty stdin from an empty line: a lone newline sets got and returns "".
  if (!got) return ErrNoInput;
  return std::string(Trim(*line));
}

std::string InstallLine() { return "curl -fsSL " QV_INSTALL_SCRIPT_URL " | sh -s -- --cli"; }

// ---- clients --------------------------------------------------------------

Result<Client> CLI::ClientFor(const std::string& target) {
  // When machine is set it supplies the client, and the catalogue isn't read at all.
  if (machine) return machine(target);
  QV_ASSIGN(Remote r, Find(target));
  QV_ASSIGN(Client c, Client::New(r, http));
  // The callback lives on in the client after this method returns, so it holds copies of the
  // stream pointer and the target instead of references to locals. The stream itself has to
  // outlive the client.
  std::ostream* e = err;
  c.OnNewer([e, target](const std::string& theirs) {
    *e << "This " << kProgram << " command is " << Version << "; " << target << " runs " << theirs
       << ". Update it: curl -fsSL " << QV_INSTALL_SCRIPT_URL << " | sh -s -- --cli\n";
  });
  return c;
}

// ---- app commands ---------------------------------------------------------

int CLI::AppLogs(API& api, int lines, bool json_mode, const json::Value& app) {
  // Done and Fail read the member, so the caller's choice is stored before the request can fail.
  json = json_mode;
  std::string id = app.is_object() && app.contains("id") && app["id"].is_string() ? app["id"].get<std::string>() : "";
  json::Value answer = json::Value::object();
  if (auto st = api.Do("GET", "projects/" + PathEscape(id) + "/logs?tail=" + std::to_string(lines), nullptr, &answer);
      !st) {
    return Fail(st.error());
  }
  // A missing or odd "lines" becomes an empty array, so the JSON answer has the field in any case.
  json::Value list = answer.contains("lines") && answer["lines"].is_array() ? answer["lines"] : json::Value::array();
  json::Value v = json::Value::object();
  v["lines"] = list;
  return Done(v, [&](std::ostream& o) {
    auto field = [](const json::Value& l, const char* k) {
      auto it = l.find(k);
      return it != l.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& l : list) {
      // Entries that aren't objects are left out of the text, though the JSON passes them on. A
      // missing field prints as nothing between its spaces.
      if (!l.is_object()) continue;
      o << Printable(field(l, "time")) << ' ' << Printable(field(l, "stream")) << ' ' << Printable(field(l, "text"))
        << '\n';
    }
  });
}

// ---- the remote commands --------------------------------------------------

int CLI::Add(const std::string& name, const std::string& address, const std::string* given) {
  // Adding goes from cheap to costly: name, address, token, then a request with that token, and
  // the catalogue is written last. A failure before Save therefore leaves the file as it was.
  if (!ValidName(name)) {
    return Fail(SentenceErr("Use letters, digits and . _ - for the server's name (40 at most). Nothing was saved."));
  }
  auto addr = CheckAddress(address);
  if (!addr) return Fail(addr.error());
  std::string token;
  // Null means no token was given on the command line, so it's asked for.
  if (given) {
    token = *given;
  } else {
    auto t = ReadSecret("Paste the token `" + std::string(kProgram) +
                        " tokens create` showed on the server (it isn't shown here): ");
    if (!t) {
      if (base::Is(t.error(), ErrNoInput)) {
        return Fail(SentenceErr(NoTerminal("paste the token", "it",
                                           std::string(kProgram) + " remote add " + name + " " + *addr +
                                               " < token.txt")));
      }
      return Fail(t.error());
    }
    token = *t;
  }
  token = std::string(Trim(token));
  bool bad = token.empty();
  // The token becomes part of a request header line, where a line break inside it would start
  // another header. The loop uses unsigned char so that bytes from 0x80 up don't turn negative and
  // fall under 0x20.
  for (unsigned char c : token)
    if (c <= 0x20 || c == 0x7F) bad = true;
  if (bad) return Fail(SentenceErr("That isn't a token. Nothing was saved."));

  auto client = Client::New(Remote{name, *addr, token}, http);
  if (!client) return Fail(client.error());
  json::Value answer;
  // Listing the projects proves address and token together before anything is stored; the same
  // answer gives the number of apps.
  if (auto st = client->Do("GET", "projects", nullptr, &answer); !st) {
    Fail(st.error());
    if (!json) *err << "Nothing was saved.\n";
    return 1;
  }
  size_t apps = 0;
  if (answer.is_object()) {
    auto it = answer.find("projects");
    if (it != answer.end() && it->is_array()) apps = it->size();
  }

  auto list = Load();
  if (!list) return Fail(list.error());
  bool replaced = false;
  // An entry of the same name is replaced where it stands, so the order of the list holds. Should
  // the file have duplicates, each is overwritten, and Find, which takes the first, gets the new
  // token.
  for (auto& r : *list) {
    if (r.name == name) {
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

// Shows name and address but not the token, in both forms of output.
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

// Takes out each entry of that name. An unchanged size means there was none, and the file isn't
// written again.
int CLI::Remove(const std::string& name) {
  auto list = Load();
  if (!list) return Fail(list.error());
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
  // Looks without acting: a --to anywhere, or one of the three remote commands, is enough.
  Split s = SplitArgs(args);
  return s.to || IsRemoteCommand(s.words);
}

// The bool in the Outcome says whether the command was dealt with here, the number is what it
// returned. With false the caller still has the arguments to handle.
CLI::Outcome CLI::Dispatch(const std::vector<std::string>& args) {
  if (!Wants(args)) return {0, false};
  Split s = SplitArgs(args);
  json = s.json;
  auto usage = [this] { return Outcome{UsageError(), true}; };
  auto& w = s.words;
  if (w.empty()) return usage();
  if (w[0] == "remote") {
    if (s.to) return usage();
    // Four words are name and address; a fifth is the token itself, and then nothing is asked.
    if (w.size() >= 2 && w[1] == "add" && (w.size() == 4 || w.size() == 5)) {
      return {Add(w[2], w[3], w.size() == 5 ? &w[4] : nullptr), true};
    }
    if (w.size() == 2 && w[1] == "list") return {List(), true};
    if (w.size() == 3 && w[1] == "remove") return {Remove(w[2]), true};
    return usage();
  }
  if (s.target.empty()) return usage();

  const std::string word = w[0];
  std::vector<std::string> rest(w.begin() + 1, w.end());
  if (word == "publish") {
    bool as_new = false;
    // The order matters: --new and --app go first because ParsePublish refuses flags it doesn't
    // know.
    rest = TakeNew(rest, &as_new);
    std::string app;
    if (!TakeApp(rest, &app)) return usage();
    PublishArgs pa;
    if (!ParsePublish(rest, &pa)) return usage();
    return {Publish(s.target, pa, app, as_new), true};
  } else if (word == "new") {
    if (rest.size() != 1 || rest[0].starts_with("-")) return usage();
    return {New(s.target, rest[0]), true};
  } else if (word == "domain" || word == "resources" || word == "tokens") {
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    Client& c = *client;
    const std::string target = s.target;
    // Finder keeps references to the client and the target, so it's good for the calls below and
    // no longer.
    Finder find = [&](const std::string& ref) { return FindApp(c, target, ref); };
    if (word == "domain") return {Domain(c, target, find, rest, json), true};
    if (word == "resources") return {Resources(c, target, find, rest, json), true};
    return {Tokens(c, target, find, rest, json), true};
  } else if (word == "status" || word == "online" || word == "offline") {
    if (rest.size() > 1) return usage();
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    if (sleep) client->sleep = sleep;
    // An empty ref stands for a command that named no app.
    const std::string ref = rest.empty() ? "" : rest[0];
    if (word == "status") return {Status(*client, s.target, ref), true};
    return {SetOnline(*client, s.target, ref, word == "online"), true};
  } else if (word == "logs") {
    int lines = 200;
    // --tail has to be the last pair of words. blog --tail 50 gives 50 lines and leaves blog; 0
    // and 1001 are refused. The limit of four characters comes before stoi, so a long number can't
    // overflow it.
    if (rest.size() >= 2 && rest[rest.size() - 2] == "--tail") {
      const std::string& n = rest.back();
      if (n.empty() || n.size() > 4 || !std::all_of(n.begin(), n.end(), ::isdigit)) return usage();
      lines = std::stoi(n);
      if (lines < 1 || lines > 1000) return usage();
      rest.resize(rest.size() - 2);
    }
    if (rest.size() > 1) return usage();
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    auto app = FindApp(*client, s.target, rest.empty() ? "" : rest[0]);
    if (!app) return {Fail(app.error()), true};
    return {AppLogs(*client, lines, json, *app), true};
  } else if (word == "delete") {
    // --yes counts only as the first word. After the app's name it is a second word, and the usage
    // text follows.
    bool yes = !rest.empty() && rest[0] == "--yes";
    if (yes) rest.erase(rest.begin());
    if (rest.size() > 1) return usage();
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    return {Delete(*client, s.target, rest.empty() ? "" : rest[0], yes), true};
  } else if (word == "undo") {
    if (rest.size() != 1) return usage();
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    return {Undo(*client, s.target, rest[0]), true};
  } else if (word == "jobs") {
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    Client& c = *client;
    const std::string target = s.target;
    return {Jobs(c, target, [&](const std::string& ref) { return FindApp(c, target, ref); }, rest, json), true};
  } else if (word == "backend") {
    return {BackendTo(*this, s.target, rest), true};
  } else if (std::find(BackupCommands.begin(), BackupCommands.end(), word) != BackupCommands.end()) {
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    Client& c = *client;
    const std::string target = s.target;
    return {Backups(c, target, [&](const std::string& ref) { return FindApp(c, target, ref); }, word, json, rest),
            true};
  } else if (word == "places") {
    // Places gets a way to make the client instead of a client, so the catalogue isn't read until
    // it asks.
    return {Places([this, &s] { return ClientFor(s.target); }, s.target, rest, json), true};
  } else if (word == "health" || word == "keys" || word == "git-token") {
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    Client& c = *client;
    const std::string target = s.target;
    auto find = [&](const std::string& ref) { return FindApp(c, target, ref); };
    if (word == "health") return {Health(c, target, find, rest, json), true};
    if (word == "keys") return {Keys(c, target, find, rest, json), true};
    return {GitTokens(c, target, find, rest, json), true};
  } else if (word == "database") {
    auto client = ClientFor(s.target);
    if (!client) return {Fail(client.error()), true};
    Client& c = *client;
    const std::string target = s.target;
    return {Database(c, target, [&](const std::string& ref) { return FindApp(c, target, ref); }, rest, json), true};
  } else if (word == "db") {
    return {DBConnectTo(s.target, rest), true};
  } else if (word == "recovery-key") {
    // Answered without a client, so the request ends on this computer.
    return {Fail(SentenceErr("The recovery key is only set up on the computer itself: run `" +
                             std::string(kProgram) + " " + word + "` there. Nothing was sent.")),
            true};
  }
  return usage();
}

}  // namespace qv::remotes
