/*
 * Exercises the store against real files in a temporary folder, mostly by making a change and then
 * comparing the list in memory, the text on disk and what a second OpenStore reads back. M builds
 * records whose identity depends on one key byte, so a test can make a name clash or a replacement
 * by choosing that byte. Two tests install a hook into the atomic write, one to count saves and
 * one to make them fail, and clear it before their last checks.
 */
#include "qvd/pairing/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "qvd/pairing/pairing.h"
#include "testing/temp_dir.h"

namespace qv::pairing {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int64_t kT = 1'797'271'200;  // 2026-12-14T18:00:00Z

// The host id is derived from the key alone: M("b", '2') and M("b2", '2') are one machine under
// two names, while M("b", '4') is another machine claiming the name "b". The same byte therefore
// finds a record again whatever name is passed.
Machine M(const std::string& name, char key_byte, const std::string& address = "https://m.example.com") {
  std::string key(32, key_byte);
  return Machine{name, HostID(key), EncodeSignKey(key), address, Time(seconds(kT)), 1000, 1000, {}, false};
}

// Uses lstat so that a link would show its own mode, and keeps the set-id and sticky bits in the
// result, so an unexpected one would fail the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const Store& s) {
  std::vector<std::string> out;
  for (const auto& m : s.List()) out.push_back(m.name);
  return out;
}

// Sorted because directory_iterator promises no order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MachineStoreTest, FirstChangeMakesThePrivateFileAndAReloadReadsItBack) {
  testing::TempDir tmp;
  std::string path = tmp / "root/data/machines.json";
  auto s = OpenStore(path);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Len(), 0u);
  // Opening alone must not create the file; the first Put does, together with the missing folders.
  EXPECT_FALSE(std::filesystem::exists(path));

  Machine a = M("office", 'a');
  // Set on this record only, so the expected text below shows last_seen and elsewhere written for
  // "office" and left out for "laptop".
  a.last_seen = Time(seconds(kT + 60));
  a.elsewhere = true;
  ASSERT_TRUE((*s)->Put(a));
  ASSERT_TRUE((*s)->Put(M("laptop", 'b', "https://laptop.example.net:8443")));
  EXPECT_EQ(ModeOf(tmp / "root/data"), 0755u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // Also shows that the atomic write left no temporary file beside the real one.
  EXPECT_EQ(Entries(tmp / "root/data"), std::vector<std::string>{"machines.json"});

  std::string key_a = EncodeSignKey(std::string(32, 'a'));
  std::string key_b = EncodeSignKey(std::string(32, 'b'));
  // Compared as a whole text, so a change to the member order, the indentation or the final
  // newline fails here, not just a change of values.
  EXPECT_EQ(tmp.Read("root/data/machines.json"),
            "{\n"
            "  \"machines\": [\n"
            "    {\n"
            "      \"name\": \"office\",\n"
            "      \"host_id\": \"" + a.host_id + "\",\n"
            "      \"sign_key\": \"" + key_a + "\",\n"
            "      \"address\": \"https://m.example.com\",\n"
            "      \"paired\": \"2026-12-14T18:00:00Z\",\n"
            "      \"uid\": 1000,\n"
            "      \"gid\": 1000,\n"
            "      \"last_seen\": \"2026-12-14T18:01:00Z\",\n"
            "      \"elsewhere\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"laptop\",\n"
            "      \"host_id\": \"" + HostID(std::string(32, 'b')) + "\",\n"
            "      \"sign_key\": \"" + key_b + "\",\n"
            "      \"address\": \"https://laptop.example.net:8443\",\n"
            "      \"paired\": \"2026-12-14T18:00:00Z\",\n"
            "      \"uid\": 1000,\n"
            "      \"gid\": 1000\n"
            "    }\n"
            "  ]\n"
            "}\n");

  auto back = OpenStore(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)->List(), (*s)->List());
  EXPECT_EQ((*back)->Get("office").value(), a);
  EXPECT_EQ((*back)->ByHost(a.host_id).value(), a);
  EXPECT_EQ((*back)->KeyOf(a.host_id).value(), std::string(32, 'a'));
  EXPECT_FALSE((*back)->Get("Office"));
  EXPECT_FALSE((*back)->ByHost(std::string(64, '0')));
  EXPECT_FALSE((*back)->KeyOf(std::string(64, '0')));
}

