/*
 * Runs the safefs calls against real folders in temporary directories, filled with links, pipes, a
 * device node and entries that change while they are read. Small helpers build the trees, and the
 * SafefsHostile fixture lays out one tree afresh for each of its tests. The other tests make their
 * own folders for size limits, copy modes, walk order and swaps during a walk or a read. Errors
 * are told apart with base::Is and by parts of their text, so a change of wording in safefs shows
 * up here. Tests that need /proc or the right to make device nodes skip themselves where those are
 * lacking.
 */
#include "qvd/safefs/safefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::safefs {
namespace {

namespace fs = std::filesystem;

using qv::testing::TempDir;

// Makes missing parent folders too. The mode is set by a chmod of its own because an ofstream
// takes none and the umask would cut bits from it.
void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the data is flushed and the file closed when this statement
  // ends, before the mode changes.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}

// The target is stored as plain text and not checked, so dangling and relative targets work. A
// failed ASSERT leaves only this helper; the calling test goes on.
void Link(const std::string& target, const std::string& at) {
  fs::create_directories(fs::path(at).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// Looks at the entry itself, not at a link's target. The mask keeps the set-id and sticky bits, so
// a copy that let one of them through would fail the comparison.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A tree with one file outside its root that every hostile entry aims at.
struct SafefsHostile : ::testing::Test {
  TempDir outside, dir;
  // Must stay declared after dir, whose path it is built from. The extra level puts the root one
  // folder below the temporary one.
  std::string root = dir / "root";
  void SetUp() override {
    Write(outside / "secret", "outside secret");
    Write(root + "/ok.txt", "hello");
    Write(root + "/sub/inner.txt", "inner");
    Link(outside / "secret", root + "/abs-link");
    // Counted from root/sub, where the links lie: the first ".." is root, the second dir, the
    // third the parent of dir, where outside is expected as a sibling.
    std::string up = "../../../" + fs::path(outside.path()).filename().string();
    Link(up + "/secret", root + "/sub/rel-out");
    Link(up, root + "/sub/rel-outdir");
    Link(outside.path(), root + "/outdir");
    Link("/etc", root + "/etc");
    // This link and the next stay inside the root. final-link must still be refused as a last
    // step, while sublink may be followed as an inner step.
    Link("ok.txt", root + "/final-link");
    Link("sub", root + "/sublink");
    // A plain blocking open of a pipe for reading waits until a writer comes, so this entry shows
    // whether the opens are non-blocking.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  }
};

TEST_F(SafefsHostile, OpenRegularRefusesWhatLeavesTheRootOrIsNotAFile) {
  auto t = Open(root);
  ASSERT_TRUE(IsOk(t));
  // kEscape also demands a PathError with EXDEV, kNotRegular demands ErrNotRegular, and kMissing
  // is known by its text alone.
  enum Want { kOk, kEscape, kNotRegular, kMissing };
  // An escaping path need not name anything that exists: sub/../../x is refused at the step above
  // the root, before x is looked up.
  struct Case {
    std::string rel;
    Want want;
    std::string contains;  // part of the error text
  } cases[] = {
      {"ok.txt", kOk, ""},
      {"sublink/inner.txt", kOk, ""},  // a link inside the root is followed at inner steps
      {"sub/../ok.txt", kOk, ""},
      {"../" + fs::path(outside.path()).filename().string() + "/secret", kEscape, "escapes"},
      {"sub/../../x", kEscape, "escapes"},
      {outside / "secret", kEscape, "escapes"},  // absolute path
      {"outdir/secret", kEscape, "escapes"},      // absolute link in the middle
      {"sub/rel-outdir/secret", kEscape, "escapes"},  // relative link climbing out
      {"etc/passwd", kEscape, "escapes"},         // a link to /etc in the middle
      {"sub/rel-out", kNotRegular, "(safefs: open sub/rel-out: too many levels of symbolic links)"},
      {"abs-link", kNotRegular, "abs-link: safefs: not a regular file ("},
      {"final-link", kNotRegular, "final-link: safefs: not a regular file ("},
      {"pipe", kNotRegular, "pipe: safefs: not a regular file"},
      {"sub", kNotRegular, "sub: safefs: not a regular file"},
      {"nothing", kMissing, "no such file"},
  };
  // The direct open for the daemon's own trees answers every case as the
  // careful one does (a pipe opened without blocking is still refused).
  for (bool own : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + (own ? " (own tree)" : ""));
    // No open may wait for a pipe's other end; five seconds is far more than any of these cases
    // needs.
    auto start = std::chrono::steady_clock::now();
    auto f = own ? t->OpenOwnRegular(c.rel) : t->OpenRegular(c.rel);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    if (c.want == kOk) {
      ASSERT_TRUE(IsOk(f));
      EXPECT_TRUE(S_ISREG(f->Info().st_mode));
      EXPECT_TRUE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(t->IsRegular(c.rel));
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().Message().find(c.contains), std::string::npos) << f.error().Message();
    // Compared in both directions, so an escaping or missing path that is reported as
    // ErrNotRegular fails as well.
    EXPECT_EQ(base::Is(f.error(), ErrNotRegular()), c.want == kNotRegular) << f.error().Message();
    EXPECT_FALSE(t->IsRegular(c.rel));
    // The limit of 1 MiB is far above the fixture's files, so a refusal here cannot come from the
    // size.
    auto r = t->ReadRegular(c.rel, 1 << 20);
    EXPECT_FALSE(r);
    if (c.want == kEscape) {
      auto* pe = base::As<PathError>(f.error());
      ASSERT_NE(pe, nullptr);
      EXPECT_EQ(pe->Code(), EXDEV);
    }
  }
}

TEST_F(SafefsHostile, ReadlinkIsConfinedAndDoesNotResolve) {
  auto t = Open(root);
  ASSERT_TRUE(t);
  // The link points out of the root, yet reading its text is allowed because nothing is opened
  // behind it.
  auto l = t->Readlink("etc");
  ASSERT_TRUE(IsOk(l));
  EXPECT_EQ(*l, "/etc");
  EXPECT_FALSE(t->Readlink("ok.txt"));
  EXPECT_FALSE(t->Readlink("etc/passwd"));  // reading through the link would leave the root
}

TEST_F(SafefsHostile, SizeCountsOnlyRegularFilesInside) {
  Usage u = Size(root);
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(u.files, 2u);
  EXPECT_EQ(u.bytes, 10u);  // "hello" and "inner"; the links to bigger things count nothing
}

TEST(SafefsOpen, RefusesWhatIsNotARealFolder) {
  TempDir d;
  Write(d / "file", "x");
  fs::create_directory(d / "real");
  Link(d / "real", d / "link");
  // The link leads to a real folder, so its refusal comes from being a link and not from what it
  // points to.
  for (const std::string& p : {d / "link", d / "file"}) {
    auto t = Open(p);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), p + ": not a directory");
  }
  // A missing path keeps the system's reason and is not reported as "not a directory".
  auto missing = Open(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file"), std::string::npos);
  auto t = Open(d / "real");
  ASSERT_TRUE(t);
  EXPECT_TRUE(::fcntl(t->Fd(), F_GETFD) & FD_CLOEXEC);
}

TEST(SafefsReadRegular, SizeCaps) {
  TempDir d;
  Write(d / "ten", "0123456789");
  Write(d / "eleven", "0123456789a");
  auto t = Open(d.path());
  ASSERT_TRUE(t);
  // The limit is inclusive: ten bytes pass with a maximum of 10, eleven do not.
  auto ten = t->ReadRegular("ten", 10);
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten, "0123456789");
  auto eleven = t->ReadRegular("eleven", 10);
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(base::Is(eleven.error(), ErrTooLarge()));
  // Both numbers appear because this file reports its true size; the /proc case below gets the
  // shorter text.
  EXPECT_EQ(eleven.error().Message(), "eleven: safefs: file too large (11 > 10 bytes)");
  auto whole = ReadRegular(d / "eleven", 11);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789a");
}

TEST(SafefsReadRegular, FileLongerThanItsSizeSaid) {
  // A file under /proc reports size 0 and then delivers more: the same thing
  // a file that grows between the size check and the read looks like.
  auto t = Open("/proc/" + std::to_string(::getpid()));
  if (!t) GTEST_SKIP() << "no /proc here: " << t.error().Message();
  auto r = t->ReadRegular("status", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTooLarge()));
  // No numbers here: the reported size of 0 is within the limit, so the excess shows only in the
  // bytes that arrive.
  EXPECT_EQ(r.error().Message(), "status: safefs: file too large");
}

