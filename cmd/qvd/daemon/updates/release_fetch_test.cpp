/*
 * Runs the update code against a local HTTPS server, hand-made tarballs and small shell scripts,
 * so neither the real site nor systemd is needed. The fetch tests share a fixture that serves a
 * temporary folder; a test publishes files there and fetches them back through the functions under
 * test. Unpacking, site masking and the systemd watch are tested without that server. The last
 * test chains the steps in their required order: list, version, download, checksum, signature,
 * unpack, installer. Refusals are mostly compared as text, so rewording a message in the code
 * under test means changing its row here.
 */
#include "cmd/qvd/daemon/updates/release_fetch.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/base64.h"
#include "base/files.h"
#include "base/text.h"
#include "core/errors/errors.h"
#include "testing/cert.h"
#include "testing/python_peer.h"
#include "testing/test_signer.h"
#include "testing/temp_dir.h"
#include "cmd/qvd/daemon/testing/release_site_test.h"

namespace qv::daemon {
namespace {

using release_site::Entry;
using release_site::Gzip;
using release_site::kSite;
using release_site::Sha256Hex;
using release_site::Signer;
using release_site::Tar;

using namespace std::chrono_literals;

// Leaves proof of a run: it writes the site it was given, or "no site", into the file named by
// MARK. A missing mark file therefore means the installer never ran, and its content shows what
// reached the installer's environment.
const std::string kInstaller = "#!/bin/sh\necho \"${QUORVANE_SITE:-no site}\" > \"$MARK\"\n";

class ReleaseFetch : public ::testing::Test {
 protected:
  // The certificate, key, script and www must be on disk before the peer starts, because it gets
  // their paths as arguments. The port is known only after the start, so base_url is built last.
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so tests may rely on a
    // running server and a set base_url.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
    auto cert = testing::MakeSelfSigned("127.0.0.1", "IP:127.0.0.1");
    dir.Write("tls.crt", cert.cert_pem);
    dir.Write("tls.key", cert.key_pem, 0600);
    dir.Write("site.py", kSite);
    dir.Write("www/.keep", "");
    peer.Start({dir / "site.py", dir / "www", dir / "tls.crt", dir / "tls.key"});
    ASSERT_NE(peer.Port(), 0) << "the release site didn't start";
    client.ca_file = dir / "tls.crt";
    base_url = "https://127.0.0.1:" + std::to_string(peer.Port());
  }

  // Publishes a release below the site folder at path: the tarball, its
  // signature and release.json. Returns the tarball's checksum.
  std::string Publish(const std::string& path, const std::string& version, const std::string& tarball,
                      const Signer& by, const std::string& listed_sha = "") {
    // The signature covers the tarball's real checksum even when listed_sha puts another one into
    // release.json. A release with a wrong listed sum thus still carries a valid signature, and
    // just the checksum comparison can refuse it.
    const std::string name = update::TarballName(version);
    const std::string sha = Sha256Hex(tarball);
    dir.Write("www" + path + "/download/" + name, tarball);
    dir.Write("www" + path + "/download/" + name + ".sig", by.Sign(update::Message(name, version, sha)) + "\n");
    dir.Write("www" + path + "/download/release.json",
              R"({"version":")" + version + R"(","linux_amd64":{"name":")" + name + R"(","sha256":")" +
                  (listed_sha.empty() ? sha : listed_sha) + R"("}})");
    return sha;
  }

  // Folds both outcomes into one text so that a table row can hold either: a 65536-byte body gives
  // "read 65536", a failure gives its FetchReason.
  std::string Reason(const std::string& url, uint64_t limit, std::chrono::milliseconds time,
                     const UpdateClient& c) {
    auto text = FetchText(base::Context::Background(), c, url, limit, time);
    return text ? "read " + std::to_string(text->size()) : FetchReason(text.error());
  }

  // Members are destroyed in reverse order, so the peer goes while the folder it serves still
  // exists. Keep dir declared before peer.
  testing::TempDir dir{"qv-release-fetch"};
  testing::PythonPeer peer;
  UpdateClient client;
  std::string base_url;
  Signer signer;
};

