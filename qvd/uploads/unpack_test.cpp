/*
 * Builds small tar and zip archives in memory, runs them through Unpack and compares the exact
 * line the helper would print, so refusals and successes are checked in one form. LineFor is the
 * shared path: it unpacks into a temporary folder and turns the result into a line. Tests that
 * also look at the files pass in their own folder, and the disk test its own disk figures. The
 * last two tests cover reading the lines back and the checks HelperMain makes before it reads any
 * input.
 */
#include "qvd/uploads/unpack.h"


#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "qvd/uploads/archive_fixture.h"
#include "testing/temp_dir.h"

namespace qv::uploads {
namespace {

using fixture::TarEntry;
using fixture::ZipEntry;

// The result line the helper would print for this archive.
std::string LineFor(const std::string& archive, int64_t entries = 20000, int64_t bytes = int64_t{2} << 30,
                    testing::TempDir* keep = nullptr, const StatfsFunc& disk = fixture::RoomyDisk()) {
  // The local folder serves callers that need only the line. With keep, the files land in the
  // caller's folder and can be examined after the return.
  testing::TempDir local("qv-unpack");
  testing::TempDir& dir = keep ? *keep : local;
  base::StringReader in(archive);
  auto info = Unpack(dir.path(), in, entries, bytes, disk);
  if (info) return InfoLine(*info);
  auto line = RefusalLine(info.error());
  // An error that is not a refusal gets a prefix no JSON line has, so it cannot match an expected
  // refusal by accident.
  return line ? *line : "error: " + info.error().Message() + "\n";
}

const std::string kPage = "<html><head><title>Quarterly &amp; more</title></head></html>";

// Many cases differ by one detail to pin down which check answers. "a/../b" is not clean, while
// "../a" is clean but has a dots-only part; "./../a" shows that a refusal keeps the "./" the
// archive wrote. The limits are tried at the exact value and one past it.
TEST(Unpack, TarNamesKindsAndLimits) {
  struct {
    const char* name;
    std::vector<TarEntry> entries;
    std::string line;
    // The limits come last and have defaults, so only the cases about limits spell them out.
    int64_t max_entries = 20000;
    int64_t max_bytes = int64_t{2} << 30;
  } cases[] = {
      {"project folder", {{"site.old/", "", '5'}, {"site.old/a.txt", "x"}},
       R"({"kind":"folder","source_name":"site.old","title":"site"})" "\n"},
      {"lone page moved to index.html", {{"Report.HTM", kPage}},
       R"({"kind":"page","source_name":"Report.HTM","title":"Quarterly \u0026 more"})" "\n"},
      {"lone page without a title", {{"Report.HTM", "<p>hi"}},
       R"({"kind":"page","source_name":"Report.HTM","title":"Report"})" "\n"},
      {"files with index.html", {{"index.html", kPage}, {"about.html", ""}},
       R"({"kind":"files","source_name":"index.html","title":"Quarterly \u0026 more"})" "\n"},
      {"two pages and no index", {{"a.html", ""}, {"b.html", ""}}, R"({"no_page":true})" "\n"},
      {"empty archive", {}, R"({"no_page":true})" "\n"},
      {"same folder twice", {{"site/", "", '5'}, {"site/", "", '5'}, {"site/index.html", ""}},
       R"({"kind":"folder","source_name":"site","title":"site"})" "\n"},
      // tar -C site -cf x.tar . : the root is "./", every name below it after "./".
      {"a folder tarred from inside", {{"./", "", '5'}, {"./index.html", kPage}, {"./css/", "", '5'}, {"./css/a.css", ""}},
       R"({"kind":"files","source_name":"index.html","title":"Quarterly \u0026 more"})" "\n"},
      {"the root as a file", {{"./", "x"}}, R"({"reason":"empty name","name":"."})" "\n"},
      {"up from the root", {{"./../a", ""}}, R"({"reason":"dots-only name part","name":"./../a"})" "\n"},
      {"absolute after the root", {{".//etc/x", ""}}, R"({"reason":"absolute path","name":".//etc/x"})" "\n"},
      {"the root twice over", {{"././a", ""}}, R"({"reason":"name is not clean","name":"././a"})" "\n"},
      {"a name and its dotted twin", {{"./a", "x"}, {"a", "y"}},
       R"({"reason":"duplicate or conflicting entry","name":"a"})" "\n"},
      {"not clean", {{"a/../b", ""}}, R"({"reason":"name is not clean","name":"a/../b"})" "\n"},
      {"leading dots", {{"../a", ""}}, R"({"reason":"dots-only name part","name":"../a"})" "\n"},
      {"three dots", {{"...", ""}}, R"({"reason":"dots-only name part","name":"..."})" "\n"},
      {"backslash", {{"a\\b", ""}}, R"({"reason":"backslash in name","name":"a\\b"})" "\n"},
      {"absolute", {{"/etc/x", ""}}, R"({"reason":"absolute path","name":"/etc/x"})" "\n"},
      {"tab", {{"a\tb", ""}}, R"({"reason":"control character in name","name":"a\tb"})" "\n"},
      {"file then folder below it", {{"a", "x"}, {"a/b", "y"}},
       R"({"reason":"duplicate or conflicting entry","name":"a"})" "\n"},
      {"file twice", {{"a", "x"}, {"a", "y"}}, R"({"reason":"duplicate or conflicting entry","name":"a"})" "\n"},
      {"symbolic link", {{"l", "", '2', 0777, "/etc/passwd"}}, R"({"reason":"symbolic link","name":"l"})" "\n"},
      {"hard link", {{"l", "", '1', 0644, "x"}}, R"({"reason":"hard link","name":"l"})" "\n"},
      {"fifo", {{"p", "", '6'}}, R"({"reason":"pipe","name":"p"})" "\n"},
      {"odd type", {{"z", "", 'Z'}}, R"({"reason":"unsupported entry type 'Z'","name":"z"})" "\n"},
      {"unprintable type", {{"z", "", '\x80'}}, R"({"reason":"unsupported entry type '\\u0080'","name":"z"})" "\n"},
      {"quote type", {{"z", "", '\''}}, R"({"reason":"unsupported entry type '\\''","name":"z"})" "\n"},
      {"pax owner record", {{"index.html", "", '0', 0644, "", {{"uname", "root"}}}},
       R"({"reason":"unsupported archive record uname","name":"index.html"})" "\n"},
      {"pax path is used", {{"short", "", '0', 0644, "", {{"path", "index.html"}, {"mtime", "1"}}}},
       R"({"kind":"page","source_name":"index.html","title":"index"})" "\n"},
      {"link target on a file", {{"f", "", '0', 0644, "elsewhere"}}, R"({"reason":"link target on a file","name":"f"})" "\n"},
      {"entries at the limit", {{"a/", "", '5'}, {"a/b", ""}, {"a/c", ""}},
       R"({"kind":"folder","source_name":"a","title":"a"})" "\n", 3},
      {"one entry too many", {{"a/", "", '5'}, {"a/b", ""}, {"a/c", ""}, {"a/d", ""}}, R"({"too_big":"3 files"})" "\n", 3},
      {"bytes at the limit", {{"d/", "", '5'}, {"d/a", "12345"}, {"d/b", "67890"}},
       R"({"kind":"folder","source_name":"d","title":"d"})" "\n", 20000, 10},
      {"one byte too many", {{"d/", "", '5'}, {"d/a", "12345"}, {"d/b", "678901"}}, R"({"too_big":"10 bytes"})" "\n",
       20000, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineFor(fixture::Tar(c.entries), c.max_entries, c.max_bytes), c.line);
  }
}

TEST(Unpack, BrokenArchives) {
  // The cut keeps the 512-byte header and 100 of the 1000 data bytes. The header is valid, so the
  // file is begun and found 900 bytes short.
  std::string tar = fixture::Tar({{"index.html", std::string(1000, 'x')}});
  EXPECT_EQ(LineFor(tar.substr(0, 512 + 100)), R"({"reason":"archive ended inside a file","name":"index.html"})" "\n");
  // Long enough to fill a whole 512-byte block, so what is refused is the block's content and not
  // a lack of data.
  EXPECT_EQ(LineFor(std::string(600, 'g')), R"({"reason":"not a valid archive"})" "\n");
  // Goes through a PAX path record, since a plain tar name field holds only 100 bytes. At 5000
  // bytes it is over the limit of 4096, and the refusal shows the first 64.
  std::string long_name(5000, 'n');
  EXPECT_EQ(LineFor(fixture::Tar({{"x", "", '0', 0644, "", {{"path", long_name}}}})),
            R"({"reason":"name too long","name":")" + long_name.substr(0, 64) + "…\"}\n");
}

TEST(Unpack, WrittenFilesKeepOnlyTheExecuteBit) {
  testing::TempDir dir("qv-unpack");
  // 04777 carries the set-user-ID bit and write permission for everyone, both of which must
  // disappear; 0600 must widen to 0644, as no execute bit is set.
  EXPECT_EQ(LineFor(fixture::Tar({{"s/", "", '5'}, {"s/run.sh", "#!", '0', 04777}, {"s/a", "", '0', 0600}}), 20000,
                    1 << 20, &dir),
            R"({"kind":"folder","source_name":"s","title":"s"})" "\n");
  struct stat st;
  ASSERT_EQ(::stat((dir / "s/run.sh").c_str(), &st), 0);
  // The mask 07777 includes the set-ID and sticky bits; with 0777 a surviving set-user-ID bit
  // would go unnoticed.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir / "s/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Unpack, Zips) {
  // Repetitive on purpose: 10 MiB of one letter packs far below the 104857 bytes that the
  // expansion check demands for this size.
  const std::string big(10 << 20, 'a');
  struct {
    const char* name;
    // The octal modes carry the file kind: 040755 is a folder, 0100644 a regular file and 0120777
    // a symbolic link.
    std::vector<ZipEntry> entries;
    std::string line;
  } cases[] = {
      {"site in a zip",
       {{"site/", "", false, 040755}, {"site/index.html", kPage}, {"__MACOSX/site/._index.html", "junk"},
        {"site/.DS_Store", "junk"}},
       R"({"kind":"zip","source_name":"site.zip","title":"Quarterly \u0026 more"})" "\n"},
      {"loose files in a zip", {{"index.html", "<title>Top</title>"}, {"b.css", ""}},
       R"({"kind":"zip","source_name":"site.zip","title":"Top"})" "\n"},
      {"bomb", {{"big", big, true}}, R"({"reason":"file expands too much","name":"big"})" "\n"},
      {"exactly 1 MiB expands as it likes", {{"index.html", std::string(1 << 20, 'b'), true}},
       R"({"kind":"zip","source_name":"site.zip","title":"site"})" "\n"},
      {"wrong checksum", {{"index.html", "abc", false, 0100644, 0, -1, -1, 12345}},
       R"({"reason":"damaged file in zip","name":"index.html"})" "\n"},
      {"claims more than it holds", {{"index.html", "abc", false, 0100644, 0, 4}},
       R"({"reason":"damaged file in zip","name":"index.html"})" "\n"},
      {"encrypted", {{"index.html", "abc", false, 0100644, 1}}, R"({"reason":"encrypted file","name":"index.html"})" "\n"},
      {"link in a zip", {{"l", "/etc/passwd", false, 0120777}}, R"({"reason":"symbolic link","name":"l"})" "\n"},
      {"escaping name", {{"../x", ""}}, R"({"reason":"dots-only name part","name":"../x"})" "\n"},
      {"a folder zipped from inside", {{"./", "", false, 040755}, {"./index.html", "<title>Top</title>"}, {"./b.css", ""}},
       R"({"kind":"zip","source_name":"site.zip","title":"Top"})" "\n"},
      {"up from the root in a zip", {{"./../x", ""}}, R"({"reason":"dots-only name part","name":"./../x"})" "\n"},
      {"no entries", {}, R"({"no_page":true})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("qv-unzip");
    // Each zip travels as the only file in a tar, so it passes through Extract and Normalize
    // before Unzip sees it. That is why source_name is always "site.zip".
    EXPECT_EQ(LineFor(fixture::Tar({{"site.zip", fixture::Zip(c.entries)}}), 20000, int64_t{2} << 30, &dir), c.line);
    // Only success lines contain this key. After a refusal files may be left behind, so the folder
    // is not examined then.
    if (c.line.find("\"kind\"") != std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists(dir / "site.zip"));
      EXPECT_FALSE(std::filesystem::exists(dir / "__MACOSX"));
      EXPECT_FALSE(std::filesystem::exists(dir / "site/.DS_Store"));
    }
  }
  // The entry count and sizes are judged from the directory, junk included.
  EXPECT_EQ(LineFor(fixture::Tar({{"site.zip", fixture::Zip({{"index.html", ""}, {".DS_Store", ""}})}}), 1),
            R"({"too_big":"1 files"})" "\n");
  // As a tar entry the tiny zip fits within 2000 bytes; it is the 3000 bytes its directory
  // declares for index.html that go over.
  EXPECT_EQ(LineFor(fixture::Tar({{"site.zip", fixture::Zip({{"index.html", "", false, 0100644, 0, 3000}})}}), 20000, 2000),
            R"({"too_big":"2000 bytes"})" "\n");
  // The name alone sends a lone file to the zip reader, and contents that do not parse are
  // refused, not kept as a loose file.
  EXPECT_EQ(LineFor(fixture::Tar({{"x.zip", "not a zip"}})), R"({"reason":"not a valid zip file"})" "\n");
}

// The zip's declared sizes are weighed against the disk before anything of
// it is written: 85 % full with it is too full.
TEST(Unpack, AZipThatWouldFillTheDiskWritesNothing) {
  // Declares 1000 bytes in all, the number the disk figures below are built around.
  const std::string zip = fixture::Zip({{"site/", "", false, 040755}, {"site/index.html", std::string(1000, 'x')}});
  struct {
    uint64_t available;
    bool refused;
  } cases[] = {{16000, true}, {16001, false}, {0, true}};
  // On a disk of 100000, 16000 available means 84000 used; with the zip's 1000 that is 85000,
  // exactly 0.85, and refused. One byte more available gives 84999, which passes. With 0 available
  // the ratio is 1.01.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    testing::TempDir dir("qv-unzip");
    const std::string line =
        LineFor(fixture::Tar({{"site.zip", zip}}), 20000, int64_t{2} << 30, &dir, fixture::Disk(100000, c.available));
    if (c.refused) {
      EXPECT_EQ(line, R"({"low_disk":true})" "\n");
      // The folder is wholly empty, without even site.zip, because Normalize removes the zip's
      // name before Unzip weighs the disk.
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    } else {
      EXPECT_EQ(line, R"({"kind":"zip","source_name":"site.zip","title":"site"})" "\n");
    }
  }
}

TEST(HelperResult, LinesRoundTripAndUnknownOutputIsNoRefusal) {
  // Covers each kind of refusal that RefusalLine knows, with Reject both with and without a name.
  std::vector<base::Err> refusals = {TooBigFiles(20000), Reject("symbolic link", "a<b>&c"), Reject("not a valid archive"),
                                     ErrNoPage(), ErrLowDisk()};
  for (const auto& r : refusals) {
    auto line = RefusalLine(r);
    ASSERT_TRUE(line) << r.Message();
    // The extra spaces and newline show that whitespace around the helper's output does not
    // matter.
    base::Err back = ParseHelperResult("  " + *line + "\n");
    // Stops the test here if nothing came back, since the next line uses the error.
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(back.Message(), r.Message());
  }
  EXPECT_EQ(*RefusalLine(Reject("symbolic link", "a<b>&c")), R"({"reason":"symbolic link","name":"a\u003cb\u003e\u0026c"})" "\n");
  EXPECT_TRUE(base::Is(ParseHelperResult(R"({"no_page":true})"), ErrNoPage()));
  // An ordinary error has no line, which is how HelperMain knows to send its message to err_fd
  // instead.
  EXPECT_FALSE(RefusalLine(base::New("disk on fire")));
  // Besides broken JSON this includes a success line, a flag of the wrong type and a valid refusal
  // followed by more text; none of them may pass as a refusal.
  for (const char* junk : {"", "{", "[]", R"({"kind":"folder"})", R"({"no_page":"yes"})", R"({"no_page":true} x)"})
    EXPECT_FALSE(ParseHelperResult(junk)) << junk;
}

TEST(HelperMain, UsageAndRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to show the refusal and to drop to another user";
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  // The arguments are valid, so the 2 can only come from the root check. An input of -1 will do
  // because nothing is read before it.
  EXPECT_EQ(HelperMain({"/tmp", "1", "1"}, -1, out[1], err[1]), 2);
  ::close(err[1]);
  // Zero-filled and read one byte short of its size, so the text is always terminated for the
  // comparison.
  char buf[256] = {};
  ASSERT_GT(::read(err[0], buf, sizeof(buf) - 1), 0);
  EXPECT_STREQ(buf, "qvd internal-extract: refusing to run as root\n");
  ::close(err[0]);
  ::close(out[0]);
  ::close(out[1]);

  // As an unprivileged user, in a child: usage and limits.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{"/tmp"}, 2, "usage: qvd internal-extract <dir> <max entries> <max bytes>\n"},
      {{"/tmp", "0", "10"}, 2, "qvd internal-extract: bad limits\n"},
      {{"/tmp", "10", "x"}, 2, "qvd internal-extract: bad limits\n"},
      {{"/tmp", "10", "-5"}, 2, "qvd internal-extract: bad limits\n"},
      {{"/tmp", "10", "+"}, 2, "qvd internal-extract: bad limits\n"},
      // Too big for 64 bits: refused, never wrapped around.
      {{"/tmp", "10", "9999999999999999999"}, 2, "qvd internal-extract: bad limits\n"},
      {{"/tmp", "10", "9223372036854775808"}, 2, "qvd internal-extract: bad limits\n"},
      {{"/tmp", "9999999999999999999", "10"}, 2, "qvd internal-extract: bad limits\n"},
      {{"/tmp", "10", "99999999999999999999"}, 2, "qvd internal-extract: bad limits\n"},
  };
  // Each case forks because giving up root cannot be undone in the process, and the parent must
  // stay root for the next one.
  for (const auto& c : cases) {
    int e[2];
    ASSERT_EQ(::pipe(e), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(e[0]);
      // The group goes first: once the user ID has changed, the process no longer has the right to
      // change its group. 99 is a code HelperMain does not return, so a failed drop cannot pass
      // for a refusal.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(99);
      ::_exit(HelperMain(c.args, -1, -1, e[1]));
    }
    ::close(e[1]);
    // Collects output until end of file, which arrives only because the parent has closed its own
    // write end; otherwise the loop would wait forever after the child exits.
    std::string got;
    char b[256];
    ssize_t n;
    while ((n = ::read(e[0], b, sizeof(b))) > 0) got.append(b, static_cast<size_t>(n));
    ::close(e[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only the low 8 bits of an exit code survive, which is enough for the 2 expected here and the
    // 99 of a failed drop.
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(got, c.err);
  }
}

}  // namespace
}  // namespace qv::uploads
