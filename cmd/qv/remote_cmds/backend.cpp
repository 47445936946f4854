// Reading the `backend` words, sending the one call (two for on/off) and
// wording its answer.
#include "cmd/qv/remote_cmds/backend.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/remotes/fields.h"
#include "core/api/backend_values.h"
#include "core/api/client.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

// The shift starts from a 64-bit 1, so the sizes stay in `int64_t` like the byte counts that
// `FilesWords` compares with them.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// Exact, lower-case match. `ON` is no switch word, so as the single word after `backend` it is
// read as an app's name.
bool OnOff(const std::string& w) { return w == "on" || w == "off"; }

std::string Tick(const std::string& command) { return "`" + command + "`"; }

// `to` is the finished flag text from `ToFlag`, not the bare server name. It is glued on without a
// space, so it has to bring its own, and it is empty for this computer.
std::string ShowSecret(const std::string& name, const std::string& to) {
  return "Show it: " + Tick("quorvane backend " + name + " keys --show-secret" + to) + ".";
}

// The Backend's usage lines among the --to forms.
std::string UsageEntry() {
  const std::string& text = UsageText();
  // The search includes the newline before the entry, so the word "backend" inside another line
  // can't match. `at + 1` later drops that newline from the result.
  size_t at = text.find("\n  backend ");
  if (at == std::string::npos) return "";
  size_t end = at + 1;
  while (true) {
    size_t nl = text.find('\n', end);
    if (nl == std::string::npos) return text.substr(at + 1);
    // A following line belongs to the entry as long as it starts with 19 spaces. The first line
    // that doesn't ends the entry, and the newline before it is left out because `BackendTo` adds
    // its own. Changing the indent of the usage text means changing both 19s here.
    if (text.compare(nl + 1, 19, std::string(19, ' ')) != 0) return text.substr(at + 1, nl - at - 1);
    end = nl + 1;
  }
}

// Returns "" when the words fit, else a phrase that `BackendTo` puts between "quorvane backend: "
// and a full stop, so the phrases here carry no final stop. The forms compare the exact number of
// words, which is how a surplus word gets refused instead of ignored.
std::string ParseForm(const std::string& what, const std::vector<std::string>& a, BackendCall* c) {
  const size_t n = a.size();
  if (what == "keys") {
    if (n == 0) return "";
    if (n == 1 && a[0] == "--show-secret") {
      c->show_secret = true;
      return "";
    }
    if (n == 2 && a[0] == "rotate" && (a[1] == "publishable" || a[1] == "secret" || a[1] == "s3")) {
      c->rotate = a[1];
      return "";
    }
    return "say `keys`, `keys --show-secret` or `keys rotate publishable|secret|s3`";
  }
  if (what == "auth") {
    if (n == 0) return "";
    if (n == 2 && a[0] == "confirm-email" && OnOff(a[1])) {
      // Creating the request is what marks this as a sign-in change: `Run` tests `c.auth` to
      // choose between sending a change and only reading.
      c->auth = BackendAuthRequest{};
      c->auth->confirm_email = a[1] == "on";
      return "";
    }
    if (n == 3 && a[0] == "redirect" && (a[1] == "add" || a[1] == "remove")) {
      c->auth = BackendAuthRequest{};
      (a[1] == "add" ? c->auth->add_redirect : c->auth->remove_redirect) = a[2];
      return "";
    }
    if (n == 2 && a[0] == "redirect" && a[1] == "list") {
      c->list = true;
      return "";
    }
    // `ProviderLabel` decides which words are providers, so this form follows its list; the
    // refusal text below names them by hand and has to be kept in step.
    if (n == 2 && !ProviderLabel(a[0]).empty() && OnOff(a[1])) {
      c->provider = a[0];
      c->on = a[1] == "on";
      return "";
    }
    return "say `auth`, `auth confirm-email on|off`, `auth redirect add|remove <url>`, `auth redirect list` or "
           "`auth google|github on|off`";
  }
  if (what == "import") {
    return n == 0 ? "" : "say `import` alone; the connection string and the secret key are asked for";
  }
  if (what == "studio") {
    if (n == 0) return "";
    // The length and digit checks come before `std::stoi`, which throws on text that isn't a
    // number or doesn't fit an int. At most five digits means at most 99999, so the range test can
    // then refuse 0 and 65536. Leading zeros pass: `00080` gives port 80.
    if (n == 2 && a[0] == "--port" && !a[1].empty() && a[1].size() <= 5 &&
        a[1].find_first_not_of("0123456789") == std::string::npos) {
      int p = std::stoi(a[1]);
      if (p >= 1 && p <= 65535) {
        c->port = p;
        return "";
      }
    }
    return "say `studio`, or `studio --port N` for a port other than 54323";
  }
  // storage, realtime, functions
  if (n == 0) return "";
  // One branch serves three features, since they take the same words. `c->state` stays empty for a
  // plain look, and `Run` reads that as "get, don't set".
  if (n == 1 && OnOff(a[0])) {
    c->state = a[0];
    return "";
  }
  return "say `" + what + "`, `" + what + " on` or `" + what + " off`";
}

