// The echo door, made from the list of kinds alone, is in the front-door
// list once the daemon runs, and opens and closes with the others.
#include <gtest/gtest.h>

#include "cmd/qvd/daemon/testing/fixture_test.h"

namespace qv::daemon {
namespace {

class EchoDoorTest : public fixture::DaemonFixture {};

TEST_F(EchoDoorTest, IsListedOpenedAndClosed) {
  parts.doors = nullptr;  // this build's doors part
  Start();
  bool listed = false;
  for (FrontDoor* door : d->parts().doors->Doors())
    if (door->Provider() == "echo") listed = door->Ready();
  EXPECT_TRUE(listed);
  EXPECT_TRUE(log.Has("qvd: the echo door: open"));
  ASSERT_TRUE(d->Close());
  EXPECT_TRUE(log.Has("qvd: the echo door: closed"));
}

}  // namespace
}  // namespace qv::daemon
