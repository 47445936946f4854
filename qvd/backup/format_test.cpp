/*
 * Checks that backups written by Write open in the stock age and tar tools and unpack again
 * through Extract, and that hand-made bad ones are refused. The round trip starts from a sample
 * tree on disk. The refusals start from Entry lists, which Header, Pax and Crafted turn into raw
 * tar bytes, a MAC'd list and an age stream. Watched then feeds such a stream to Extract in small
 * reads and looks at the destinations before each one. The age, tar, sha256sum and sh commands
 * must be installed, and the ownership checks need root.
 */
#include "qvd/backup/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "base/process.h"
#include "qvd/backup/errors.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;

// Collects the whole stream in memory, so that a test can compare, cut or reread it.
struct StringWriter : Writer {
  std::string s;
  base::Status Write(std::string_view d) override {
    s.append(d);
    return base::Ok();
  }
};

// A script that could not be run gives an empty result, not an error, so a missing shell shows up
// as a mismatch in the expected output.
base::RunResult Sh(const std::string& script) {
  base::Command c;
  c.argv = {"sh", "-c", script};
  c.out = base::Output::Capture(1 << 20);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  return r ? *r : base::RunResult{};
}

// Builds one tree with both storable and skipped entries; WritesTheLayoutThatAgeAndTarRead lists
// the outcome of each, so a change here needs one there. The settings field stays empty on
// purpose: that test expects it to be stored as "{}".
Input SampleInput(const testing::TempDir& t) {
  t.Write("rel/output/index.html", "<h1>hi</h1>", 0644);
  t.Write("rel/run.sh", "#!/bin/sh\n", 0755);
  t.Symlink("rel/output/home", "index.html");  // stays inside: stored
  t.Symlink("rel/out", "../x");                // leaves release/: skipped
  // Longer than one 64 KiB age chunk (65536 bytes), so the contents of this file alone cross a
  // chunk boundary.
  t.Write("dat/notes/a.txt", std::string(70000, 'a'), 0600);
  t.Write("dat/b.txt", "b", 0640);
  ::link((t / "dat/b.txt").c_str(), (t / "dat/notes/b2.txt").c_str());  // both inside: two copies
  t.Write("outside", "o");
  ::link((t / "outside").c_str(), (t / "dat/hl").c_str());  // leads outside: skipped
  ::mkfifo((t / "dat/pipe").c_str(), 0600);
  t.Write("svc/postgres.dump", "PGDMP-fake");
  Input in;
  in.app = "a1";
  in.name = "Blog";
  in.created = std::chrono::system_clock::now();
  in.reason = "now";
  in.release = "r1";
  in.keys = {{"API_KEY", "private", "sekrit-value"}};
  in.release_dir = t / "rel";
  in.data_dir = t / "dat";
  in.services_dir = t / "svc";
  return in;
}