// Everything the printers need of the app.
struct App {
  // Both strings are ready to print: `name` has been through `Printable` and `to` is the flag
  // text. Calls to the API use the id passed beside this struct instead.
  std::string name, to;
  bool website = false;
};

json::Value AuthBody(const BackendAuthRequest& r) {
  json::Value v = json::Value::object();
  // Tests whether a value was given, not whether it is true, so `confirm-email off` still sends
  // `"confirm_email": false`. A field that wasn't asked for is left out of the body altogether.
  if (r.confirm_email) v["confirm_email"] = *r.confirm_email;
  if (!r.add_redirect.empty()) v["add_redirect"] = r.add_redirect;
  if (!r.remove_redirect.empty()) v["remove_redirect"] = r.remove_redirect;
  return v;
}

// What switching a feature on turns on, as the user reads it.
std::string FeatureWords(const std::string& what) {
  // These words go to `start`, which may show them while the service comes up. "functions" already
  // reads well and falls through unchanged.
  if (what == "storage") return "file storage";
  if (what == "realtime") return "live updates";
  return what;
}

// The app's Backend feature c.what names (storage, realtime, functions):
// its read and its switch.
struct Feature {
  // A `std::function` doesn't carry default arguments, so calls made through these two members
  // must pass the query as well, as `{}` when there is none.
  std::function<base::Status(API&, api::call::Param, api::call::Out, api::call::Query)> get;
  std::function<base::Status(API&, api::call::Param, api::call::In, api::call::Out, api::call::Query)> set;
};
// Whatever isn't storage or realtime gets the functions calls. That holds because `Backend` deals
// with import and studio itself, and `Run` returns for the plain form, keys and auth before it
// comes here. A new keyword needs its own branch in one of these places.
Feature FeatureCalls(const std::string& what) {
  if (what == "storage") return {api::call::BackendStorage, api::call::SetBackendStorage};
  if (what == "realtime") return {api::call::BackendRealtime, api::call::SetBackendRealtime};
  return {api::call::BackendFunctions, api::call::SetBackendFunctions};
}