TEST_F(ReleaseFetch, EveryFetchKeepsItsLimitsAndSaysWhyItFailed) {
  // These two sizes sit on either side of the 65536-byte limit that the loop passes. A body of
  // exactly the limit must be read whole; one more byte must fail, whether the length was
  // announced or has to be counted as the body arrives.
  dir.Write("www/exact", std::string(65536, 'x'));
  dir.Write("www/over", std::string(65537, 'x'));
  // The copy keeps the trusted test certificate and shortens just the wait for headers.
  // system_roots keeps the default empty ca_file, so the system's roots apply and the self-signed
  // certificate must be rejected.
  UpdateClient impatient = client, system_roots;
  impatient.headers = 1s;
  struct Case {
    const char* what;
    std::string path;
    std::chrono::milliseconds time;
    const UpdateClient* with;
    std::string reason;
  } cases[] = {
      {"exactly the limit", "/exact", 30s, &client, "read 65536"},
      {"one byte over an announced length", "/over", 30s, &client, "the download is bigger than an update can be"},
      {"one byte over with no length", "/nolen/over", 30s, &client, "the download is bigger than an update can be"},
      {"no length within the limit", "/nolen/exact", 30s, &client, "read 65536"},
      {"a missing file", "/nothing", 30s, &client, "the site answered 404"},
      {"four redirects", "/r/4/exact", 30s, &client, "read 65536"},
      {"five redirects", "/r/5/exact", 30s, &client, "the connection failed"},
      {"a redirect to http", "/plain/exact", 30s, &client, "the connection failed"},
      {"a body slower than the limit", "/slow/exact", 1500ms, &client, "it took too long"},
      {"headers later than the client waits", "/late/exact", 30s, &impatient, "it took too long"},
      {"a certificate no root vouches for", "/exact", 30s, &system_roots, "the connection failed"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Reason(base_url + c.path, 65536, c.time, *c.with), c.reason) << c.what;
    // Shows which limit ended the fetch. The late-headers row allows 30 s in total but 1 s for
    // headers, so finishing within 10 s means the header limit acted and not the total one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.what;
  }
  // The scheme is refused with its own message, not a connection error.
  auto plain = FetchText(base::Context::Background(), client, "http://127.0.0.1:1/x", 10, 1s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "not an https address");
  // The short reason "the connection failed" is shared by redirect and certificate failures, so
  // the full message is checked here. It also shows that a fifth redirect is reported with the
  // same error as one that leaves https.
  auto five = FetchText(base::Context::Background(), client, base_url + "/r/5/exact", 65536, 30s);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "the site redirected somewhere that isn't https");
  auto missing = FetchText(base::Context::Background(), client, base_url + "/nothing", 65536, 30s);
  ASSERT_FALSE(missing);
  // The status error must stay reachable by type, since callers can then read the code without
  // parsing the message.
  ASSERT_NE(base::As<StatusError>(missing.error()), nullptr);
  EXPECT_EQ(base::As<StatusError>(missing.error())->code, 404);

  // A cancelled caller ends the fetch at once with its own reason.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the fetch begins, so the expected reason is ErrCanceled and not the 30 s
  // limit or the slow body.
  cancel();
  auto ended = FetchText(ctx, client, base_url + "/slow/exact", 65536, 30s);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled)) << ended.error().Message();
}

