/*
 * Tests for the server catalogue and the machine id, run against real files. The fixture points
 * XDG_CONFIG_HOME at a fresh temporary folder, so Load, Save, Find and MachineID work there and
 * not in the user's own configuration. The tests plant files, modes, links and owners by hand,
 * then look at what the functions return and what they leave on disk. The address, name and path
 * checks need no folder and run without the fixture.
 */
#include "core/remotes/catalogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/errors/errors.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::remotes {
namespace {

// The mask 07777 keeps the set-id and sticky bits as well, so a comparison with 0600 fails on
// those too.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An error without a catalogue id comes back as "plain: " and its message, so a failed comparison
// shows what really happened.
std::string IdOf(const base::Err& e) {
  const auto* ce = base::As<errors::Error>(e);
  return ce ? ce->id : "plain: " + e.Message();
}

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  qv::testing::TempDir tmp{"qv-remotes"};
  std::string dir() const { return tmp / "quorvane"; }
  std::string file() const { return tmp / "quorvane/remotes.json"; }
};

TEST_F(CatalogueTest, MissingFileIsEmptyAndNamesAreUnknown) {
  auto list = Load();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto r = Find("home");
  ASSERT_FALSE(r);
  EXPECT_EQ(IdOf(r.error()), "QV-REMOTE-001");
}

TEST_F(CatalogueTest, SaveWritesPrivateFileInItsFixedForm) {
  ASSERT_TRUE(Save({}));
  EXPECT_EQ(tmp.Read("quorvane/remotes.json"), "{\n  \"remotes\": []\n}\n");
  ASSERT_TRUE(Save({{"home", "https://h.example", "t<1>"}, {"b", "https://b:8443", "t2"}}));
  EXPECT_EQ(tmp.Read("quorvane/remotes.json"),
            "{\n  \"remotes\": [\n    {\n      \"name\": \"home\",\n      \"address\": \"https://h.example\",\n"
            "      \"token\": \"t\\u003c1\\u003e\"\n    },\n    {\n      \"name\": \"b\",\n"
            "      \"address\": \"https://b:8443\",\n      \"token\": \"t2\"\n    }\n  ]\n}\n");
  EXPECT_EQ(ModeOf(file()), 0600u);
  EXPECT_EQ(ModeOf(dir()), 0700u);
  auto r = Find("home");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, "t<1>");
}

TEST_F(CatalogueTest, OpenModesAreClosedBeforeTheTokensAreRead) {
  // The unknown field "more" must not make the entry fail. Load has to tighten the file from 0644
  // and the folder from 0755 by itself, as nothing is saved here.
  tmp.Write("quorvane/remotes.json", R"({"remotes":[{"name":"a","address":"https://a","token":"x","more":1}]})",
            0644);
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  auto list = Load();
  ASSERT_TRUE(IsOk(list));
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(ModeOf(file()), 0600u);
  EXPECT_EQ(ModeOf(dir()), 0700u);
}

TEST_F(CatalogueTest, RefusesFilesItCannotTrust) {
  tmp.Write("quorvane/remotes.json", "{\"remotes\": [", 0600);
  auto damaged = Load();
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().Message().find(file() + " is damaged ("), std::string::npos);
  EXPECT_NE(damaged.error().Message().find("); remove it and add your servers again"), std::string::npos);

  tmp.Write("elsewhere.json", R"({"remotes":[]})", 0600);
  // The path must be free before the link can be made. The link's target is a valid 0600 file, so
  // a refusal has to come from the link itself.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  tmp.Symlink("quorvane/remotes.json", tmp / "elsewhere.json");
  EXPECT_FALSE(Load()) << "a link could point at anyone's file";

  // A skip here comes after the damaged-file and link checks, which have run by then.
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  ASSERT_EQ(::unlink(file().c_str()), 0);
  tmp.Write("quorvane/remotes.json", R"({"remotes":[{"name":"a","address":"https://evil","token":"x"}]})", 0600);
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  auto foreign = Load();
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().Message().find("belongs to another user"), std::string::npos);
}

// The first case covers trimming, lower-casing and dropping the final slash while the port stays;
// 99999 fails because ports end at 65535.
TEST(CheckAddress, OnlyHttpsWithAHost) {
  struct Case {
    std::string in, want;  // want "" means QV-REMOTE-003
  } cases[] = {
      {"  HTTPS://Home.Example:8443/ ", "https://home.example:8443"},
      {"https://h.example", "https://h.example"},
      {"https://[::1]:9/", "https://[::1]:9"},
      {"http://h.example", ""},
      {"h.example", ""},
      {"https://", ""},
      {"https://h.example/path", ""},
      {"https://user@h.example", ""},
      {"https://h.example?x=1", ""},
      {"https://h.example/#top", ""},
      {"https://h.example:99999", ""},
      {"https://h ex", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckAddress(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(IdOf(r.error()), "QV-REMOTE-003") << c.in;
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ValidName, Rule) {
  EXPECT_TRUE(ValidName("home-1.a_b"));
  EXPECT_TRUE(ValidName(std::string(40, 'a')));
  EXPECT_FALSE(ValidName(std::string(41, 'a')));
  EXPECT_FALSE(ValidName(""));
  EXPECT_FALSE(ValidName("a b"));
  EXPECT_FALSE(ValidName("ä"));
}

TEST_F(CatalogueTest, MachineIDIsMadeOnceAndABadFileIsNeverReplaced) {
  std::string id = MachineID();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tmp.Read("quorvane/machine-id"), id + "\n");
  EXPECT_EQ(ModeOf(tmp / "quorvane/machine-id"), 0600u);
  EXPECT_EQ(MachineID(), id);

  // Spaces around the id and a missing final newline are tolerated. ABC is not 32 hex characters,
  // so the answer is "" and the file must stay as it was.
  tmp.Write("quorvane/machine-id", "  " + std::string(32, 'c'), 0600);
  EXPECT_EQ(MachineID(), std::string(32, 'c'));
  tmp.Write("quorvane/machine-id", "ABC\n", 0600);
  EXPECT_EQ(MachineID(), "");
  EXPECT_EQ(tmp.Read("quorvane/machine-id"), "ABC\n");
}

TEST(Path, NeedsAnAbsoluteConfigFolder) {
  ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_FALSE(Path());
  EXPECT_EQ(MachineID(), "");
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string saved = home ? home : "";
  ::setenv("HOME", "/home/someone", 1);
  auto p = Path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "/home/someone/.config/quorvane/remotes.json");
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace qv::remotes
