/*
 * Sends requests to the daemon over its Unix socket and sorts each outcome into a success or an
 * error the commands can print. DaemonClient::Do builds a request from the headers and timeout
 * kept in the object and makes a new http::Client for it. When no answer comes, NotRunning picks a
 * catalog entry and the helpers above it supply the user, group or wait. When one does, status and
 * body decide between a value, a typed 409 error, the daemon's own error and a plain status line.
 */
#include "cmd/qv/daemon_client.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/text.h"

namespace qv::client {

using base::Err;
namespace json = base::json;

namespace {

constexpr std::string_view kDefaultSocket = "/run/quorvane/daemon.sock";
// The group an install makes for the daemon's users.
constexpr std::string_view kInstallGroup = "quorvane";

std::string UserName() {
  // The real user id is looked up. A uid without a passwd entry gives its number, so the result is
  // never empty.
  uid_t uid = ::getuid();
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name && *res->pw_name) {
    return res->pw_name;
  }
  return std::to_string(uid);
}

// The group whose members may open the socket: its group owner, which the
// daemon sets from its configuration. A socket that can't be examined, or
// one left to root's group (no group configured), gets the group an
// install makes.
std::string SocketGroup(const std::string& socket) {
  struct stat st {};
  if (socket.empty() || ::stat(socket.c_str(), &st) != 0 || st.st_gid == 0) return std::string(kInstallGroup);
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &res) == 0 && res && res->gr_name && *res->gr_name) {
    return res->gr_name;
  }
  return std::to_string(st.st_gid);
}

// "60 seconds", "12 minutes": how long the client waited, as the user reads it.
std::string WaitWords(std::chrono::milliseconds wait) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  // Whole minutes count from two up: 120000 ms gives "2 minutes", but 60000 ms "60 seconds" and
  // 90000 ms "90 seconds". Parts of a second are cut, so 1500 ms gives "1 second"; below 1000 ms
  // the count stays in ms.
  if (s >= 120 && s % 60 == 0) return std::to_string(s / 60) + " minutes";
  if (s == 1) return "1 second";
  if (s > 0) return std::to_string(s) + " seconds";
  return std::to_string(wait.count()) + " ms";
}

}  // namespace

std::string APISocket() {
  const char* s = std::getenv("QV_SOCKET");
  return s && *s ? std::string(s) : std::string(kDefaultSocket);
}

Err NotRunning(const Err& failure, const std::string& socket, std::chrono::milliseconds wait) {
  const std::string text = failure.Message();
  // Lowercased because a refusal is recognised by words in the failure's text, whatever their
  // case.
  const std::string low = base::Lower(text);
  errors::Error e;
  if (base::Is(failure, base::ErrDeadlineExceeded) || base::Is(failure, http::ErrTimeout)) {
    e = remotes::CatalogErr("QV-MACHINE-029", {{"wait", WaitWords(wait)}});
  } else if (low.find("permission denied") != std::string::npos || low.find("operation not permitted") != std::string::npos) {
    e = remotes::CatalogErr("QV-MACHINE-023", {{"user", UserName()}, {"group", SocketGroup(socket)}});
  } else {
    e = remotes::CatalogErr("QV-MACHINE-002");
  }
  e.evidence.log_lines = {text};
  return remotes::AsErr(std::move(e));
}

DaemonClient::DaemonClient(std::string socket) : socket_(std::move(socket)) {}

base::Status DaemonClient::Do(std::string_view method, std::string_view path, const json::Value* in,
                              json::Value* out) {
  http::Request req;
  req.method = std::string(method);
  req.target = "/v1/" + std::string(path);
  if (in) req.body = json::Marshal(*in);
  for (const auto& [k, v] : hdr_) req.headers.Add(k, v);
  req.headers.Set("Host", "qvd");
  req.headers.Set("Content-Type", "application/json");

  http::Client hc(http::ClientOptions::Unix(socket_));
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout_);
  auto resp = hc.Do(ctx, req);
  cancel();
  if (!resp) return NotRunning(resp.error(), socket_, timeout_);
  const int status = resp->status;
  const std::string& body = resp->body;

  if (status == 409) {
    // Tried before ExistsFrom, so a body carrying both asks for the notice. A 409 with neither
    // goes on to the general error handling below.
    if (Err n = remotes::NoticeFrom(body)) return n;
    if (Err x = remotes::ExistsFrom(409, body, false)) return x;
  }
  if (status < 400) {
    // An empty body is a success that leaves *out as the caller set it.
    if (out && !body.empty()) {
      auto v = json::ParseLenient(body);
      if (!v) return v.error();
      *out = std::move(*v);
    }
    return base::Ok();
  }
  errors::Error e;
  // A body that isn't an error object, or whose id is empty, ends as the bare status, such as
  // "qvd: 400 Bad Request".
  if (json::Unmarshal(body, e, json::Mode::kLenient) && !e.id.empty()) return remotes::AsErr(std::move(e));
  std::string_view phrase = http::StatusText(status);
  return base::New(phrase.empty() ? fmt::format("qvd: {}", status) : fmt::format("qvd: {} {}", status, phrase));
}

}  // namespace qv::client