TEST_F(ReleaseFetch, DownloadHashesWhatItWritesIntoANewPrivateFile) {
  const std::string data(300000, 'q');
  dir.Write("www/t.tar.gz", data);
  auto sha = Download(base::Context::Background(), client, base_url + "/nolen/t.tar.gz", dir / "got");
  ASSERT_TRUE(sha) << sha.error().Message();
  EXPECT_EQ(*sha, Sha256Hex(data));
  EXPECT_EQ(dir.Read("got"), data);
  struct stat st;
  ASSERT_EQ(::stat((dir / "got").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
  // those would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The file is never one that was there before.
  auto again = Download(base::Context::Background(), client, base_url + "/t.tar.gz", dir / "got");
  EXPECT_FALSE(again);
  EXPECT_EQ(dir.Read("got"), data);
  auto missing = Download(base::Context::Background(), client, base_url + "/none", dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(FetchReason(missing.error()), "the site answered 404");
}

TEST_F(ReleaseFetch, ReleaseListFailuresAreCataloguedWithTheSitesPathHidden) {
  // Error texts must not contain this path. The host and port may stay visible, so the expected
  // form is the base address followed by a slash and an ellipsis.
  const std::string site = base_url + "/private-path/v2";
  const std::string shown = base_url + "/\u2026";
  Publish("/private-path/v2", "1.0.16", Gzip(Tar({{"quorvane/install.sh", '0', kInstaller, 0755}})), signer);
  // A readable release comes first, so the failures below can't be explained by a site with a path
  // being unreachable as such.
  auto good = ReadRelease(base::Context::Background(), client, site);
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->version, "1.0.16");

  struct Case {
    const char* what;
    std::string json;  // empty: no release.json at all
    std::string id, reason, evidence;
  } cases[] = {
      {"no file", "", "QV-UPDATE-004", "the site answered 404", "the site answered 404"},
      {"not JSON", "{\"version\":", "QV-UPDATE-005", "its release list can't be read", "json: "},
      {"a bad name",
       R"({"version":"1.0.16","linux_amd64":{"name":"quorvane-1.0.16-linux-arm64.tar.gz","sha256":")" +
           std::string(64, 'a') + "\"}}",
       "QV-UPDATE-005", "it names no Linux download for its version",
       "release.json: it names no Linux download for its version"},
      {"too long", "{\"version\":\"1.0.16\"}" + std::string(65537, ' '), "QV-UPDATE-004",
       "the download is bigger than an update can be", "too big"},
  };
  int n = 0;
  // Each row gets its own folder, c1, c2 and so on, so no row sees another's list. An empty json
  // writes nothing, which makes the server answer 404. The ids separate two kinds of failure:
  // QV-UPDATE-004 when the list couldn't be fetched, QV-UPDATE-005 when it came but can't be used.
  // The overlong row begins with valid JSON and pads it with spaces, so its size is what refuses
  // it.
  for (const auto& c : cases) {
    const std::string at = "/private-path/c" + std::to_string(++n);
    if (!c.json.empty()) dir.Write("www" + at + "/download/release.json", c.json);
    auto r = ReadRelease(base::Context::Background(), client, base_url + at);
    ASSERT_FALSE(r) << c.what;
    const auto* e = base::As<errors::Error>(r.error());
    ASSERT_NE(e, nullptr) << c.what << ": " << r.error().Message();
    EXPECT_EQ(e->id, c.id) << c.what;
    EXPECT_NE(e->sentence.find(c.reason), std::string::npos) << c.what << ": " << e->sentence;
    EXPECT_NE(e->sentence.find(shown), std::string::npos) << c.what << ": " << e->sentence;
    ASSERT_EQ(e->evidence.log_lines.size(), 1u) << c.what;
    // rfind with position 0 is a prefix test. For broken JSON it fixes just the "json: " label and
    // leaves the parser's own wording free.
    EXPECT_EQ(e->evidence.log_lines[0].rfind(c.evidence, 0), 0u) << c.what << ": " << e->evidence.log_lines[0];
    EXPECT_EQ(r.error().Message().find("private-path"), std::string::npos) << r.error().Message();
  }
  // A failure whose own text names the whole address still hides the path.
  auto masked = MaskSiteErr(
      base::New("GET " + site + "/download/release.json: refused at /private-path/v2"), site);
  // The path occurs twice in the input, once behind the host and once alone. Both are hidden, and
  // the slash in front of each stays.
  EXPECT_EQ(masked.Message(), "GET " + shown + "/download/release.json: refused at /\u2026");
}

TEST(ReleaseSiteText, UsableSitesAndHowTheyAreShown) {
  struct Case {
    std::string site;
    bool ok;
    std::string shown;
  } cases[] = {
      {"https://get.example.com", true, "https://get.example.com"},
      {"https://get.example.com:8443/a/b-1.2_x", true, "https://get.example.com:8443/\u2026"},
      {"https://get.example.com/", false, "https://get.example.com/"},
      {"https://get.example.com/a/../b", false, "https://get.example.com/\u2026"},
      {"https://get.example.com/./b", false, "https://get.example.com/\u2026"},
      {"https://get.example.com//b", false, "https://get.example.com/\u2026"},
      {"https://get.example.com/a?x=1", false, "https://get.example.com/\u2026"},
      {"https://get.example.com:123456", false, "https://get.example.com:123456"},
      {"http://get.example.com/a", false, "https://get.example.com/\u2026"},
      {"https://user@get.example.com", false, "https://user@get.example.com"},
  };
  // SiteShown is also asked about sites that SiteOK refuses, because a bad address may still end
  // up in a message. A lone trailing slash has nothing to hide and stays as it is; anything longer
  // after the host becomes an ellipsis.
  for (const auto& c : cases) {
    EXPECT_EQ(SiteOK(c.site), c.ok) << c.site;
    if (c.site.rfind("https://", 0) == 0) {
      EXPECT_EQ(SiteShown(c.site), c.shown) << c.site;
    }
  }
  EXPECT_EQ(MaskSite("at https://h.example/p/q and /p/q/x", "https://h.example/p/q"),
            "at https://h.example/\u2026 and /\u2026/x");
  // A site without a path has nothing private, so the text comes back unchanged even though an
  // address in it has a path.
  EXPECT_EQ(MaskSite("at https://h.example/p", "https://h.example"), "at https://h.example/p");
}

TEST(UnpackRelease, OnlyPlainFilesInsideTheTopFolderAreTaken) {
  testing::TempDir dir("qv-unpack");
  // The mode is wide open on purpose: the loop expects 0755 after unpacking, so write permission
  // for group and others must be dropped.
  const Entry installer{"quorvane/install.sh", '0', kInstaller, 0777};
  // 19999 folder entries plus the installer make exactly 20000, the largest count accepted. All of
  // them name the same folder, so the limit counts entries and not distinct names, and a repeated
  // folder is fine where a repeated file is refused.
  std::vector<Entry> many(19999, Entry{"quorvane/d", '5', "", 0755});
  many.push_back(installer);
  std::vector<Entry> too_many = many;
  too_many.push_back({"quorvane/e", '5', "", 0755});
  struct Case {
    const char* what;
    std::string tarball;
    std::string refusal;  // empty: unpacked
    std::string gone = "";  // a file the refusal leaves nothing of
  } cases[] = {
      {"a plain release", Gzip(Tar({{"quorvane", '5', ""}, installer, {"quorvane/bin/qvd", '\0', "elf", 0600}})), ""},
      {"a dot in front", Gzip(Tar({{"./quorvane/install.sh", '0', kInstaller, 0755}})), ""},
      {"20000 entries", Gzip(Tar(many)), ""},
      {"20001 entries", Gzip(Tar(too_many)), "it has too many files"},
      {"a climb out", Gzip(Tar({{"quorvane/../x", '0', "x"}})), "it names a file outside its folder (quorvane/../x)"},
      {"a climb at the end", Gzip(Tar({{"quorvane/a/..", '5', ""}})), "it names a file outside its folder (quorvane/a/..)"},
      {"a rooted name", Gzip(Tar({{"/quorvane/x", '0', "x"}})), "it names a file outside its folder (/quorvane/x)"},
      {"a backslash", Gzip(Tar({{"quorvane\\x", '0', "x"}})), "it names a file outside its folder (quorvane\\x)"},
      {"another top folder", Gzip(Tar({{"other/x", '0', "x"}})), "it has a file outside quorvane/ (other/x)"},
      {"a symbolic link", Gzip(Tar({{"quorvane/l", '2', "", 0777, "/etc"}})),
       "it has a link or a special file (quorvane/l)"},
      {"a hard link", Gzip(Tar({installer, {"quorvane/h", '1', "", 0644, "quorvane/install.sh"}})),
       "it has a link or a special file (quorvane/h)"},
      {"a pipe", Gzip(Tar({{"quorvane/p", '6', ""}})), "it has a link or a special file (quorvane/p)"},
      {"a file twice", Gzip(Tar({installer, installer})),
       "it has a file twice or in the wrong place (quorvane/install.sh)"},
      {"a file over 3 GiB", Gzip(Tar({{"quorvane/big", '0', "", 0644, "", (int64_t{3} << 30) + 1}}, false)),
       "it is bigger than an update can be"},
      {"files over 3 GiB together",
       Gzip(Tar({{"quorvane/a", '0', "a"}, {"quorvane/big", '0', "", 0644, "", int64_t{3} << 30}}, false)),
       "it is bigger than an update can be"},
      {"a file cut short", Gzip(Tar({{"quorvane/a", '0', "", 0644, "", 100000}}, false)), "it is damaged",
       "quorvane/a"},
      {"no gzip", Tar({installer}), "it isn't a tar.gz"},
  };
  int n = 0;
  // Each row unpacks into its own folder, so leftovers can't affect the next. The size rows
  // announce gigabytes without carrying them, yet must be called too big and not damaged, so the
  // announced size has to be judged before the data is read. The limit includes its end: 1 byte
  // plus 3 GiB is one byte over and is refused.
  for (const auto& c : cases) {
    const std::string work = dir / ("w" + std::to_string(++n));
    ASSERT_TRUE(base::MkdirAll(work, 0700));
    dir.Write("t" + std::to_string(n), c.tarball);
    auto st = UnpackRelease(dir / ("t" + std::to_string(n)), work);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Message();
      struct stat s;
      // Every accepted tarball contains the installer, so one path serves them all. The row with a
      // leading "./" must land at the same place as the others.
      ASSERT_EQ(::lstat((work + "/quorvane/install.sh").c_str(), &s), 0) << c.what;
      EXPECT_EQ(s.st_mode & 07777, 0755u) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Message(), c.refusal) << c.what;
      struct stat s;
      // The cut-short file announces 100000 bytes and carries none. Its partly written file must
      // be gone, or a caller could take it for a whole one.
      if (!c.gone.empty()) {
        EXPECT_NE(::lstat((work + "/" + c.gone).c_str(), &s), 0) << c.what << " left its file";
      }
    }
    struct stat s;
    EXPECT_NE(::lstat((dir.path() + "/x").c_str(), &s), 0) << c.what << " wrote outside its folder";
  }
  // A file the archive gives no read bit is still readable by its owner,
  // and the mode keeps no bits for others' writing.
  struct stat s;
  // w1 belongs to the first row. Its qvd entry has the type '\0', which old tar formats use for a
  // regular file, so it must be unpacked like type '0'.
  ASSERT_EQ(::stat((dir / "w1/quorvane/bin/qvd").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.Read("w1/quorvane/bin/qvd"), "elf");
  EXPECT_FALSE(UnpackRelease(dir / "no-such.tar.gz", dir / "w1"));
}

