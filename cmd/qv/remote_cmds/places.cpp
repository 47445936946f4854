// Backup places: the list, and adding a storage bucket or a paired machine.
// On another server only those; folders are added and places removed on the
// computer itself.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/remote_cmds/backups.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/api/client.h"
#include "core/api/place_types.h"
#include "core/remotes/fields.h"

namespace qv::remotes {

using base::Err;
namespace json = base::json;

const char* const kEmptySecret = "The secret access key is empty. Nothing was saved.";
const char* const kNothingToRead =
    "Nothing to read: answer at a terminal, or give one answer per line on stdin. Nothing was saved.";

namespace {

constexpr std::string_view kProgram = "quorvane";

// A token that may not see or add places gets a sentence that says which
// token does.
Err PlacesRefused(const Err& e, const std::string& server, bool adding) {
  // The last match decides: a Refusal is judged by its status alone, and overrides what the error
  // id said. A Refusal with status 403 or 404 is put down to the token, while one with status 500
  // leaves token false and the caller gets its error back unchanged.
  bool token = false;
  if (const auto* ce = base::As<errors::Error>(e)) token = ce->id == errors::Id("QV-MACHINE-003");
  if (const auto* r = base::As<Refusal>(e)) token = r->Status() == 403 || r->Status() == 404;
  if (!token) return e;
  if (adding) {
    return SentenceErr(fmt::format(
        "Only a full-control Server token adds backup places from another computer; make one on {} with `{} tokens "
        "create --name <name> --server`. Nothing was saved.",
        server, kProgram));
  }
  return SentenceErr("Only a Server token sees the backup places on " + server + " from another computer.");
}

// The server's own disk, which another computer calls by the server's name.
constexpr std::string_view kServersOwn = "computer";

}  // namespace

// A kind that has no entry in the word table still gives a readable sentence, because the null
// lookup turns into the plain word "place".
std::string PlaceKindWords(std::string_view kind) {
  const api::PlaceWords* w = api::FindPlaceWords(kind);
  return w ? w->words : "place";
}

const char* PlaceRefusal(std::string_view type) { return api::PlaceRefusal(type).c_str(); }

// Accepts 1 to 40 bytes of ASCII letters, digits, dot, underscore and dash. The ranges are spelled
// out, so the locale has no say and each byte of a UTF-8 letter is refused. "nas-2.local" passes;
// an empty name, a name of 41 bytes and "my nas" don't.
bool MachineNameOK(std::string_view n) {
  if (n.empty() || n.size() > 40) return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

// Reads words as flag and value pairs into a local request and moves it to *req at the end, so a
// false return leaves the caller's request untouched. An empty list is valid and yields just the
// type, which leaves the fields to AskBucket. There is no flag for the secret key: it counts as an
// unknown flag here and has to be asked for. When a flag is repeated, the last value stands.
bool BucketFlags(const std::vector<std::string>& words, api::AddPlaceRequest* req) {
  api::AddPlaceRequest r;
  r.type = "bucket";
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& f = words[i];
    std::string* field = f == "--endpoint"        ? &r.endpoint
                         : f == "--bucket"        ? &r.bucket
                         : f == "--prefix"        ? &r.prefix
                         : f == "--region"        ? &r.region
                         : f == "--access-key-id" ? &r.access_key_id
                                                  : nullptr;
    // An unknown flag and a flag without its value both end here. With {"--bucket", "b",
    // "--prefix"} the second round has i = 2, and i + 1 = 3 reaches the size, so the result is
    // false before words[3] is read.
    if (!field || i + 1 >= words.size()) return false;
    *field = words[i + 1];
  }
  *req = std::move(r);
  return true;
}

// An empty server means the list is for this computer. A server name changes the label of its own
// disk, holds back raw paths and goes into the hints at the end. Text from the answer goes through
// Printable before it reaches the stream.
void PlacesList(std::ostream& o, const json::Value& places, const std::string& server, const std::string& flag_text) {
  for (const auto& p : places) {
    const std::string type = Str(p, "type");
    // Null for a type this program doesn't know. Such a place is still listed with its id and
    // label, and its path is added just when the list is local.
    const api::PlaceType* kind = api::FindPlaceType(type);
    std::string label = Printable(Str(p, "label")), where;
    if (kind && kind->where) {
      where = Printable(kind->where(p));
    } else if (server.empty()) {
      where = Printable(Str(p, "path"));
    }
    if (!server.empty() && type == kServersOwn) label = Printable(server + "'s own disk");
    o << Printable(Str(p, "id")) << "  " << label << "  " << where;
    // Free space is optional in the answer: without a number nothing is printed, rather than a
    // misleading zero.
    if (const auto& f = At(p, "free_bytes"); f.is_number()) o << "  " << Size(f.get<int64_t>()) << " free";
    o << '\n';
    if (const auto& e = At(p, "error"); e.is_object()) {
      o << "    " << Printable(Str(e, "sentence")) << " (" << Printable(Str(e, "id")) << ")\n";
    }
  }
  // The hints on adding places are for short lists. With 0, 1 or 2 places they are printed; from
  // the third place on the list ends here.
  if (places.size() > 2) return;
  o << "Add a USB drive or another disk" << (server.empty() ? "" : " on " + server + " itself") << " with: " << kProgram
    << " places add <folder>\nAdd a storage bucket you own with: " << kProgram << " places add-bucket" << flag_text
    << "\nKeep copies on a machine you paired with: " << kProgram << " places add-machine <name>" << flag_text << '\n';
}

// Fills the fields that the flags left empty and returns the completed request. The order of the
// questions is a contract with scripts, which answer by line: given --endpoint and --bucket and no
// terminal, the first line of stdin is the access key ID and the second is the secret. The prefix
// is skipped without a terminal, so it takes up no line. Region isn't asked for at all.
base::Result<api::AddPlaceRequest> CLI::AskBucket(api::AddPlaceRequest req) {
  const bool tty = Terminal();
  // Hidden answers, and every answer without a terminal, read like a
  // secret: one line of stdin each, in the order asked.
  auto ask = [&](std::string_view prompt, bool hidden) -> base::Result<std::string> {
    if (hidden || !tty) {
      auto a = ReadSecret(prompt);
      if (!a && base::Is(a.error(), ErrNoInput)) return SentenceErr(kNothingToRead);
      return a;
    }
    *err << prompt << std::flush;
    // Reads one byte at a time, so nothing past the newline is taken from the descriptor and the
    // next question, or ReadSecret, finds its own line intact.
    std::string line;
    bool got = false;
    char c;
    while (true) {
      ssize_t n = ::read(stdin_fd, &c, 1);
      // A signal that interrupts the read is no end of input, so the read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Tells an empty answer from no answer. Pressing Enter sets got and returns an empty string,
      // which is how the optional prefix is skipped; end of input before a first byte leaves it
      // false and becomes an error. A last line without a newline still counts.
      got = true;
      if (c == '\n') break;
      line += c;
    }
    if (!got) return SentenceErr(kNothingToRead);
    return base::TrimSpace(line);
  };
  struct Question {
    std::string* field;
    const char* prompt;
    bool asked;
  } questions[] = {
      {&req.endpoint, "Address of the storage service (e.g. https://s3.eu-central-1.amazonaws.com): ", true},
      {&req.bucket, "Bucket name: ", true},
      {&req.prefix, "Folder inside it (optional; press Enter to skip): ", tty},
      {&req.access_key_id, "Access key ID: ", true},
  };
  // The field pointers lead into req, this function's own copy, so each answer lands directly in
  // the request that is returned.
  for (auto& q : questions) {
    if (!q.field->empty() || !q.asked) continue;
    QV_ASSIGN(*q.field, ask(q.prompt, false));
  }
  QV_ASSIGN(req.secret_access_key, ask("Secret access key (it isn't shown here): ", true));
  if (req.secret_access_key.empty()) return SentenceErr(kEmptySecret);
  return req;
}

// The client comes from a callback and is made when a command needs it, so the refusals for add,
// remove and a bad machine name, and the usage text, come without contacting the server. Words
// that match no command fall through to the usage text and status 2.
int CLI::Places(const std::function<base::Result<Client>()>& server, const std::string& name,
                const std::vector<std::string>& w, bool json_mode) {
  json = json_mode;
  const std::string flag = " " + Flag() + " " + name;
  // Shared by both kinds of place. The request is checked before server() is called, so an
  // incomplete one, such as a bucket whose name was answered with an empty line, can be refused
  // locally.
  auto add = [&](const api::AddPlaceRequest& req) {
    if (!api::PlaceRequestOK(req)) return Fail(SentenceErr(PlaceRefusal(req.type)));
    auto c = server();
    if (!c) return Fail(c.error());
    json::Value body = api::ToJSON(req), got;
    if (auto st = api::call::AddPlace(*c, &body, &got); !st) return Fail(PlacesRefused(st.error(), name, true));
    return Done(got, [&](std::ostream& o) {
      o << "Added " << Printable(Str(got, "label")) << " (" << PlaceKindWords(Str(got, "kind")) << ", id "
        << Printable(Str(got, "id")) << ") on " << name << ". Apps' backups go there too from now on; `" << kProgram
        << " backup" << flag << "` makes one now.\n";
    });
  };
  if (w.size() == 2 && w[0] == "add" && !w[1].starts_with("-")) {
    return Fail(
        SentenceErr(fmt::format("A USB drive or another disk is added on the computer itself: run `{} places "
                                "add <folder>` on {}. Nothing was sent.",
                                kProgram, name)));
  }
  if (w.size() == 2 && w[0] == "remove") {
    return Fail(SentenceErr(fmt::format(
        "A backup place is removed on the computer itself: run `{} places remove <id>` on {}. Nothing was sent.",
        kProgram, name)));
  }
  if (w.empty() || (w.size() == 1 && w[0] == "list")) {
    auto c = server();
    if (!c) return Fail(c.error());
    json::Value got;
    if (auto st = api::call::Places(*c, &got); !st) return Fail(PlacesRefused(st.error(), name, false));
    // A missing or malformed list becomes an empty array, so the loop in PlacesList and the JSON
    // result have an array in either case.
    json::Value places = At(got, "places").is_array() ? At(got, "places") : json::Value::array();
    return Done(json::Value{{"places", places}}, [&](std::ostream& o) { PlacesList(o, places, name, flag); });
  }
  if (w.size() == 2 && w[0] == "add-machine") {
    if (!MachineNameOK(w[1])) {
      return Fail(SentenceErr("There's no paired machine called " + base::Quote(Printable(w[1])) + " on " + name +
                              ". Nothing was sent."));
    }
    api::AddPlaceRequest req;
    req.type = "machine";
    req.machine = w[1];
    return add(req);
  }
  api::AddPlaceRequest req;
  // BucketFlags runs when the first word matches, and its false result leads to the usage text
  // below, before a question is asked.
  if (!w.empty() && w[0] == "add-bucket" && BucketFlags({w.begin() + 1, w.end()}, &req)) {
    auto asked = AskBucket(std::move(req));
    if (!asked) return Fail(asked.error());
    return add(*asked);
  }
  *err << UsageOf("places") << std::flush;
  return 2;
}

}  // namespace qv::remotes
