// The approval socket: one JSON request line and one answer line per
// connection, the caller known by the kernel's peer credentials only. Root
// may look at an approval and confirm it with the code only root can read;
// anyone may confirm through the desktop's polkit instead.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <re2/re2.h>

#include "base/http/http.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/task_group.h"
#include "base/unix_socket.h"
#include "core/api/approvals.h"
#include "core/api/server.h"

namespace qv::api {
namespace {

// The newline counts towards this limit, so a request can hold at most 4095 bytes before it.
constexpr size_t kMaxLine = 4096;
constexpr auto kReadTime = std::chrono::seconds(10);
constexpr int kWriteSeconds = 5;

Json Catalogued(errors::Id id, const std::map<std::string, std::string>& fill = {}) {
  return Server::Catalog(id, fill);
}

// One line ending in "\n" within kMaxLine bytes and the read deadline;
// nothing when the line is too long, cut short or late, or ctx ends.
std::optional<std::string> ReadLine(int fd, const base::Context& ctx) {
  // One deadline covers the whole line. A client that sends a byte now and then does not extend
  // it.
  auto deadline = base::Clock::now() + kReadTime;
  std::string line;
  char buf[kMaxLine];
  while (line.size() < kMaxLine) {
    if (ctx.Done() || base::Clock::now() >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop notice an ended context or a passed deadline while
    // the client stays silent.
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc <= 0) continue;
    // Asking only for the space left keeps the line within kMaxLine. With 5000 bytes and no
    // newline in the first 4096, the loop ends and nothing is returned.
    ssize_t n = ::recv(fd, buf, kMaxLine - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
    // Whatever follows the first newline is dropped, since a connection carries one request.
    if (size_t nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

// Gives up silently when the client is gone or does not read; the timeout applies to each send, so
// one that never reads cannot hold the task for good.
void Reply(int fd, const Json& v) {
  timeval tv{kWriteSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string text = base::json::Marshal(v) + "\n";
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE could end
    // the whole process.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct ApproveRequest {
  std::string id;
  // Absent and empty differ: without a code the request goes to polkit, while an empty code is
  // checked as a code and counts as a wrong one.
  std::optional<std::string> code;
  bool peek = false;
};
void DecodeFields(base::json::Decoder& d, ApproveRequest& r) {
  d.Field("id", r.id).Field("code", r.code).Field("peek", r.peek);
}

Json Done(const Approvals::Pending& p) {
  return Json{{"ok", true}, {"action", p.view.action}, {"summary", p.view.summary}};
}

}  // namespace

// Null means the work is not running under an approval. Approve puts the key into the context just
// before it runs the work.
const std::string* ApprovalFrom(const base::Context& ctx) {
  const ApprovalKey* k = ctx.Value<ApprovalKey>();
  return k ? &k->id : nullptr;
}

void Server::AcceptApprovals() {
  while (!closing_) {
    pollfd p{approve_fd_.Get(), POLLIN, 0};
    // The timeout makes the loop look at closing_ again every 200 ms even when nobody connects.
    int rc = ::poll(&p, 1, 200);
    if (rc <= 0 || closing_) continue;
    int c = ::accept4(approve_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      log_.Logf("api: approve accept: {}", std::strerror(errno));
      // A lasting failure, such as running out of descriptors, leaves the listener readable, so
      // without this pause the loop would spin and flood the log.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The task shares ownership of the descriptor, which keeps it open after this loop moves on
    // and until the task is done.
    auto fd = std::make_shared<base::Fd>(c);
    tasks_->Go([this, fd](const base::Context& ctx) { ServeApprove(fd->Get(), ctx); });
  }
}

void Server::ServeApprove(int fd, const base::Context& ctx) {
  http::Peer peer;
  peer.kind = http::Peer::Kind::kUnix;
  if (auto c = base::PeerCredentials(fd)) {
    peer.has_cred = true;
    peer.uid = c->uid;
    peer.gid = c->gid;
    peer.pid = c->pid;
    peer.start_time = c->start_time;
  }
  // The caller is settled before a byte of the request is read. Missing kernel credentials leave
  // has_cred false, and cfg_.peer decides what that means.
  auto cred = cfg_.peer(peer);
  if (!cred) {
    log_.Logf("api: approve peer: {}", cred.error().Message());
    return Reply(fd, Catalogued("QV-APPROVAL-004"));
  }
  auto line = ReadLine(fd, ctx);
  if (!line) return Reply(fd, Catalogued("QV-MACHINE-003"));
  static const re2::RE2 id_re("^[0-9a-f]{20}$");
  ApproveRequest req;
  bool ok = false;
  if (auto v = base::json::ParseLenient(*line); v && v->is_object()) {
    base::json::Decoder d(*v, base::json::Mode::kLenient);
    DecodeFields(d, req);
    ok = static_cast<bool>(d.Finish());
    // Picks up the id even when decoding failed, so that the answer below can tell a missing id
    // from a bad request that names one.
    if (const Json* id = d.Find("id"); id && id->is_string()) req.id = id->get<std::string>();
  }
  // An empty id gives QV-MACHINE-003, as for {} or text that is not JSON; an id of the wrong form,
  // such as zz, gives QV-APPROVAL-005.
  if (!ok || !re2::RE2::FullMatch(req.id, id_re))
    return Reply(fd, Catalogued(req.id.empty() ? errors::Id("QV-MACHINE-003") : errors::Id("QV-APPROVAL-005")));
  Reply(fd, Approve(*cred, req.id, req.code, req.peek));
}

Json Server::Approve(const Cred& cred, const std::string& id, const std::optional<std::string>& code, bool peek) {
  // Comes before any use of the store, so a refused caller neither learns whether the id exists
  // nor uses up a try.
  if ((peek || code) && cred.uid != 0) return Catalogued("QV-APPROVAL-001", {{"id", id}});
  if (peek) {
    auto p = approvals_->Peek(id);
    if (!p) return Catalogued("QV-APPROVAL-005");
    return Json{{"ok", true}, {"action", p->action}, {"summary", p->summary}};
  }
  std::optional<Approvals::Pending> taken;
  std::string via;
  if (code) {
    auto p = approvals_->UseCode(id, *code);
    if (!p) {
      if (base::Is(p.error(), ErrWrongCode)) return Catalogued("QV-APPROVAL-002");
      if (base::Is(p.error(), ErrApprovalCancelled)) {
        // This path returns before the common audit line at the end, so the cancellation is
        // written here. The approval is gone by now, hence no action or project.
        AuditLine l;
        l.time = cfg_.now();
        l.approval = id;
        l.via = "code";
        l.uid = cred.uid;
        l.pid = cred.pid;
        l.result = "QV-APPROVAL-003";
        WriteAudit(l);
        return Catalogued("QV-APPROVAL-003");
      }
      return Catalogued("QV-APPROVAL-005");
    }
    taken = std::move(*p);
    via = "code";
  } else {
    // The claim keeps the approval busy while the user is being asked, so nobody else can take it
    // meanwhile. Finish has to follow on every path, or it would stay busy.
    auto p = approvals_->Claim(id);
    if (!p) return Catalogued("QV-APPROVAL-005");
    auto [actx, cancel] = base::Context::WithTimeout(ctx_, cfg_.auth_timeout);
    // The start time goes with the pid because the kernel reuses pids; together they name one
    // process.
    auto yes = cfg_.authority->CheckAuthorization(actx, Subject{cred.pid, cred.start_time}, "quorvane.approve", true);
    cancel();
    // A failed or timed-out check counts as a refusal.
    bool approved = yes && *yes;
    // A refusal gives the approval back for another try unless it has expired; a yes removes it
    // before the work starts.
    approvals_->Finish(id, approved);
    if (!yes) log_.Logf("api: polkit: {}", yes.error().Message());
    if (!approved) return Catalogued("QV-APPROVAL-004");
    taken = std::move(*p);
    via = "polkit";
  }

  // The approval has left the store: its work runs once, with the server's
  // context, whatever its outcome.
  base::Context wctx = base::Context::WithValue(ctx_, ApprovalKey{id});
  St st = taken->run ? taken->run(wctx) : St(base::New("no work"));
  Json answer;
  std::string result = "ok";
  if (st) {
    answer = Done(*taken);
  } else if (const auto* ce = base::As<errors::Error>(st.error())) {
    // Catalogue errors reach the caller as they are. Other errors may hold internal detail, so
    // they go to the log and the caller gets a general answer with the summary.
    answer = errors::ToJSON(*ce);
    result = ce->id;
  } else {
    log_.Logf("api: approved {} {}: {}", id, taken->view.action, st.error().Message());
    answer = Catalogued("QV-MACHINE-004", {{"action", taken->view.summary}});
    result = "QV-MACHINE-004";
  }
  // Written for success and failure alike; uid and pid are those of the caller who confirmed, not
  // of the one who filed the request.
  AuditLine l;
  l.time = cfg_.now();
  l.approval = id;
  l.action = taken->view.action;
  l.project = taken->project;
  l.via = via;
  l.uid = cred.uid;
  l.pid = cred.pid;
  l.result = result;
  WriteAudit(l);
  return answer;
}

}  // namespace qv::api
