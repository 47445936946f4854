// The sign-in half of the Backend: its providers, reading a provider's
// client ID and secret without ever taking them from the command line, and
// the lines of the sign-in answers.
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/text.h"
#include "cmd/qv/remote_cmds/backend.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

std::string OnOffWord(bool on) { return on ? "on" : "off"; }

// Anything but an array gives an empty list, and entries that aren't strings are dropped, so
// RedirectLine can join the result without checking types.
std::vector<std::string> CleanList(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& x : v)
      if (x.is_string()) out.push_back(Printable(x.get<std::string>()));
  }
  return out;
}

std::string CallbackLine(const std::string& name, const json::Value& auth) {
  const std::string url = Printable(Str(auth, "callback_url"));
  if (url.empty()) {
    return "Callback URL for Google and GitHub: none yet: " + name + " has no public address until it is online.";
  }
  return "Callback URL for Google and GitHub: " + url;
}

}  // namespace

// An empty result means the word has no label here; ImportLines tests for that and falls back to
// the word itself.
std::string ProviderLabel(std::string_view word) {
  if (word == "google") return "Google";
  if (word == "github") return "GitHub";
  return "";
}

// Returns both answers, or ErrNoInput when stdin gave not a single byte. The limit max covers the
// piped bytes of both lines together, newlines included; the terminal branch doesn't use it.
base::Result<std::pair<std::string, std::string>> ReadTwo(CLI& cli, const std::string& first, const std::string& second,
                                                          size_t max) {
  if (cli.Terminal()) {
    QV_ASSIGN(std::string a, cli.ReadSecret(first));
    QV_ASSIGN(std::string b, cli.ReadSecret(second));
    return std::make_pair(std::move(a), std::move(b));
  }
  // Byte by byte, so that nothing past the two lines is taken from a stdin
  // that others may still read.
  std::string lines[2];
  size_t line = 0, taken = 0;
  // The check on line also keeps lines[line] in bounds. When max runs out, what was read so far is
  // the answer: with max 4096 and a first line of 5000 bytes, the first value has 4096 bytes and
  // the second is empty.
  while (cli.stdin_fd >= 0 && line < 2 && taken < max) {
    char c;
    ssize_t n = ::read(cli.stdin_fd, &c, 1);
    if (n < 0) {
      // A signal can interrupt read before it delivers anything; that is no failure, so the same
      // byte is asked for again.
      if (errno == EINTR) continue;
      return base::SysErr("read stdin", errno);
    }
    if (n == 0) break;
    ++taken;
    if (c == '\n') {
      ++line;
    } else {
      lines[line] += c;
    }
  }
  // This counts bytes, not text: a lone newline makes taken 1 and yields two empty values, which
  // are left for the callers to judge.
  if (taken == 0) return ErrNoInput;
  // A last line without a newline counts too, since end of input just ends the loop. Only the ends
  // are trimmed; blanks inside a value stay.
  return std::make_pair(std::string(base::TrimSpace(lines[0])), std::string(base::TrimSpace(lines[1])));
}

base::Result<std::pair<std::string, std::string>> ReadProvider(CLI& cli, const std::string& label) {
  return ReadTwo(cli, label + " client ID: ", label + " client secret: ", 4096);
}

std::string ConfirmLine(const std::string& name, bool on) {
  if (on) {
    return "Confirm email is on for " + name + " (recommended): new users confirm their email before they sign in.";
  }
  return "Confirm email is off for " + name + ": anyone signs up with an email and a password, and no mail is sent.";
}

// The firewall text needs a mail_from as well; with a firewall note alone, the missing sending
// domain is reported instead. Of to, only whether it is empty matters here.
std::string MailLine(const std::string& to, const json::Value& auth) {
  if (remotes::Flag(auth, "mail_ready")) return "Mail: goes out from " + Printable(Str(auth, "mail_from")) + ".";
  if (!Str(auth, "firewall").empty() && !Str(auth, "mail_from").empty()) {
    return "Mail: can't go out while this computer's firewall blocks it (below).";
  }
  return "Mail: can't go out yet: no sending domain is verified. Add one in Settings › Alerts › Email (or `quorvane "
         "email domain add mail.example.com`" +
         std::string(to.empty() ? "" : " on the server") +
         "). Until then only sign-up with confirm-email off works; magic links and password resets need mail.";
}

// The flag in to is put directly behind the URL, so it must bring its own leading space, as in "
// --to home".
std::string RedirectLine(const std::string& name, const std::string& to, const json::Value& auth) {
  const auto own = CleanList(At(auth, "addresses")), added = CleanList(At(auth, "redirects"));
  return "Redirects: " + (own.empty() ? std::string("its own addresses") : Join(own, ", ")) + " (always), and " +
         (added.empty() ? "none added (add one: `quorvane backend " + name +
                              " auth redirect add http://localhost:3000" + to + "`)"
                        : Join(added, ", ")) +
         ".";
}

// The firewall note has to stay last, because MailLine refers to it with "(below)".
std::vector<std::string> AuthLines(const std::string& name, const std::string& to, bool website,
                                   const json::Value& auth) {
  std::vector<std::string> out;
  if (remotes::Flag(auth, "running")) {
    out.push_back("Sign-in for " + name + " is running.");
  } else {
    out.push_back("Sign-in for " + name + (website ? " starts once it is online." : " starts with the app."));
  }
  out.push_back(MailLine(to, auth));
  out.push_back(ConfirmLine(name, remotes::Flag(auth, "confirm_email")));
  out.push_back("Google: " + OnOffWord(remotes::Flag(auth, "google")) + " · GitHub: " + OnOffWord(remotes::Flag(auth, "github")));
  out.push_back(RedirectLine(name, to, auth));
  out.push_back(CallbackLine(name, auth));
  if (std::string fw = Printable(Str(auth, "firewall")); !fw.empty()) out.push_back(fw);
  return out;
}

// The narrow forms are tested first: a list, then a changed setting, then a provider. What is left
// gets the whole view from AuthLines.
std::vector<std::string> AuthCallLines(const std::string& name, const std::string& to, bool website,
                                       const BackendCall& call, const json::Value& auth) {
  if (call.list) return {RedirectLine(name, to, auth)};
  if (call.provider.empty() && call.auth) {
    const BackendAuthRequest& req = *call.auth;
    // The wording follows the server's answer, not the request: if on was asked for and the answer
    // says false, the line says off. The two redirect lines that follow repeat the URL from the
    // request instead.
    if (req.confirm_email) return {ConfirmLine(name, remotes::Flag(auth, "confirm_email"))};
    if (!req.add_redirect.empty()) {
      return {"Sign-in for " + name + " may now send people back to " + Printable(req.add_redirect) + "."};
    }
    // A request with neither confirm_email nor add_redirect is taken to be a removal.
    return {"Sign-in for " + name + " no longer sends people back to " + Printable(req.remove_redirect) + "."};
  }
  const std::string label = ProviderLabel(call.provider);
  if (!call.provider.empty() && call.on) {
    const std::string url = Printable(Str(auth, "callback_url"));
    return {label + " sign-in is on for " + name + ".",
            url.empty()
                ? "Its callback URL comes once " + name + " is online: <address>/auth/v1/callback. Register it at " +
                      label + " then."
                : "Register this callback URL at " + label + " (its OAuth app's redirect or callback URL): " + url};
  }
  if (!call.provider.empty()) {
    return {label + " sign-in is off for " + name + "; its client ID and secret are removed here."};
  }
  return AuthLines(name, to, website, auth);
}

}  // namespace qv::remotes
