// What a daemon with every part its own says at start of what it leaves
// closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/qvd/daemon/testing/fixture_test.h"

namespace qv::daemon {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

class StartLog : public fixture::DaemonFixture {
 protected:
  StartLog() { parts.doors.reset(); }  // the daemon's own doors
};

// A Tailscale door left closed says why: the owner turned it off, or it has
// no nodes to run on. Nothing of the start reads as a missing part.
TEST_F(StartLog, ATailscaleDoorLeftClosedSaysWhy) {
  struct Case {
    const char* name;
    bool off;
    const char* line;
  } cases[] = {
      {"turned off", true, "qvd: the Tailscale front door: turned off (frontdoor.tailscale.disabled); skipped"},
      {"no nodes", false, "qvd: the Tailscale front door: no Tailscale nodes; skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.frontdoor.tailscale.disabled = c.off;
    const size_t from = log.Messages().size();
    Start();
    ASSERT_TRUE(d);
    const std::vector<std::string> all = log.Messages();
    const std::vector<std::string> said(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    EXPECT_THAT(said, Contains(c.line));
    EXPECT_THAT(said, Each(Not(HasSubstr("not built"))));
    ASSERT_TRUE(d->Close());
    d.reset();
  }
}

}  // namespace
}  // namespace qv::daemon
