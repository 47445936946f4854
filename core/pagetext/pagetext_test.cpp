/*
 * Checks Clean, Phrase, Title and FileTitle against exact expected bytes. Clean and Title run
 * through tables of cases, Title's read from pages under testdata, while Phrase is tried on
 * strings built around its cap. FileTitle gets real files, links, directories and pipes in a
 * temporary directory, since its answer depends on what the path is as well as on the content.
 * Many inputs sit right on a limit, so changing a cap or the read size means working their lengths
 * out again.
 */
#include "core/pagetext/pagetext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace qv::pagetext {
namespace {

namespace fs = std::filesystem;

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The path is relative, so the tests must run from the directory that holds testdata. A file that
// cannot be opened fails the test by name, and the test goes on with an empty string.
std::string Fixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(PagetextClean, Table) {
  // With " yz" added, the cut at 80 characters ends on the space, which is then trimmed, leaving
  // these 79.
  const std::string x79 = Repeat("x", 79);
  struct {
    const char* what;
    // Some literals below are split because a hex escape swallows every hex digit after it: "\x80"
    // followed directly by b would be read as one escape. The row with a zero byte passes its
    // length, 10, since the string would otherwise end at that byte. In the row on dropped
    // characters, cutting before dropping would leave 40 letters, not 80.
    std::string in, want;
  } cases[] = {
      {"white space folded", "  Hello\n\tWorld  ", "Hello World"},
      {"every white-space control", "a\tb\nc\vd\fe\rf\xc2\x85g", "a b c d e f g"},
      {"wide spaces", "a\xe3\x80\x80" "b\xe2\x80\xa8" "c\xe2\x80\x83" "d", "a b c d"},
      {"no-break space inside", "a\xc2\xa0" "b", "a b"},
      {"no-break space at the ends", "\xc2\xa0" "a\xc2\xa0", "a"},
      {"zero-width space", "a\xe2\x80\x8b" "b", "ab"},
      {"soft hyphen", "a\xc2\xad" "b", "ab"},
      {"right-to-left override and pop", "\xe2\x80\xae" "evil\xe2\x80\xac", "evil"},
      {"isolates and marks", "\xe2\x81\xa6" "a\xe2\x81\xa9\xe2\x80\x8e" "b\xe2\x80\x8f", "ab"},
      {"zero-width joiner", "a\xe2\x80\x8d" "b", "ab"},
      {"byte order mark", "\xef\xbb\xbfx", "x"},
      {"invalid bytes vanish", "a\xff" "b\xc3", "ab"},
      {"overlong and surrogate encodings vanish", "a\xc0\xaf" "b\xed\xa0\x80" "c", "abc"},
      {"replacement character vanishes", "a\xef\xbf\xbd" "b", "ab"},
      {"other controls vanish", std::string("a\x01" "b\x7f" "c\xc2\x9b" "d\x00" "e", 10), "abcde"},
      {"controls do not join words", "a \x1b[31m b", "a [31m b"},
      {"other scripts and emoji kept", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"only invisible things", "\xe2\x80\x8b \xc2\xa0\t", ""},
      {"81 characters whose 80th is a space", x79 + " yz", x79},
      {"cut counts characters, not bytes", Repeat("\xc3\xa9", 85), Repeat("\xc3\xa9", 80)},
      {"80 characters kept whole", Repeat("ab", 40), Repeat("ab", 40)},
      {"dropped characters do not count", Repeat("a\xe2\x80\x8b", 80) + "b", Repeat("a", 80)},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.what;
}

TEST(PagetextPhrase, CapAndEllipsis) {
  const std::string ell = "\xe2\x80\xa6";
  std::string p600 = Repeat("abcdefghij", 60);
  EXPECT_EQ(Phrase(p600), p600);
  // 601 characters are one too many: the first 600 stay and the ellipsis comes on top of the cap.
  EXPECT_EQ(Phrase(p600 + "k"), p600 + ell);
  // Here the 600th character is the space, so trimming after the cut leaves 599 before the
  // ellipsis.
  EXPECT_EQ(Phrase(p600.substr(0, 599) + " k"), p600.substr(0, 599) + ell);
  EXPECT_EQ(Phrase("  spread\n\nout\xe2\x80\xae  "), "spread out");
  // The same cleaning as Clean, only a longer cap.
  std::string long_word = Repeat("\xd0\x96", 700);
  // Each letter is two bytes, so a cap counted in bytes would keep only 300 of them.
  EXPECT_EQ(Phrase(long_word), Repeat("\xd0\x96", 600) + ell);
}

TEST(PagetextTitle, Pages) {
  struct {
    const char* file;
    std::string want;
  } cases[] = {
      {"several-titles.html", "My & Page"},
      {"entities.html", "Caf\xc3\xa9 <Menu> \xe2\x80\x94 \xf0\x9f\x98\x80 \"Today\" \xc2\xa9 2026"},
      {"never-closed.html", "Unfinished page <b>bold</b> & more"},
      {"no-title.html", ""},
      {"self-closing.html", "After the empty one"},
      {"body-title.html", "Shouting title"},
      // Title folds and decodes only; hiding characters stay for Clean.
      {"hidden-chars.html", "Pay\xe2\x80\xaelanigiro\xe2\x80\xac \xc2\xadsoft\xe2\x80\x8bly\xef\xbb\xbf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Title(Fixture(c.file)), c.want) << c.file;
  EXPECT_EQ(Title(""), "");
  // Skipping the self-closing tag uses up all 8 bytes, so the loop in Title ends with nothing left
  // to parse.
  EXPECT_EQ(Title("<title/>"), "");
  EXPECT_EQ(Title("<title a=b/>Kept"), "Kept");  // the slash is part of the value
}

class PagetextFiles : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& content) {
    tmp_.Write(name, content);
    return tmp_ / name;
  }
  qv::testing::TempDir tmp_{"pagetext"};
  // Initialised from tmp_, and members are set up in the order they are declared, so tmp_ must
  // stay above it.
  const std::string& dir_ = tmp_.path();
};

TEST_F(PagetextFiles, FileTitleAcceptsOnlyRegularHtmlPages) {
  const std::string page = Fixture("hidden-chars.html");
  // The extension is compared in lower case, and the expected text has lost its hiding characters
  // because FileTitle passes the title through Clean.
  EXPECT_EQ(FileTitle(Put("page.HTML", page)), "Paylanigiro softly");
  EXPECT_EQ(FileTitle(Put("a.b.htm", "<title>Dotted</title>")), "Dotted");
  EXPECT_EQ(FileTitle(Put("page.txt", page)), "");
  // Only what follows the last dot counts, here ".bak"; the next name has no dot at all.
  EXPECT_EQ(FileTitle(Put("page.html.bak", page)), "");
  EXPECT_EQ(FileTitle(Put("html", page)), "");
  std::string real = Put("real.html", page);
  // The link points at a page that would give a title, so the empty answer can come only from
  // refusing the link.
  fs::create_symlink(real, dir_ + "/link.html");
  EXPECT_EQ(FileTitle(dir_ + "/link.html"), "");
  fs::create_directory(dir_ + "/x.html");
  EXPECT_EQ(FileTitle(dir_ + "/x.html"), "");
  EXPECT_EQ(FileTitle(dir_ + "/missing.html"), "");
}

TEST_F(PagetextFiles, FileTitleNeverWaitsOnAPipe) {
  std::string pipe = dir_ + "/x.html";
  // An assertion, because without the pipe FileTitle would return "" for a missing file and the
  // test would pass without testing anything.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A blocking open of a pipe with no writer would hang this test.
  EXPECT_EQ(FileTitle(pipe), "");
}

TEST_F(PagetextFiles, FileTitleReadsOnlyTheFirst64KiB) {
  // 4 + 65,329 + 3 would fall short by 200; the count of p here is 65,429, which makes the comment
  // 65,436 bytes long and leaves 100 for what follows.
  std::string pad = "<!--" + std::string(64 * 1024 - 4 - 3 - 100, 'p') + "-->";  // ends 100 bytes short of 64 KiB
  EXPECT_EQ(FileTitle(Put("near.html", pad + "<title>Near the end</title>")), "Near the end");
  // The comment alone is longer than the window, so the title after it is never read.
  std::string beyond = "<!--" + std::string(64 * 1024, 'p') + "-->";
  EXPECT_EQ(FileTitle(Put("far.html", beyond + "<title>Too far</title>")), "");
  // A title that begins inside the window keeps what the window holds.
  std::string cut = pad + std::string(90, ' ') + "<title>" + std::string(100, 'a');
  // Of the 100 bytes left after pad, the spaces take 90 and the tag 7, so 3 letters fit.
  EXPECT_EQ(FileTitle(Put("cut.html", cut)), std::string(3, 'a'));
  // A long title comes back cut as Clean cuts.
  EXPECT_EQ(FileTitle(Put("long.html", "<title>" + std::string(200, 'b') + "</title>")), std::string(80, 'b'));
}

}  // namespace
}  // namespace qv::pagetext
