/*
 * Exercises the key store against real files in temporary folders, from first opening through
 * damage, failed writes and competing threads. Most tests open a store, change files or
 * permissions underneath it with the small helpers, then check both the returned result and what
 * is left on disk. Error texts are compared by exact wording or by prefix and ending, so rewording
 * a message in the store means changing it here too. The write hook and the umask are process-wide
 * state, and the tests that touch them put them back before asserting.
 */
#include "qvd/keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::keys {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using qv::testing::TempDir;

// A file that can't be opened reads as an empty string rather than failing the test, so comparing
// two reads proves something only when the file is known to exist.
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream is destroyed at the end of its statement, so the data is flushed and closed
// before the chmod. The chmod is needed because truncating an existing file keeps its old mode and
// a new one is subject to the umask.
void Write(const std::string& p, const std::string& data, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ::chmod(p.c_str(), mode);
}

// lstat looks at a link itself rather than its target. The mask keeps the setuid, setgid and
// sticky bits too, so a stray one would break an equality with 0700.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no promised order, while ElementsAre compares position by position.
  std::sort(out.begin(), out.end());
  return out;
}

// Seals plain for owner the way a store file holds it, with the store's own
// master key: a file only someone with the key could have made.
std::string SealLike(const std::string& master_path, const std::string& plain, const std::string& owner) {
  std::string key = Read(master_path);
  // Laid out as a 12-byte nonce, the ciphertext, then a 16-byte tag. GCM ciphertext is as long as
  // its plaintext, so a 20-byte map gives 48 bytes.
  std::string out(12 + plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  RAND_bytes(o, 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), o);
  // A null output buffer feeds the owner id in as associated data: it is authenticated but not
  // stored. It has to come before the plaintext, and another owner id at opening makes the tag
  // check fail.
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(owner.data()), static_cast<int>(owner.size()));
  EVP_EncryptUpdate(c, o + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, o + 12 + len, &len);
  // The tag exists only after the final call, so it is fetched last and placed right behind the
  // ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(KeysOpen, EmptyFolderGetsOneMasterKeyKeptAcrossOpens) {
  TempDir t;
  std::string dir = t / "a/b/keys";
  // With the umask cleared, the modes checked below come from what Open asks for and not from the
  // caller's environment. The old mask is restored before the first assertion, since a failing
  // ASSERT leaves the test at once.
  mode_t old = ::umask(0);
  auto s = Open(dir);
  ::umask(old);
  ASSERT_TRUE(IsOk(s));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(t / "a"), 0700u);
  EXPECT_THAT(Names(dir), ElementsAre("master.key"));
  EXPECT_EQ(ModeOf(dir + "/master.key"), 0600u);
  std::string key = Read(dir + "/master.key");
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE((*s)->Set("app1", "A", "private", "v"));
  // Destroys the first store, so the second Open has to work from disk alone. Had it made a new
  // master key, app1's file would no longer decrypt and the List below would fail.
  s->reset();
  auto again = Open(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(Read(dir + "/master.key"), key);
  auto l = (*again)->List("app1");
  ASSERT_TRUE(IsOk(l));
  EXPECT_EQ(l->size(), 1u);
}

