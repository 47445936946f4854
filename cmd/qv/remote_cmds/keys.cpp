// App keys and git access tokens, here and on another server. The secret
// values are read once, sent in the one request that carries them, and
// never printed.
#include <unistd.h>

#include <termios.h>

#include <cctype>
#include <chrono>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/text.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/api/git.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
using base::Result;
namespace json = base::json;

namespace {

constexpr std::string_view kProgram = "quorvane";
// The most bytes a piped value may have; ReadValue reads up to one byte more to notice a longer
// one.
constexpr size_t kMaxValue = 65536;

// The leading space is part of the result, so callers append it straight after a word and get
// nothing extra when no server is named.
std::string On(const std::string& server) { return server.empty() ? "" : " on " + server; }


// The same secret never stays in memory longer than the request.
void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as useless.
  // They must come before clear(), which sets the size the loop runs on to zero.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

int KeysUsage(std::ostream& err) {
  err << UsageOf("keys");
  return 2;
}

int GitTokenUsage(std::ostream& err) {
  err << UsageOf("git-token");
  return 2;
}

// Splits "--app <app>" and, where allowed, "--public" from the positional
// words; false on any other option word.
bool ScanWords(const std::vector<std::string>& words, bool allow_public, std::vector<std::string>* pos,
               std::string* app, bool* has_app, bool* pub) {
  // When --app is given twice the last one counts: "--app x --app blog" leaves blog. On false the
  // outputs may be partly filled, so callers stop there without using them.
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (allow_public && w == "--public") {
      *pub = true;
    } else if (w == "--app" && i + 1 < words.size()) {
      *app = words[++i];
      *has_app = true;
    } else if (w.starts_with("-")) {
      // An "--app" with no word after it ends up here too, as does "--public" where it isn't
      // allowed.
      return false;
    } else {
      pos->push_back(w);
    }
  }
  return true;
}

}  // namespace

// A name has 1 to 128 characters, all ASCII letters, digits or underscores, and doesn't begin with
// a digit: "A_1" and "_x" pass, "1ABC" and "a-b" don't.
bool KeyNameOK(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  // The cast is needed because isalnum is undefined for negative char values, which bytes above
  // 0x7F become where char is signed. The 0x7F test in the loop then refuses such bytes even if
  // the locale calls them letters.
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!word(c) || static_cast<unsigned char>(c) > 0x7F) return false;
  return true;
}

std::optional<std::string> GitHost(std::string_view text) {
  std::string t = base::TrimSpace(text);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host = t;
  if (t.find("://") != std::string::npos) {
    // Lowercasing came first, so the scheme matches in any case; any other scheme, http and ssh
    // included, is refused.
    if (!t.starts_with("https://")) return std::nullopt;
    host = t.substr(8);
    // Without a slash find gives npos, and substr then keeps the whole text.
    host = host.substr(0, host.find('/'));
  }
  auto norm = api::NormalizeGitHost(host);
  if (!norm || !api::GitHostOK(*norm)) return std::nullopt;
  return norm;
}

// Shows the time in this machine's own zone, to the minute. Text that doesn't parse as a time is
// shown as it came, made printable, rather than lost.
std::string LocalMinute(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return Printable(rfc3339);
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
  return b;
}