TEST(MachineStoreTest, RefusesFilesOthersCouldReadOrThatAreNotPlainFiles) {
  testing::TempDir tmp;
  std::string good = "{\"machines\": []}\n";
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool ok;
  };
  // Each maker receives the full path, while tmp.Write takes one relative to the folder; cutting
  // path().size() + 1 characters removes the folder and its slash, leaving for example "m0.json".
  // The pipe also guards the order inside Open: opening a pipe for reading waits for a writer, so
  // the type has to be refused before any read.
  std::vector<Case> cases = {
      {"0600", [&](const std::string& p) { tmp.Write(p.substr(tmp.path().size() + 1), good, 0600); }, true},
      {"0400", [&](const std::string& p) { tmp.Write(p.substr(tmp.path().size() + 1), good, 0400); }, true},
      {"0640", [&](const std::string& p) { tmp.Write(p.substr(tmp.path().size() + 1), good, 0640); }, false},
      {"0602", [&](const std::string& p) { tmp.Write(p.substr(tmp.path().size() + 1), good, 0602); }, false},
      {"link to a 0600 file",
       [&](const std::string& p) {
         // The target would pass on its own, so the refusal can only come from the link.
         tmp.Write("real.json", good, 0600);
         ASSERT_EQ(::symlink((tmp / "real.json").c_str(), p.c_str()), 0);
       },
       false},
      {"folder", [&](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, false},
      {"pipe", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case, since mkdir, mkfifo and symlink fail when something already
    // stands there.
    std::string path = tmp / ("m" + std::to_string(n++) + ".json");
    c.make(path);
    auto s = OpenStore(path);
    if (c.ok) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), "pairing: " + path + " must be a file only its owner can read (0600)")
          << c.name;
    }
  }
}

TEST(MachineStoreTest, DamagedFileIsRefusedAndUnknownKeysAreNot) {
  testing::TempDir tmp;
  tmp.Write("bad.json", "{\"machines\": [", 0600);
  auto bad = OpenStore(tmp / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("pairing: " + (tmp / "bad.json") + ": json: "));
  // Well-formed JSON of the wrong shape, an object where the list belongs, must fail too and not
  // load as an empty store.
  tmp.Write("wrong.json", "{\"machines\": {\"name\": 1}}", 0600);
  EXPECT_FALSE(OpenStore(tmp / "wrong.json"));

  // Lenient: key names in any case, unknown keys ignored, any RFC 3339
  // time, and entries taken as they are (a bad sign key included).
  tmp.Write("odd.json",
            R"({"Machines":[{"NAME":"x","host_id":"h1","sign_key":"nope","paired":"2026-12-14T19:00:00.5+01:00",)"
            R"("colour":"blue"}],"version":7})",
            0600);
  auto odd = OpenStore(tmp / "odd.json");
  ASSERT_TRUE(odd) << odd.error().Message();
  ASSERT_EQ((*odd)->Len(), 1u);
  Machine m = (*odd)->List()[0];
  EXPECT_EQ(m.name, "x");
  // 19:00:00.5 at +01:00 is 18:00:00.5 UTC, which is kT plus 500 ms, so both the offset and the
  // fraction are honoured.
  EXPECT_EQ(m.paired, Time(seconds(kT)) + std::chrono::milliseconds(500));
  // The damaged key does not stop the file from loading. KeyOf treats the machine as having no
  // key, and only Key() tells why.
  EXPECT_FALSE((*odd)->KeyOf("h1"));
  EXPECT_EQ(m.Key().error().Message(), "pairing: bad sign key");
}