TEST(SafefsOpenRegular, DeviceNodeRefused) {
  TempDir d;
  if (::mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (needs root)";
  }
  auto t = Open(d.path());
  ASSERT_TRUE(t);
  // A null device can be opened and reads as empty at once, so without a check of the type both
  // this open and the copy below would succeed.
  auto f = t->OpenRegular("null");
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrNotRegular()));
  EXPECT_FALSE(t->IsRegular("null"));
  TempDir out;
  EXPECT_FALSE(t->CopyFile("null", out / "copy", 0644));
  EXPECT_FALSE(fs::exists(out / "copy"));
}

TEST(SafefsCopyFile, ModesExclusiveDestinationAndExtraWriter) {
  TempDir src, dst;
  Write(src / "a", "content", 0600);
  auto t = Open(src.path());
  ASSERT_TRUE(t);
  // With this mask a file created as 0664 ends up 0600 unless the copy sets its mode afterwards.
  // The mask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  mode_t old = ::umask(0077);
  std::string seen;
  auto st = t->CopyFile("a", dst / "explicit", 0664, [&](std::string_view b) {
    seen += b;
    return base::Ok();
  });
  ::umask(old);
  ASSERT_TRUE(IsOk(st));
  EXPECT_EQ(ModeOf(dst / "explicit"), 0664u);  // the creation mask has no say
  EXPECT_EQ(seen, "content");
  ASSERT_TRUE(t->CopyFile("a", dst / "derived", kModeFromSource));
  EXPECT_EQ(ModeOf(dst / "derived"), 0644u);

  // An existing destination, also a link, is never written through.
  Write(dst / "existing", "keep");
  // A create without O_EXCL would follow this dangling link and make "target", which is why its
  // absence is checked below.
  Link(dst / "target", dst / "dangling");
  EXPECT_FALSE(t->CopyFile("a", dst / "existing", 0644));
  EXPECT_FALSE(t->CopyFile("a", dst / "dangling", 0644));
  EXPECT_FALSE(fs::exists(dst / "target"));
  std::ifstream in(dst / "existing");
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");

  // A failing extra writer stops the copy with its error.
  auto failed = t->CopyFile("a", dst / "third", 0644, [](std::string_view) { return base::Status(base::New("full")); });
  ASSERT_FALSE(failed);
  // The whole text is compared, so the writer's error has to come back without a prefix.
  EXPECT_EQ(failed.error().Message(), "full");
}

