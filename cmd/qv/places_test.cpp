// The recovery key against a daemon that answers the way the real one does.
#include <gtest/gtest.h>

#include "cmd/qv/fake_daemon_test.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
using testfake::Terminal;

class PlacesTest : public testfake::Test {};

TEST_F(PlacesTest, RecoveryKeyIsMarkedSavedOnlyAfterAYesAtATerminal) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/recovery-key") return Answer(200, R"({"key":"AGE-SECRET-KEY-1XYZ"})");
    if (key == "POST /v1/recovery-key/saved") return Answer(200, "{}");
    return std::nullopt;
  });
  const std::string shown =
      "Your recovery key:\n\n  AGE-SECRET-KEY-1XYZ\n\nWithout this key nobody, not even you, can open your backups. "
      "Keep it somewhere other than this computer.\n";
  struct Case {
    std::string typed;  // at a terminal; "-" for no terminal
    std::string tail;
    size_t saved;
  } cases[] = {
      {"-", "Run `quorvane recovery-key` at a terminal to mark it as saved.\n", 0},
      {"\n", "Have you saved it somewhere safe? [y/N] Save it, then run `quorvane recovery-key` again.\n", 0},
      {"no\n", "Have you saved it somewhere safe? [y/N] Save it, then run `quorvane recovery-key` again.\n", 0},
      {" YES \n",
       "Have you saved it somewhere safe? [y/N] Thanks. Keep it safe: you need it to open your backups on another "
       "computer.\n",
       1},
  };
  size_t saved = 0;
  for (const auto& k : cases) {
    std::optional<Terminal> t;
    if (k.typed != "-") t.emplace(k.typed);
    auto r = RunArgs({"recovery-key"}, t ? t->fd() : -1);
    EXPECT_EQ(r.status, 0) << k.typed << r.err;
    EXPECT_EQ(r.out, shown + k.tail) << k.typed;
    saved += k.saved;
    EXPECT_EQ(d.Count("POST /v1/recovery-key/saved"), saved) << k.typed;
  }
  Terminal t("y\n");
  auto r = RunArgs({"--json", "recovery-key"}, t.fd());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"key\":\"AGE-SECRET-KEY-1XYZ\"}\n");
  EXPECT_EQ(d.Count("POST /v1/recovery-key/saved"), saved);
}

}  // namespace
}  // namespace qv::client
