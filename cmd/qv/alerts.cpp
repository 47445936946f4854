// What needs the owner now, what was fixed lately, which kinds are
// e-mailed, and one line e-mailed on behalf of the owner's own scripts.
#include "cmd/qv/alerts.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"

namespace qv::client {

namespace json = base::json;
namespace hg = qv::helpgroups;

namespace {

// Counted in characters, not bytes.
constexpr size_t kMaxLine = 500;
const std::vector<std::string> kLevels = {"error", "warning", "info"};

std::string Kinds() {
  std::vector<std::string> k;
  for (const auto& [kind, words] : AlertKindWords()) k.push_back(kind);
  return Join(k, ", ");
}

// The pointer leads into the static table, so it stays good after the return; null means an
// unknown kind.
const std::string* WordsOf(const std::string& kind) {
  for (const auto& [k, words] : AlertKindWords())
    if (k == kind) return &words;
  return nullptr;
}

// OneLine goes first and turns control characters into blanks; Printable then deals with what is
// left, such as invalid bytes.
std::string Shown(std::string_view s) { return remotes::Printable(OneLine(s)); }

// Whether s is valid UTF-8, and its length in characters.
bool Characters(std::string_view s, size_t* n) {
  *n = 0;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    // Size 1 tells a broken byte from a real U+FFFD in the text, which takes three bytes and is
    // accepted.
    if (r.r == base::kRuneError && r.size == 1) return false;
    s.remove_prefix(static_cast<size_t>(r.size));
    ++*n;
  }
  return true;
}

}  // namespace

// This order is also the order of the switches in the view and of the kinds named in a usage
// error.
const std::vector<std::pair<std::string, std::string>>& AlertKindWords() {
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"crash", "An app keeps crashing"},
      {"start", "An app doesn't start after the computer restarts"},
      {"backup", "A backup fails"},
      {"place", "A backup place can't be reached for 2 hours"},
      {"disk", "The disk is almost full"},
      {"key", "The Tailscale sign-in is due"},
      {"update", "An update is ready"},
  };
  return kinds;
}

std::string OneLine(std::string_view s) {
  std::string blanked;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    std::string_view raw = s.substr(0, static_cast<size_t>(r.size));
    s.remove_prefix(static_cast<size_t>(r.size));
    // The tests are on decoded characters because bytes 128 to 159 also occur inside ordinary
    // ones: "É" is 0xC3 0x89, and blanking 0x89 would break it.
    if (r.r < 32 || r.r == 127 || (r.r >= 128 && r.r <= 159)) {
      blanked += ' ';
    } else {
      blanked += raw;  // invalid bytes stay for Printable to mark
    }
  }
  std::string out;
  // A blank is only remembered here and written when another character follows, so leading and
  // trailing ones vanish: "  a \n b " becomes "a b".
  bool space = false;
  for (char ch : blanked) {
    if (ch == ' ') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return out;
}

void AlertsLines(std::ostream& o, const json::Value& alerts, const json::Value& per_kind, bool email_on) {
  std::vector<const json::Value*> now, fixed;
  if (alerts.is_array()) {
    // An alert with no cleared time is still going on. The lists hold pointers into alerts, which
    // must stay unchanged while they are used.
    for (const auto& a : alerts) (Str(a, "cleared").empty() ? now : fixed).push_back(&a);
  }
  if (now.empty()) {
    o << "Nothing is wrong now.\n";
  } else {
    o << "Now:\n";
    for (const auto* a : now) {
      const std::string seen = Str(*a, "first_seen");
      o << "  " << (seen.empty() ? "" : remotes::LocalMinute(seen)) << "  " << Shown(Str(*a, "title"));
      if (std::string sent = Str(*a, "sent"); !sent.empty()) o << " (emailed " << remotes::LocalMinute(sent) << ")";
      o << "\n    " << Shown(Str(*a, "body")) << '\n';
    }
  }
  if (!fixed.empty()) {
    o << "Fixed in the last 30 days:\n";
    for (const auto* a : fixed) {
      o << "  " << remotes::LocalMinute(Str(*a, "cleared")) << "  " << Shown(Str(*a, "title")) << '\n';
    }
  }
  if (email_on) {
    o << "Email me when (recommended: all on):\n";
  } else {
    o << "Email is off, so alerts aren't emailed. Turn it on: quorvane email set --to <the email address of your "
         "Resend account>\n"
      << "Once email is on, email me when (recommended: all on):\n";
  }
  for (const auto& [kind, words] : AlertKindWords()) {
    // Without an object of switches every kind counts as on; once there is one, a kind missing
    // from it shows as off.
    const bool on = !per_kind.is_object() || Flag(per_kind, kind.c_str());
    o << fmt::format("  {:<4} {:<7} {}\n", on ? "on" : "off", kind, words);
  }
  o << "Switch one: quorvane alerts <kind> on|off \u00b7 Send a test alert: quorvane alerts test\n";
}