// The installer's start through systemd, with stand-ins for systemd-run
// and systemctl that note how they were called.
TEST(SystemdRun, StartsTheUnitAndWaitsForTwoStoppedLooks) {
  testing::TempDir dir("qv-systemd-run");
  // Records its arguments one per line in args, next to itself. Once a file named fail exists
  // there it exits with 1; the spaces around its message check that the reported reason is
  // trimmed.
  dir.Write("run", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n[ -e \"$(dirname \"$0\")/fail\" ] && { echo ' Failed to start. '; exit 1; }\nexit 0\n", 0755);
  // Looks 1 and 3 see a stopped unit, 2 an active one, 4 on a stopped one
  // again: only looks 3 and 4 are two in a row.
  dir.Write("ctl",
            "#!/bin/sh\nd=$(dirname \"$0\"); n=$(($(cat $d/looks 2>/dev/null || echo 0) + 1)); echo $n > $d/looks\n"
            "[ $n = 2 ] && { echo active; exit 0; }\n[ $n = 3 ] && { echo failed; exit 3; }\necho inactive; exit 3\n",
            0755);
  // A period of 20 ms replaces the default 5 s, so several looks take well under a second.
  const SystemdTools tools{dir / "run", dir / "ctl", 20ms};
  // The depth matters: the work folder is found by going two levels up from the installer, here to
  // update/tmp-1.
  const std::string installer = dir / "update/tmp-1/quorvane/install.sh";
  dir.Write("update/tmp-1/quorvane/install.sh", kInstaller, 0755);

  auto st = SystemdRunWith(base::Context::Background(), tools, "quorvane-update-1", "https://h.example:8443",
                           installer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the installer stopped (details: journalctl -u quorvane-update-1)");
  // The active second look must clear the count. Otherwise looks 1 and 3 would add up to two and
  // the watch would end at 3 instead of 4.
  EXPECT_EQ(base::TrimSpace(dir.Read("looks")), "4");
  // The whole command line is fixed. Both paths travel as positional arguments, $1 and $2, so the
  // shell never parses them as code whatever characters they hold. The exit status is saved before
  // rm runs; without that the unit would end with rm's status and hide a failed installer.
  EXPECT_EQ(dir.Read("args"),
            "--collect\n--quiet\n--unit\nquorvane-update-1\n--description\nQuorvane update\n--setenv\n"
            "QUORVANE_SITE=https://h.example:8443\n/bin/sh\n-c\n\"$1\"; rc=$?; rm -rf -- \"$2\"; exit $rc\nsh\n" +
                installer + "\n" + dir.path() + "/update/tmp-1\n");

  // A site with a path is never put in the unit's environment.
  ::unlink((dir / "looks").c_str());
  (void)SystemdRunWith(base::Context::Background(), tools, "u2", "https://h.example/secret", installer);
  EXPECT_EQ(dir.Read("args").find("secret"), std::string::npos) << dir.Read("args");
  // The option is left out altogether, not passed with an empty or masked value.
  EXPECT_EQ(dir.Read("args").find("--setenv"), std::string::npos);

  // A unit that can't start: its work folder goes, and the reason comes
  // before the first "; ".
  dir.Write("fail", "");
  st = SystemdRunWith(base::Context::Background(), tools, "u3", "https://h.example", installer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "systemd-run couldn't start it; exit status 1: Failed to start.");
  // The cleanup is normally part of the command inside the unit, which never ran here, so
  // SystemdRunWith has to remove the folder itself.
  EXPECT_NE(::access((dir / "update/tmp-1").c_str(), F_OK), 0);

  // The daemon's end ends the watch with its own reason.
  ::unlink((dir / "fail").c_str());
  // The unit now looks active for good, so nothing but the context's 200 ms limit can end the
  // watch.
  dir.Write("ctl", "#!/bin/sh\necho active\n", 0755);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  st = SystemdRunWith(ctx, tools, "u4", "https://h.example", installer);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded)) << st.error().Message();
}