// The prompt goes to err, so out holds nothing but the command's answer, also with --json. A
// terminal gives one line, read with echo off; other input is read to its end, so a piped value
// may span lines.
Result<std::string> CLI::ReadValue(std::string_view prompt) {
  *err << prompt;
  err->flush();
  if (Terminal()) {
    struct termios old, quiet;
    ::tcgetattr(stdin_fd, &old);
    // Only the echo flag changes in the copy; old stays as read, so the terminal can be put back
    // after the loop whether the read succeeded or failed.
    quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(stdin_fd, TCSANOW, &quiet);
    std::string line;
    Err failed;
    char c;
    while (true) {
      ssize_t n = ::read(stdin_fd, &c, 1);
      // A signal can interrupt the read before it gets anything; that isn't the end of the input.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = base::SysErr("remotes: read the value", errno);
      // End of input finishes the line just as a newline does, and a read error leaves the loop
      // here with failed set.
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::tcsetattr(stdin_fd, TCSANOW, &old);
    *err << '\n';
    if (failed) {
      Wipe(line);
      return failed;
    }
    return line;
  }
  *err << '\n';
  std::string value;
  // A negative descriptor means there is no input: the value stays empty, which Keys then refuses.
  if (stdin_fd >= 0) {
    char buf[8192];
    while (value.size() <= kMaxValue) {
      // Asks for one byte past the limit at most. With 65536 bytes read, want is 1: end of input
      // then means the value just fits, and one more byte makes it too long. The loop condition
      // keeps want from reaching 0, which would look like end of input.
      size_t want = std::min(sizeof buf, kMaxValue + 1 - value.size());
      ssize_t n = ::read(stdin_fd, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Wipe(value);
        return base::SysErr("remotes: read the value", errno);
      }
      if (n == 0) break;
      value.append(buf, static_cast<size_t>(n));
    }
  }
  // Measured before the line ending is taken off, so a final newline counts toward the limit.
  if (value.size() > kMaxValue) {
    Wipe(value);
    return SentenceErr("That value is too long (64 KB at most). Nothing was saved.");
  }
  // One line ending is dropped, as a file or echo adds it: "v\n\n" becomes "v\n", and "line
  // two\r\n" loses both characters. Line breaks inside the value stay.
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  return value;
}

// The words are checked for shape first, then find turns the --app word (empty when none was
// given) into an app, and its id goes into every request below.
int CLI::Keys(API& api, const std::string& server, const std::function<Result<json::Value>(const std::string&)>& find,
              const std::vector<std::string>& words, bool json_mode) {
  json = json_mode;
  std::vector<std::string> pos;
  std::string ref;
  bool has_app = false, pub = false;
  if (!ScanWords(words, true, &pos, &ref, &has_app, &pub)) return KeysUsage(*err);
  if (pos.empty()) return KeysUsage(*err);
  const std::string& verb = pos[0];
  if (verb == "list" && (pos.size() != 1 || pub)) return KeysUsage(*err);
  if ((verb == "set" || verb == "remove") && pos.size() != 2) return KeysUsage(*err);
  // After these checks every verb but "list" has exactly two words, which is what makes pos[1]
  // below valid. An unknown verb with two words still passes.
  if (verb != "list" && verb != "set" && pos.size() != 2) return KeysUsage(*err);
  if (pub && verb != "set") return KeysUsage(*err);

  auto app = find(ref);
  if (!app) return Fail(app.error());
  const std::string name = Printable(Str(*app, "name")), on = On(server);

  if (verb == "list") {
    json::Value answer;
    if (auto st = api::call::ListKeys(api, Str(*app, "id"), &answer); !st) return Fail(st.error());
    // A null or missing list becomes an empty array, so --json prints {"keys":[]} and the loop
    // below has something to walk.
    json::Value keys = At(answer, "keys").is_array() ? At(answer, "keys") : json::Value::array();
    json::Value v = json::Value::object();
    v["keys"] = keys;
    return Done(v, [&](std::ostream& o) {
      if (keys.empty()) {
        o << name << " has no keys" << on << ". Add one with: " << kProgram << " keys set <NAME>\n";
        return;
      }
      for (const auto& k : keys) {
        o << Printable(Str(k, "name")) << "  " << Printable(Str(k, "scope"))
          << (remotes::Flag(k, "set") ? "" : "  (not set)") << '\n';
      }
    });
  }
  // An unknown verb is refused only after the lookup, so with an unknown app the user hears about
  // the app first.
  if (verb != "set" && verb != "remove") return KeysUsage(*err);

  const std::string& key = pos[1];
  if (verb == "remove") {
    // The name becomes part of the request's path, so it is checked before anything is sent.
    if (!KeyNameOK(key)) {
      return Fail(SentenceErr("Use letters, digits and _ for a key's name, not starting with a digit. Nothing was "
                              "changed."));
    }
    if (auto st = api::call::DeleteKey(api, Str(*app, "id"), key, nullptr); !st) {
      return Fail(st.error());
    }
    json::Value v = {{"removed", key}};
    return Done(v, [&](std::ostream& o) { o << "Removed " << key << " from " << name << on << ".\n"; });
  }

  // Checked before the prompt, so nobody types a secret for a name that can't be saved.
  if (!KeyNameOK(key)) {
    return Fail(SentenceErr("Use letters, digits and _ for a key's name, not starting with a digit. Nothing was "
                            "saved."));
  }
  auto value = ReadValue("Value for " + key + " (it isn't shown here): ");
  if (!value) return Fail(value.error());
  if (value->empty()) return Fail(SentenceErr("The value is empty. Nothing was saved."));
  const std::string scope = pub ? "public" : "private";
  json::Value answer;
  base::Status st;
  {
    json::Value body = {{"scope", scope}, {"value", std::move(*value)}};
    Wipe(*value);
    st = api::call::SetKey(api, Str(*app, "id"), key, &body, &answer);
    // get_ref reaches the string inside the body rather than a copy of it. This runs before the
    // status is looked at, so a failed request is covered too.
    Wipe(body["value"].get_ref<std::string&>());
  }
  if (!st) return Fail(st.error());
  // A change waiting for approval is a successful answer, but the value must not be reported as
  // saved, so this comes before the "Saved" line.
  if (const json::Value& p = At(answer, "pending_approval"); p.is_object()) {
    json::Value v = {{"pending_approval", p}};
    return Done(v, [&](std::ostream& o) {
      o << "Making " << key << " public needs approval: run `" << kProgram << " approve " << Printable(Str(p, "id"))
        << "`" << on << ".\n";
    });
  }
  json::Value v = {{"scope", scope}, {"set", key}};
  return Done(v, [&](std::ostream& o) {
    o << "Saved " << key << " (" << scope << ") for " << name << on << ". A running app restarts to use it.\n";
  });
}

// Sorts the words into list, add or remove before any request. Add checks the host, then the app,
// then reads the token, so the user isn't asked for a secret that an earlier mistake would waste.
int CLI::GitTokens(API& api, const std::string& server,
                   const std::function<Result<json::Value>(const std::string&)>& find,
                   const std::vector<std::string>& words, bool json_mode) {
  json = json_mode;
  std::vector<std::string> pos;
  std::string ref;
  bool has_app = false, pub = false;
  if (!ScanWords(words, false, &pos, &ref, &has_app, &pub)) return GitTokenUsage(*err);
  const std::string on = On(server);
  if (!has_app && (pos.empty() || (pos.size() == 1 && pos[0] == "list"))) return GitTokenList(api, on);
  // Add doesn't require --app here, so that forgetting it gets the specific QV-GIT-011 answer
  // below instead of the usage. Remove without --app does get the usage.
  const bool add = pos.size() == 2 && pos[0] == "add";
  const bool remove = has_app && !pos.empty() && pos.size() <= 2 && pos[0] == "remove";
  if (!add && !remove) return GitTokenUsage(*err);

  std::string host;
  // Remove may name a host as well. It must be well formed, but the request carries only the app's
  // id.
  if (pos.size() == 2) {
    auto h = GitHost(pos[1]);
    if (!h) return Fail(AsErr(CatalogErr("QV-GIT-007")));
    host = *h;
  }
  if (add && !has_app) return Fail(AsErr(CatalogErr("QV-GIT-011", {{"host", host}})));

  auto app = find(ref);
  if (!app) return Fail(app.error());
  const std::string name = Printable(Str(*app, "name")), id = Str(*app, "id");

  if (remove) {
    if (auto st = api::call::DeleteAppGitToken(api, id, nullptr); !st) {
      const auto* ce = base::As<errors::Error>(st.error());
      const auto* r = base::As<Refusal>(st.error());
      // A server may say "not found" with a catalogued id or with a bare 404. The app itself was
      // just found, so both are taken to mean that it has no token.
      if ((ce && ce->id == errors::Id("QV-MACHINE-003")) || (r && r->Status() == 404)) {
        return Fail(SentenceErr(name + " has no git token" + on + "."));
      }
      return Fail(st.error());
    }
    json::Value v = {{"removed", id}};
    return Done(v, [&](std::ostream& o) { o << "Removed " << name << "'s git token" << on << ".\n"; });
  }

  auto token = ReadSecret("Paste the access token for " + host + " (it isn't shown here): ");
  if (!token) {
    // With nothing to read from, the answer is the same command with the token passed in from a
    // file. It repeats the app as the user typed it and adds --to when a server was named.
    if (base::Is(token.error(), ErrNoInput)) {
      std::string cmd = std::string(kProgram) + " git-token add " + host + " --app " + Printable(ref);
      if (!server.empty()) cmd += " --to " + server;
      cmd += " < token.txt";
      return Fail(SentenceErr(NoTerminal("paste the access token", "it", cmd)));
    }
    return Fail(token.error());
  }
  // Checked here so that a token with a space in it, for example, is refused before it leaves this
  // machine.
  if (!api::GitTokenOK(*token)) {
    Wipe(*token);
    return Fail(AsErr(CatalogErr("QV-GIT-007")));
  }
  base::Status st;
  {
    json::Value body = {{"host", host}, {"token", std::move(*token)}};
    Wipe(*token);
    st = api::call::SetAppGitToken(api, id, &body, nullptr);
    // Overwrites the token in the body itself, whether or not the request succeeded.
    Wipe(body["token"].get_ref<std::string&>());
  }
  if (!st) return Fail(st.error());
  json::Value v = {{"added", host}, {"app", id}};
  return Done(v, [&](std::ostream& o) {
    o << "Saved the git token for " << host << " to " << name << on << ". Only " << name
      << " fetches with it; it isn't shown again.\n";
  });
}

// Built from the list of all apps: those without a git_token object are skipped. The rows keep the
// server's text as it is for --json; only the lines for people go through Printable.
int CLI::GitTokenList(API& api, const std::string& on) {
  json::Value answer;
  if (auto st = api::call::Projects(api, &answer); !st) return Fail(st.error());
  json::Value rows = json::Value::array();
  if (At(answer, "projects").is_array()) {
    for (const auto& p : At(answer, "projects")) {
      const json::Value& t = At(p, "git_token");
      if (!t.is_object()) continue;
      rows.push_back({{"app", Str(p, "name")}, {"id", Str(p, "id")}, {"host", Str(t, "host")}, {"added", Str(t, "added")}});
    }
  }
  json::Value v = {{"git_tokens", rows}};
  return Done(v, [&](std::ostream& o) {
    if (rows.empty()) {
      o << "No app has a git token" << on << ". To publish a private repository into an app, add one with: "
        << kProgram << " git-token add github.com --app <app>\n";
      return;
    }
    for (const auto& r : rows) {
      o << Printable(Str(r, "app")) << "  " << Printable(Str(r, "host")) << "  added " << LocalMinute(Str(r, "added"))
        << '\n';
    }
  });
}

}  // namespace qv::remotes