// provider is the body of a provider turned on.
int Run(CLI& cli, API& api, const App& app, const std::string& id, const BackendCall& c,
        const json::Value& provider, const ServiceStart& start) {
  // `out` holds the latest answer only, and `lines` hands it to `cli.Done` together with the
  // printed wording. Anything needed from an earlier answer must be copied before the next
  // `fresh()`.
  json::Value out = json::Value::object();
  // Each call's answer replaces the last one's.
  auto fresh = [&] {
    out = json::Value::object();
    return &out;
  };
  auto on_body = [](const std::string& state) { return json::Value{{"on", state == "on"}}; };
  auto lines = [&](std::vector<std::string> ls) {
    // The lines are moved into the printer, so it owns its text and doesn't depend on the local
    // vector that made it.
    return cli.Done(out, [ls = std::move(ls)](std::ostream& o) {
      for (const auto& l : ls) o << l << '\n';
    });
  };
  const std::string& name = app.name;
  const std::string& to = app.to;

  if (c.what.empty()) {
    if (auto st = api::call::Backend(api, id, fresh()); !st) return cli.Fail(st.error());
    // A copy, because the `fresh()` inside `put` empties `out`. `BackendLines` compares the two
    // records to tell a real switch from one that changed nothing. On a plain look no second call
    // is made, and both records are the same.
    json::Value before = out;
    if (!c.state.empty()) {
      json::Value body = on_body(c.state);
      // `put` holds references to `body` and `out`, so `start` has to finish the call before it
      // returns and can't keep it for later. As `fresh()` runs inside `put`, a repeated call would
      // begin with an empty answer too.
      auto put = [&] { return api::call::SetBackend(api, id, &body, fresh()); };
      // Switching it on starts the Backend's services.
      const bool starts = c.state == "on" && !remotes::Flag(before, "on") && start;
      if (auto st = starts ? start("the Backend", name, true, put) : put(); !st) return cli.Fail(st.error());
    }
    return lines(BackendLines(name, to, app.website, c.state, before, out));
  }
  if (c.what == "keys") {
    if (!c.rotate.empty()) {
      json::Value body = {{"key", c.rotate}};
      if (auto st = api::call::RotateBackendKey(api, id, &body, fresh()); !st) return cli.Fail(st.error());
      return lines({RotateLine(name, to, app.website, c.rotate, out)});
    }
    // The secret is asked for only with `--show-secret`. `KeysLines` isn't told about the flag: it
    // goes by whether the answer contains the secret.
    if (auto st = api::call::BackendKeys(api, id, fresh(), c.show_secret ? "secret=true" : ""); !st) {
      return cli.Fail(st.error());
    }
    return lines(KeysLines(name, to, out));
  }
  if (c.what == "auth") {
    base::Status st;
    // `ParseForm` fills either the provider or `auth`, not both. Turning a provider on sends the
    // client values read in `Backend`; turning it off needs no body. `redirect list` lands in the
    // last branch with the plain look, as both only read, and `c` goes along to `AuthCallLines` so
    // the wording can differ.
    if (!c.provider.empty() && c.on) {
      st = api::call::SetBackendProvider(api, id, c.provider, &provider, fresh());
    } else if (!c.provider.empty()) {
      st = api::call::RemoveBackendProvider(api, id, c.provider, fresh());
    } else if (c.auth) {
      json::Value body = AuthBody(*c.auth);
      st = api::call::SetBackendAuth(api, id, &body, fresh());
    } else {
      st = api::call::BackendAuth(api, id, fresh());
    }
    if (!st) return cli.Fail(st.error());
    return lines(AuthCallLines(name, to, app.website, c, out));
  }
  // storage, realtime, functions
  const Feature feature = FeatureCalls(c.what);
  if (c.state.empty()) {
    if (auto st = feature.get(api, id, fresh(), {}); !st) return cli.Fail(st.error());
  } else {
    json::Value body = on_body(c.state);
    auto put = [&] { return feature.set(api, id, &body, fresh(), {}); };
    // Each of them is a service of its own, started when switched on.
    const bool starts = c.state == "on" && start;
    if (auto st = starts ? start(FeatureWords(c.what), name, false, put) : put(); !st) return cli.Fail(st.error());
  }
  std::string line = c.what == "storage"    ? StorageLine(name, to, app.website, c.state, out)
                     : c.what == "realtime" ? RealtimeLine(name, to, app.website, c.state, out)
                                            : FunctionsLine(name, to, app.website, c.state, out);
  return lines({line});
}

}  // namespace