TEST(MachineStoreTest, NamesAreUniqueAndReplacementsKeepTheirPlace) {
  testing::TempDir tmp;
  std::string path = tmp / "machines.json";
  auto s = std::move(OpenStore(path).value());
  ASSERT_TRUE(s->Put(M("a", '1')));
  ASSERT_TRUE(s->Put(M("b", '2')));
  ASSERT_TRUE(s->Put(M("c", '3')));
  std::string before = tmp.Read("machines.json");

  // Byte '4' gives a host id not in the store, so this is a stranger asking for a name in use, not
  // a replacement.
  auto taken = s->Put(M("b", '4'));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), ErrNameTaken);
  EXPECT_EQ(taken.error().Message(), "pairing: a paired machine already has that name");
  EXPECT_EQ(tmp.Read("machines.json"), before);
  // Only the host id of M("x", ...) is used here. '4' is a stranger to "b", '2' is the machine
  // that holds it, and "B" is a different name.
  EXPECT_FALSE(s->NameFree("b", M("x", '4').host_id));
  EXPECT_TRUE(s->NameFree("b", M("x", '2').host_id));
  EXPECT_TRUE(s->NameFree("B", M("x", '4').host_id));

  // A known host id under a new free name replaces the record in place.
  Machine renamed = M("b2", '2', "https://new.example.com");
  ASSERT_TRUE(s->Put(renamed));
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"a", "b2", "c"}));
  EXPECT_EQ(s->ByHost(renamed.host_id)->address, "https://new.example.com");
  // Case counts: "A" is another name than "a".
  ASSERT_TRUE(s->Put(M("A", '5')));
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"a", "b2", "c", "A"}));
  EXPECT_EQ(Names(*OpenStore(path).value()), Names(*s));

  auto gone = s->Remove(renamed.host_id);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->has_value());
  EXPECT_EQ(**gone, renamed);
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"a", "c", "A"}));
  // Removal goes by host id, so the empty name does not matter. value() yields the optional, which
  // fails the assertion if no such machine was there.
  for (char c : std::string("135")) ASSERT_TRUE(s->Remove(M("", c).host_id).value());
  // Removing the last machine must still write an array, so the file stays a valid list.
  EXPECT_EQ(tmp.Read("machines.json"), "{\n  \"machines\": []\n}\n");
  EXPECT_EQ(OpenStore(path).value()->Len(), 0u);
}

TEST(MachineStoreTest, UnknownHostsChangeNothingAndWriteNothing) {
  testing::TempDir tmp;
  std::string path = tmp / "sub/machines.json";
  auto s = std::move(OpenStore(path).value());
  std::string unknown(64, 'f');
  auto removed = s->Remove(unknown);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_value());
  bool called = false;
  auto updated = s->Update(unknown, [&](Machine&) { called = true; });
  ASSERT_TRUE(updated);
  EXPECT_FALSE(*updated);
  EXPECT_FALSE(called);
  EXPECT_TRUE(s->Seen(unknown, "https://x.example.com", Time(seconds(kT))));
  // SaveLocked makes the folder, so its absence proves that none of the three calls got as far as
  // saving.
  EXPECT_FALSE(std::filesystem::exists(tmp / "sub"));

  ASSERT_TRUE(s->Put(M("a", '1')));
  auto up = s->Update(M("a", '1').host_id, [](Machine& m) { m.elsewhere = true; });
  ASSERT_TRUE(up);
  EXPECT_TRUE(*up);
  EXPECT_TRUE(s->Get("a")->elsewhere);
  // Reads through a second store, so the change must have reached the file and not just the list
  // in memory.
  EXPECT_TRUE(OpenStore(path).value()->Get("a")->elsewhere);
}

