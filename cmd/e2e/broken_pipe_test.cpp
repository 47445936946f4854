// No program of the tree ends because the one it writes to went away: each
// writes to a pipe whose reader is gone and ends by its own exit, not by
// SIGPIPE.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace qv {
namespace {

TEST(BrokenPipes, NoProgramEndsOfAReaderThatWentAway) {
  struct Case {
    std::vector<std::string> argv;
    bool on_stderr;  // where the program writes what it was asked for
  } cases[] = {
      {{QV_CLIENT_BIN, "--help"}, false},
      {{QV_DAEMON_BIN, "--version"}, false},
      {{QV_FRONT_BIN, "-help"}, true},
      {{QV_JOBRUN_BIN, "-bad"}, true},  // its usage
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    base::Command cmd;
    cmd.argv = c.argv;
    cmd.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    (c.on_stderr ? cmd.err : cmd.out) = base::Output::ToFd(p[1]);
    auto r = cmd.Run(base::Context::Background());
    ::close(p[1]);
    ASSERT_TRUE(r.has_value()) << c.argv[0] << ": " << r.error().Message();
    EXPECT_NE(r->exit.signal, SIGPIPE) << c.argv[0] << " ended by SIGPIPE";
    EXPECT_TRUE(r->exit.Exited()) << c.argv[0];
  }
}

}  // namespace
}  // namespace qv