// Each case starts from a freshly made, valid store, spoils one thing and opens it again. The
// whole message is compared, so a refusal for some other reason doesn't pass.
TEST(KeysOpen, RefusesWhatOthersCouldReadOrSwap) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> spoil;
    std::function<std::string(const std::string& dir)> want;
    bool needs_root = false;
  } cases[] = {
      {"loose folder", [](auto& d) { ::chmod(d.c_str(), 0755); },
       [](auto& d) { return "keys: " + d + ": mode 0755 is looser than 0700; refusing to use it"; }},
      {"group-writable folder", [](auto& d) { ::chmod(d.c_str(), 0720); },
       [](auto& d) { return "keys: " + d + ": mode 0720 is looser than 0700; refusing to use it"; }},
      {"loose master key", [](auto& d) { ::chmod((d + "/master.key").c_str(), 0644); },
       [](auto& d) { return "keys: " + d + "/master.key: mode 0644 is looser than 0600; refusing to use it"; }},
      {"master key is a link",
       [](auto& d) {
         // The renamed file is still a valid key with its mode and owner unchanged, so only the
         // link itself can be the ground for refusal.
         fs::rename(d + "/master.key", d + "/real.key");
         fs::create_symlink(d + "/real.key", d + "/master.key");
       },
       [](auto& d) { return "keys: " + d + "/master.key: unexpected file type L---------"; }},
      {"master key is a folder",
       [](auto& d) {
         fs::remove(d + "/master.key");
         fs::create_directory(d + "/master.key");
         ::chmod((d + "/master.key").c_str(), 0700);
       },
       [](auto& d) { return "keys: " + d + "/master.key: unexpected file type d---------"; }},
      {"master key is a pipe",
       [](auto& d) {
         // A plain blocking open of a pipe without a writer waits forever, so this case also shows
         // that Open notices the file type without getting stuck.
         fs::remove(d + "/master.key");
         ::mkfifo((d + "/master.key").c_str(), 0600);
       },
       [](auto& d) { return "keys: " + d + "/master.key: unexpected file type p---------"; }},
      {"short master key", [](auto& d) { Write(d + "/master.key", std::string(31, 'k')); },
       [](auto& d) { return "keys: " + d + "/master.key: 31 bytes, want 32"; }},
      {"long master key", [](auto& d) { Write(d + "/master.key", std::string(33, 'k')); },
       [](auto& d) { return "keys: " + d + "/master.key: 33 bytes, want 32"; }},
      {"master key of another user", [](auto& d) { EXPECT_EQ(::chown((d + "/master.key").c_str(), 4242, 4242), 0); },
       [](auto& d) { return "keys: " + d + "/master.key: owned by uid 4242, not " + std::to_string(::geteuid()); },
       true},
      {"folder of another user", [](auto& d) { EXPECT_EQ(::chown(d.c_str(), 4243, 0), 0); },
       [](auto& d) { return "keys: " + d + ": owned by uid 4243, not " + std::to_string(::geteuid()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the cases that change ownership are skipped for an ordinary user; the rest of the table
    // still runs.
    if (c.needs_root && ::geteuid() != 0) {
      std::cerr << "skipping " << c.name << ": giving a file to another user needs root\n";
      continue;
    }
    TempDir t;
    std::string dir = t / "keys";
    ASSERT_TRUE(Open(dir));
    c.spoil(dir);
    auto s = Open(dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want(dir));
  }
}

// The target is a valid store, so the refusal concerns the link given as the folder path, even
// though following it would lead to a usable folder.
TEST(KeysOpen, SymlinkedFolderRefused) {
  TempDir t;
  ASSERT_TRUE(Open(t / "real"));
  fs::create_symlink(t / "real", t / "link");
  auto s = Open(t / "link");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "keys: " + (t / "link") + ": unexpected file type L---------");
}

TEST(KeysStore, RoundTripAcrossReopen) {
  TempDir t;
  std::string dir = t / "keys";
  {
    auto s = Open(dir);
    ASSERT_TRUE(s);
    Store& st = **s;
    ASSERT_TRUE(st.Set("app1", "B", "private", "b-value"));
    ASSERT_TRUE(st.Set("app1", "A", "public", "a-public"));
    ASSERT_TRUE(st.Set("app1", "A", "private", "a-private"));  // replaces the public one
    // Holds a multi-byte character and double quotes, so the value survives only if the JSON step
    // escapes and restores it exactly.
    ASSERT_TRUE(st.Set("app1", "_z", "public", "z \xe2\x80\x94 \"quoted\""));
    ASSERT_TRUE(st.Set("host", "A", "private", "host-a"));
    ASSERT_TRUE(st.Delete("app1", "B"));
    ASSERT_TRUE(st.Delete("app1", "NEVER_SET"));
  }
  auto s = Open(dir);
  ASSERT_TRUE(s);
  Store& st = **s;
  auto l = st.List("app1");
  ASSERT_TRUE(IsOk(l));
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].name, "A");
  EXPECT_EQ((*l)[0].scope, "private");
  EXPECT_TRUE((*l)[0].set);
  EXPECT_EQ((*l)[1].name, "_z");  // byte order: '_' sorts after upper-case letters
  auto priv = st.Values("app1", "private");
  ASSERT_TRUE(priv);
  EXPECT_EQ(*priv, (std::map<std::string, std::string>{{"A", "a-private"}}));
  auto pub = st.Values("app1", "public");
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, (std::map<std::string, std::string>{{"_z", "z \xe2\x80\x94 \"quoted\""}}));
  // An unknown scope is no error when reading: it matches no entry and gives an empty map. Set, by
  // contrast, refuses such a scope.
  auto none = st.Values("app1", "secret");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(st.Set("app1", "B", "public", "b"));
  // By now app1 holds A, B and _z. Of C, B, C, A, D that leaves C and D, with the second C dropped
  // and the request's order kept.
  auto miss = st.Missing("app1", {"C", "B", "C", "A", "D"});
  ASSERT_TRUE(miss);
  EXPECT_THAT(*miss, ElementsAre("C", "D"));
  auto hosts = st.Values("host", "private");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->at("A"), "host-a");
  EXPECT_EQ(ModeOf(dir + "/app1.keys"), 0600u);
  // The file holds no value in the clear.
  EXPECT_EQ(Read(dir + "/app1.keys").find("a-private"), std::string::npos);
}

