// The daemon's own sessions with an app's Postgres over the app's network:
// the connection text (key/value form, every value quoted, so nothing in a
// password or a name changes what is asked; no TLS on the private network,
// 5 s to connect) and statements run one after another within a deadline
// that both the caller's context and the clock can end.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qv::daemon {

// host:port, the host in square brackets when it holds a colon.
std::string PgHostPort(const std::string& host, int port);
// A value of a connection text, in single quotes.
std::string PgConnValue(const std::string& v);
// host, port, user, password and dbname, sslmode=disable and
// connect_timeout=5.
std::string PgConnInfo(const std::string& host, int port, const std::string& user, const std::string& password,
                       const std::string& db);

// An identifier in double quotes and a text value in single quotes, the
// quote character doubled inside.
std::string SQLIdent(const std::string& name);
std::string SQLText(const std::string& value);

// One open session; closed when it goes.
class PgSession {
 public:
  // Connects within the deadline; the error is the server's or libpq's
  // last line.
  static base::Result<std::unique_ptr<PgSession>> Open(const base::Context& ctx, const std::string& conninfo,
                                                       std::chrono::steady_clock::time_point deadline);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Sends sql as one simple query and reads all of its results; the first
  // error among them, or the end of the context or the deadline (the
  // statement is then cancelled on the server).
  base::Status Exec(const base::Context& ctx, const std::string& sql, std::chrono::steady_clock::time_point deadline);

 private:
  explicit PgSession(void* conn) : conn_(conn) {}
  void* conn_;  // PGconn
};

}  // namespace qv::daemon
