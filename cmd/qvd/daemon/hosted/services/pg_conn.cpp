/*
 * Opens libpq connections without blocking and runs SQL on them, so that a wait on the socket ends
 * with the caller's context or a deadline. Open wraps the connection in a PgSession as soon as
 * there is one, drives the handshake step by step and hands the session over only when it is ready
 * for Exec. Exec sends the text, waits for answers and reads results until none are left. The
 * quoting helpers build the connection text and the pieces of SQL that callers pass in.
 */
#include "cmd/qvd/daemon/hosted/services/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>

#include "base/err.h"

namespace qv::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::string LastLine(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// Waits until the socket is ready for what libpq asks; false once the
// context or the deadline ended first.
bool WaitSocket(const base::Context& ctx, int fd, short events, Clock::time_point deadline) {
  while (!ctx.Done() && Clock::now() < deadline) {
    pollfd p{fd, events, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Waits at most 100 ms at a time, so a cancelled context is noticed soon even when the
    // deadline is far off. With 250 ms left the waits are up to 100, 100 and 50.
    int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 100)));
    if (rc > 0) return true;
  }
  return false;
}

// When both have ended, the context's own error is the one told.
base::Err Ended(const base::Context& ctx) { return ctx.Done() ? ctx.Error() : base::New("timed out"); }

}  // namespace

std::string PgHostPort(const std::string& host, int port) {
  // A colon means an IPv6 address, whose own colons would run into the port: fd00::1 and 5432 give
  // [fd00::1]:5432.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string PgConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    // libpq reads a backslash as an escape inside quotes, so both characters get one: it's becomes
    // 'it\'s'.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

namespace {
std::string Quoted(const std::string& v, char q) {
  std::string out(1, q);
  for (char c : v) {
    out.push_back(c);
    // Doubling keeps the quote inside the value: a"b as an identifier becomes "a""b".
    if (c == q) out.push_back(c);
  }
  out.push_back(q);
  return out;
}
}  // namespace

std::string SQLIdent(const std::string& name) { return Quoted(name, '"'); }
std::string SQLText(const std::string& value) { return Quoted(value, '\''); }

std::string PgConnInfo(const std::string& host, int port, const std::string& user, const std::string& password,
                       const std::string& db) {
  return "host=" + PgConnValue(host) + " port=" + std::to_string(port) + " user=" + PgConnValue(user) +
         " password=" + PgConnValue(password) + " dbname=" + PgConnValue(db) + " sslmode=disable connect_timeout=5";
}

base::Result<std::unique_ptr<PgSession>> PgSession::Open(const base::Context& ctx, const std::string& conninfo,
                                                         Clock::time_point deadline) {
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr) return base::New("out of memory");
  // Owned before its state is checked, since a failed connection must be finished too and its
  // error text lives inside it.
  std::unique_ptr<PgSession> s(new PgSession(c));
  if (PQstatus(c) == CONNECTION_BAD) return base::New(LastLine(PQerrorMessage(c)));
  // libpq doesn't apply connect_timeout to connections driven by PQconnectPoll, so the five
  // seconds are kept here.
  deadline = std::min(deadline, Clock::now() + std::chrono::seconds(5));
  // libpq asks that the first wait be for writing, before PQconnectPoll has been called at all.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) {
      // The server's notices are no one's to read here; libpq's own
      // processor would write them to the daemon's standard error.
      PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
      return s;
    }
    if (st == PGRES_POLLING_FAILED) return base::New(LastLine(PQerrorMessage(c)));
    // The socket is asked for anew each round, because libpq may change it during the handshake.
    if (!WaitSocket(ctx, PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) return Ended(ctx);
    st = PQconnectPoll(c);
  }
}

PgSession::~PgSession() { PQfinish(static_cast<PGconn*>(conn_)); }

base::Status PgSession::Exec(const base::Context& ctx, const std::string& sql, Clock::time_point deadline) {
  auto* c = static_cast<PGconn*>(conn_);
  if (PQsendQuery(c, sql.c_str()) != 1) return base::New(LastLine(PQerrorMessage(c)));
  base::Err first;
  for (;;) {
    while (PQisBusy(c)) {
      if (!WaitSocket(ctx, PQsocket(c), POLLIN, deadline)) {
        // The server stops the statement; what it sends after is dropped
        // with the session.
        if (PGcancel* cancel = PQgetCancel(c)) {
          char buf[256];
          PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
        return Ended(ctx);
      }
      if (PQconsumeInput(c) != 1) return base::New(LastLine(PQerrorMessage(c)));
    }
    // Read on after an error as well: the connection takes no new query until PQgetResult has
    // returned null.
    PGresult* r = PQgetResult(c);
    if (r == nullptr) break;
    const ExecStatusType st = PQresultStatus(r);
    if (!first && (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE))
      first = base::New(LastLine(PQresultErrorMessage(r)));
    PQclear(r);
  }
  if (first) return first;
  return base::Ok();
}

}  // namespace qv::daemon