std::string ParseBackend(const std::vector<std::string>& words, BackendCall* call) {
  *call = BackendCall{};
  // A keyword counts only as the first or second word. For `my-app storage on`, storage is at
  // index 1, so `ref` becomes `my-app` and `ParseForm` gets just `on`. The order of this list
  // matters when two keywords appear: `storage auth` matches auth first and takes `storage` as the
  // app's name.
  for (const char* kw : {"keys", "auth", "storage", "import", "studio", "realtime", "functions"}) {
    auto it = std::find(words.begin(), words.end(), kw);
    if (it == words.end() || it - words.begin() > 1) continue;
    call->what = kw;
    // Set before the form is parsed, so the app is known even when the rest is refused.
    if (it != words.begin()) call->ref = words[0];
    return ParseForm(kw, std::vector<std::string>(it + 1, words.end()), call);
  }
  // No keyword was found, so this is the plain form. A single word is a switch for the default app
  // if it is on or off, otherwise the app to look at: `on` sets `state`, `my-app` sets `ref`.
  switch (words.size()) {
    case 0:
      return "";
    case 1:
      (OnOff(words[0]) ? call->state : call->ref) = words[0];
      return "";
    case 2:
      call->ref = words[0];
      if (!OnOff(words[1])) return "say on or off, e.g. `quorvane backend my-app on`";
      call->state = words[1];
      return "";
    default:
      return "the words after it don't fit any of its forms";
  }
}

int Backend(CLI& cli, API& api, const std::string& to, const BackendFinder& find, bool json_mode,
            const BackendCall& call, const StudioRunner& studio, const ServiceStart& start) {
  cli.json = json_mode;
  // Used only in the hint below, where the user is shown a command to copy. `<app>` marks the
  // place of the name when the default app was meant.
  const std::string ref_word = call.ref.empty() ? "<app>" : Printable(call.ref);

  // The values are asked for before the app is looked up, so a command that ends for want of input
  // does so without calling `find`. `ImportAsk` has already printed its reason, so its status is
  // returned as it is.
  if (call.what == "import") {
    ImportValues v;
    if (int st = ImportAsk(cli, to, call, &v); st != 0) return st;
    auto project = find(call.ref);
    if (!project) return cli.Fail(project.error());
    return ImportRun(cli, api, v, to, *project);
  }

  const BackendCall& c = call;
  json::Value provider = json::Value::object();
  // Only turning a provider on needs the client ID and secret. They are read and checked ahead of
  // `find`, so bad input ends the command before the app is looked up or a change is sent.
  if (c.what == "auth" && !c.provider.empty() && c.on) {
    const std::string label = ProviderLabel(c.provider);
    auto got = ReadProvider(cli, label);
    if (!got) {
      // Without input the user gets a command that works from a file, such as `quorvane backend
      // my-app auth google on < google.txt`, with the two values on separate lines.
      if (base::Is(got.error(), ErrNoInput)) {
        *cli.err << NoTerminal("type " + label + "'s client ID and secret",
                               "them (the client ID, then the secret, one per line)",
                               "quorvane backend " + ref_word + " auth " + c.provider + " on" + ToFlag(to) + " < " +
                                   c.provider + ".txt")
                 << '\n';
      } else {
        *cli.err << got.error().Message() << '\n';
      }
      return 1;
    }
    // Input with just one line arrives here with an empty secret, so both halves are checked
    // before either is used.
    if (!api::ProviderValueOK(got->first) || !api::ProviderValueOK(got->second)) {
      *cli.err << label
               << " needs both its client ID and its client secret (each one line, no spaces); nothing changed.\n";
      return 1;
    }
    provider = json::Value{{"client_id", got->first}, {"secret", got->second}};
  }

  // An empty `studio` means this caller can't open one. Testing it before `find` keeps the message
  // true when it says that nothing was sent.
  if (c.what == "studio" && !studio) {
    return cli.Fail(SentenceErr("This quorvane can't open the Studio" +
                                std::string(to.empty() ? "" : " of an app on " + to) + " yet. Nothing was sent."));
  }
  auto project = find(c.ref);
  if (!project) return cli.Fail(project.error());
  if (c.what == "studio") return studio(cli, api, c.port, *project);

  // From here on `to` changes meaning: `Backend` receives the server's name, while `Run` and the
  // printers receive the flag text. The name is cleaned for display, but the id goes to the API as
  // it was received. A project of kind `static` is worded as a website.
  App app{Printable(Str(*project, "name")), ToFlag(to), Str(*project, "kind") == "static"};
  return Run(cli, api, app, Str(*project, "id"), c, provider, start);
}

