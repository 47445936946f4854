// Bringing a project hosted on Supabase into an app's Backend: the two
// secrets are asked for (never taken from the command line), the server
// runs the import as a job, and the client follows it to its end.
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/backend.h"
#include "core/api/client.h"
#include "core/errors/errors.h"
#include "core/remotes/calls.h"
#include "core/remotes/fields.h"
#include "core/remotes/follow.h"

namespace qv::remotes {

namespace json = base::json;

namespace {

// How long the client follows the job before it stops waiting. Passing the limit ends only the
// wait: ImportRun then reports that the import is still running and returns 1.
constexpr auto kWaitLimit = std::chrono::minutes(61);

// Only the first byte changes, so "apple" becomes "Apple". The cast is needed because char may be
// signed, and toupper is undefined for negative values other than EOF.
std::string UpperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  if (n == 1) return "1 " + std::string(one);
  return std::to_string(n) + " " + std::string(many);
}

// When the two lines are piped in, the 8192 bytes cover both together, not each one. An empty key
// is a valid answer here; ImportAsk judges the connection string.
base::Result<ImportValues> ReadImport(CLI& cli) {
  QV_ASSIGN(
      auto got,
      ReadTwo(cli, "The Supabase project's connection string (Connect › Session pooler, with its password): ",
              "Its secret key, for its files and sign-in settings (in Supabase: Settings › API Keys; Enter skips): ",
              8192));
  return ImportValues{std::move(got.first), std::move(got.second)};
}

// Returns 0 with *values filled, or 1 with a message on stderr and *values untouched. It needs no
// API, so bad input can be refused before any request goes out.
int ImportAsk(CLI& cli, const std::string& to, const BackendCall& call, ImportValues* values) {
  auto got = ReadImport(cli);
  if (!got) {
    // Input that never came gets a command to copy. The ref in it is the word that was typed, not
    // a name from the server; without one it reads <app>.
    if (base::Is(got.error(), ErrNoInput)) {
      const std::string ref = call.ref.empty() ? "<app>" : Printable(call.ref);
      *cli.err << NoTerminal("type the Supabase project's connection string",
                             "it (the connection string, then the secret key or an empty line, one per line)",
                             "quorvane backend " + ref + " import" + ToFlag(to) + " < supabase.txt")
               << '\n';
    } else {
      *cli.err << got.error().Message() << '\n';
    }
    return 1;
  }
  // ReadTwo trims piped lines, so a line of blanks arrives here as empty too.
  if (got->database_url.empty()) {
    *cli.err << "An import needs the Supabase project's connection string; nothing changed.\n";
    return 1;
  }
  *values = std::move(*got);
  return 0;
}

int ImportRun(CLI& cli, API& api, const ImportValues& values, const std::string& to, const json::Value& project,
              const std::function<std::chrono::steady_clock::time_point()>& now) {
  const std::string path = "projects/" + PathEscape(Str(project, "id")) + "/backend/import";
  json::Value body = {{"database_url", values.database_url}};
  // Without a key the member is left out of the body instead of being sent as an empty string.
  if (!values.service_key.empty()) body["service_key"] = values.service_key;
  json::Value status = json::Value::object();
  // The answer to the POST is already a status, and WaitImport starts from it: if it says "done",
  // no GET follows.
  if (auto st = api::call::BackendImport(api, Str(project, "id"), &body, &status); !st) return cli.Fail(st.error());

  const std::string name = Printable(Str(project, "name"));
  if (!cli.json) {
    *cli.err << "Importing the Supabase project into " << name << " (this can take a few minutes)…\n";
    cli.err->flush();
  }
  auto waited = WaitImport(api, path, std::move(status), kWaitLimit, cli.sleep, now);
  if (!waited) {
    if (base::As<StillRunning>(waited.error())) {
      return cli.Fail(SentenceErr("The import into " + name +
                                  " is still running on the server; its Backend shows the result when it ends."));
    }
    return cli.Fail(waited.error());
  }
  status = std::move(*waited);

  const std::string state = Str(status, "state");
  // The server's error is used only if it parses and has an id; otherwise control falls through to
  // the last message of this function. Its sentence came over the network, so it goes through
  // Printable before it is shown.
  if (state == "failed" && At(status, "error").is_object()) {
    errors::Error e;
    if (json::Unmarshal(json::Marshal(At(status, "error")), e, json::Mode::kLenient) && !e.id.empty()) {
      e.sentence = Printable(e.sentence);
      return cli.Fail(AsErr(std::move(e)));
    }
  }
  if (state == "done" && At(status, "result").is_object()) {
    const json::Value& result = At(status, "result");
    const bool key_given = !values.service_key.empty();
    return cli.Done(result, [&](std::ostream& o) {
      for (const auto& l : ImportLines(name, key_given, to, result)) o << l << '\n';
    });
  }
  // Reached by the remaining states, such as "none", and by a "done" whose result isn't an object.
  return cli.Fail(SentenceErr("The server lost track of the import into " + name +
                              "; look at its Backend before running it again."));
}

// Here to is the bare remote name and the flag is made inside, while AuthLines gets the finished
// flag. Counts absent from r print as 0.
std::vector<std::string> ImportLines(const std::string& name, bool key_given, const std::string& to,
                                     const json::Value& r) {
  const std::string flag = ToFlag(to);
  std::vector<std::string> out;
  out.push_back(fmt::format("{} has the Supabase project now: {} (their passwords work as before), {}, {} in {}.", name,
                            Plural(Num(r, "users"), "sign-in user", "sign-in users"),
                            Plural(Num(r, "tables"), "table", "tables"), Plural(Num(r, "files"), "file", "files"),
                            Plural(Num(r, "buckets"), "bucket", "buckets")));
  if (!key_given) out.push_back("Its files and sign-in settings weren't copied: no secret key was given.");
  if (const json::Value& c = At(r, "confirm_email"); c.is_boolean()) {
    out.push_back(std::string("Confirm email is ") + (c.get<bool>() ? "on" : "off") + ", as it was there.");
  }
  if (const json::Value& again = At(r, "paste_again"); again.is_array()) {
    for (const auto& w : again) {
      if (!w.is_string()) continue;
      const std::string word = Printable(w.get<std::string>());
      // The label is looked up by the raw word, but what is printed is the cleaned one. A provider
      // without a label, such as "gitlab", appears as its own word.
      std::string label = ProviderLabel(w.get<std::string>());
      if (label.empty()) label = word;
      out.push_back(label +
                    " sign-in was on there: turn it on here with its client ID and secret (Supabase never shows the "
                    "secret again): `quorvane backend " +
                    name + " auth " + word + " on" + flag + "`.");
    }
  }
  std::vector<std::string> missing;
  if (const json::Value& nh = At(r, "not_here"); nh.is_array()) {
    for (const auto& w : nh)
      if (w.is_string()) missing.push_back(UpperFirst(Printable(w.get<std::string>())));
  }
  if (!missing.empty()) {
    out.push_back("Sign-in with " + Join(missing, ", ") +
                  " was on there and isn't here: those users can sign in with email instead.");
  }
  return out;
}

}  // namespace qv::remotes
