/*
 * These tests build small trees in a temporary folder and hold the packing code to exact names,
 * bytes and messages. They work at three depths: the whole of Pack, read back through libarchive;
 * the scan alone, for what is refused and where the limits lie; and WriteTar on a list scanned
 * earlier, for files that change in between. Expected lists are in archive order, so a change of
 * sorting fails here as surely as a missing file.
 */
#include "core/remotes/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <functional>

#include "core/remotes/remotes.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

struct TarEntry {
  std::string name;
  int type, mode;
  int64_t size, mtime, uid, gid;
  std::string data;
  bool operator==(const TarEntry&) const = default;
};

// Reads the archive back with an independent reader.
std::vector<TarEntry> ReadBack(int fd) {
  std::vector<TarEntry> out;
  // libarchive reads from the descriptor's current offset, so a file just written must be rewound
  // first.
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_fd(a, fd, 10240), ARCHIVE_OK);
  struct archive_entry* e;
  int rc;
  // A warning still leaves a usable header. The end of the archive and a damaged header both end
  // the loop, so damage shows up as entries missing from the result.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    // The UTF-8 form is null when the name can't be converted; the raw name then stands in.
    TarEntry t{archive_entry_pathname_utf8(e) ? archive_entry_pathname_utf8(e) : archive_entry_pathname(e),
               static_cast<int>(archive_entry_filetype(e)), static_cast<int>(archive_entry_perm(e)),
               archive_entry_size(e), archive_entry_mtime(e), archive_entry_uid(e), archive_entry_gid(e), ""};
    std::string buf(static_cast<size_t>(t.size), '\0');
    if (t.size > 0) {
      EXPECT_EQ(archive_read_data(a, buf.data(), buf.size()), t.size);
    }
    t.data = buf;
    out.push_back(t);
  }
  archive_read_free(a);
  return out;
}

// Reads at offset 0 with pread, so the result doesn't depend on the descriptor's offset and
// doesn't move it.
std::string Bytes(int fd, int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  EXPECT_EQ(::pread(fd, s.data(), s.size(), 0), size);
  return s;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files.
class PackTest : public ::testing::Test {
 protected:
  qv::testing::TempDir tmp{"qv-pack"};
};

TEST_F(PackTest, AFolderBecomesOneFixedArchive) {
  tmp.Write("My Site/index.html", "<p>hi</p>");
  tmp.Write("My Site/b/.git", "a file named .git is sent");
  tmp.Write("My Site/node_modules/x.js", "never");
  tmp.Write("My Site/b/.git-keep/c", "c");
  tmp.Write("My Site/deep/node_modules/y", "never");
  // This link would be refused anywhere else in the tree. Packing succeeds because node_modules is
  // skipped before its contents are looked at.
  tmp.Symlink("My Site/deep/node_modules/link", "/etc/passwd");
  tmp.Write("My Site/.git/HEAD", "never");
  // "My Site/" and 150 letters make 158 bytes, more than the 155 of the plain ustar prefix field,
  // so this path and its non-ASCII file name only survive if the writer stores long names another
  // way.
  const std::string longname(150, 'n');
  tmp.Write("My Site/" + longname + "/é.txt", "long");

  auto p = Pack(tmp / "My Site");
  ASSERT_TRUE(IsOk(p));
  auto got = ReadBack(p->f.Get());
  std::vector<std::string> names;
  for (const auto& e : got) names.push_back(e.name);
  // Folders come before their contents and siblings are in byte order. "deep/" stays although its
  // only child was skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"My Site/", "My Site/b/", "My Site/b/.git", "My Site/b/.git-keep/",
                                              "My Site/b/.git-keep/c", "My Site/deep/", "My Site/index.html",
                                              "My Site/" + longname + "/", "My Site/" + longname + "/é.txt"}));
  // Five folders, the root included, and four files.
  EXPECT_EQ(p->entries, 9);
  for (const auto& e : got) {
    EXPECT_EQ(e.mtime, 0) << e.name;
    EXPECT_EQ(e.uid, 0) << e.name;
    EXPECT_EQ(e.gid, 0) << e.name;
    EXPECT_EQ(e.mode, e.name.ends_with("/") ? 0755 : 0644) << e.name;
  }
  EXPECT_EQ(got[6].data, "<p>hi</p>");
  EXPECT_EQ(got.back().data, "long");
  EXPECT_EQ(::lseek(p->f.Get(), 0, SEEK_END), p->size);

  // The same tree gives the same bytes.
  ::lseek(p->f.Get(), 0, SEEK_SET);
  // Times, owners and order must not leak into the archive, or two packings of one tree would
  // differ.
  auto again = Pack(tmp / "My Site");
  ASSERT_TRUE(again);
  EXPECT_EQ(Bytes(p->f.Get(), p->size), Bytes(again->f.Get(), again->size));

  struct stat st;
  ASSERT_EQ(::fstat(p->f.Get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u) << "the archive has no name";
}

