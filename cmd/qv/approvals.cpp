// Requests that wait for the owner's OK: asks of AI tools answered through
// the API, and owner approvals confirmed at this computer with the code the
// daemon wrote for root, over the approval socket.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/io.h"
#include "base/text.h"
#include "base/unix_socket.h"
#include "cmd/qv/approvals.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using base::Err;
using remotes::Printable;

std::string ApproveSocket() {
  const char* s = std::getenv("QV_APPROVE_SOCK");
  return s && *s ? std::string(s) : std::string("/run/quorvane/approve.sock");
}

// EPIPE and ECONNRESET on a write mean the other end has already closed. It may have left an
// answer before closing, so ApproveCall does not treat these two as a failed write.
bool PeerClosed(const Err& e) {
  int code = base::ErrnoOf(e);
  return code == EPIPE || code == ECONNRESET;
}

// Opens a new connection for each call, writes one request line and reads up to the first newline.
// Trouble with the socket itself is reported through NotRunning, while an error the daemon sends
// back keeps its own id.
base::Result<json::Value> ApproveCall(const std::string& id, const std::string& code, bool peek) {
  auto fd = base::ConnectUnix(ApproveSocket());
  if (!fd) return NotRunning(fd.error(), ApproveSocket());
  // Ten minutes for each single read or write, not for the whole exchange. A read that times out
  // returns -1 and ends in the NotRunning branch below.
  struct timeval tv{600, 0};
  ::setsockopt(fd->Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd->Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  json::Value req = {{"id", id}};
  // An empty code is left out of the request, so a peek for appr_1 is just
  // {"id":"appr_1","peek":true}.
  if (!code.empty()) req["code"] = code;
  if (peek) req["peek"] = true;
  // After a write that failed because the peer closed, the code goes on to read: a reply may still
  // be waiting in the buffer, and if there is none the read reports the failure.
  if (auto st = base::WriteAll(fd->Get(), json::Marshal(req) + "\n"); !st && !PeerClosed(st.error())) {
    return NotRunning(st.error(), ApproveSocket());
  }
  std::string line;
  char buf[4096];
  // A stream socket can deliver the line in pieces, so chunks are collected until a newline turns
  // up. A signal that interrupts the read only repeats it.
  while (line.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NotRunning(base::SysErr("read " + ApproveSocket(), errno), ApproveSocket());
    // End of stream before a newline means the answer is incomplete, and what was read so far is
    // dropped.
    if (n == 0) {
      return NotRunning(base::New("read " + ApproveSocket() + ": the daemon closed the connection"), ApproveSocket());
    }
    line.append(buf, static_cast<size_t>(n));
  }
  // Drops whatever followed the first newline but keeps the newline, which is why the quoted text
  // in the last error below ends in \n.
  line.resize(line.find('\n') + 1);
  auto v = json::ParseLenient(line);
  if (v && v->is_object() && Flag(*v, "ok")) return *v;
  errors::Error e;
  // Anything without a true "ok" is tried as a catalogued error, which must have an id.
  // {"ok":false} has none, so it is reported as an unexpected answer.
  if (json::Unmarshal(line, e, json::Mode::kLenient) && !e.id.empty()) return remotes::AsErr(std::move(e));
  return base::New("qvd: unexpected answer " + base::Quote(line));
}

namespace {

// A state not listed here gives an empty string, which ActivityLine takes as nothing to add.
std::string AskWords(const std::string& state) {
  if (state == "pending") return "waiting for you";
  if (state == "approved") return "you said yes";
  if (state == "refused") return "you said no";
  if (state == "expired") return "ended unanswered";
  return "";
}

// Picks what the owner has to act on after saying yes. The first match wins: a sign-in URL, then a
// pairing code, then a user code with its address. A result with none of these adds no lines.
std::vector<std::string> ResultLines(const json::Value& r) {
  if (std::string u = Str(At(r, "action"), "url"); !u.empty()) return {"Sign-in link: " + Printable(u)};
  if (std::string c = Str(r, "code"); !c.empty()) {
    return {"Pairing code: " + Printable(c) + " (on the other machine: " + Printable(Str(r, "line")) + ")"};
  }
  if (std::string c = Str(r, "user_code"); !c.empty()) {
    return {"Code: " + Printable(c) + " at " + Printable(Str(r, "verification_uri"))};
  }
  return {};
}

// ApproveFlow appends the id to a folder path, so this admits 1 to 64 letters, digits, '_' and
// '-'. Without '/' and '.', an id such as ../appr_1 cannot lead out of the folder. The cast
// matters because isalnum is undefined for negative char values.
bool SafeID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

std::string AskLine(const std::string& agent, const std::string& summary) {
  std::string who = agent.empty() ? "An AI tool" : Printable(agent);
  std::string s = Printable(summary);
  if (!s.empty()) {
    // Works on a whole character instead of a byte, so "Ümake" becomes "ümake". r.size is the byte
    // length of the original character, which may differ from that of its lower-case form. An
    // empty summary skips this.
    base::Rune r = base::DecodeRune(s);
    std::string first;
    base::AppendRune(first, remotes::LowerRune(r.r));
    s = first + s.substr(static_cast<size_t>(r.size));
  }
  return who + " asks to " + s;
}

namespace {

int ApprovalsCmd(Cmd& c) {
  json::Value list;
  if (auto st = api::call::Approvals(c.c, &list); !st) {
    PrintErr(c.json, c.err, st.error());
    return 1;
  }
  // An answer that is not an array is treated as an empty list, so the loop below can rely on its
  // type.
  if (!list.is_array()) list = json::Value::array();
  return c.Done(list, [&](std::ostream& o) {
    if (list.empty()) {
      o << "Nothing is waiting for your OK.\n";
      return;
    }
    for (const auto& a : list) {
      if (!a.is_object()) continue;
      const std::string id = Str(a, "id");
      // Asks of kind "agent" are answered through the API with a plain command. Every other entry
      // is shown with sudo, because approving it means reading the code file in the approvals
      // folder.
      if (Str(a, "kind") == "agent") {
        std::vector<std::string> parts = {AskLine(Str(a, "agent"), Str(a, "summary"))};
        if (std::string t = Str(a, "token"); !t.empty()) parts.push_back("token " + Printable(t));
        parts.push_back(remotes::LocalMinute(Str(a, "created")));
        parts.push_back(AskWords(Str(a, "state")));
        o << Join(parts, " · ") << '\n';
        // An ask that is already answered or expired stays in the list but gets no commands.
        if (Str(a, "state") == "pending") {
          o << "  quorvane approve " << id << " | quorvane refuse " << id << '\n';
        }
      } else {
        o << Printable(Str(a, "summary")) << " · `sudo quorvane approve " << id << "`\n";
      }
    }
  });
}

// approve or refuse an AI tool's ask through the API.
int AnswerAsk(Cmd& c, const std::string& id, bool yes) {
  json::Value ans;
  if (auto st = yes ? api::call::ApproveAsk(c.c, id, nullptr, &ans) : api::call::RefuseAsk(c.c, id, nullptr, &ans);
      !st) {
    PrintErr(c.json, c.err, st.error());
    return 1;
  }
  return c.Done(ans, [&](std::ostream& o) {
    const std::string summary = Printable(Str(ans, "summary"));
    if (!yes) {
      o << "Refused: " << summary << ". Nothing was changed.\n";
      return;
    }
    o << "Approved: " << summary << '\n';
    // Approving can produce something the owner needs next, such as a sign-in link, so it is
    // printed under the summary. A refusal returns before this.
    for (const auto& l : ResultLines(At(ans, "result"))) o << l << '\n';
  });
}

// sudo quorvane approve <id>: the code from the approvals folder, typed back.
int ApproveFlow(Cmd& c, const std::string& id, bool out_is_terminal) {
  auto fail = [&](const Err& e) {
    PrintErr(c.json, c.err, e);
    return 1;
  };
  // Checked before anything else, so a piped run reads no code file and opens no connection.
  if (!c.Terminal() || !out_is_terminal) return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-001", {{"id", id}})));
  // Has to come before the path is built from the id below.
  if (!SafeID(id)) return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
  const char* dir = std::getenv("QV_APPROVALS_DIR");
  const std::string folder = dir && *dir ? dir : "/run/quorvane/approvals";
  auto data = base::ReadFile(folder + "/" + id, 4096);
  if (!data) {
    // A file that does not exist means there is no such approval to confirm. Other read errors,
    // such as missing permission, get the same error as a run without a terminal.
    if (base::ErrnoOf(data.error()) == ENOENT) return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
    return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-001", {{"id", id}})));
  }
  // Both the file's text and the typed text are trimmed, so the spaces and newline in "  482913
  // \n" do not matter.
  const std::string code = base::TrimSpace(*data);
  // The first of two calls sends no code and only fetches the summary and action, so the owner
  // sees what the code would approve before typing it.
  auto peek = ApproveCall(id, "", true);
  if (!peek) return fail(peek.error());
  // The prompt ends without a newline, so it needs the explicit flush to show before ReadLine
  // waits.
  c.out << "Approve: " << Printable(Str(*peek, "summary")) << "\nAction: " << Printable(Str(*peek, "action"))
        << "\nConfirmation code: " << code << "\nType the code to approve: " << std::flush;
  auto typed = ReadLine(c.in);
  // Input ended without a line, for example by Ctrl-D. The newline closes the prompt's line, and
  // the second call is not made.
  if (!typed) {
    c.out << '\n';
    return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-002")));
  }
  // The typed code is not compared with the file here. The daemon decides, and its refusal comes
  // back as the error of this call.
  auto reply = ApproveCall(id, base::TrimSpace(*typed), false);
  if (!reply) return fail(reply.error());
  return c.Done(*reply, [&](std::ostream& o) { o << "Approved: " << Printable(Str(*reply, "summary")) << '\n'; });
}

}  // namespace

}  // namespace qv::client

// ---- the activity feed ----------------------------------------------------

namespace qv::client {

namespace {

// Keeps empty pieces: "/v1/projects/p1" gives "", "v1", "projects", "p1", and a trailing slash
// adds one more empty piece. ProjectRoute depends on this to tell the leading slash and to reject
// missing segments.
std::vector<std::string> Segments(const std::string& route) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= route.size()) {
    size_t slash = route.find('/', start);
    out.push_back(route.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// "/v1/projects/<one segment>" followed by exactly the given tail segments
// (an empty tail word stands for any one non-empty segment).
bool ProjectRoute(const std::string& route, std::vector<std::string> tail) {
  auto s = Segments(route);
  // The 4 counts the empty piece before the first slash, "v1", "projects" and the project.
  // "/v1/projects/p1/keys/STRIPE" has 6 pieces, which fits a tail of two.
  if (s.size() != 4 + tail.size() || !s[0].empty() || s[1] != "v1" || s[2] != "projects" || s[3].empty()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    if (tail[i].empty() ? s[4 + i].empty() : s[4 + i] != tail[i]) return false;
  }
  return true;
}

// Each verb with the words before and after the app's name, as in "Took shop offline". The two key
// verbs have empty words because ActivityWhat phrases them itself with the key's name, but they
// must stay listed for IsVerb to accept them.
const std::pair<const char*, std::pair<const char*, const char*>> kVerbs[] = {
    {"publish", {"Published ", ""}},
    {"delete", {"Deleted ", ""}},
    {"offline", {"Took ", " offline"}},
    {"online", {"Put ", " online"}},
    {"undo", {"Undid the last publish of ", ""}},
    {"key_set", {"", ""}},
    {"key_remove", {"", ""}},
    {"database", {"Changed the database of ", ""}},
    {"backup", {"Backed up ", ""}},
    {"restore", {"Restored ", " from a backup"}},
    {"db_connect", {"Connected to the database of ", ""}},
};

bool IsVerb(const std::string& v) {
  for (const auto& [k, _] : kVerbs)
    if (v == k) return true;
  return false;
}

std::string ActivityVerb(const json::Value& item) {
  // A tool name settles the matter. One that is not a verb, such as "status", gives an empty
  // result without a look at the route, and ActivityWhat then shows the tool's own name.
  if (std::string tool = Str(item, "tool"); !tool.empty()) return IsVerb(tool) ? tool : "";
  const std::string method = Str(item, "method"), route = Str(item, "route");
  // DELETE on a key's route is a removal, and other methods on it count as setting the key.
  if (ProjectRoute(route, {"keys", ""})) return method == "DELETE" ? "key_remove" : "key_set";
  if (method == "DELETE" && ProjectRoute(route, {})) return "delete";
  if (api::Route{method, route} == api::route::AddProject) return "publish";
  if (method == "GET" && ProjectRoute(route, {"db", "connect"})) return "db_connect";
  // For these routes the last segment alone decides, whatever the method. "backups" is the one
  // whose verb is spelled differently.
  for (const char* end : {"publish", "offline", "online", "undo", "database", "backups", "restore"}) {
    if (ProjectRoute(route, {end})) return std::string(end) == "backups" ? "backup" : end;
  }
  return "";
}

// Tries the sources from most to least specific: a ready-made line, an ask and its outcome, a
// known verb, and last the bare call. The app is shown by name, or by project id when the name is
// empty.
std::string ActivityWhat(const json::Value& item) {
  std::string app = Printable(Str(item, "name"));
  if (app.empty()) app = Printable(Str(item, "project"));
  if (std::string line = Str(item, "line"); !line.empty()) return Printable(line) + " · " + app;
  if (!Str(item, "action").empty()) {
    const std::string asked = Str(item, "asked");
    if (asked == "delete") return "Asked to delete " + app;
    // An ask that names no action counts as make_public, the same default ActivityLine uses when
    // it looks for the pending ask.
    if (asked == "make_public" || asked.empty()) return "Asked to make " + app + " public";
    if (asked == "domain") return "Asked to put " + app + " on a new domain name";
    return "Asked for your OK on " + app;
  }
  const std::string verb = ActivityVerb(item);
  // A call that only filed an ask did nothing yet.
  if (Str(item, "result") == "asked")
    return verb == "delete" ? "Asked to delete " + app : "Asked for your OK on " + app;
  if (!verb.empty()) {
    const std::string key = Printable(Str(item, "key"));
    if (verb == "key_set") return "Set the key " + key + " on " + app;
    if (verb == "key_remove") return "Removed the key " + key + " from " + app;
    for (const auto& [k, words] : kVerbs)
      if (verb == k) return words.first + app + words.second;
  }
  std::string call = Str(item, "tool");
  // The trim removes the stray space when the method or the route is missing.
  if (call.empty()) call = base::TrimSpace(Str(item, "method") + " " + Str(item, "route"));
  call = Printable(call);
  return app.empty() ? call : call + " · " + app;
}

bool ShellPlain(const std::string& s) { return !s.empty() && s.find_first_of(" \"'`$\\") == std::string::npos; }

// Turns the item's undo hint, which describes an API request, into the matching command line. An
// empty result means no command fits, and the feed then prints no undo line.
std::string UndoCommand(const json::Value& item) {
  const json::Value& hint = At(item, "undo");
  if (!hint.is_object()) return "";
  const std::string id = Str(item, "project");
  // A name with a space or quote would not survive as one plain word, so "my blog" is replaced by
  // its project id, as in "quorvane undo p2". The paths below are compared using the id, never the
  // name.
  const std::string app = ShellPlain(Str(item, "name")) ? Str(item, "name") : id;
  const std::string path = Str(hint, "path");
  const std::string base = "/v1/projects/" + id;
  if (path == base + "/undo") return "quorvane undo " + app;
  if (path == base + "/online") return "quorvane online " + app;
  if (Str(hint, "method") == "DELETE" && !Str(item, "key").empty()) {
    return "quorvane keys remove " + Str(item, "key") + " --app " + app;
  }
  if (path == base + "/database") {
    const json::Value& body = At(hint, "body");
    if (body.is_object() && At(body, "service").is_string() && At(body, "on").is_boolean()) {
      return "quorvane database " + app + " " + Str(body, "service") + " on";
    }
    return "";
  }
  if (path == api::route::RestoreNew.path) {
    const json::Value& b = At(At(hint, "body"), "backup");
    if (b.is_string() && ShellPlain(b.get<std::string>())) return "quorvane restore --from " + b.get<std::string>();
  }
  return "";
}

}  // namespace

std::string ActivityLine(const json::Value& waiting, const json::Value& item) {
  std::vector<std::string> parts = {remotes::LocalMinute(Str(item, "time")), ActivityWhat(item)};
  if (std::string t = Str(item, "token"); !t.empty()) parts.push_back(Printable(t));
  // The agent's name is marked as its own claim.
  if (std::string a = Str(At(item, "agent"), "name"); !a.empty()) parts.push_back(Printable(a) + " (says it is)");
  const std::string action = Str(item, "action");
  // The feed records only that the ask was made. Whether it is still open comes from the waiting
  // list, matched on project and action, and without a match the line says just that it was asked.
  if (action == "requested") {
    std::string asked = Str(item, "asked");
    if (asked.empty()) asked = "make_public";
    bool pending = false;
    if (waiting.is_array()) {
      for (const auto& w : waiting) {
        if (Str(w, "state") == "pending" && Str(w, "project") == Str(item, "project") && Str(w, "action") == asked) {
          pending = true;
        }
      }
    }
    parts.push_back(pending ? "waiting for you" : "asked for your OK");
  } else if (!action.empty()) {
    if (std::string w = AskWords(action); !w.empty()) parts.push_back(w);
  } else if (Str(item, "result") == "asked") {
    parts.push_back("asked for your OK");
  } else if (Str(item, "result") != "ok") {
    // Reached when there is no action and the result is neither "ok" nor "asked", so an error id
    // such as QV-MACHINE-004 or a missing result reads as failed.
    parts.push_back("failed");
  }
  return Join(parts, " · ");
}

namespace {

// activity [--since 1h|1d|7d] [--token <name>]
int ActivityCmd(Cmd& c, const std::vector<std::string>& words) {
  auto usage = [&](const std::string& why) { return helpgroups::UsageErr(c.err, "activity", why); };
  // Options come in pairs, so an odd count means the last word has no value. This also makes
  // words[i + 1] valid in the loop below. A repeated option keeps its last value.
  if (words.size() % 2 == 1) return usage(words.back() + " needs a value");
  std::string since, token;
  for (size_t i = 0; i < words.size(); i += 2) {
    const std::string& v = words[i + 1];
    if (words[i] == "--since") {
      if (v != "1h" && v != "1d" && v != "7d") return usage("--since takes 1h, 1d or 7d");
      since = v;
    } else if (words[i] == "--token") {
      if (!remotes::ValidName(v)) return usage("--token takes a token's name");
      token = v;
    } else {
      return usage("");
    }
  }
  std::vector<std::string> q;
  if (!since.empty()) q.push_back("since=" + remotes::QueryEscape(since));
  if (!token.empty()) q.push_back("token=" + remotes::QueryEscape(token));
  json::Value feed;
  if (auto st = api::call::Activity(c.c, &feed, Join(q, "&")); !st) {
    PrintErr(c.json, c.err, st.error());
    return 1;
  }
  // A feed without an activity array is shown as an empty one.
  json::Value items = At(feed, "activity").is_array() ? At(feed, "activity") : json::Value::array();
  return c.Done(json::Value{{"activity", items}}, [&](std::ostream& o) {
    if (items.empty()) {
      o << "No AI tool has done anything here yet.\n";
      return;
    }
    json::Value waiting = json::Value::array();
    for (const auto& it : items) {
      // The approvals are fetched only when some item is a request, and once is enough for the
      // whole feed. If the call fails, waiting stays empty and the feed is still printed, with
      // "asked for your OK" in place of "waiting for you".
      if (Str(it, "action") == "requested") {
        json::Value list;
        if (api::call::Approvals(c.c, &list) && list.is_array()) waiting = list;
        break;
      }
    }
    o << "What AI tools did\n";
    for (const auto& it : items) {
      o << ActivityLine(waiting, it) << '\n';
      if (std::string u = UndoCommand(it); !u.empty()) o << "  undo: " << Printable(u) << '\n';
    }
  });
}

// ^ask_[0-9a-f]{20}$
bool AskIDOK(const std::string& id) {
  // 24 is the 4 characters of the prefix plus 20 hex digits. Upper-case digits do not match.
  if (id.size() != 24 || !id.starts_with("ask_")) return false;
  for (size_t i = 4; i < id.size(); ++i) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::span<const Row> ApprovalRows() {
  // Static because the returned span only points at the rows, which must outlive this call.
  static const Row rows[] = {
      {{"approve ...", "refuse ..."},
       [](Runner& r) {
         if (r.n() != 2) return r.UsageOfWords();
         Cmd c = r.Command();
         // The form of the id picks the path: an ask goes through the API, anything else through
         // the code confirmation. That confirmation can only approve, so refusing any other id
         // ends in QV-APPROVAL-005.
         if (AskIDOK(r.w[1])) return AnswerAsk(c, r.w[1], r.w[0] == "approve");
         if (r.w[0] == "refuse") {
           PrintErr(r.json, r.err, remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
           return 1;
         }
         return ApproveFlow(c, r.w[1], r.out_is_tty);
       }},
      {.forms = {"activity ..."},
       .run = Rest(ActivityCmd),
       .help = {{"ai", 130,
         R"(  activity [--since 1h|1d|7d] [--token <name>]   (what tokens and AI tools did here; default: the last day))"}}},
      {.forms = {"approvals ..."},
       .run = [](Runner& r) {
         if (r.n() != 1) return r.UsageOfWords();
         Cmd c = r.Command();
         return ApprovalsCmd(c);
       },
       .help = {{"ai", 120,
         R"(  approvals | approve <id> | refuse <id>   (what AI tools wait for you to allow, and your answer))"}}},
  };
  return rows;
}

}  // namespace qv::client