TEST(MachineStoreTest, SeenWritesAtMostOnceAMinuteUnlessTheAddressMoves) {
  testing::TempDir tmp;
  std::string path = tmp / "machines.json";
  auto s = std::move(OpenStore(path).value());
  Machine a = M("a", '1', "https://a.example.com");
  ASSERT_TRUE(s->Put(a));
  EXPECT_THAT(tmp.Read("machines.json"), Not(HasSubstr("last_seen")));
  EXPECT_THAT(tmp.Read("machines.json"), Not(HasSubstr("elsewhere")));
  int writes = 0;
  // Counts the "rename" step as one save; Put ran before the hook was set and is not counted.
  base::testing::SetAtomicWriteHook([&](std::string_view step, const std::string&) {
    if (step == "rename") writes++;
    return base::Ok();
  });
  // The 700 ms show the rounding: last_seen is stored as kT + 100, and later calls are measured
  // from there, not from t0.
  Time t0 = Time(seconds(kT + 100)) + std::chrono::milliseconds(700);
  ASSERT_TRUE(s->Seen(a.host_id, "", t0));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(s->ByHost(a.host_id)->last_seen, Time(seconds(kT + 100)));
  EXPECT_THAT(tmp.Read("machines.json"), HasSubstr("\"last_seen\": \"2026-12-14T18:01:40Z\""));

  // 159.7 s less the stored 100 s is 59.7 s, just under the minute, and the address is unchanged,
  // so nothing is written.
  ASSERT_TRUE(s->Seen(a.host_id, "https://a.example.com", t0 + seconds(59)));
  EXPECT_EQ(writes, 1);
  // Not in normal form: ignored, so only the time rule counts.
  ASSERT_TRUE(s->Seen(a.host_id, "https://b.example.com:443", t0 + seconds(59)));
  ASSERT_TRUE(s->Seen(a.host_id, "https://b.example.com/x", t0 + seconds(59)));
  ASSERT_TRUE(s->Seen(a.host_id, "https://B.example.com", t0 + seconds(59)));
  EXPECT_EQ(writes, 1);
  // A new address in normal form is followed at once.
  ASSERT_TRUE(s->Seen(a.host_id, "https://b.example.com:8443", t0 + seconds(59)));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(s->ByHost(a.host_id)->address, "https://b.example.com:8443");
  // The move of address also refreshed the time, 159.7 s cut to 159, which restarts the minute.
  EXPECT_EQ(s->ByHost(a.host_id)->last_seen, Time(seconds(kT + 159)));
  // A minute after the last write, the time is written again.
  ASSERT_TRUE(s->Seen(a.host_id, "https://b.example.com:9443/x", t0 + seconds(59 + 60)));
  // 219.7 s less 159 s is 60.7 s, so the time is due. The address with a path is ignored and the
  // one on port 8443 stays.
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(s->ByHost(a.host_id)->address, "https://b.example.com:8443");
  base::testing::SetAtomicWriteHook(nullptr);
  EXPECT_EQ(OpenStore(path).value()->List(), s->List());
}

TEST(MachineStoreTest, AFailedWriteLeavesOldFileOldListAndNoTemporaryFile) {
  testing::TempDir tmp;
  std::string path = tmp / "machines.json";
  auto s = std::move(OpenStore(path).value());
  Machine a = M("a", '1');
  ASSERT_TRUE(s->Put(a));
  std::string before = tmp.Read("machines.json");
  // Refusing the rename makes every save fail at the step that would put the new text in place of
  // the old.
  base::testing::SetAtomicWriteHook([](std::string_view step, const std::string&) -> base::Status {
    if (step == "rename") return base::New("rename refused");
    return base::Ok();
  });
  // bool() of a result tells whether the call succeeded, not what it holds. Each entry names a
  // change that really needs a write; "seen" does because the record has no last_seen yet and the
  // address is new.
  std::vector<std::pair<std::string, std::function<bool()>>> changes = {
      {"put", [&] { return bool(s->Put(M("b", '2'))); }},
      {"replace", [&] { return bool(s->Put(M("a2", '1'))); }},
      {"remove", [&] { return bool(s->Remove(a.host_id)); }},
      {"update", [&] { return bool(s->Update(a.host_id, [](Machine& m) { m.uid = 7; })); }},
      {"seen", [&] { return bool(s->Seen(a.host_id, "https://z.example.com", Time(seconds(kT)))); }},
  };
  // All changes run on the same store, so each one also relies on the failure before it having
  // left nothing behind.
  for (const auto& [name, change] : changes) {
    EXPECT_FALSE(change()) << name;
    EXPECT_EQ(s->List(), std::vector<Machine>{a}) << name;
    EXPECT_EQ(tmp.Read("machines.json"), before) << name;
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"machines.json"}) << name;
  }
  base::testing::SetAtomicWriteHook(nullptr);
  // The same store saves again once writes work, without being reopened, and "b" appears once
  // although its first Put failed.
  EXPECT_TRUE(s->Put(M("b", '2')));
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qv::pairing
