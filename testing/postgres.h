// A Postgres of one test's own: Debian's postgresql-15 run as a local user
// from root/pg, its superuser ("app" unless named) with a password, on the socket folder
// root/sock and, when asked, on one loopback address too. Available() is
// false where postgresql-15 is missing, and tests then skip.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/result.h"
#include "testing/local_user.h"

namespace qv::testing {

class TestPostgres {
 public:
  static inline const std::string kBin = "/usr/lib/postgresql/15/bin/";
  static bool Available() { return ::access((kBin + "initdb").c_str(), X_OK) == 0; }

  TestPostgres(const LocalUser& u, const std::string& root, std::string superuser = "app")
      : u_(u), root_(root), dir_(root + "/pg"), sock_(root + "/sock"), super_(std::move(superuser)) {
    for (const std::string& d : {dir_, sock_}) {
      std::filesystem::create_directories(d);
      (void)::chown(d.c_str(), u.uid(), u.gid());
    }
    ::chmod(root.c_str(), 0755);
  }
  ~TestPostgres() {
    if (started_) (void)As({kBin + "pg_ctl", "-D", dir_, "-m", "immediate", "-w", "stop"});
  }
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // Empty once it runs, else what failed. tcp is a loopback address it
  // listens on as well (port 5432), with password logins from it.
  std::string Start(const std::string& password, const std::string& tcp = "") {
    password_ = password;
    const std::string pwfile = root_ + "/pw";
    if (!base::WriteFileAtomic(pwfile, password + "\n", 0644)) return "can't write " + pwfile;
    auto r = As({kBin + "initdb", "-D", dir_, "-U", super_, "--auth=scram-sha-256", "--pwfile=" + pwfile});
    if (!r.exit.Success()) return "initdb: " + r.err;
    if (!tcp.empty()) std::ofstream(dir_ + "/pg_hba.conf", std::ios::app) << "host all all " << tcp << "/32 scram-sha-256\n";
    r = As({kBin + "pg_ctl", "-D", dir_, "-w", "-l", dir_ + "/log", "-o", "-c listen_addresses=" + tcp + " -k " + sock_,
            "start"});
    if (!r.exit.Success()) return "pg_ctl start: " + r.err;
    started_ = true;
    return "";
  }
  // A database owned by the superuser.
  std::string Create(const std::string& db) {
    auto r = Psql({kBin + "createdb", "-h", sock_, "-U", super_, db});
    return r && r->exit.Success() ? "" : "createdb: " + (r ? r->err : r.error().Message());
  }
  // The superuser's query on db: the rows as psql prints them unaligned,
  // or what failed.
  base::Result<std::string> Sql(const std::string& q, const std::string& db = "postgres") {
    auto r = Psql({kBin + "psql", "-X", "-qAt", "-h", sock_, "-U", super_, "-d", db, "-v", "ON_ERROR_STOP=1", "-c", q});
    if (!r) return r.error();
    if (!r->exit.Success()) return base::New("psql: " + r->err);
    return r->out;
  }
  const std::string& Sock() const { return sock_; }
  const std::string& Password() const { return password_; }

 private:
  base::RunResult As(std::vector<std::string> argv) {
    base::Command c;
    c.argv = std::move(argv);
    c.uid = u_.uid();
    c.gid = u_.gid();
    c.dir = dir_;
    c.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    c.out = base::Output::Capture(1 << 16);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(base::Context::Background());
    return r ? *r : base::RunResult{};
  }
  base::Result<base::RunResult> Psql(std::vector<std::string> argv) {
    base::Command c;
    c.argv = std::move(argv);
    c.env = {"PGPASSWORD=" + password_, "LC_ALL=C"};
    c.out = base::Output::Capture(1 << 20);
    c.err = base::Output::Capture(1 << 16);
    return c.Run(base::Context::Background());
  }

  const LocalUser& u_;
  const std::string root_, dir_, sock_, super_;
  std::string password_;
  bool started_ = false;
};

}  // namespace qv::testing
