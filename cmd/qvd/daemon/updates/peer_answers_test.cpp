#include "cmd/qvd/daemon/updates/peer_answers.h"

#include <gtest/gtest.h>

namespace qv::daemon {
namespace {

// A peer's catalogued error is kept, but every text of it reaches the owner
// printable: a terminal's escapes, line ends and zero bytes in any field a
// peer sends are dropped.
TEST(PeerAnswer, EveryTextOfAPeersErrorIsCleaned) {
  const std::string body = R"({"id":"QV-PAIR-004","sentence":"it broke \u001b[31mred","category":"PA\nIR",
    "step":"st\u0007ep","project_id":"p\u001b1","release_id":"r\r1",
    "evidence":{"log_lines":["one\u001b]0;title\u0007","two"],"file":"a\tb","command":"rm\n-rf","line":3},
    "context":{"framework":"x\u0000y","last_good_release":"r\u007f0","versions":{"no\u001bde":"2\n0"},
      "settings":{"k":"v\u001b"}}})";
  errors::Error e = PeerAnswer("den", 500, body);
  EXPECT_EQ(e.id, "QV-PAIR-004");
  EXPECT_EQ(e.sentence, "it broke [31mred");
  EXPECT_EQ(e.category, "PAIR");
  EXPECT_EQ(e.step, "step");
  EXPECT_EQ(e.project_id, "p1");
  EXPECT_EQ(e.release_id, "r1");
  EXPECT_EQ(e.evidence.log_lines, (std::vector<std::string>{"one]0;title", "two"}));
  EXPECT_EQ(e.evidence.file, "ab");
  EXPECT_EQ(e.evidence.command, "rm-rf");
  EXPECT_EQ(e.evidence.line, 3);
  EXPECT_EQ(e.context.framework, "xy");
  EXPECT_EQ(e.context.last_good_release, "r0");
  EXPECT_EQ(e.context.versions, (std::map<std::string, std::string>{{"node", "20"}}));
  EXPECT_EQ(e.context.settings, (std::map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace qv::daemon