TEST(SafefsKeptMode, Table) {
  // 0100 gives 0555: the single execute bit spreads to all and read is added, but the owner had no
  // write bit to keep. 02711 gives 0755, losing the set-group-id bit.
  struct {
    mode_t in, want;
  } cases[] = {
      {0600, 0644}, {0700, 0755}, {0777, 0755}, {0444, 0444}, {0640, 0644},
      {0100, 0555}, {04755, 0755}, {02711, 0755}, {01777, 0755}, {0, 0444},
  };
  // The file type bit is added as stat would report it, so the result must be free of type bits
  // too.
  for (auto c : cases) EXPECT_EQ(KeptMode(c.in | S_IFREG), c.want) << std::oct << c.in;
}

TEST(SafefsCopyTree, CopiesFoldersAndFilesOnlyWithKeptModes) {
  TempDir src, out;
  Write(src / "run.sh", "#!/bin/sh", 0700);
  Write(src / "conf", "c", 0640);
  Write(src / "sub/deep/x", "x", 0600);
  Write(src / "skipme/y", "y");
  Write(src / "skipfile", "z");
  Link("/etc/passwd", src / "link");
  ASSERT_EQ(::mkfifo((src / "sub/pipe").c_str(), 0600), 0);
  ::chmod((src / "sub").c_str(), 0700);
  std::vector<std::string> asked;
  std::string dst = out / "copy";
  // Answering true for "." is deliberate: if the root were offered to the callback, the whole copy
  // would be left out and the mode checks below would fail.
  auto st = CopyTree(src.path(), dst, [&](const std::string& rel, const Entry&) {
    asked.push_back(rel);
    return rel == "skipme" || rel == "skipfile" || rel == ".";
  });
  ASSERT_TRUE(IsOk(st));
  EXPECT_EQ(ModeOf(dst + "/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(dst + "/conf"), 0644u);
  EXPECT_EQ(ModeOf(dst + "/sub/deep/x"), 0644u);
  // The source folder is 0700; folders get 0755 whatever they had.
  EXPECT_EQ(ModeOf(dst + "/sub"), 0755u);
  // symlink_status examines the entry itself, so a copied link would count as existing even when
  // its target is missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/sub/pipe")));
  EXPECT_FALSE(fs::exists(dst + "/skipme"));
  EXPECT_FALSE(fs::exists(dst + "/skipfile"));
  // The root is never offered to Skip, and nothing below a skipped folder is.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "."), 0);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "skipme/y"), 0);
}

TEST(SafefsWalk, ByteOrderNoFollowAndSkipDir) {
  TempDir d;
  Write(d / "b", "");
  Write(d / "B", "");
  Write(d / "a/z", "");
  Write(d / "a/y", "");
  Write(d / "c/k", "");
  Write(d / "\xc3\xa9", "");  // above every ASCII byte
  Link("/etc", d / "a/link");
  auto t = Open(d.path());
  ASSERT_TRUE(t);
  std::vector<std::string> seen;
  auto st = t->Walk([&](const std::string& rel, const Entry& e, const base::Err& err) -> base::Status {
    if (err) return err;
    // The link test comes first, so a link to a folder is marked "@". Nothing below a/link may
    // appear in the list.
    seen.push_back(rel + (e.IsSymlink() ? "@" : e.IsDir() ? "/" : ""));
    if (rel == "c") return SkipDir();
    return base::Ok();
  });
  ASSERT_TRUE(IsOk(st));
  // "B" (0x42) sorts before "a" (0x61), and the name starting with 0xc3 comes last only if bytes
  // compare as unsigned. "c/" is listed but c/k is not.
  EXPECT_EQ(seen, (std::vector<std::string>{"./", "B", "a/", "a/link@", "a/y", "a/z", "b", "c/", "\xc3\xa9"}));
}

TEST(SafefsWalk, VisitorErrorStopsAndSkipDirOnAFileEndsItsFolder) {
  TempDir d;
  for (auto n : {"a", "b", "c"}) Write(d / (std::string("f/") + n), "");
  Write(d / "g", "");
  auto t = Open(d.path());
  ASSERT_TRUE(t);
  std::vector<std::string> seen;
  auto st = t->Walk([&](const std::string& rel, const Entry&, const base::Err&) -> base::Status {
    seen.push_back(rel);
    // On a file this drops the rest of its folder, so f/c is never visited, and the walk goes on
    // with g.
    if (rel == "f/b") return SkipDir();
    if (rel == "g") return base::New("stop here");
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{".", "f", "f/a", "f/b", "g"}));
}

TEST(SafefsWalk, FolderSwappedForLinkMidWalkIsNotFollowed) {
  TempDir d, outside;
  Write(outside / "loot", "secret");
  Write(d / "a", "");
  // The names matter: "a" is visited before "file" and "z", so its visit can still change both of
  // them.
  Write(d / "z/inner", "");
  Write(d / "file", "plain");
  auto t = Open(d.path());
  ASSERT_TRUE(t);
  std::vector<std::string> seen;
  bool swapped_seen_err = false;
  auto st = t->Walk([&](const std::string& rel, const Entry& e, const base::Err& err) -> base::Status {
    // z was a folder when listed but can no longer be opened as one, so it comes back with err
    // set. Returning Ok keeps the walk going.
    if (err) {
      swapped_seen_err = rel == "z";
      return base::Ok();
    }
    seen.push_back(rel);
    if (rel == "a") {
      // After the parent folder was listed: swap a folder and a file for links out.
      fs::remove_all(d / "z");
      Link(outside.path(), d / "z");
      fs::remove(d / "file");
      Link(outside / "loot", d / "file");
    }
    if (rel == "file") {
      EXPECT_TRUE(e.IsRegular());  // what it was when listed
      // The entry's information is from the listing, but the open resolves the name anew and meets
      // the link.
      auto f = t->OpenRegular(rel);
      EXPECT_FALSE(f);
      if (!f) {
        EXPECT_TRUE(base::Is(f.error(), ErrNotRegular()));
      }
    }
    return base::Ok();
  });
  ASSERT_TRUE(IsOk(st));
  EXPECT_TRUE(swapped_seen_err);
  // Had the swapped link been followed, z/loot would be in the list.
  for (const auto& s : seen) EXPECT_EQ(s.find("loot"), std::string::npos) << s;
}

TEST(SafefsOpenRegular, RacingSwapsNeverReadOutsideOrBlock) {
  TempDir d, outside;
  Write(outside / "loot", "outside");
  ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
  Write(d / "f", "inside");
  auto t = Open(d.path());
  ASSERT_TRUE(t);
  std::atomic<bool> stop{false};
  // Swaps f, by rename so each state is whole, between a file, a link out
  // and a pipe, while the reader keeps reading it.
  std::thread swapper([&] {
    const std::string f = d / "f", tmp = d / "f.new";
    for (int i = 0; !stop; ++i) {
      ::unlink(tmp.c_str());
      switch (i % 3) {
        case 0: Write(tmp, "inside"); break;
        case 1: ::symlink((outside / "loot").c_str(), tmp.c_str()); break;
        case 2: ::mkfifo(tmp.c_str(), 0600); break;
      }
      ::rename(tmp.c_str(), f.c_str());
    }
  });
  for (int i = 0; i < 3000; ++i) {
    // Only EXPECT is used while the thread runs. An ASSERT that left the test here would destroy a
    // joinable std::thread, which ends the whole process.
    auto r = t->ReadRegular("f", 100);
    // A failed read is fine, since f may be a link or a pipe at that moment; only the content of a
    // successful read is judged.
    if (r) {
      EXPECT_EQ(*r, "inside");
    }
  }
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace qv::safefs
