// Backup places and the recovery key against a daemon that answers the way the real one does.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/qv/commands.h"
#include "cmd/qv/fake_daemon_test.h"
#include "cmd/qv/remote_cmds/backups.h"

namespace qv::client {
namespace {

using testfake::Answer;
using testfake::RunArgs;
using testfake::Terminal;

class PlacesTest : public testfake::Test {};

// Runs the command with no terminal and with several typed answers, checking the output and how
// many times the daemon was told the key is saved.
TEST_F(PlacesTest, RecoveryKeyIsMarkedSavedOnlyAfterAYesAtATerminal) {
  // The fake daemon picks its answer by method and path joined with a space; the same strings are
  // used below to count requests.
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
    // How many saved calls this case adds, not the running total.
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
  // One daemon serves all the cases and its count keeps growing, so the expected total is summed
  // too: 0, 0, 0, then 1 after " YES ".
  size_t saved = 0;
  for (const auto& k : cases) {
    // Declared outside the if so the terminal stays open while the command runs. Without one, -1
    // is passed as the descriptor.
    std::optional<Terminal> t;
    if (k.typed != "-") t.emplace(k.typed);
    auto r = RunArgs({"recovery-key"}, t ? t->fd() : -1);
    EXPECT_EQ(r.status, 0) << k.typed << r.err;
    EXPECT_EQ(r.out, shown + k.tail) << k.typed;
    saved += k.saved;
    EXPECT_EQ(d.Count("POST /v1/recovery-key/saved"), saved) << k.typed;
  }
  // A "y" is waiting at a real terminal, yet JSON mode must not read it: the output is the key
  // alone and the saved count stays at 1.
  Terminal t("y\n");
  auto r = RunArgs({"--json", "recovery-key"}, t.fd());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"key\":\"AGE-SECRET-KEY-1XYZ\"}\n");
  EXPECT_EQ(d.Count("POST /v1/recovery-key/saved"), saved);
}

// Takes one daemon through listing, adding and removing, then through commands that must be
// refused, and finally checks that the refusals added no requests to the counts taken.
TEST_F(PlacesTest, ListAddAndRemove) {
  testfake::Daemon d(sock, [](const std::string& key, const http::Request&) -> std::optional<http::Response> {
    if (key == "GET /v1/places") {
      // The bucket's label ends in an escape character, which the expected listing leaves out. Its
      // error record has to appear as an indented line under the place, and 1500000000 free bytes
      // as 1.5 GB.
      return Answer(200, R"({"places":[
        {"id":"computer","type":"folder","kind":"computer","label":"This computer","path":"/var/lib/q","free_bytes":1500000000},
        {"id":"s3","type":"bucket","kind":"bucket","label":"Bucket\u001b","bucket":"b","endpoint":"s3.example",
         "error":{"id":"QV-X-001","sentence":"It can't be reached."}}]})");
    }
    if (key == "POST /v1/places") {
      return Answer(200, R"({"id":"usb1","type":"folder","kind":"usb","label":"Stick"})");
    }
    if (key == "DELETE /v1/places/usb1") return Answer(200, "{}");
    return std::nullopt;
  });
  auto r = RunArgs({"places"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "computer  This computer  /var/lib/q  1.5 GB free\n"
            "s3  Bucket  b at s3.example\n"
            "    It can't be reached. (QV-X-001)\n"
            "Add a USB drive or another disk with: quorvane places add <folder>\n"
            "Add a storage bucket you own with: quorvane places add-bucket\n"
            "Keep copies on a machine you paired with: quorvane places add-machine <name>\n");

  // The answer above is fixed, so the printed label and kind say nothing about the path; the
  // request body is what shows it.
  r = RunArgs({"places", "add", "./backups/../b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added Stick (USB drive, id usb1). Apps' backups go there too from now on; `quorvane backup` makes one now.\n");
  auto sent = d.Bodies("POST /v1/places");
  // An assert, not an expect, because the next lines index sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "folder");
  // The path must arrive absolute and with "backups/.." folded away.
  EXPECT_EQ(sent[0]["path"], (std::filesystem::current_path() / "b").string());

  r = RunArgs({"--json", "places", "remove", "usb1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"removed\":\"usb1\"}\n");

  // Status 2 stands for the usage text, so err is left empty in those cases and ignored; status 1
  // compares err with the exact sentence.
  struct Refused {
    std::vector<std::string> args;
    int status;
    std::string err;
  } refused[] = {
      {{"places", "add", "--bucket", "b"}, 2, ""},
      {{"places", "remove"}, 2, ""},
      {{"places", "remove", "USB1"}, 1, "There's no place \"USB1\"; `quorvane places` lists them.\n"},
      {{"places", "add-machine", "a b"}, 1, "There's no paired machine called \"a b\"; `quorvane machines` lists them.\n"},
  };
  for (const auto& k : refused) {
    r = RunArgs(k.args);
    // The arguments as JSON, to name the failing case.
    std::string what = base::json::Marshal(base::json::Value(k.args));
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.err, k.status == 2 ? std::string(
        "usage: quorvane places | places add <folder> | places add-bucket [--endpoint <address>] [--bucket <name>] "
        "[--prefix <folder>] [--region <region>] [--access-key-id <id>] | places add-machine <name> | places remove "
        "<id>   (the bucket's secret is asked for, or read from stdin, never put on the command line)\n") : k.err)
        << what;
  }
  // Still the single add from before: neither the malformed add nor the refused machine name was
  // posted.
  EXPECT_EQ(d.Count("POST /v1/places"), 1u);
  EXPECT_EQ(d.Count("DELETE /v1/places/usb1"), 1u);
  // Sizes step by 1000, not 1024: 999 stays in bytes and 1000 becomes 1.0 KB. Past terabytes the
  // unit no longer changes, so 2500000000000000 gives 2500.0 TB.
  EXPECT_EQ(remotes::Size(999), "999 bytes");
  EXPECT_EQ(remotes::Size(1000), "1.0 KB");
  EXPECT_EQ(remotes::Size(2500000000000000), "2500.0 TB");
}

}  // namespace
}  // namespace qv::client
