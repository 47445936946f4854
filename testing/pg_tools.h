// This computer's Postgres tools (Debian's postgresql-15) where the daemon
// runs those of a service's own image: the socket folder a service's tools
// reach, /var/run/postgresql, is the test server's, and a check's
// throwaway server is one more TestPostgres.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/process.h"
#include "qvd/backup/dump.h"
#include "testing/postgres.h"

namespace qv::testing {

inline backup::PgTools HostPgTools(const std::string& sock) {
  return [sock](const base::Context& ctx, const backup::PgCall& call) -> base::Status {
    base::Command c;
    c.argv = call.args;
    const std::string prog = c.argv.empty() ? "" : c.argv.front();
    for (const char* tool : {"pg_dump", "pg_restore", "psql", "pg_dumpall"})
      if (prog == tool) c.argv.front() = TestPostgres::kBin + prog;
    for (std::string& a : c.argv)
      if (a == "/var/run/postgresql") a = sock;
    c.env = call.env;
    c.env.insert(c.env.end(), {"PATH=/usr/bin:/bin", "LC_ALL=C"});
    if (call.in != nullptr) {
      std::string in;
      char buf[16384];
      for (;;) {
        auto n = call.in->Read(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) break;
        in.append(buf, *n);
      }
      c.in = base::Input::Data(std::move(in));
    }
    c.out = base::Output::Capture(64 << 20);
    c.err = base::Output::Capture(1 << 16);
    QV_ASSIGN(base::RunResult r, c.Run(ctx));
    if (r.stopped) return r.stopped;
    // In pieces, as a container's output arrives.
    if (call.out)
      for (size_t at = 0; at < r.out.size(); at += 16384)
        QV_TRY(call.out(std::string_view(r.out).substr(at, 16384)));
    if (!r.exit.Success()) return backup::ToolFailure(prog, r.err, r.exit.Status());
    return base::Ok();
  };
}

// A fresh server for one check under root, stopped (its files removed) by
// the check's stop, its loaded data reached with login; an empty server's
// error when it didn't start.
inline base::Result<backup::CheckServer> HostCheckServer(const LocalUser& u, const std::string& root,
                                                         const backup::PgTarget& login = {}) {
  // Every copy of the stop ends the one server.
  auto pg = std::make_shared<std::unique_ptr<TestPostgres>>(std::make_unique<TestPostgres>(u, root, "qvcheck"));
  if (std::string e = (*pg)->Start("pw-of-check"); !e.empty()) return base::New(e);
  backup::CheckServer s;
  s.admin = {"/var/run/postgresql", 5432, "qvcheck", "pw-of-check", "postgres"};
  s.tools = HostPgTools((*pg)->Sock());
  s.app = login;
  s.stop = [pg, root] {
    pg->reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  };
  return s;
}

}  // namespace qv::testing