TEST_F(PackTest, WhatIsSentAndWhatIsRefused) {
  tmp.Write("Page.HTML", "<p>x</p>");
  tmp.Write("notes.txt", "x");
  tmp.Write("a:b.html", "x");
  tmp.Write("folder/x", "x");
  tmp.Write("with link/a", "a");
  tmp.Symlink("with link/l", "a");
  tmp.Write("with link2/sub/x", "x");
  // Only a real folder named node_modules is skipped; a link of that name is refused like any
  // other link.
  tmp.Symlink("with link2/node_modules", "sub");
  tmp.Symlink("page-link.html", tmp / "Page.HTML");
  tmp.Symlink("folder-link", tmp / "folder");
  tmp.Write("odd:name/index.html", "x");
  // Writing a file and unlinking it leaves an empty folder, which is still sent as one entry.
  tmp.Write("empty/.keep", "");
  ::unlink((tmp / "empty/.keep").c_str());
  // A pipe with a page's name: the extension alone must not let it through, and opening it to read
  // could wait for a writer.
  ASSERT_EQ(::mkfifo((tmp / "pipe.html").c_str(), 0644), 0);

  // The folder-link case shows that a link is followed when it is the source itself and leads to a
  // folder, while a link to a page is refused. A colon is replaced in the name of the source
  // folder but refused in the name of a page.
  struct Case {
    std::string source;
    std::vector<std::string> names;  // empty: refused with refusal
    std::string refusal;
  } cases[] = {
      {"Page.HTML", {"Page.HTML"}, ""},
      {"notes.txt", {}, "can't publish \"notes.txt\": publish a folder, a page (.html) or a .zip"},
      {"a:b.html", {}, "can't send \"a:b.html\": unsupported file name"},
      {"with link", {}, "can't send \"l\": it's a link (shortcut links and junctions aren't supported)"},
      {"with link2", {}, "can't send \"node_modules\": it's a link (shortcut links and junctions aren't supported)"},
      {"page-link.html", {}, "can't send \"page-link.html\": it's a link (shortcut links and junctions aren't supported)"},
      {"pipe.html", {}, "can't send \"pipe.html\": it isn't a regular file"},
      {"folder-link", {"folder-link", "folder-link/x"}, ""},
      {"odd:name", {"odd-name", "odd-name/index.html"}, ""},
      {"empty", {"empty"}, ""},
  };
  for (const auto& c : cases) {
    auto got = ScanSource(tmp / c.source);
    if (c.names.empty()) {
      ASSERT_FALSE(got) << c.source;
      // Refused is the type that tells the user nothing was sent, so the type matters as much as
      // the text.
      EXPECT_TRUE(IsRefused(got.error())) << c.source;
      EXPECT_EQ(got.error().Message(), c.refusal) << c.source;
      continue;
    }
    ASSERT_TRUE(IsOk(got)) << c.source;
    std::vector<std::string> names;
    for (const auto& e : *got) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << c.source;
  }
}

