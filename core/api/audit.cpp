// The audit log: one JSON line per recorded action, appended and never
// rotated, so that who changed what stays readable after the fact.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <re2/re2.h>

#include "base/http/http.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "core/api/asked.h"
#include "core/api/server.h"

namespace qv::api {

using base::json::SetIf;

// The keys written here must match the names in DecodeFields, or a field that is logged will not
// be read back.
std::string MarshalAuditLine(const AuditLine& l) {
  Json j = Json::object();
  j["time"] = base::FormatRFC3339(l.time);
  j["approval"] = l.approval;
  j["action"] = l.action;
  j["project"] = l.project;
  j["via"] = l.via;
  j["uid"] = l.uid;
  j["pid"] = l.pid;
  SetIf(j, "session", l.session);
  j["result"] = l.result;
  SetIf(j, "token_name", l.token_name);
  SetIf(j, "method", l.method);
  SetIf(j, "route", l.route);
  SetIf(j, "status", l.status);
  SetIf(j, "token_grant", l.token_grant);
  SetIf(j, "host", l.host);
  SetIf(j, "key", l.key);
  SetIf(j, "asked", l.asked);
  SetIf(j, "agent", l.agent);
  SetIf(j, "machine", l.machine);
  SetIf(j, "host_id", l.host_id);
  SetIf(j, "tool", l.tool);
  SetIf(j, "client", l.client);
  SetIf(j, "protocol", l.protocol);
  SetIf(j, "database", l.database);
  SetIf(j, "auth", l.auth);
  SetIf(j, "master", l.master);
  SetIf(j, "parent", l.parent);
  SetIf(j, "line", l.line);
  SetIf(j, "rank", l.rank);
  SetIf(j, "hours", l.hours);
  return base::json::Marshal(j);
}

// Fills a line from its JSON keys when ReadAuditTail parses the log. A new field has to be added
// both here and in MarshalAuditLine.
void DecodeFields(base::json::Decoder& d, AuditLine& l) {
  d.Field("time", l.time)
      .Field("approval", l.approval)
      .Field("action", l.action)
      .Field("project", l.project)
      .Field("via", l.via)
      .Field("uid", l.uid)
      .Field("pid", l.pid)
      .Field("session", l.session)
      .Field("result", l.result)
      .Field("token_name", l.token_name)
      .Field("method", l.method)
      .Field("route", l.route)
      .Field("status", l.status)
      .Field("token_grant", l.token_grant)
      .Field("host", l.host)
      .Field("key", l.key)
      .Field("asked", l.asked)
      .Field("agent", l.agent)
      .Field("machine", l.machine)
      .Field("host_id", l.host_id)
      .Field("tool", l.tool)
      .Field("client", l.client)
      .Field("protocol", l.protocol)
      .Field("database", l.database)
      .Field("auth", l.auth)
      .Field("master", l.master)
      .Field("parent", l.parent)
      .Field("line", l.line)
      .Field("rank", l.rank)
      .Field("hours", l.hours);
}

// The status alone is not enough: a 202 with some other body, such as {"id": "x"}, gives false.
// Each key is looked up with contains first, because value is const and indexing cannot add a
// missing key.
bool AnswerOnlyAsked(int status, const Json& value) {
  return status == 202 && value.is_object() &&
         ((value.contains("approval_required") && value["approval_required"].is_object()) ||
          (value.contains("pending_approval") && value["pending_approval"].is_object()));
}

// Appends one line. A failure goes to the server log and is not returned, so the action being
// recorded goes on either way.
void Server::WriteAudit(const AuditLine& line) {
  // Held from the directory check to the write, so that threads of this server add their lines one
  // after another.
  std::lock_guard lock(audit_mu_);
  std::filesystem::path dir = std::filesystem::path(cfg_.audit_log).parent_path();
  std::error_code ec;
  // The directory is empty when the log path is a bare file name, and then there is nothing to
  // create.
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      log_.Logf("api: audit: {}", ec.message());
      return;
    }
    ::chmod(dir.c_str(), 0700);
  }
  // O_APPEND places the write at the current end of the file, and O_NOFOLLOW makes the open fail
  // if the log itself is a symbolic link. The mode 0600 applies only when the file is created.
  // Opening anew for each line means that a log moved away is simply started again.
  int fd = ::open(cfg_.audit_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_.Logf("api: audit: open {}: {}", cfg_.audit_log, std::strerror(errno));
    return;
  }
  // The newline is part of the same write, so a line and its end go out together.
  std::string text = MarshalAuditLine(line) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size()))
    log_.Logf("api: audit: write {}: {}", cfg_.audit_log, n < 0 ? std::strerror(errno) : "short write");
  ::close(fd);
}

