// The LAN door: every app over HTTPS on this computer's own network address.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// "2027-03-05T10:00:00+01:00" -> "5 Mar 2027": the date as written, so in
// the zone it came with.
std::string DayOf(const std::string& t) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A text that is too short or has no dashes at these two places is shown as it came, only made
  // printable.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return Printable(t);
  // atoi gives 0 for text that isn't a number, so the range check below catches it and month - 1
  // stays within 0 to 11. For "2027-03-05T..." month is 3, which picks kMonths[2], "Mar", and day
  // 5 loses its leading zero.
  int month = std::atoi(t.substr(5, 2).c_str());
  int day = std::atoi(t.substr(8, 2).c_str());
  if (month < 1 || month > 12 || day < 1) return Printable(t);
  return fmt::format("{} {} {}", day, kMonths[month - 1], Printable(t.substr(0, 4)));
}

// Certificates and keys are small; anything bigger is not one.
constexpr size_t kMaxPEM = 1 << 20;

}  // namespace

// Serves both `lan on` and `lan status` from the same daemon answer. The header, apps and mounts
// come first, then the notes about what the user may have to do, each printed only when its flag
// is set. after_on is true only straight after `lan on`, where the hint about installing the
// certificate is worth giving.
void PrintLAN(std::ostream& w, bool after_on, const json::Value& s) {
  if (!Flag(s, "on")) {
    w << "LAN addresses are off. Turn them on with `quorvane lan on`.\n";
    return;
  }
  // The domain is made printable once here, because the header and the notes further down all
  // reuse it.
  const std::string kind = Str(s, "cert"), domain = Printable(Str(s, "domain"));
  std::string cert;
  if (kind == "local-ca") {
    cert = "a certificate from this computer's own certificate authority";
    if (!domain.empty()) cert += " for " + domain;
  } else if (kind == "own") {
    cert = "your certificate for " + domain;
  }
  w << "LAN addresses are on at " << Printable(Str(s, "address")) << ", with " << cert;
  if (std::string until = Str(s, "cert_expires"); !until.empty()) w << " (valid until " << DayOf(until) << ")";
  w << ":\n";
  // Filled while the apps are printed and used only by the ufw note at the end, which lists them
  // as "443, 8443".
  std::vector<std::string> ports;
  if (const auto& apps = At(s, "apps"); apps.is_array()) {
    for (const auto& a : apps) {
      w << "  " << Printable(Str(a, "name")) << "  " << Printable(Str(a, "address"));
      if (std::string p = Str(a, "problem"); !p.empty()) w << "  (not answering: " << Printable(p) << ")";
      w << '\n';
      // An app that isn't answering still adds its port, since a blocked port may concern it too.
      ports.push_back(std::to_string(Num(a, "port")));
    }
  }
  if (const auto& mounts = At(s, "mounts"); mounts.is_array() && !mounts.empty()) {
    w << "Mounts:\n";
    for (const auto& m : mounts) {
      w << "  " << Printable(Str(m, "app")) << ' ' << Printable(Str(m, "path")) << " \u2192 "
        << Printable(Str(m, "target")) << " (the path " << (Flag(m, "strip") ? "taken off" : "kept") << ")\n";
    }
  }
  if (Flag(s, "address_gone")) {
    w << Printable(Str(s, "address"))
      << " isn't this computer's address any more (its network gave it another one): run `quorvane lan on` again.\n";
  }
  if (Flag(s, "cert_soon")) {
    w << "Your certificate ends soon: give a new one with `quorvane lan on --domain " << domain
      << " --cert <file> --key <file>`.\n";
  }
  // A new authority is reported after `lan status` as well as `lan on`, and takes the place of the
  // general hint below: both tell the user to install the certificate, so one answer never prints
  // the two together.
  if (Flag(s, "ca_new")) {
    w << "This computer made a new certificate authority for " << domain
      << ": browsers and other computers trust these addresses only once they install the new certificate `quorvane "
         "lan ca` prints.\n";
  } else if (kind == "local-ca" && after_on) {
    w << "Other computers trust these addresses once they install the certificate `quorvane lan ca` prints.\n";
  }
  if (Flag(s, "firewall")) w << "ufw is on on this computer: it may block these ports (" << Join(ports, ", ") << ").\n";
}

