// Where alerts are e-mailed and which domains mail comes from. Mail goes
// out through the owner's own account at the sending service; its key is
// pasted once, sent once and never shown.
#include <cctype>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/alerts.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/domain.h"
#include "core/api/email_check.h"

// The sending service's addresses: settings of this build.
#ifndef QV_MAIL_SITE
#define QV_MAIL_SITE "https://resend.com"
#endif
#ifndef QV_MAIL_KEYS_PAGE
#define QV_MAIL_KEYS_PAGE "https://resend.com/api-keys"
#endif
#ifndef QV_MAIL_KEY_PREFIX
#define QV_MAIL_KEY_PREFIX "re_"
#endif
#ifndef QV_MAIL_TEST_SENDER
#define QV_MAIL_TEST_SENDER "onboarding@resend.dev"
#endif

namespace qv::client {

namespace json = base::json;
namespace hg = qv::helpgroups;
using remotes::Printable;

namespace {

// In bytes; a key of exactly 256 still passes.
constexpr size_t kMaxKey = 256;
constexpr const char* kResendAddress = "<the email address of your Resend account>";

// For text that is shown. Values that are compared or put into a request or a JSON answer are read
// with Str, so that they stay as the daemon sent them.
std::string P(const json::Value& v, const char* key) { return Printable(Str(v, key)); }

// Overwrites the characters before dropping them, because clear() alone only sets the length and
// leaves them in memory. The pointer is volatile so that the compiler can't leave out writes to a
// string nobody reads again. Only this string's current buffer is covered: each copy needs its own
// call.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}


// The domain as the routes take it; QV-EMAIL-007 on stderr when it is none.
std::optional<std::string> Domain(Cmd& c, const std::string& typed) {
  auto d = api::NormalizeDomain(typed);
  if (!d) {
    // The error is printed here, so a caller that gets nullopt just returns 1 and adds no message
    // of its own.
    PrintErr(c.json, c.err, remotes::AsErr(remotes::CatalogErr("QV-EMAIL-007")));
    return std::nullopt;
  }
  return *d;
}

// Prints the DNS records that are still to be set: a record marked ok is skipped, and without a
// list nothing is printed. Both callers print the heading that these lines belong under.
void Records(std::ostream& o, const json::Value& domain) {
  const json::Value& records = At(domain, "records");
  if (!records.is_array()) return;
  for (const auto& r : records) {
    if (Flag(r, "ok")) continue;
    // The type is padded to five columns, so an MX and a TXT record line up.
    o << fmt::format("  {:<5} {}  {}", P(r, "type"), P(r, "name"), P(r, "value"));
    if (int64_t prio = Num(r, "priority"); prio != 0) o << "  (priority " << prio << ")";
    o << '\n';
  }
}

// Saves the key, the address or both. A nullopt means that --to wasn't given. The address is
// checked and the daemon is asked before the prompt, so nobody pastes a key only to learn that the
// address was wrong or the daemon isn't answering.
int EmailSet(Cmd& c, const std::optional<std::string>& to) {
  if (to && !EmailAddressOK(*to)) {
    PrintErr(c.json, c.err, remotes::AsErr(remotes::CatalogErr("QV-EMAIL-005")));
    return 1;
  }
  // Read for key_set, which decides whether the prompt may offer to keep the earlier key.
  json::Value now;
  if (auto st = api::call::Email(c.c, &now); !st) return c.Fail(st.error());
  c.err << "Send alerts by email through your own Resend account (free):\n"
        << "1. Sign up or sign in at " << QV_MAIL_SITE << " with the email address the alerts should go to.\n"
        << "2. Open " << QV_MAIL_KEYS_PAGE
        << ", press \"Create API Key\", choose Full access (recommended: it also lets Quorvane add your own domain; a "
           "Sending access key sends alerts only), and copy the key (it starts with "
        << QV_MAIL_KEY_PREFIX << ").\n"
        << "3. Paste the key here and press Enter (it isn't shown while you type)."
        << (to && Flag(now, "key_set") ? " Press Enter alone to keep the key you set before." : "") << '\n';
  // ReadKey waits for the user, so the instructions have to be out before it starts.
  c.err.flush();
  auto line = ReadKey(c);
  // No input at all and a line of blanks both become an empty key. The key is a trimmed copy, so
  // the line it came from is wiped separately.
  std::string key = line ? base::TrimSpace(*line) : "";
  if (line) Wipe(*line);
  // Enter alone is a valid answer with --to, where the address is still worth sending. Without
  // --to there would be nothing to send.
  if (key.empty() && !to) {
    c.err << "No key was pasted; nothing changed.\n";
    return 1;
  }
  // Codes 33 to 126 are the visible ASCII characters, so a key with a space inside, a control
  // character or an accented letter is refused. The prefix isn't tested here, and an empty key
  // passes, which the --to case relies on.
  bool shaped = key.size() <= kMaxKey;
  for (unsigned char ch : key)
    if (ch < 33 || ch > 126) shaped = false;
  if (!shaped) {
    Wipe(key);
    c.err << "That isn't a Resend API key (one is a single word that starts with " << QV_MAIL_KEY_PREFIX
          << "); nothing changed.\n";
    return 1;
  }
  // Only what was given goes into the body: with Enter alone there is no key field, and without
  // --to there is no address field.
  json::Value body = json::Value::object();
  if (!key.empty()) body["key"] = key;
  if (to && !to->empty()) body["to"] = *to;
  // The body holds its own copy by now, which has to live until the call is over.
  Wipe(key);
  json::Value answer;
  auto st = api::call::SetEmail(c.c, &body, &answer);
  // get_ref reaches the string inside the body; get would wipe a copy and leave the key where it
  // is. This stands before the check of st so that a failed call clears the key as well.
  if (body.contains("key")) Wipe(body["key"].get_ref<std::string&>());
  if (!st) return c.Fail(st.error());
  return c.Done(answer, [&](std::ostream& o) {
    // The daemon's answer picks the text, not what was typed: on means that alerts can go out,
    // key_set alone means that the address is missing, and the rest means an address without a
    // key.
    if (Flag(answer, "on")) {
      o << "Email is set: alerts go to " << P(answer, "to") << ". Send a test email: quorvane email test\n";
    } else if (Flag(answer, "key_set")) {
      o << "Key saved. Now add the address alerts go to: quorvane email set --to " << kResendAddress << '\n';
    } else {
      o << "The address is saved: alerts will go to " << P(answer, "to")
        << ". Email isn't on yet: it needs your Resend key. Add it with: quorvane email set\n";
    }
  });
}

// Lists the sending domains after a fresh check of those not yet verified, so running the command
// again is how a user learns that the DNS records were found.
int EmailDomains(Cmd& c) {
  json::Value email;
  if (auto st = api::call::Email(c.c, &email); !st) return c.Fail(st.error());
  bool verified = false;
  if (At(email, "domains").is_array()) {
    // d is a reference into email, so the checked record replaces the old one in the list that is
    // printed below. A verified domain costs no request.
    for (auto& d : email["domains"]) {
      if (Str(d, "status") == "verified") continue;
      json::Value checked;
      // One failed check ends the command with its error, and no list is printed.
      if (auto st = api::call::CheckSendingDomain(c.c, Str(d, "name"), nullptr, &checked); !st) {
        return c.Fail(st.error());
      }
      if (Str(checked, "status") == "verified") verified = true;
      d = std::move(checked);
    }
  }
  // A newly verified domain can change the address that alerts come from, so the whole record is
  // read again; otherwise the from printed below could be the old one.
  if (verified) {
    json::Value again;
    if (auto st = api::call::Email(c.c, &again); !st) return c.Fail(st.error());
    email = std::move(again);
  }
  // Taken only now, because the assignment above replaces the contents of email and a reference
  // from before it would no longer be valid.
  const json::Value& domains = At(email, "domains");
  // A missing list and an empty one are treated alike.
  const bool none = !domains.is_array() || domains.empty();
  const std::string from = P(email, "from");
  return c.Done(none ? json::Value() : domains, [&](std::ostream& o) {
    if (none) {
      o << "No sending domain yet: alerts come from " << from
        << ". Send from your own domain: quorvane email domain add <your domain>\n";
      return;
    }
    for (const auto& d : domains) DomainLines(o, d, from);
  });
}

int EmailDomainAdd(Cmd& c, const std::string& typed) {
  auto name = Domain(c, typed);
  if (!name) return 1;
  json::Value body = {{"name", *name}};
  json::Value added;
  if (auto st = api::call::AddSendingDomain(c.c, &body, &added); !st) return c.Fail(st.error());
  return c.Done(added, [&](std::ostream& o) {
    // A domain can come back verified at once and then needs no records. The empty from makes
    // DomainLines leave out the sentence about where alerts come from.
    if (Str(added, "status") == "verified") {
      DomainLines(o, added, "");
      return;
    }
    // The daemon's spelling is preferred; the normalised input stands in when the answer has no
    // name.
    const std::string n = Str(added, "name").empty() ? *name : P(added, "name");
    o << n << " is added at Resend. Add these DNS records where " << n << "'s DNS is (each name is under " << n
      << "):\n";
    Records(o, added);
    o << "Then check: quorvane email domain (Resend may take a few minutes to see them). Until it is verified, alerts "
         "keep coming from "
      << QV_MAIL_TEST_SENDER << ".\n";
  });
}

int EmailDomainRemove(Cmd& c, const std::string& typed) {
  auto name = Domain(c, typed);
  if (!name) return 1;
  if (auto st = api::call::RemoveSendingDomain(c.c, *name, nullptr); !st) {
    return c.Fail(st.error());
  }
  // Read after the removal, because the sender address may have been on the removed domain.
  json::Value email;
  if (auto st = api::call::Email(c.c, &email); !st) return c.Fail(st.error());
  const std::string from = Str(email, "from");
  // The JSON answer keeps from as it came; only the sentence below passes it through Printable.
  json::Value v = {{"removed", *name}, {"from", from}};
  return c.Done(v, [&](std::ostream& o) {
    o << *name << " is removed here and at Resend. Alerts come from " << Printable(from) << ".\n";
  });
}

int EmailAppDomain(Cmd& c, const std::string& ref, const std::vector<std::string>& rest) {
  // Three states: nullopt only asks for the current choice, an empty string clears it, and a name
  // sets it. EmailCmd passes at most one word in rest.
  std::optional<std::string> domain;
  if (rest.size() == 1) {
    if (rest[0] == "--clear") {
      domain = "";
    } else {
      // Checked before the app is looked up, so a mistyped domain is refused without a request.
      domain = Domain(c, rest[0]);
      if (!domain) return 1;
    }
  }
  auto app = FindProject(c, ref);
  if (!app) return c.Fail(app.error());
  const std::string id = Str(*app, "id");
  json::Value answer;
  base::Status st;
  // Tests whether a value is present, not whether it is empty: --clear has to take this branch
  // with an empty domain.
  if (domain) {
    json::Value body = {{"domain", *domain}};
    st = api::call::SetAppMailDomain(c.c, id, &body, &answer);
  } else {
    st = api::call::AppMailDomain(c.c, id, &answer);
  }
  if (!st) return c.Fail(st.error());
  const std::string name = P(*app, "name");
  return c.Done(answer, [&](std::ostream& o) {
    const std::string sends = P(answer, "sends_from"), chosen = P(answer, "domain");
    std::vector<std::string> choices;
    if (At(answer, "domains").is_array()) {
      for (const auto& d : At(answer, "domains"))
        if (d.is_string()) choices.push_back(Printable(d.get<std::string>()));
    }
    // The order matters: a sending domain comes first, split by whether the owner chose it.
    // Without one, verified domains to choose from lead to the list, so a.example and b.example
    // print as "(a.example, b.example)". Only when there are none is the user told to add a
    // domain.
    if (!sends.empty() && !chosen.empty()) {
      o << name << " sends its email from no-reply@" << sends << " (the owner chose " << sends << ").\n";
    } else if (!sends.empty()) {
      o << name << " sends its email from no-reply@" << sends << ", this server's only verified sending domain.\n";
    } else if (!choices.empty()) {
      o << name << " can't send email yet: choose its domain (" << Join(choices, ", ")
        << "): quorvane email domain --app " << name << " <domain>\n";
    } else {
      o << name << " can't send email yet: no sending domain is verified. Add yours: quorvane email domain add <your "
                   "domain>\n";
    }
  });
}

}  // namespace

bool EmailAddressOK(std::string_view a) { return api::EmailAddressOK(a); }

// The status text of plain `email`. The first part names what is missing, tested in the order on,
// key without address, address without key, neither, and gives the command that supplies it.
std::string EmailLines(const json::Value& e) {
  std::string out;
  if (Flag(e, "on")) {
    out = "Email is on: alerts go to " + P(e, "to") + ", from " + P(e, "from") + ".\n";
  } else if (Flag(e, "key_set")) {
    out = std::string("Email is off: the address alerts go to is missing. Add it: quorvane email set --to ") +
          kResendAddress + "\n";
  } else if (!Str(e, "to").empty()) {
    out = "Email is off: the Resend key is missing. Add it: quorvane email set\n";
  } else {
    out = std::string("Email is off. Turn it on with your own Resend account (free): quorvane email set --to ") +
          kResendAddress + "\n";
  }
  // Added whatever the state above, so an old test result still shows while email is off. A record
  // with neither sent nor an error adds no line.
  const json::Value& t = At(e, "last_test");
  if (t.is_object()) {
    const std::string when = remotes::LocalMinute(Str(t, "time"));
    const json::Value& error = At(t, "error");
    if (Flag(t, "sent")) {
      out += "Last test email: sent " + when + ".\n";
    } else if (error.is_object()) {
      out += "Last test email (" + when + ") wasn't sent: " + ErrorLine(error) + "\n";
    }
  }
  return out;
}

// Describes one domain; from is the sender address of alerts, or empty to leave it out.
void DomainLines(std::ostream& o, const json::Value& d, const std::string& from) {
  const std::string name = P(d, "name"), status = Str(d, "status");
  if (status == "verified") {
    o << name << ": verified.";
    // The sender ends in an address in angle brackets, so for shop.example it must end in
    // "@shop.example>". The @ keeps mail.shop.example from matching, and an empty name is ruled
    // out first.
    if (!name.empty() && from.ends_with("@" + name + ">")) o << " Alerts come from " << from << ".";
    o << '\n';
    return;
  }
  // Any status other than verified and failed is shown as waiting. Both go on to the records that
  // are still open.
  if (status == "failed") {
    o << name << ": failed: Resend didn't find its DNS records within 72 hours. Check these records where " << name
      << "'s DNS is (each name is under " << name << "), then run: quorvane email domain\n";
  } else {
    o << name << ": waiting for its DNS records. Add these where " << name << "'s DNS is (each name is under " << name
      << "), then run: quorvane email domain\n";
  }
  Records(o, d);
}

namespace {

// w holds the words after `email`. Forms that match no branch fall through to the usage error at
// the end.
int EmailCmd(Cmd& c, const std::vector<std::string>& w) {
  const size_t n = w.size();
  auto usage = [&] { return hg::UsageErr(c.err, "email", hg::WhatWrong("email", w)); };
  if (n == 0) {
    json::Value e;
    if (auto st = api::call::Email(c.c, &e); !st) return c.Fail(st.error());
    return c.Done(e, [&](std::ostream& o) { o << EmailLines(e); });
  }
  if (w[0] == "set") {
    if (n == 1) return EmailSet(c, std::nullopt);
    // Caught apart from the general usage error, so that a missing address gets its own sentence.
    if (n == 2 && w[1] == "--to") return hg::UsageErr(c.err, "email", "--to takes the address alerts go to");
    if (n == 3 && w[1] == "--to") return EmailSet(c, base::TrimSpace(w[2]));
    return usage();
  }
  if (n == 1 && w[0] == "test") {
    json::Value e;
    if (auto st = api::call::TestEmail(c.c, nullptr, &e); !st) return c.Fail(st.error());
    return c.Done(e, [&](std::ostream& o) {
      o << "Test email sent to " << P(e, "to") << ". Look for it in that inbox (and its spam folder).\n";
    });
  }
  if (n == 1 && w[0] == "off") {
    if (auto st = api::call::RemoveEmail(c.c, nullptr); !st) return c.Fail(st.error());
    return c.Done(json::Value{{"off", true}}, [](std::ostream& o) {
      o << "Email is off. The Resend key and the address are removed from this computer.\n";
    });
  }
  if (w[0] == "domain") {
    if (n == 1) return EmailDomains(c);
    if (n == 3 && w[1] == "add") return EmailDomainAdd(c, w[2]);
    if (n == 3 && w[1] == "remove") return EmailDomainRemove(c, w[2]);
    // w[1] exists here, since a lone `domain` has returned above.
    if (w[1] == "--app") {
      if (n == 2) return hg::UsageErr(c.err, "email", "--app takes the app's name or id");
      // n is 3 or 4 here: `domain --app shop` passes an empty rest and shows the choice, a fourth
      // word is the domain or --clear. Five words are a usage error.
      if (n <= 4) return EmailAppDomain(c, w[2], std::vector<std::string>(w.begin() + 3, w.end()));
    }
  }
  return usage();
}

}  // namespace

std::span<const Row> EmailRows() {
  // Static because the returned span only points at the rows.
  static const Row rows[] = {
      {.forms = {"email ..."},
       .run = Rest(EmailCmd),
       .help = {{"computer", 60,
         R"(  email | email set [--to <address>] | email test | email off   (where alerts are e-mailed; it asks for the e-mail
                   service's key, never on the command line))"},
                {"computer", 70,
         R"(  email domain | email domain add <domain> | email domain remove <domain>   (the domains that apps send mail from))"},
                {"computer", 80,
         R"(  email domain --app <app> [<domain>|--clear]   (the domain one app sends its mail from))"}}},
  };
  return rows;
}

}  // namespace qv::client
