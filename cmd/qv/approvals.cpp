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
#include "cmd/qv/output.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using base::Err;
using remotes::Printable;

std::string ApproveSocket() {
  const char* s = std::getenv("QV_APPROVE_SOCK");
  return s && *s ? std::string(s) : std::string("/run/quorvane/approve.sock");
}

bool PeerClosed(const Err& e) {
  int code = base::ErrnoOf(e);
  return code == EPIPE || code == ECONNRESET;
}

base::Result<json::Value> ApproveCall(const std::string& id, const std::string& code, bool peek) {
  auto fd = base::ConnectUnix(ApproveSocket());
  if (!fd) return NotRunning(fd.error());
  struct timeval tv{600, 0};
  ::setsockopt(fd->Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd->Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  json::Value req = {{"id", id}};
  if (!code.empty()) req["code"] = code;
  if (peek) req["peek"] = true;
  if (auto st = base::WriteAll(fd->Get(), json::Marshal(req) + "\n"); !st && !PeerClosed(st.error())) {
    return NotRunning(st.error());
  }
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NotRunning(base::SysErr("read " + ApproveSocket(), errno));
    if (n == 0) return NotRunning(base::New("read " + ApproveSocket() + ": the daemon closed the connection"));
    line.append(buf, static_cast<size_t>(n));
  }
  line.resize(line.find('\n') + 1);
  auto v = json::ParseLenient(line);
  if (v && v->is_object() && Flag(*v, "ok")) return *v;
  errors::Error e;
  if (json::Unmarshal(line, e, json::Mode::kLenient) && !e.id.empty()) return remotes::AsErr(std::move(e));
  return base::New("qvd: unexpected answer " + base::Quote(line));
}

namespace {

std::string AskWords(const std::string& state) {
  if (state == "pending") return "waiting for you";
  if (state == "approved") return "you said yes";
  if (state == "refused") return "you said no";
  if (state == "expired") return "ended unanswered";
  return "";
}

std::string LocalMinute(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  if (!t) return Printable(rfc3339);
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
  return b;
}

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
    base::Rune r = base::DecodeRune(s);
    std::string first;
    base::AppendRune(first, remotes::LowerRune(r.r));
    s = first + s.substr(static_cast<size_t>(r.size));
  }
  return who + " asks to " + s;
}

int ApprovalsCmd(Cmd& c) {
  json::Value list;
  if (auto st = c.c.Do("GET", "approvals", nullptr, &list); !st) {
    PrintErr(c.json, c.err, st.error());
    return 1;
  }
  if (!list.is_array()) list = json::Value::array();
  return c.Done(list, [&](std::ostream& o) {
    if (list.empty()) {
      o << "Nothing is waiting for your OK.\n";
      return;
    }
    for (const auto& a : list) {
      if (!a.is_object()) continue;
      const std::string id = Str(a, "id");
      if (Str(a, "kind") == "agent") {
        std::vector<std::string> parts = {AskLine(Str(a, "agent"), Str(a, "summary"))};
        if (std::string t = Str(a, "token"); !t.empty()) parts.push_back("token " + Printable(t));
        parts.push_back(LocalMinute(Str(a, "created")));
        parts.push_back(AskWords(Str(a, "state")));
        o << Join(parts, " · ") << '\n';
        if (Str(a, "state") == "pending") {
          o << "  quorvane approve " << id << " | quorvane refuse " << id << '\n';
        }
      } else {
        o << Printable(Str(a, "summary")) << " · `sudo quorvane approve " << id << "`\n";
      }
    }
  });
}

int AnswerAsk(Cmd& c, const std::string& id, bool yes) {
  json::Value ans;
  const std::string path = "approvals/" + remotes::PathEscape(id) + (yes ? "/approve" : "/refuse");
  if (auto st = c.c.Do("POST", path, nullptr, &ans); !st) {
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
    for (const auto& l : ResultLines(At(ans, "result"))) o << l << '\n';
  });
}

int ApproveFlow(Cmd& c, const std::string& id, bool out_is_terminal) {
  auto fail = [&](const Err& e) {
    PrintErr(c.json, c.err, e);
    return 1;
  };
  if (!c.Terminal() || !out_is_terminal) return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-001", {{"id", id}})));
  if (!SafeID(id)) return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
  const char* dir = std::getenv("QV_APPROVALS_DIR");
  const std::string folder = dir && *dir ? dir : "/run/quorvane/approvals";
  auto data = base::ReadFile(folder + "/" + id, 4096);
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-005")));
    return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-001", {{"id", id}})));
  }
  const std::string code = base::TrimSpace(*data);
  auto peek = ApproveCall(id, "", true);
  if (!peek) return fail(peek.error());
  c.out << "Approve: " << Printable(Str(*peek, "summary")) << "\nAction: " << Printable(Str(*peek, "action"))
        << "\nConfirmation code: " << code << "\nType the code to approve: " << std::flush;
  auto typed = ReadLine(c.in);
  if (!typed) {
    c.out << '\n';
    return fail(remotes::AsErr(remotes::CatalogErr("QV-APPROVAL-002")));
  }
  auto reply = ApproveCall(id, base::TrimSpace(*typed), false);
  if (!reply) return fail(reply.error());
  return c.Done(*reply, [&](std::ostream& o) { o << "Approved: " << Printable(Str(*reply, "summary")) << '\n'; });
}

}  // namespace qv::client