TEST(KeysStore, ListOfUnknownOwnerMakesNoFileDeleteDoes) {
  TempDir t;
  auto s = Open(t / "k");
  ASSERT_TRUE(s);
  auto l = (*s)->List("fresh");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_FALSE(fs::exists(t / "k/fresh.keys"));
  ASSERT_TRUE((*s)->Delete("fresh", "X"));
  EXPECT_TRUE(fs::exists(t / "k/fresh.keys"));
  // Reads back the file that Delete just made: a sealed empty map opens normally and lists
  // nothing, the same answer as having no file.
  auto after = (*s)->List("fresh");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// Writes moves on with every write of a file and only then: reads and
// refused inputs leave it be.
TEST(KeysStore, WritesCountsEveryWriteOfAnyOwner) {
  TempDir t;
  auto s = Open(t / "k");
  ASSERT_TRUE(s);
  Store& st = **s;
  // Counts are taken relative to this value, so the test doesn't depend on where the counter
  // begins.
  const uint64_t start = st.Writes();
  ASSERT_TRUE(st.Set("app1", "A", "private", "a"));
  EXPECT_EQ(st.Writes(), start + 1);
  ASSERT_TRUE(st.Values("app1", "private"));
  ASSERT_TRUE(st.List("app1"));
  ASSERT_FALSE(st.Set("app1", "bad name", "private", "a"));
  EXPECT_EQ(st.Writes(), start + 1);
  ASSERT_TRUE(st.Delete("host", "nothing"));
  EXPECT_EQ(st.Writes(), start + 2) << "a Delete writes the owner's file even when nothing changed";
}

TEST(KeysStore, InputsCheckedBeforeAnyFile) {
  TempDir t;
  auto s = Open(t / "k");
  ASSERT_TRUE(s);
  Store& st = **s;
  // The ASSERT inside returns from the lambda only, so one failed check doesn't stop the ones
  // after it.
  auto expect = [](const base::Status& r, const std::string& want) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  };
  expect(st.Set("app", "A", "secret", "v"), "keys: invalid scope \"secret\"");
  expect(st.Set("app", "1ABC", "private", "v"), "keys: invalid key name \"1ABC\"");
  expect(st.Set("app", "A-B", "private", "v"), "keys: invalid key name \"A-B\"");
  const std::string bad_owner = "keys: invalid project id \"../x\"";
  expect(st.Set("../x", "A", "private", "v"), bad_owner);
  expect(st.Delete("../x", "A"), bad_owner);
  // Covers a path that climbs out of the folder, an empty id, a leading dash, a slash and one byte
  // too many. The 64-byte id further down is accepted, which fixes the limit from both sides.
  for (const std::string& owner : std::vector<std::string>{"../x", "", "-lead", "a/b", std::string(65, 'a')}) {
    auto l = st.List(owner);
    ASSERT_FALSE(l) << owner;
    EXPECT_THAT(l.error().Message(), HasSubstr("keys: invalid project id"));
    EXPECT_FALSE(st.Missing(owner, {"A"}));
    EXPECT_FALSE(st.Values(owner, "private"));
  }
  ASSERT_TRUE(st.List(std::string(64, 'a')));
  // Neither the refused calls nor the List of a valid but unknown owner may leave a file behind.
  EXPECT_THAT(Names(t / "k"), ElementsAre("master.key"));
}

