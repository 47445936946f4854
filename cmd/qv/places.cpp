// Where backups go, and the key that opens them.
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/backups.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using remotes::Printable;

namespace {

// The shared last step of add, add-machine and add-bucket. A request that fails the local check is
// refused with a sentence chosen by its type, before the daemon is called. The success text uses
// the label, kind and id from the daemon's answer, not from the request.
int AddPlace(Cmd& c, const api::AddPlaceRequest& req) {
  if (!api::PlaceRequestOK(req)) {
    return FailSentence(c.json, c.out, c.err, SaidErr(remotes::PlaceRefusal(req.type)));
  }
  json::Value body = api::ToJSON(req), got;
  if (auto st = api::call::AddPlace(c.c, &body, &got); !st) return c.Fail(st.error());
  return c.Done(got, [&](std::ostream& o) {
    o << "Added " << Printable(Str(got, "label")) << " (" << remotes::PlaceKindWords(Str(got, "kind")) << ", id "
      << Printable(Str(got, "id")) << "). Apps' backups go there too from now on; `quorvane backup` makes one now.\n";
  });
}

// Tries each form of the command in turn; words that fit none fall through to the usage line and
// status 2. A well-formed command with an unacceptable name or id gets a sentence and status 1
// instead.
int PlacesCmd(Cmd& c, const std::vector<std::string>& w) {
  if (w.empty() || (w.size() == 1 && w[0] == "list")) {
    json::Value got;
    if (auto st = api::call::Places(c.c, &got); !st) return c.Fail(st.error());
    // A missing or malformed list becomes an empty array, so JSON readers find an array under
    // "places" in every successful answer.
    json::Value places = At(got, "places").is_array() ? At(got, "places") : json::Value::array();
    return c.Done(json::Value{{"places", places}}, [&](std::ostream& o) { remotes::PlacesList(o, places, "", ""); });
  }
  // A word starting with a dash is taken for a mistyped flag, not a folder. A folder really named
  // -x can still be given as ./-x.
  if (w.size() == 2 && w[0] == "add" && !w[1].starts_with("-")) {
    std::error_code ec;
    // Relative paths are resolved here, against the directory the user is in, because the daemon
    // is another process with its own working directory.
    auto abs = std::filesystem::absolute(w[1], ec);
    if (ec) return c.Fail(base::New("places: " + ec.message()));
    api::AddPlaceRequest req;
    req.type = "folder";
    req.path = base::CleanSlashPath(abs.string());
    return AddPlace(c, req);
  }
  if (w.size() == 2 && w[0] == "add-machine") {
    if (!remotes::MachineNameOK(w[1])) {
      return FailSentence(c.json, c.out, c.err,
                          SaidErr("There's no paired machine called " + base::Quote(Printable(w[1])) +
                                  "; `quorvane machines` lists them."));
    }
    api::AddPlaceRequest req;
    req.type = "machine";
    req.machine = w[1];
    return AddPlace(c, req);
  }
  if (w.size() == 2 && w[0] == "remove") {
    // The id becomes part of the request path, so its form is checked before the call. USB1, for
    // example, is refused here.
    if (!api::PlaceIDOK(w[1])) {
      return FailSentence(c.json, c.out, c.err,
                          SaidErr("There's no place " + base::Quote(Printable(w[1])) + "; `quorvane places` lists them."));
    }
    if (auto st = api::call::RemovePlace(c.c, w[1], nullptr); !st) {
      return c.Fail(st.error());
    }
    return c.Done(json::Value{{"removed", w[1]}}, [&](std::ostream& o) {
      o << "Removed the place " << w[1] << ": new backups no longer go there.\n";
    });
  }
  // The order of the conditions matters: w must be non-empty before w.begin() + 1 is formed, and
  // BucketFlags fills req as it parses. Flags it rejects lead to the usage line below.
  if (api::AddPlaceRequest req;
      !w.empty() && w[0] == "add-bucket" && remotes::BucketFlags({w.begin() + 1, w.end()}, &req)) {
    auto asked = c.Shared().AskBucket(std::move(req));
    // Wrapping the message in Said prints it as it is; Fail would show an uncatalogued error as
    // QV-MACHINE-004.
    if (!asked) return FailSentence(c.json, c.out, c.err, SaidErr(asked.error().Message()));
    return AddPlace(c, *asked);
  }
  c.err << UsageOf("places") << '\n';
  return 2;
}

// Shows the key, then tells the daemon it was saved only after a yes typed at a terminal. Not
// confirming still ends with status 0, since the key itself was shown.
int RecoveryKeyCmd(Cmd& c) {
  json::Value got;
  if (auto st = api::call::RecoveryKey(c.c, &got); !st) return c.Fail(st.error());
  const std::string key = Str(got, "key");
  // JSON mode leaves before the question, so it never marks the key as saved. The null text
  // function is fine here because Done doesn't use it in JSON mode.
  if (c.json) return c.Done(json::Value{{"key", key}}, nullptr);
  c.out << "Your recovery key:\n\n  " << Printable(key)
        << "\n\nWithout this key nobody, not even you, can open your backups. Keep it somewhere other than this "
           "computer.\n";
  if (!c.Terminal()) {
    c.out << "Run `quorvane recovery-key` at a terminal to mark it as saved.\n";
    return 0;
  }
  c.out << "Have you saved it somewhere safe? [y/N] " << std::flush;
  // End of input reads as an empty answer, which counts as no. " YES " is trimmed and lowercased
  // to "yes" and accepted.
  std::string answer = base::TrimSpace(ReadLine(c.in).value_or(""));
  for (char& ch : answer)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (answer != "y" && answer != "yes") {
    c.out << "Save it, then run `quorvane recovery-key` again.\n";
    return 0;
  }
  // If this call fails the command reports failure, although the key has already been printed.
  if (auto st = api::call::RecoveryKeySaved(c.c, nullptr, nullptr); !st) return c.Fail(st.error());
  c.out << "Thanks. Keep it safe: you need it to open your backups on another computer.\n";
  return 0;
}

}  // namespace

std::span<const Row> PlaceRows() {
  // Static because the returned span only points at the rows; a plain local array would be gone
  // once the function returned.
  static const Row rows[] = {
      {.forms = {"places ..."},
       .run = Rest(PlacesCmd),
       .help = {{"backups", 50,
         R"(  places | places add <folder> | places add-bucket | places add-machine <name> | places remove <id>   (where backups
                   go: a folder or disk, a storage bucket, a paired machine; it asks for the bucket's secret))"}},
       .usage = "usage: quorvane places | places add <folder> | places add-bucket [--endpoint <address>] "
                   "[--bucket <name>] [--prefix <folder>] [--region <region>] [--access-key-id <id>] | places "
                   "add-machine <name> | places remove <id>   (the bucket's secret is asked for, or read from "
                   "stdin, never put on the command line)"},
      {.forms = {"recovery-key"},
       .run = Bare(RecoveryKeyCmd),
       .help = {{"backups", 60,
         R"(  recovery-key   (the key that opens your backups; keep it somewhere other than this computer))"}}},
  };
  return rows;
}

}  // namespace qv::client