TEST_F(PackTest, LimitsOfEntriesAndBytes) {
  // 19999 files, the folder "sub" and the file "last" make 20001, one too many. Without f0 there
  // are exactly 20000, which is allowed; the root itself isn't counted by ScanFolder.
  for (int i = 0; i < 19999; ++i) tmp.Write("many/f" + std::to_string(i), "");
  tmp.Write("many/sub/last", "");  // a folder and a file: 20001 below
  auto got = ScanFolder(tmp / "many");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "this folder has more than 20000 files and folders");
  ::unlink((tmp / "many/f0").c_str());
  got = ScanFolder(tmp / "many");
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->size(), 20000u);

  // Sparse files: sizes count, not blocks.
  tmp.Write("big/a", "");
  tmp.Write("big/b", "");
  // The sizes add up to exactly kMaxBytes and pass; one byte more in big/b is refused. A single
  // file has the same inclusive limit below, with its own wording.
  ASSERT_EQ(::truncate((tmp / "big/a").c_str(), kMaxBytes - 1), 0);
  ASSERT_EQ(::truncate((tmp / "big/b").c_str(), 1), 0);
  EXPECT_TRUE(ScanFolder(tmp / "big"));
  ASSERT_EQ(::truncate((tmp / "big/b").c_str(), 2), 0);
  got = ScanFolder(tmp / "big");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "this folder is bigger than 2 GB");
  tmp.Write("huge.zip", "");
  ASSERT_EQ(::truncate((tmp / "huge.zip").c_str(), kMaxBytes), 0);
  EXPECT_TRUE(ScanSource(tmp / "huge.zip"));
  ASSERT_EQ(::truncate((tmp / "huge.zip").c_str(), kMaxBytes + 1), 0);
  EXPECT_EQ(ScanSource(tmp / "huge.zip").error().Message(), "this file is bigger than 2 GB");
}

TEST_F(PackTest, AFileThatChangesAfterTheScanStopsThePacking) {
  tmp.Write("s/a.txt", "12345");
  // Scanned once and used by every case, so the list keeps promising a regular file of 5 bytes
  // whatever happens on disk.
  auto entries = ScanSource(tmp / "s");
  ASSERT_TRUE(entries);
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string message;
    bool refused;
  } cases[] = {
      {"grows", [&] { tmp.Write("s/a.txt", "123456"); }, "s/a.txt changed while it was being sent; publish again",
       false},
      {"shrinks", [&] { tmp.Write("s/a.txt", "1234"); }, "s/a.txt changed while it was being sent; publish again",
       false},
      {"becomes a link",
       [&] {
         ::unlink((tmp / "s/a.txt").c_str());
         tmp.Symlink("s/a.txt", "/etc/hostname");
       },
       "s/a.txt: can't send \"" + tmp / "s/a.txt" + "\": it changed into a link or special file", true},
  };
  for (const auto& c : cases) {
    ::unlink((tmp / "s/a.txt").c_str());
    // Puts back the scanned state, so that only this case's change differs from the list.
    tmp.Write("s/a.txt", "12345");
    c.change();
    // The FILE owns the descriptor that WriteTar borrows, so it is closed only afterwards.
    FILE* f = std::tmpfile();
    auto st = WriteTar(::fileno(f), *entries);
    std::fclose(f);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    // A changed size is an ordinary error that asks for another try; a file that turned into a
    // link counts as a refusal.
    EXPECT_EQ(IsRefused(st.error()), c.refused) << c.name;
  }
}

TEST(Names, SafeNameAndProjectName) {
  // The explicit length 3 keeps the NUL inside the name, which a plain literal would cut to "a".
  // The two long names pin the limit between 255 and 256 bytes.
  struct Safe {
    std::string name;
    bool ok;
  } safe[] = {{"a/b c/ü", true}, {"", false},       {"/a", false},   {"a//b", false}, {"a/./b", false},
              {"a/../b", false}, {"..", false},     {"a\\b", false}, {"a:b", false},  {std::string("a\0b", 3), false},
              {"a/", false},     {std::string(255, 'x'), true}, {std::string(256, 'x'), false}};
  for (const auto& c : safe) EXPECT_EQ(SafeName(c.name), c.ok) << c.name;

  // Runs of other characters become one "-", and none stays at either end: "Ünïcode Ök" loses its
  // Ü at the front, turns ï into "-" and " Ö" into a single "-", which gives "n-code-k". A path
  // with nothing usable gives "app".
  struct Proj {
    std::string path, name;
  } proj[] = {{"My Site_2024", "my-site-2024"}, {".hidden", "hidden"}, {"/", "app"},
              {"/x/Ünïcode Ök", "n-code-k"},    {"/x/y/", "y"},        {std::string(50, 'a'), std::string(40, 'a')},
              {"a---b--", "a-b"}};
  for (const auto& c : proj) EXPECT_EQ(ProjectName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace qv::remotes