// The 128 and 129 byte names pin the length limit. The last entry is an accented word in UTF-8,
// refused because only ASCII letters count.
TEST(KeysNameOK, Table) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"A", true}, {"_", true}, {"DATABASE_URL", true}, {"a1", true}, {std::string(128, 'K'), true},
      {std::string(129, 'K'), false}, {"", false}, {"1A", false}, {"A-B", false}, {"A B", false},
      {"\xc3\x89T\xc3\x89", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NameOK(c.name), c.ok) << c.name;
}

// Every case must fail for reading and for changing alike, without the secret turning up in the
// message. Files of 11 and 12 bytes mark the boundary: less than a nonce is "truncated", while a
// bare nonce gets as far as decryption and fails there.
TEST(KeysStore, DamagedOrMovedFilesAreReportedNeverMended) {
  const std::string secret = "s3cr3t-VALUE-never-shown";
  TempDir t;
  std::string dir = t / "k";
  auto s = Open(dir);
  ASSERT_TRUE(s);
  Store& st = **s;
  ASSERT_TRUE(st.Set("a", "TOKEN", "private", secret));
  std::string good = Read(dir + "/a.keys");
  struct Case {
    std::string name;
    std::string owner;
    std::function<void()> spoil;
    std::string ends;
  } cases[] = {
      {"file copied to another owner", "b", [&] { Write(dir + "/b.keys", good); }, "cannot decrypt: message authentication failed"},
      {"one bit flipped", "a",
       [&] {
         std::string bad = good;
         // For n bytes of ciphertext the file has n + 28, so the middle is at 14 + n/2, inside the
         // ciphertext. GCM authenticates all of it, so a single changed bit is enough.
         bad[bad.size() / 2] ^= 1;
         Write(dir + "/a.keys", bad);
       },
       "cannot decrypt: message authentication failed"},
      {"truncated to 11 bytes", "a", [&] { Write(dir + "/a.keys", good.substr(0, 11)); }, "truncated"},
      {"nonce only", "a", [&] { Write(dir + "/a.keys", good.substr(0, 12)); }, "cannot decrypt: message authentication failed"},
      {"sealed text is not a key map", "a",
       [&] { Write(dir + "/a.keys", SealLike(dir + "/master.key", "{\"TOKEN\":{\"value\":\"" + secret + "\"", "a")); },
       "malformed key map"},
      {"sealed map of the wrong shape", "a",
       [&] { Write(dir + "/a.keys", SealLike(dir + "/master.key", "{\"TOKEN\":\"" + secret + "\"}", "a")); },
       "malformed key map"},
      {"loose owner file", "a", [&] { Write(dir + "/a.keys", good, 0640); }, "mode 0640 is looser than 0600; refusing to use it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case, including its mode, as Write also resets that to 0600. Without
    // this a case could fail on damage it didn't cause.
    Write(dir + "/a.keys", good);
    c.spoil();
    auto l = st.List(c.owner);
    ASSERT_FALSE(l);
    std::string msg = l.error().Message();
    EXPECT_THAT(msg, ::testing::StartsWith("keys: " + dir + "/" + c.owner + ".keys: "));
    EXPECT_THAT(msg, ::testing::EndsWith(c.ends));
    EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
    // A change is refused too, and the damaged file stays as it was.
    std::string before = Read(dir + "/" + c.owner + ".keys");
    // Set has to load the map before it can save. If a failed load were taken for an empty map,
    // this call would replace the damaged file and lose every other key.
    auto set = st.Set(c.owner, "OTHER", "private", "x");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().Message().find(secret), std::string::npos);
    EXPECT_EQ(Read(dir + "/" + c.owner + ".keys"), before);
    // Only the copied-file case creates b.keys; for the others there is nothing to remove, which
    // is no error.
    fs::remove(dir + "/b.keys");
  }
}