// The self-update's road from the site to the installer, step by step:
// every refusal leaves the installer unrun.
TEST_F(ReleaseFetch, OnlyAGenuineNewerReleaseReachesItsInstaller) {
  const std::string good = Gzip(Tar({{"quorvane/install.sh", '0', kInstaller, 0755}}));
  // Has a key of its own. Publish signs with it in one row, while verification below always uses
  // signer's public key.
  Signer stranger;
  struct Case {
    const char* what;
    std::string version;
    std::string tarball;
    const Signer* by;
    bool wrong_sum;
    std::string refusal;  // empty: installed
  } cases[] = {
      {"a genuine newer release", "1.0.16", good, &signer, false, ""},
      {"another signer", "1.0.16", good, &stranger, false, "the release signature doesn't match"},
      {"a checksum that differs", "1.0.16", good, &signer, true, "checksum"},
      {"the running version", "1.0.15", good, &signer, false, "not newer"},
      {"an older version", "1.0.9", good, &signer, false, "not newer"},
      {"an entry that escapes", "1.0.16",
       Gzip(Tar({{"quorvane/install.sh", '0', kInstaller, 0755}, {"quorvane/../../x", '0', "x"}})), &signer, false,
       "it names a file outside its folder (quorvane/../../x)"},
      {"no runnable installer", "1.0.16", Gzip(Tar({{"quorvane/install.sh", '0', kInstaller, 0644}})), &signer,
       false, "it has no installer"},
  };
  int n = 0;
  // The row 1.0.9 against the running 1.0.15 needs versions compared number by number; compared as
  // text, 1.0.9 would rank higher and be installed.
  for (const auto& c : cases) {
    const std::string at = "/s" + std::to_string(++n);
    Publish(at, c.version, c.tarball, *c.by, c.wrong_sum ? std::string(64, '0') : "");
    const std::string work = dir / ("update/tmp-" + std::to_string(n));
    // The mark lies outside the work folder, because that folder is removed when the installer
    // ends and the proof has to outlive it.
    const std::string mark = dir / ("installed-" + std::to_string(n));
    ASSERT_TRUE(base::MkdirAll(work, 0700));
    ::setenv("MARK", mark.c_str(), 1);
    // Returns the text of the first step that refuses, so a row passes only when the expected
    // step, or one with the same wording, stopped it.
    auto refusal = [&]() -> std::string {
      auto rel = ReadRelease(base::Context::Background(), client, base_url + at);
      if (!rel) return rel.error().Message();
      // Checked before the tarball is fetched, so a release that isn't newer costs no download.
      if (!update::Newer(rel->version, "1.0.15")) return "not newer";
      const std::string url = base_url + at + "/download/" + rel->linux_amd64.name;
      auto sha = Download(base::Context::Background(), client, url, work + "/" + rel->linux_amd64.name);
      if (!sha) return sha.error().Message();
      auto sig = FetchText(base::Context::Background(), client, url + ".sig", 4096, 30s);
      if (!sig) return sig.error().Message();
      // Compares what was actually downloaded with the list. The signature check that follows is
      // given the computed sum too, so it vouches for the bytes on disk and not just for what the
      // list claims.
      if (*sha != rel->linux_amd64.sha256) return "checksum";
      if (auto st = update::Verify(signer.Public(), rel->linux_amd64.name, rel->version, *sha, *sig); !st) {
        return st.error().Message();
      }
      if (auto st = UnpackRelease(work + "/" + rel->linux_amd64.name, work); !st) return st.error().Message();
      struct stat s;
      const std::string installer = work + "/quorvane/install.sh";
      // lstat doesn't follow a link, so a link named install.sh would not count as a regular file.
      // The owner's execute bit is required as well: 0644 is refused, 0755 passes.
      if (::lstat(installer.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || !(s.st_mode & 0100)) {
        return "it has no installer";
      }
      // Gets base_url without the release's path, because a site with a path is kept out of the
      // installer's environment and the mark would then read "no site".
      auto st = InstallerAsChild(base::Context::Background(), "quorvane-update-" + std::to_string(n), base_url,
                                 installer);
      // Even a finished install comes back as an error that tells how the installer ended, so
      // success here would itself be wrong. The "ran: " prefix separates that from a refusal by an
      // earlier step.
      return st ? "the installer returned success" : "ran: " + st.error().Message();
    }();
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "ran: the installer stopped (exit status 0, unit quorvane-update-" + std::to_string(n) + ")")
          << c.what;
      // The mark holds the site followed by the newline that echo adds, which proves both that the
      // installer ran and that it was given the address.
      EXPECT_EQ(dir.Read("installed-" + std::to_string(n)), base_url + "\n") << c.what;
      EXPECT_NE(::access(work.c_str(), F_OK), 0) << c.what << ": the work folder stays";
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
      // The message alone wouldn't prove that nothing happened; the missing mark shows that the
      // installer was not started.
      EXPECT_NE(::access(mark.c_str(), F_OK), 0) << c.what << ": installed";
    }
    ::unsetenv("MARK");
  }
}

}  // namespace
}  // namespace qv::daemon
