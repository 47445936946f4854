// The app's database "container" of the tests that need a real Postgres:
// Debian's postgresql-15 of a local user's on a socket folder of the test's
// own (libpq takes a folder for its host: the socket in it, so the
// service's port 5432 names a socket no other Postgres of the machine
// has). The engine only tells where it is, and runs the daemon's psql
// commands here, as that user, with the container's socket folder swapped
// for the test's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "qvd/runtime/description.h"
#include "cmd/qvd/daemon/testing/services_fixture_test.h"
#include "qvd/runtime/image_store.h"
#include "qvd/runtime/jobexec.h"
#include "testing/local_user.h"

namespace qv::daemon::fixture {

// Its start is the test's.
class LocalPostgres final : public runtime::Engine, public runtime::Execer, public NoImages {
 public:
  // host is where the daemon finds it: the socket folder by default (libpq
  // takes a folder for its host: the socket in it), or a loopback address.
  LocalPostgres(const testing::LocalUser& u, std::string sock, std::string host = "")
      : u_(u), sock_(std::move(sock)), host_(host.empty() ? sock_ : std::move(host)) {}
  runtime::ExitResult Run(const base::Context&, runtime::Spec, const runtime::Writer&) override { return {}; }
  base::Result<runtime::Instance> Start(const base::Context&, runtime::Spec spec) override {
    started.push_back(spec);
    runtime::Instance i;
    i.ID = spec.ID;
    i.IP = host_;
    return i;
  }
  base::Result<runtime::State> Status(const base::Context&, const std::string&) override {
    return runtime::State::kRunning;
  }
  base::Status Stop(const base::Context&, const std::string&) override { return base::Ok(); }
  runtime::ExitResult Exec(const base::Context& ctx, const std::string&, const runtime::Exec& e) override {
    base::Command c;
    c.argv = e.Args;
    // A tool under the job runner (a service started with one): the runner
    // would run what follows its "--".
    if (c.argv.size() >= 5 && c.argv[0] == runtime::kJobRunnerPath && c.argv[1] == "-id" && c.argv[3] == "-x" &&
        c.argv[4] == "--")
      c.argv.erase(c.argv.begin(), c.argv.begin() + 5);
    if (!c.argv.empty() && c.argv[0] == "psql") c.argv[0] = "/usr/bin/psql";
    for (std::string& a : c.argv)
      if (a == "/var/run/postgresql") a = sock_;
    c.uid = u_.uid();
    c.gid = u_.gid();
    c.dir = "/";
    c.env = e.Env;
    c.env.push_back("PATH=/usr/bin:/bin");
    if (e.Stdin) {
      std::string in;
      char buf[4096];
      for (;;) {
        auto n = e.Stdin(buf, sizeof buf);
        if (!n || *n == 0) break;
        in.append(buf, *n);
      }
      c.in = base::Input::Data(in);
    }
    c.out = base::Output::Capture(8 << 20);
    c.err = base::Output::Capture(1 << 16);
    auto r = c.Run(ctx);
    if (!r) return {-1, r.error()};
    // In pieces, as a container's output arrives.
    for (size_t at = 0; e.Stdout && at < r->out.size(); at += 16384)
      e.Stdout(std::string_view(r->out).substr(at, 16384));
    if (e.Stderr) e.Stderr(r->err);
    if (ctx.Done()) return {-1, ctx.Error()};
    return {r->exit.Status(), {}};
  }

  std::vector<runtime::Spec> started;  // what the daemon asked to start, in order

 private:
  const testing::LocalUser& u_;
  std::string sock_, host_;
};

}  // namespace qv::daemon::fixture