namespace {

int AlertsCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.empty()) {
    json::Value list;
    // Both reads come before any output, so if either fails, the error is all that is printed.
    if (auto st = api::call::Alerts(c.c, &list, "all=1"); !st) return c.Fail(st.error());
    // The answer may be a bare array or an object with the array under "alerts"; anything else is
    // shown as an empty list.
    if (!list.is_array()) list = At(list, "alerts").is_array() ? At(list, "alerts") : json::Value::array();
    json::Value email;
    if (auto st = api::call::Email(c.c, &email); !st) return c.Fail(st.error());
    json::Value view = {{"alerts", list}, {"email", At(email, "alerts")}, {"email_on", Flag(email, "on")}};
    return c.Done(view, [&](std::ostream& o) { AlertsLines(o, list, At(email, "alerts"), Flag(email, "on")); });
  }
  // "test" is looked for before the kinds. With a further word it gets past this: "test now" ends
  // in the general usage error, "test on" in the list of kinds.
  if (w.size() == 1 && w[0] == "test") {
    if (auto st = api::call::TestAlert(c.c, nullptr, nullptr); !st) return c.Fail(st.error());
    return c.Done(json::Value{{"sent", true}}, [](std::ostream& o) {
      o << "Test alert sent. Look for it in your inbox (and its spam folder).\n";
    });
  }
  if (w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
    const std::string* words = WordsOf(w[0]);
    // An unknown kind stops here, before a request is made.
    if (!words) return hg::UsageErr(c.err, "alerts", "the kinds are " + Kinds());
    const bool on = w[1] == "on";
    json::Value body = {{"on", on}};
    json::Value answer;
    if (auto st = api::call::SetAlertKind(c.c, w[0], &body, &answer); !st) {
      return c.Fail(st.error());
    }
    return c.Done(answer, [&](std::ostream& o) {
      o << '"' << *words << '"'
        << (on ? " alerts are emailed again." : " alerts aren't emailed any more. They still show here and in the "
                                                "dashboard.")
        << '\n';
    });
  }
  return hg::UsageErr(c.err, "alerts", hg::WhatWrong("alerts", w));
}

int AlertCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.empty() || w[0] != "send") return hg::UsageErr(c.err, "alert", hg::WhatWrong("alert", w));
  size_t i = 1;
  std::string level = "error";
  // --level is an option only right after "send"; further on it is part of the line. So a script's
  // text may contain the word "--level" without being refused.
  if (i < w.size() && w[i] == "--level") {
    if (i + 1 >= w.size() || std::find(kLevels.begin(), kLevels.end(), w[i + 1]) == kLevels.end()) {
      return hg::UsageErr(c.err, "alert", "--level takes " + Join(kLevels, ", "));
    }
    level = w[i + 1];
    i += 2;
  }
  // The shell has already split the line, so its words are put together again with one blank
  // between them: backup of db becomes "backup of db". Blanks inside a quoted word are kept.
  const std::string line = Join(std::vector<std::string>(w.begin() + static_cast<long>(i), w.end()), " ");
  if (base::TrimSpace(line).empty()) return hg::UsageErr(c.err, "alert", "the line to send is missing");
  size_t n = 0;
  // Invalid UTF-8 has no character count to compare, so it is refused along with lines that are
  // too long. Exactly 500 characters pass.
  if (!Characters(line, &n) || n > kMaxLine) {
    return hg::UsageErr(c.err, "alert", fmt::format("the line can have at most {} characters", kMaxLine));
  }
  json::Value body = {{"level", level}, {"line", line}};
  // A failed send must reach the exit status, since the calling script has no other sign that
  // nobody was told.
  if (auto st = api::call::SendAlert(c.c, &body, nullptr); !st) return c.Fail(st.error());
  return c.Done(json::Value{{"sent", true}}, [](std::ostream& o) { o << "Alert emailed.\n"; });
}

}  // namespace

std::span<const Row> AlertRows() {
  static const Row rows[] = {
      {.forms = {"alerts ..."},
       .run = Rest(AlertsCmd),
       .help = {{"computer", 90,
         R"(  alerts | alerts test | alerts <kind> on|off   (what you are told about; test: send a test alert now))"}}},
      {.forms = {"alert ..."},
       .run = Rest(AlertCmd),
       .help = {{"computer", 100,
         R"(  alert send [--level error|warning|info] <line>   (email one line to the alert address now, for your own scripts on
                   this computer; error when no level is given; exits 1 when it wasn't sent))"}}},
  };
  // The rows are static because the span only points at them.
  return rows;
}

}  // namespace qv::client
