// db connect on this computer, and the note about an older copy on PATH.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/qv/fake_daemon_test.h"
#include "cmd/qv/machines.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;

class DbTest : public testfake::Test {};

TEST_F(DbTest, ConnectWordsAreCheckedBeforeTheAppIsLookedUp) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    // The one scripted route. The connect request itself falls through to the fake daemon's 404
    // QV-MACHINE-003, which the last part of this test expects.
    if (key == "GET /v1/projects") return Answer(200, R"({"projects":[{"id":"p1","name":"shop"}]})");
    return std::nullopt;
  });
  // One case lacks the app, one has a port just past the highest, 65535, and one uses a word other
  // than connect. All three must end as usage errors with status 2.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"db", "connect"}, {"db", "connect", "shop", "--port", "65536"}, {"db", "open", "shop"}}) {
    auto r = RunArgs(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("name the app: `quorvane db connect <app>`, with --port N for a port other than 5432"),
              std::string::npos)
        << r.err;
  }
  // This proves the order: an earlier lookup would have left GET /v1/projects in the list.
  EXPECT_TRUE(d.Requests().empty());
  // The daemon refuses the login: its refusal is the answer, nothing is opened.
  auto r = RunArgs({"db", "connect", "shop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(QV-MACHINE-003)"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // p1 in the path shows that the name shop was turned into its id first.
  EXPECT_EQ(d.Count("GET /v1/projects/p1/db/connect"), 1u);
}

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) old_ = p;
    for (const char* d : {"early", "late", "self"}) std::filesystem::create_directories(tmp / d);
    // Gives PATH a folder whose quorvane resolves to the running test program itself.
    std::filesystem::create_symlink(std::filesystem::canonical("/proc/self/exe"), tmp / "self/quorvane");
  }
  // PATH belongs to the whole process, so later tests need the old value back.
  void TearDown() override { ::setenv("PATH", old_.c_str(), 1); }
  // Writes a script that prints the version between spaces and then a second line. The expected
  // note holds the bare 0.9.1, so only the trimmed first line may count.
  void Copy(const std::string& dir, const std::string& version, mode_t mode) {
    const std::string p = tmp / (dir + "/quorvane");
    std::ofstream(p) << "#!/bin/sh\necho '  " << version << "  '\necho second line\n";
    ::chmod(p.c_str(), mode);
  }
  qv::testing::TempDir tmp{"qv-shadow"};
  std::string old_;
};

TEST_F(ShadowTest, AnOlderCopyEarlierOnPathIsNamed) {
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  Copy("early", "0.9.1", 0755);
  Copy("late", "0.8", 0755);
  // The first path opens with two empty entries and a relative one, which must not disturb the
  // walk; early then comes before self with 0.9.1, older than 1.0.15. In the second, self comes
  // first, so the 0.8 behind it doesn't matter.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"::relative:" + tmp / "early" + ":" + tmp / "self",
       "Note: " + tmp / "early/quorvane" + " is an older quorvane (0.9.1) that comes before " + self +
           " on your PATH; remove it."},
      {tmp / "self" + ":" + tmp / "late", ""},
      {tmp / "late", ""},  // the walk never reaches this program
  };
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(ShadowNote("1.0.15"), c.want) << c.path;
  }
  ::setenv("PATH", (tmp / "early" + ":" + tmp / "self").c_str(), 1);
  EXPECT_EQ(ShadowNote("0.9.1"), "");  // the same version
  EXPECT_EQ(ShadowNote(""), "");
  Copy("early", "0.9.1", 0644);
  EXPECT_EQ(ShadowNote("1.0.15"), "");  // no execute bit: not a copy
}

}  // namespace
}  // namespace qv::client