int BackendTo(CLI& cli, const std::string& to, const std::vector<std::string>& words) {
  BackendCall call;
  // Words are checked before a client is made, so a typing mistake gives status 2 without reaching
  // for the server. Later failures give 1.
  if (std::string why = ParseBackend(words, &call); !why.empty()) {
    *cli.err << "quorvane backend: " << why << ".\nusage:\n" << UsageEntry() << '\n';
    return 2;
  }
  auto client = cli.ClientFor(to);
  if (!client) return cli.Fail(client.error());
  if (cli.sleep) client->sleep = cli.sleep;
  Client& c = *client;
  auto studio = [](CLI& cli, API& api, int port, const json::Value& app) { return cli.StudioRun(api, port, app); };
  // The finder refers to `c` and `to`, which outlive the call. No `start` is passed, so switching
  // something on from here is an ordinary call.
  return Backend(
      cli, c, to, [&](const std::string& ref) { return cli.FindApp(c, to, ref); }, cli.json, call, studio);
}

// ---- the printers -----------------------------------------------------------

std::vector<std::string> BackendLines(const std::string& name, const std::string& to, bool website,
                                      const std::string& state, const json::Value& before, const json::Value& after) {
  const bool on = remotes::Flag(after, "on"), supa = remotes::Flag(after, "supabase");
  std::string line;
  // The order of these cases matters. This one comes first, so asking for `on` when it was on
  // before gives "already on" and not the news of a switch. The website cases follow, and the
  // general ones after them can then assume an app.
  if (!state.empty() && remotes::Flag(before, "on") == on) {
    line = "Backend is already " + state + " for " + name + ".";
  } else if (website && state == "on") {
    line = "Backend is on for " + name +
           ": Supabase's Postgres, sign-in, the Data API and file storage at its own address. Publish it again so "
           "its build gets the URL and publishable key (VITE_SUPABASE_URL, VITE_SUPABASE_PUBLISHABLE_KEY); for "
           "ready-made files, paste them in from " +
           Tick("quorvane backend " + name + " keys" + to) + ".";
  } else if (website && (state == "off" || (state.empty() && !on && supa))) {
    line = "Backend is off for " + name +
           ": its services stopped. Its database stays Supabase's Postgres, with its data, for when Backend is on "
           "again.";
  } else if (website && state.empty() && on) {
    line = "Backend is on for " + name +
           ": Supabase's Postgres, sign-in, the Data API and file storage at its own address.";
  } else if (state == "on") {
    line = "Backend is on for " + name +
           ": its database is now Supabase's Postgres, with its data and the same DATABASE_URL (vector, pg_cron, "
           "pg_net and pg_graphql are there).";
  } else if (state == "off" || (!on && supa)) {
    // `supa` separates two kinds of off. With it, the database was moved to Supabase's Postgres
    // earlier and stays there; without it, a plain look falls to the next case, which explains
    // when to turn Backend on.
    line = "Backend is off for " + name + ". Its database stays Supabase's Postgres, with its data.";
  } else if (!on) {
    line = "Backend is off for " + name + " (recommended until the app uses supabase-js). Turn it on when it does: " +
           Tick("quorvane backend " + name + " on" + to) + ".";
  } else {
    line = "Backend is on for " + name +
           ": its database is Supabase's Postgres (the same DATABASE_URL), with vector, pg_cron, pg_net and "
           "pg_graphql.";
  }
  std::vector<std::string> out = {line};
  if (const json::Value& auth = At(after, "auth"); auth.is_object()) {
    if (!remotes::Flag(auth, "mail_ready")) {
      std::string mail = MailLine(to, auth);
      // The text continues a sentence after "Sign-in ", hence the small first letter. The cast is
      // needed because `std::tolower` is undefined for negative values, which a plain char can
      // have.
      if (!mail.empty()) mail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(mail[0])));
      out.push_back("Sign-in " + mail);
    }
    if (std::string fw = Str(auth, "firewall"); !fw.empty()) out.push_back(Printable(fw));
  }
  return out;
}

