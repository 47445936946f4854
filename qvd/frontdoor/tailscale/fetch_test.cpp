/*
 * Drives EnsureTailscaled with archives built in memory and a fetch callback in place of the
 * network, one table row for each outcome. A row that should install is then run again unchanged
 * and after tampering, counting the URLs asked for; a row that should fail must give the expected
 * message and leave the folder empty.
 */
#include "qvd/frontdoor/tailscale/fetch.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/hex.h"
#include "base/tar.h"
#include "qvd/uploads/archive_fixture.h"

namespace qv::tailscale {
namespace {

std::string Tar(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string t;
  for (const auto& [name, body] : files) {
    t += base::TarHeader(name, '0', 0755, 0, int64_t(body.size()), "");
    t += body;
    t += base::TarPad(int64_t(body.size()));
  }
  t += base::TarEnd();
  return t;
}

std::string Sha(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

TEST(EnsureTailscaled, TakesTheProgramOnlyFromThePinnedTarball) {
  const std::string dir = "tailscale_" + std::string(kTailscaleVersion) + "_amd64/";
  // The name of the first entry is a prefix of the wanted one and the last ends in a longer name,
  // so only an exact match picks the daemon.
  const std::string good = uploads::fixture::Gzip(Tar({{dir + "tailscale", "cli"}, {dir + "tailscaled", "the daemon"},
                                     {dir + "systemd/tailscaled.service", "[Unit]"}}));
  struct Case {
    const char* name;
    std::string served;   // "" : the fetch fails
    std::string pin;      // the digest pinned for amd64
    std::string arch;
    std::string error;    // "" : installed
  } cases[] = {
      {"pinned", good, Sha(good), "amd64", ""},
      {"other bytes", good + "x", Sha(good), "amd64", "doesn't match the pinned"},
      {"no program", uploads::fixture::Gzip(Tar({{dir + "tailscale", "cli"}})), "", "amd64", "holds no"},
      {"not gzip", "plain", Sha("plain"), "amd64", "not gzip"},
      {"fetch fails", "", "00", "amd64", "download tailscale: HTTP 404"},
      {"unpinned CPU", good, Sha(good), "mips", "no pinned tailscaled"},
  };
  // The rows reach different steps: one more byte after good still inflates, so only the digest
  // refuses it, while the "plain" row is pinned to its own digest and so gets as far as the gzip
  // reader.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty pin stands for the served bytes' own digest, which lets the row pass the check and
    // reach Extract.
    if (c.pin.empty()) c.pin = Sha(c.served);
    char tmpl[] = "/tmp/qvt-tsfetch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Not created here, so EnsureTailscaled has to make it.
    const std::string folder = std::string(tmpl) + "/bin";
    front::DownloadSettings s;
    s.pins = {{"amd64", c.pin}};
    s.arch = c.arch;
    std::vector<std::string> urls;
    s.fetch = [&](const base::Context&, const std::string& url, const front::Sink& sink) -> base::Status {
      urls.push_back(url);
      if (c.served.empty()) return base::New("HTTP 404");
      (void)sink(c.served);
      return base::Ok();
    };
    auto got = EnsureTailscaled(base::Context::Background(), folder, s);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(urls, std::vector<std::string>{"https://pkgs.tailscale.com/stable/tailscale_" +
                                               std::string(kTailscaleVersion) + "_amd64.tgz"});
      auto body = base::ReadFile(*got, 1024);
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, "the daemon");
      struct stat sb {};
      ASSERT_EQ(::stat(got->c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0700u);
      // Kept: the next use fetches nothing; a changed file is fetched again.
      ASSERT_TRUE(EnsureTailscaled(base::Context::Background(), folder, s));
      EXPECT_EQ(urls.size(), 1u);
      // The digest file still holds the old program's digest, so the altered copy fails the
      // comparison.
      ASSERT_TRUE(base::WriteFileAtomic(*got, "changed", 0700));
      ASSERT_TRUE(EnsureTailscaled(base::Context::Background(), folder, s));
      EXPECT_EQ(urls.size(), 2u);
      EXPECT_EQ(*base::ReadFile(*got, 1024), "the daemon");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
      // Nothing half-made is left to be run.
      std::error_code ec;
      // Hidden names are listed too, so either temporary file would show. The unpinned row returns
      // before the folder exists; ec takes that error and the loop runs zero times.
      for (auto& e : std::filesystem::directory_iterator(folder, ec)) ADD_FAILURE() << "left " << e.path();
    }
    (void)base::RemoveTree(tmpl);
  }
}

}  // namespace
}  // namespace qv::tailscale