TEST(KeysStore, FailedWriteKeepsTheEarlierFile) {
  TempDir t;
  std::string dir = t / "k";
  auto s = Open(dir);
  ASSERT_TRUE(s);
  Store& st = **s;
  ASSERT_TRUE(st.Set("a", "KEEP", "private", "1"));
  std::string before = Read(dir + "/a.keys");
  // A temporary file left by a crash is no obstacle.
  Write(dir + "/a.keys.tmp", "debris");
  std::vector<std::string> steps;
  // Records the steps of the atomic write and fails at the rename, the step that would put the new
  // contents in place.
  base::testing::SetAtomicWriteHook([&](std::string_view step, const std::string&) -> base::Status {
    steps.emplace_back(step);
    if (step == "rename") return base::New("disk gone");
    return base::Ok();
  });
  auto r = st.Set("a", "NEW", "private", "2");
  // Removed before any assertion: a failing ASSERT would otherwise leave a hook that refers to the
  // destroyed steps vector and breaks later writes.
  base::testing::SetAtomicWriteHook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("keys: "));
  EXPECT_THAT(steps, ::testing::Contains("sync"));  // flushed before the rename
  EXPECT_EQ(Read(dir + "/a.keys"), before);
  auto l = st.List("a");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "KEEP");
  // The same change goes through once the hook is gone, so the failed attempt leaves nothing that
  // blocks a retry.
  ASSERT_TRUE(st.Set("a", "NEW", "private", "2"));
  auto l2 = st.List("a");
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->size(), 2u);
}

TEST(KeysStore, ValueThatIsNotUTF8IsRefusedNotAltered) {
  TempDir t;
  auto s = Open(t / "k");
  ASSERT_TRUE(s);
  // The literal is split because a hex escape takes every hex digit that follows, and c and d are
  // hex digits. The byte 0xff never occurs in valid UTF-8.
  auto r = (*s)->Set("a", "BIN", "private", std::string("ab\xff" "cd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "keys: the value of \"BIN\" is not valid UTF-8");
  auto l = (*s)->List("a");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}

// Each Set loads the whole map, changes it and writes it back. Without one lock across all of
// that, two threads could start from the same map and the later save would drop the other's key.
TEST(KeysStore, ConcurrentChangesAreNotLost) {
  TempDir t;
  auto s = Open(t / "k");
  ASSERT_TRUE(s);
  Store& st = **s;
  std::vector<std::thread> writers;
  for (int w = 0; w < 6; ++w) {
    writers.emplace_back([&st, w] {
      for (int i = 0; i < 8; ++i) {
        // Names run from K0_0 to K5_7 and none repeats, so 6 threads times 8 keys must give
        // exactly 48 entries.
        EXPECT_TRUE(st.Set("app", "K" + std::to_string(w) + "_" + std::to_string(i), "private", "v"));
      }
    });
  }
  for (auto& th : writers) th.join();
  auto l = st.List("app");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 48u);  // each change read the one before it
}

}  // namespace
}  // namespace qv::keys