std::vector<std::string> KeysLines(const std::string& name, const std::string& to, const json::Value& k) {
  const std::string none = name + " has no public address until it is online.";
  const std::string show = Tick("quorvane backend " + name + " keys --show-secret" + to) + ".";
  std::vector<std::string> out;
  const std::string url = Printable(Str(k, "url"));
  out.push_back(url.empty() ? "URL: none yet: " + none : "URL: " + url);
  out.push_back("Publishable key: " + Printable(Str(k, "publishable_key")) +
                "   (fine in the browser: row-level security decides what it reads)");
  // The answer decides what is shown: an empty or absent secret is reported as hidden, with the
  // command that reveals it.
  if (std::string secret = Printable(Str(k, "secret_key")); !secret.empty()) {
    out.push_back("Secret key: " + secret + "   (full access, past row-level security: keep it on the server)");
  } else {
    out.push_back("Secret key: hidden. Show it: " + show);
  }
  const json::Value& s3 = At(k, "s3");
  // An answer without an `s3` object ends here, leaving out the S3 lines instead of calling those
  // keys hidden.
  if (!s3.is_object()) return out;
  const std::string endpoint = Printable(Str(s3, "endpoint"));
  out.push_back(endpoint.empty() ? "S3 endpoint: none yet: " + none
                                 : "S3 endpoint: " + endpoint + " · region: " + Printable(Str(s3, "region")));
  // The access key ID stands for the pair. When it is present the secret half is printed with it;
  // when it is empty both are reported as hidden.
  if (std::string id = Printable(Str(s3, "access_key_id")); !id.empty()) {
    out.push_back("S3 access key ID: " + id);
    out.push_back("S3 secret access key: " + Printable(Str(s3, "secret_access_key")) +
                  "   (full access to the app's files: keep it on the server)");
  } else {
    out.push_back("S3 keys: hidden. Show them: " + show);
  }
  return out;
}

std::string RotateLine(const std::string& name, const std::string& to, bool website, const std::string& kind,
                       const json::Value& k) {
  const std::string pk = Printable(Str(k, "publishable_key"));
  const std::string show = ShowSecret(name, to);
  // New secrets and S3 pairs are not printed, only the command that shows them; a new publishable
  // key is printed at once. The S3 case comes first because its wording is the same for websites
  // and apps.
  if (kind == "s3") return "A new S3 key pair for " + name + ". The old one no longer works. " + show;
  if (website && kind == "publishable") {
    // A non-empty `republish` is passed to `RepublishLine` for the advice. Otherwise the user is
    // told to put the key into the files by hand, since a website's published files hold the old
    // one.
    const std::string again = Printable(Str(k, "republish"));
    if (!again.empty()) {
      return "A new publishable key for " + name + ": " + pk + ". The old one no longer works. " +
             api::RepublishLine(name, again);
    }
    return "A new publishable key for " + name + ": " + pk + ". The old one no longer works; put the new one into " +
           name + "'s files and publish them again.";
  }
  if (website) return "A new secret key for " + name + ". The old one no longer works. " + show;
  if (kind == "publishable") {
    return "A new publishable key for " + name + ": " + pk + ". The old one no longer works; " + name +
           " got the new one.";
  }
  return "A new secret key for " + name + ". The old one no longer works; " + name + " got the new one. " + show;
}

std::string FilesWords(int64_t n) {
  if (n < 0) n = 0;
  // Kilobytes round up, so one byte shows as "1 KB" and only an empty store as "0 KB". One byte
  // short of a MiB gives "1024 KB". The larger units round to one decimal: 1572864 bytes is "1.5
  // MB".
  if (n < kMiB) return std::to_string((n + 1023) / 1024) + " KB";
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  return fmt::format("{:.1f} MB", static_cast<double>(n) / static_cast<double>(kMiB));
}