void Server::AppNote(const std::string& app_id, const std::string& text) {
  AuditLine l;
  l.time = cfg_.now();
  l.action = "app_note";
  l.project = app_id;
  l.via = "code";
  l.result = "ok";
  // A line break inside the text is escaped by the JSON encoding, so a note still takes up one
  // line of the log.
  l.line = text;
  WriteAudit(l);
}

void Server::AuditMakeRoomEnded(const std::string& app_id) {
  AuditLine l;
  l.time = cfg_.now();
  // No uid or pid is set, as the server itself records this and not a caller.
  l.action = "make_room_ended";
  l.project = app_id;
  l.via = "code";
  l.result = "ok";
  WriteAudit(l);
}

void Server::AuditUISession(const std::string& short_id, const Cred& cred) {
  AuditLine l;
  l.time = cfg_.now();
  l.action = "ui_session";
  l.via = "dashboard";
  l.uid = cred.uid;
  l.pid = cred.pid;
  // The prefix marks the id as a dashboard session.
  l.session = std::string(kSessionUI) + short_id;
  l.result = "ok";
  WriteAudit(l);
}

// Reads at most the last tail bytes of the log and returns the entries in them, oldest first.
R<std::vector<AuditLine>> ReadAuditTail(const std::string& path, int64_t tail) {
  std::vector<AuditLine> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A log that does not exist yet counts as empty. Other open failures are errors.
    if (errno == ENOENT) return out;
    return base::New(std::string("api: audit: ") + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return base::New(std::string("api: audit: ") + std::strerror(e));
  }
  // A log of 1000 bytes with a tail of 300 is read from byte 700; one of 200 bytes is read from 0.
  int64_t start = st.st_size > tail ? st.st_size - tail : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return base::New(std::string("api: audit: ") + std::strerror(e));
  }
  std::string data;
  char buf[64 << 10];
  // The limit also holds when lines are appended during the read: bytes beyond tail are left
  // alone.
  while (static_cast<int64_t>(data.size()) < tail) {
    ssize_t n = ::read(fd, buf, std::min<int64_t>(sizeof buf, tail - static_cast<int64_t>(data.size())));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  constexpr size_t kMaxLine = 65536;
  size_t i = 0;
  bool first = true;
  while (i < data.size()) {
    size_t nl = data.find('\n', i);
    size_t end = nl == std::string::npos ? data.size() : nl;
    // The length includes the newline if there is one, so 65535 characters and a newline just fit,
    // and one character more drops the line.
    size_t with_nl = end - i + (nl == std::string::npos ? 0 : 1);
    std::string_view line(data.data() + i, end - i);
    // After a last line without a newline this lies beyond the data, which ends the loop.
    i = end + 1;
    // When reading starts inside the file, the first piece is most likely the end of a cut line.
    // It is dropped without a check, even if the cut happens to fall between two lines.
    bool skip_cut = first && start != 0;
    first = false;
    if (skip_cut || with_nl > kMaxLine) continue;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    AuditLine l;
    // Blank or unreadable lines are passed over, so one damaged entry does not hide the rest.
    if (line.empty() || !base::json::Unmarshal(line, l, base::json::Mode::kLenient)) continue;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace qv::api