// Order matters in the expected listing: settings and keys, then the three trees with names sorted
// inside each folder, then manifest.json last, because the list can be complete only after the
// files have been hashed.
TEST(Format, WritesTheLayoutThatAgeAndTarRead) {
  testing::TempDir t("qv-fmt");
  Input in = SampleInput(t);
  auto key = NewKey();
  StringWriter w;
  auto m = Write(base::Context::Background(), w, key, in);
  ASSERT_TRUE(IsOk(m));
  t.Write("key", key.String() + "\n", 0600);
  t.Write("backup", w.s);
  auto r = Sh("age -d -i " + t / "key" + " " + t / "backup" + " | tar -t 2>/dev/null");
  EXPECT_EQ(r.out,
            "settings.json\nkeys.json\nrelease/\nrelease/output/\nrelease/output/home\nrelease/output/index.html\n"
            "release/run.sh\ndata/\ndata/b.txt\ndata/notes/\ndata/notes/a.txt\ndata/notes/b2.txt\nservices/\n"
            "services/postgres.dump\nmanifest.json\n");
  // Skipped entries are reported by their archive path rather than failing the backup: a symlink
  // out of the tree, a hard link to a file outside it, and a FIFO.
  EXPECT_EQ(m->skipped, (std::vector<std::string>{"release/out", "data/hl", "data/pipe"}));
  EXPECT_EQ(m->files.front().path, "settings.json");
  EXPECT_EQ(m->files.front().sha256, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");  // "{}"
  EXPECT_TRUE(m->HasService("postgres.dump"));

  // A second write gives other bytes and the same list.
  StringWriter w2;
  // The input, creation time included, is the same, so the lists must match. The streams still
  // differ because age draws a fresh file key for each encryption.
  auto m2 = Write(base::Context::Background(), w2, key, in);
  ASSERT_TRUE(m2);
  EXPECT_NE(w.s, w2.s);
  EXPECT_EQ(EncodeManifest(*m), EncodeManifest(*m2));

  // It unpacks back, data owned as asked, links made last.
  Dest d{t / "out/release", t / "out/data", Owner{4242, 4343}, t / "out/services"};
  // Makes just the parent folder; the three destinations themselves do not exist yet when Extract
  // starts.
  fs::create_directories(t / "out");
  base::StringReader rd(w.s);
  // The first key does not fit, so this also covers going on to the next key in the list.
  auto got = Extract(rd, d, {}, {NewKey(), key});
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->settings, "{}");
  ASSERT_EQ(got->keys.size(), 1u);
  EXPECT_EQ(got->keys[0].value, "sekrit-value");
  EXPECT_EQ(t.Read("out/data/notes/b2.txt"), "b");
  EXPECT_EQ(fs::read_symlink(t / "out/release/output/home"), "index.html");
  struct stat st {};
  // The 4242 owner was asked for data alone, so the release file further down must still belong to
  // root, while the 0600 mode comes from the archive.
  ASSERT_EQ(::stat((t / "out/data/notes/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t / "out/release/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A hand-made archive, encrypted to key, with a manifest that lists what it
// holds (or the one given), MAC'd under mac_key.
struct Entry {
  std::string name;
  // The tar type flag: '0' is a file, '5' a folder, '2' a symlink and 'x' a pax header that
  // applies to the entry after it.
  char type = '0';
  std::string body, link;
};

// Lays out one 512-byte ustar header by its fixed offsets. Names and link targets are cut at 100
// bytes, the width of those fields.
std::string Header(const Entry& e) {
  char h[512] = {};
  std::memcpy(h, e.name.data(), std::min<size_t>(100, e.name.size()));
  std::snprintf(h + 100, 8, "%07o", e.type == '2' ? 0777 : 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Size in octal, so 300000 becomes 00001111740. Folders and links have no body and must say 0,
  // or a reader would take the next header for their contents.
  std::snprintf(h + 124, 12, "%011lo", (unsigned long)(e.type == '0' || e.type == 'x' ? e.body.size() : 0));
  std::snprintf(h + 136, 12, "%011o", 0);
  // The checksum is defined over the header with its own field filled with spaces, so this has to
  // come before the sum, and no other field may change after it.
  std::memset(h + 148, ' ', 8);
  h[156] = e.type;
  std::memcpy(h + 157, e.link.data(), std::min<size_t>(100, e.link.size()));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL fill seven of the eight bytes; the last keeps its space from the fill
  // above, which is the customary form.
  std::snprintf(h + 148, 8, "%06o", sum);
  return std::string(h, 512);
}

std::string Tar(const std::vector<Entry>& es) {
  std::string t;
  for (const auto& e : es) {
    t += Header(e);
    // Pads the body to a full block: 5 bytes get 507 zeros, and 512 bytes get none thanks to the
    // outer modulo.
    if (e.type == '0') t += e.body + std::string((512 - e.body.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  return t + std::string(1024, '\0');
}

// Makes a pax header holding one record, "<length> key=value\n", whose length counts its own
// digits too.
std::string Pax(const std::string& key, const std::string& value) {
  std::string rec = " " + key + "=" + value + "\n";
  // The 2 stands for the digits of the length itself, so the whole record must be 10 to 99 bytes
  // long. A 12-character key with a 64-character value gives 79 + 2 = 81.
  size_t len = rec.size() + 2;
  std::string full = std::to_string(len) + rec;
  Entry x{"PaxHeaders/manifest.json", 'x', full, ""};
  return Header(x) + full + std::string((512 - full.size() % 512) % 512, '\0');
}

// sha256sum of the bytes, handed to it on standard input (a command line
// can't carry a large body).
std::string Sha(const std::string& s) {
  base::Command c;
  c.argv = {"sha256sum"};
  c.in = base::Input::Data(s);
  c.out = base::Output::Capture(1 << 10);
  auto r = c.Run(base::Context::Background());
  // The tool prints the 64 hex digits first and then the input's name, which is cut off here.
  // Hashing with an outside tool keeps the expected values independent of the code under test.
  return r ? r->out.substr(0, 64) : "";
}

// Describes the entries truthfully, so a case that passes its own entries fails for its shape and
// not for a mismatch. Folders are left out, and links count as empty files with their target
// noted.
Manifest ListOf(const std::vector<Entry>& es) {
  Manifest m;
  m.app = "a1";
  m.reason = "now";
  m.release = "r1";
  for (const auto& e : es) {
    if (e.type == '5') continue;
    File f{e.name, int64_t(e.type == '0' ? e.body.size() : 0), Sha(e.type == '0' ? e.body : ""), e.type == '2' ? 0777u : 0644u,
           "system", e.link};
    m.files.push_back(f);
  }
  return m;
}

// Puts the list between before and after, with the pax header directly in front of it so that the
// MAC applies to manifest.json. Passing different keys gives a stream that opens but whose list
// was MAC'd by someone else.
std::string Crafted(const Identity& key, const Identity& mac_key, const std::vector<Entry>& before,
                    const Manifest& list, const std::vector<Entry>& after = {}) {
  std::string body = EncodeManifest(list);
  std::string t;
  for (const auto& e : before) {
    t += Header(e);
    if (e.type == '0') t += e.body + std::string((512 - e.body.size() % 512) % 512, '\0');
  }
  t += Pax("QUORVANE.mac", ManifestMAC(mac_key, body));
  t += Header({"manifest.json", '0', body, ""}) + body + std::string((512 - body.size() % 512) % 512, '\0');
  std::string tail = Tar(after);
  if (after.empty()) t += tail;
  else t += tail;
  StringWriter w;
  Encrypter e(w, key.Public());
  EXPECT_TRUE(e.Write(t));
  // Closing writes the final chunk, so the stream is complete only after this.
  EXPECT_TRUE(e.Close());
  return w.s;
}

// Hands the stream out a little at a time and looks at the destinations
// at every read: whatever the reader has unpacked so far must not show
// there while the stream is still being read.
class Watched final : public base::Reader {
 public:
  Watched(std::string s, std::function<bool()> untouched) : r_(std::move(s)), untouched_(std::move(untouched)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    reads++;
    // Looks before handing out more bytes, so it sees what the previous read led to. Changes made
    // after the last read are not counted here, which is why the refusal cases look once more
    // afterwards.
    if (!untouched_()) touched++;
    return r_.Read(buf, std::min<size_t>(n, 4096));
  }
  int reads = 0, touched = 0;

 private:
  base::StringReader r_;
  std::function<bool()> untouched_;
};

// Each case differs from the good archive in one respect, so the expected error can be put down to
// that change.
TEST(Format, CraftedBackupsAreRefusedAndLeaveNothing) {
  auto key = NewKey();
  // The big file spans several encrypted chunks, so that a reader that
  // wrote while it read would have written before the stream's end.
  std::vector<Entry> good = {{"settings.json", '0', "{}", ""}, {"keys.json", '0', "[]", ""},
                             {"data/", '5', "", ""}, {"data/big", '0', std::string(300000, 'b'), ""},
                             {"data/f", '0', "hello", ""}};
  struct Case {
    const char* what;
    std::string stream;
    std::string id, file;  // catalogue id and its <file>
  };
  std::vector<Case> cases;
  auto withDot = good;
  withDot.push_back({"data/../../etc/x", '0', "evil", ""});
  cases.push_back({"../", Crafted(key, key, withDot, ListOf(withDot)), "QV-BACKUP-003", "data/../../etc/x"});
  cases.push_back({"entry after the list", Crafted(key, key, good, ListOf(good), {{"data/late", '0', "x", ""}}),
                   "QV-BACKUP-003", "data/late"});
  auto linkThenFile = good;
  // The link points at data/ itself, so even a target inside the tree must not let a later entry
  // be written through it.
  linkThenFile.push_back({"data/l", '2', "", "."});
  linkThenFile.push_back({"data/l/x", '0', "evil", ""});
  cases.push_back({"link then a file under it", Crafted(key, key, linkThenFile, ListOf(linkThenFile)),
                   "QV-BACKUP-003", "data/l/x"});
  auto changed = good;
  // Same length as "hello", so the size still agrees and only the hash can give the change away.
  changed[4].body = "HELLO";
  cases.push_back({"file changed, list kept", Crafted(key, key, changed, ListOf(good)), "QV-BACKUP-003", "data/f"});
  // Here the list does match the changed file; the MAC made under another key is the sole thing
  // wrong.
  cases.push_back({"list forged under another key", Crafted(key, NewKey(), changed, ListOf(changed)), "QV-BACKUP-002", ""});
  std::string whole = Crafted(key, key, good, ListOf(good));
  // Takes off the last chunk's 16-byte tag and 4 bytes of its data, so that chunk can't be
  // authenticated.
  cases.push_back({"stream cut short", whole.substr(0, whole.size() - 20), "QV-BACKUP-002", ""});
  cases.push_back({"other key", Crafted(NewKey(), key, good, ListOf(good)), "QV-BACKUP-002", ""});
  auto absolute = good;
  absolute.push_back({"/etc/passwd", '0', "x", ""});
  cases.push_back({"absolute", Crafted(key, key, absolute, ListOf(absolute)), "QV-BACKUP-003", "/etc/passwd"});

  // The destinations: "release" an empty folder that is there already,
  // "data" one that is not. Untouched: "release" the same empty folder,
  // "data" still missing, and nothing else in their folder but the hidden
  // folders the reader unpacks into.
  auto untouched = [](const testing::TempDir& t, ino_t release) {
    struct stat st {};
    // The inode is compared because a new folder moved into this place could look just the same.
    if (::lstat((t / "release").c_str(), &st) != 0 || st.st_ino != release || (st.st_mode & 0777) != 0755 ||
        !fs::is_empty(t / "release") || fs::exists(t / "data"))
      return false;
    for (const auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename() != "release" && !e.path().filename().string().starts_with(".")) return false;
    return true;
  };
  auto fresh = [](const testing::TempDir& t) {
    // The mode is set separately, since the umask may narrow what creating the folder gives.
    fs::create_directory(t / "release");
    ::chmod((t / "release").c_str(), 0755);
    struct stat st {};
    ::lstat((t / "release").c_str(), &st);
    return st.st_ino;
  };

  // The good one opens, so each failure is the crafted change; its files
  // show only once the whole stream has passed.
  {
    testing::TempDir t("qv-craft");
    const ino_t rel = fresh(t);
    Watched r(whole, [&] { return untouched(t, rel); });
    auto ok = Extract(r, {t / "release", t / "data", std::nullopt, ""}, {}, {key});
    ASSERT_TRUE(IsOk(ok));
    // With at most 4096 bytes a read, the 300000-byte file alone takes over 73 reads, so the zero
    // below rests on many looks.
    EXPECT_GT(r.reads, 50);
    EXPECT_EQ(r.touched, 0) << "the destinations changed before the stream was checked";
    EXPECT_EQ(t.Read("data/f"), "hello");
    EXPECT_EQ(t.Read("data/big").size(), 300000u);
    EXPECT_TRUE(fs::is_empty(t / "release"));
    EXPECT_EQ(fs::status(t / "release").permissions(), fs::perms(0755)) << "an existing destination keeps its mode";
    EXPECT_EQ(fs::status(t / "data").permissions(), fs::perms(0700));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"data", "release"}));
  }
  for (const auto& c : cases) {
    testing::TempDir t("qv-craft");
    const ino_t rel = fresh(t);
    Watched r(c.stream, [&] { return untouched(t, rel); });
    auto got = Extract(r, {t / "release", t / "data", std::nullopt, ""}, {}, {key});
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(r.touched, 0) << c.what << ": the destinations changed while the stream was read";
    EXPECT_TRUE(untouched(t, rel)) << c.what;
    auto e = CatalogError(got.error(), "this computer", "Blog");
    ASSERT_TRUE(e) << c.what << ": " << got.error().Message();
    EXPECT_EQ(e->id, c.id) << c.what << ": " << got.error().Message();
    if (!c.file.empty()) {
      EXPECT_NE(e->sentence.find("(" + c.file + ")"), std::string::npos) << e->sentence;
    }
    if (c.id == "QV-BACKUP-002") {
      // A damaged stream, a forged list and a wrong key all give this one sentence.
      EXPECT_EQ(e->sentence, "This backup can't be opened: it was damaged, or it was made with a different recovery key.");
    }
    // Stricter than untouched(), which lets hidden folders pass: the reader's working folders must
    // be gone as well.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"release"}) << c.what << ": nothing of it stays";
  }
}

TEST(Format, ReaderLimitsAndDestinations) {
  auto key = NewKey();
  testing::TempDir t("qv-lim");
  // One byte over the 1048576 allowed for settings.json.
  std::vector<Entry> es = {{"settings.json", '0', std::string(1048577, ' '), ""}};
  base::StringReader r(Crafted(key, key, es, ListOf(es)));
  auto got = ReadManifest(r, {}, {key});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "backup entry settings.json goes over 1048576 bytes");

  std::vector<Entry> many = {{"data/", '5', "", ""}, {"data/a", '0', "1", ""}, {"data/b", '0', "2", ""}};
  base::StringReader r2(Crafted(key, key, many, ListOf(many)));
  // A total of 0 means the default, and 3 is the file limit. The folder and two files use it up,
  // so the list itself is the fourth entry and the one named.
  got = ReadManifest(r2, {0, 3}, {key});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("manifest.json"), std::string::npos) << got.error().Message();

  // A destination that holds a file is refused before reading and kept.
  t.Write("busy/keep", "k");
  base::StringReader r3(Crafted(key, key, many, ListOf(many)));
  auto ex = Extract(r3, {"", t / "busy", std::nullopt, ""}, {}, {key});
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().Message(), "data: " + t / "busy" + " is not empty");
  EXPECT_EQ(t.Read("busy/keep"), "k");

  // Bad settings never make a backup.
  Input in;
  // Unlike empty settings, which are stored as "{}", text that is not JSON stops the write.
  in.settings = "{nope";
  StringWriter w;
  auto m = Write(base::Context::Background(), w, key, in);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "data: settings are not JSON");
}

}  // namespace
}  // namespace qv::backup