namespace {

// w holds the words after `lan`, so w[0] is the verb. A wrong command line is refused before the
// daemon is asked anything; a failed call goes through c.Fail, and c.Done gets both the daemon's
// answer and a function that writes it as text.
int LANCmd(Cmd& c, const std::vector<std::string>& w) {
  auto usage = [&](const std::string& why) { return helpgroups::UsageErr(c.err, "lan", why); };
  if (w.empty()) return usage("say on, off, status, ca, mount or unmount");
  const std::string& verb = w[0];
  json::Value got;

  if (verb == "on") {
    std::map<std::string, std::string> opt;
    bool domain_given = false;
    // Options come in pairs, so the loop steps over name and value together. An odd word at the
    // end is reported as lacking its value before its name is checked.
    for (size_t i = 1; i < w.size(); i += 2) {
      if (i + 1 >= w.size()) return usage(w[i] + " needs a value");
      const std::string& o = w[i];
      if (o != "--address" && o != "--domain" && o != "--cert" && o != "--key" && o != "--main") {
        return usage("lan on takes --address, --domain, --cert, --key and --main");
      }
      opt[o] = w[i + 1];
      if (o == "--domain") domain_given = true;
    }
    // opt[...] adds an empty entry for an option that wasn't given, so from here on a key being
    // present no longer proves that the user typed it. That is why domain_given is kept apart, and
    // why `--main` can still be tested with contains below: nothing has looked it up before that.
    json::Value body = json::Value::object();
    if (!opt["--address"].empty()) body["address"] = opt["--address"];
    if (!opt["--domain"].empty()) body["domain"] = opt["--domain"];
    // `--domain ""` asks for no domain and is sent as no_domain, while leaving the option out
    // sends neither field.
    if (domain_given && opt["--domain"].empty()) body["no_domain"] = true;
    // f + 2 skips the two dashes, so the text of the `--cert` file is sent as "cert" and that of
    // `--key` as "key". The daemon gets the contents, not the path.
    for (const char* f : {"--cert", "--key"}) {
      const std::string& file = opt[f];
      if (file.empty()) continue;
      auto text = base::ReadFile(file, kMaxPEM);
      if (!text) {
        c.err << "quorvane lan: can't read " << Printable(file) << ".\n";
        return 1;
      }
      if (!text->empty()) body[f + 2] = *text;
    }
    // The user may name the app in a form FindProject understands; the daemon is sent its id.
    if (opt.contains("--main")) {
      auto app = FindProject(c, opt["--main"]);
      if (!app) return c.Fail(app.error());
      body["main"] = Str(*app, "id");
    }
    if (auto st = api::call::LANOn(c.c, &body, &got); !st) return c.Fail(st.error());
    return c.Done(got, [&](std::ostream& o) { PrintLAN(o, true, got); });
  }
  // A verb with extra words, such as `lan status now`, doesn't match here and falls through to the
  // usage error below.
  if ((verb == "off" || verb == "status" || verb == "ca") && w.size() == 1) {
    if (verb == "off") {
      if (auto st = api::call::LANOff(c.c, &got); !st) return c.Fail(st.error());
      return c.Done(got, [](std::ostream& o) {
        o << "LAN addresses are off: the apps answer only at their other addresses.\n";
      });
    }
    if (verb == "status") {
      if (auto st = api::call::LAN(c.c, &got); !st) return c.Fail(st.error());
      return c.Done(got, [&](std::ostream& o) { PrintLAN(o, false, got); });
    }
    if (auto st = api::call::LANCA(c.c, &got); !st) return c.Fail(st.error());
    return c.Done(got, [&](std::ostream& o) {
      // The label follows the PEM text directly, so it starts on its own line only because that
      // text ends with a newline.
      o << Str(got, "pem") << "SHA-256 fingerprint: " << Printable(Str(got, "sha256")) << '\n';
    });
  }
  // The word count decides the form: mount takes an app, a path and a target, plus `--strip` as a
  // fifth word and in that place only; unmount takes an app and a path.
  const bool mount = verb == "mount" && (w.size() == 4 || (w.size() == 5 && w[4] == "--strip"));
  const bool unmount = verb == "unmount" && w.size() == 3;
  if (!mount && !unmount) {
    return usage("say on, off, status, ca, mount <app> <path> 127.0.0.1:<port> [--strip] or unmount <app> <path>");
  }
  auto app = FindProject(c, w[1]);
  if (!app) return c.Fail(app.error());
  json::Value body = {{"app", Str(*app, "id")}, {"path", w[2]}};
  // Only a mount can have passed the check above with five words, so the count alone means
  // `--strip` was given.
  const bool strip = w.size() == 5;
  if (mount) body["target"] = w[3];
  if (strip) body["strip"] = true;
  if (auto st = mount ? api::call::LANMount(c.c, &body, &got) : api::call::LANUnmount(c.c, &body, &got); !st)
    return c.Fail(st.error());
  const std::string name = Printable(Str(*app, "name")), path = Printable(w[2]);
  return c.Done(got, [&](std::ostream& o) {
    if (mount) {
      o << name << "'s LAN address serves " << Printable(w[3]) << " at " << path << " now, "
        << Printable("with " + w[2] + (strip ? " taken off" : " kept")) << ".\n";
    } else {
      o << name << "'s LAN address doesn't serve a mount at " << path << " any more: those paths go to the app.\n";
    }
  });
}

}  // namespace

// The table is static, so the span handed back stays valid after the call.
std::span<const Row> LANRows() {
  static const Row rows[] = {
      {.forms = {"lan ..."},
       .run = Rest(LANCmd),
       .help = {{"apps", 260,
         R"(  lan on [--address <ip>] [--domain <name> [--cert <file> --key <file>]] [--main <app>] | lan off | lan status | lan ca
                   (apps on this computer's local network, under this computer's own certificate authority; ca: the
                   certificate to trust on your devices))"},
                {"apps", 270,
         R"(  lan mount <app> <path> 127.0.0.1:<port> [--strip] | lan unmount <app> <path>   (send a path of an app's LAN address
                   to a port of this computer))"}}},
  };
  return rows;
}

}  // namespace qv::client