std::string StorageLine(const std::string& name, const std::string& to, bool website, const std::string& state,
                        const json::Value& s) {
  const std::string size = FilesWords(Num(s, "files_bytes"));
  const std::string cmd = Tick("quorvane backend " + name + " storage on" + to);
  const std::string here = size + " of files on this server.";
  // A requested switch is answered first; the cases after it describe a plain look, from running,
  // through on but stopped, to off.
  if (state == "on") {
    return "File storage is on for " + name +
           ": uploads, public and signed links, image resizing and the S3-style API work at its address. Its files "
           "are on this server (" +
           size + ").";
  }
  if (state == "off") {
    return "File storage is off for " + name + ". Its files (" + size +
           ") stay on this server, and it stays off until " + cmd + ".";
  }
  if (remotes::Flag(s, "on") && remotes::Flag(s, "running")) return "File storage for " + name + " is on: " + here;
  if (remotes::Flag(s, "on")) {
    return "File storage for " + name + " is on: " + here +
           (website ? " It runs while the website is online." : " It runs while the app does.");
  }
  // Off has two meanings here. Without `turned_off`, storage has simply not been used and starts
  // by itself at the first upload; with it, storage waits until it is switched on again.
  if (!remotes::Flag(s, "turned_off")) {
    return "File storage for " + name +
           " isn't used yet: it starts by itself on the app's first upload (supabase-js's storage), or now: " + cmd +
           ".";
  }
  return "File storage for " + name + " is off; its " + size + " of files stay on this server. Turn it on: " + cmd +
         ".";
}

std::string RealtimeLine(const std::string& name, const std::string& to, bool website, const std::string& state,
                         const json::Value& r) {
  const std::string mb = std::to_string(Num(r, "reserve_mb"));
  const std::string runs = website ? "It runs while the website is online." : "It runs while the app does.";
  const std::string cmd = Tick("quorvane backend " + name + " realtime on" + to);
  // `on` is the setting and `running` the present state. When it is on but not running, the answer
  // adds `runs` to say when it will work.
  const bool on = remotes::Flag(r, "on"), running = remotes::Flag(r, "running");
  if (state == "on" && running) {
    return "Live updates are on for " + name +
           ": supabase-js's channels (broadcast, presence and database changes) work at its address. They reserve " +
           mb + " MB of memory.";
  }
  if (state == "on") return "Live updates are on for " + name + ". They reserve " + mb + " MB of memory. " + runs;
  if (state == "off") return "Live updates are off for " + name + ": their " + mb + " MB of memory are free again.";
  if (on && running) return "Live updates for " + name + " are on and running (" + mb + " MB of memory reserved).";
  if (on) return "Live updates for " + name + " are on. " + runs;
  return "Live updates for " + name +
         " are off (recommended until the app uses supabase-js's channels). Turn them on: " + cmd + " (" + mb +
         " MB more memory reserved).";
}

std::string FunctionsLine(const std::string& name, const std::string& to, bool website, const std::string& state,
                          const json::Value& f) {
  const std::string mb = std::to_string(Num(f, "reserve_mb")) + " MB";
  const std::string runs = website ? "They run while the website is online." : "They run while the app does.";
  const std::string cmd = Tick("quorvane backend " + name + " functions on" + to);
  std::vector<std::string> names;
  if (const json::Value& l = At(f, "functions"); l.is_array()) {
    // Entries that aren't strings are skipped, and an answer without an array counts as no
    // functions, which leads to the hint about where to put them.
    for (const auto& x : l)
      if (x.is_string()) names.push_back(Printable(x.get<std::string>()));
  }
  const std::string list =
      names.empty()
          ? " No functions in its live release yet: put each in supabase/functions/<name>/index.ts and publish again."
          : " Its functions: " + Join(names, ", ") + ".";
  const bool on = remotes::Flag(f, "on"), running = remotes::Flag(f, "running");
  if (state == "on" && running) {
    return "Functions are on for " + name +
           ": supabase-js's functions.invoke() works at its address (/functions/v1/<name>). They reserve " + mb +
           " of memory." + list;
  }
  if (state == "on") return "Functions are on for " + name + ". They reserve " + mb + " of memory. " + runs + list;
  // The one answer without `list`, since which functions the release has doesn't matter once they
  // are switched off.
  if (state == "off") return "Functions are off for " + name + ": their " + mb + " of memory are free again.";
  if (on && running) return "Functions for " + name + " are on and running (" + mb + " of memory reserved)." + list;
  if (on) return "Functions for " + name + " are on. " + runs + list;
  return "Functions for " + name + " are off (recommended until the app has supabase/functions). Turn them on: " + cmd +
         " (" + mb + " more memory reserved)." + list;
}

}  // namespace qv::remotes
