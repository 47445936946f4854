#include "qvd/storage/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "base/io.h"
#include "base/process.h"
#include "base/tar.h"
#include "qvd/storage/image.h"
#include "qvd/storage/xattrs.h"
#include "testing/loop_images.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::storage {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

void SetAttr(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name << " on " << path;
}

Attrs AttrsOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  auto a = FileAttrs(fd, path);
  ::close(fd);
  EXPECT_TRUE(IsOk(a));
  return a ? *a : Attrs{};
}

std::string Tar(const std::string& folder, const base::Context& ctx = kBg) {
  std::string out;
  auto st = WriteStorageTar(ctx, folder, [&](std::string_view b) {
    out.append(b);
    return base::Ok();
  });
  EXPECT_TRUE(IsOk(st));
  return out;
}

base::Result<int64_t> Extract(const std::string& tar, const std::string& target, uint64_t entries = 1000,
                              const TarOwner& owner = nullptr) {
  base::StringReader r(tar);
  return ExtractStorageTar(r, target, int64_t(tar.size()), entries, owner);
}

// Every entry below a folder: "d name" for folders, "f name mode size" for
// files, and "<" what a file holds.
std::map<std::string, std::string> Listing(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "d " + std::to_string(st.st_mode & 0777);
    } else {
      std::string body;
      if (S_ISREG(st.st_mode)) {
        base::Fd f(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
        char buf[4096];
        for (ssize_t n; (n = ::read(f.Get(), buf, sizeof buf)) > 0;) body.append(buf, size_t(n));
      }
      out[rel] = (S_ISREG(st.st_mode) ? "f " : "? ") + std::to_string(st.st_mode & 0777) + " <" + body;
    }
  }
  return out;
}

// A storage folder with what the storage service leaves there and what a
// user may have planted beside it: the tar keeps folders and single-named
// regular files with their "user.supabase." attributes, in a fixed form,
// and leaves out the rest without an error. Python's tarfile, an
// independent reader, sees the same entries and the attribute records.
TEST(StorageTar, KeepsFoldersFilesAndTheirStorageAttributesOnly) {
  // The modes below are the copy's own, whatever the creation mask.
  const mode_t mask = ::umask(077);
  testing::TempDir t;
  const std::string src = t / "storage";
  t.Write("storage/tenant/bucket/photo.jpg", std::string(70000, 'p'), 0600);
  t.Write("storage/tenant/bucket/notes/a.txt", "hello", 0700);
  t.Write("storage/tenant/empty.txt", "");
  t.Write("storage/lost+found/orphan", "not the storage's");
  t.Write("storage/tenant/lost+found/deep", "kept: only the top one is the image's");
  ASSERT_EQ(::mkdir((t / "storage/tenant/bucket/none").c_str(), 0700), 0);
  SetAttr(src + "/tenant/bucket/photo.jpg", "user.supabase.content-type", "image/jpeg");
  SetAttr(src + "/tenant/bucket/photo.jpg", "user.supabase.meta", std::string("a\0b\nc", 5));
  SetAttr(src + "/tenant/bucket/photo.jpg", "user.other", "left out");
  SetAttr(src + "/tenant/bucket/photo.jpg", "trusted.secret", "left out");
  SetAttr(src + "/tenant/bucket", "user.supabase.folder", "folders keep none");
  t.Symlink("storage/tenant/link", "/etc/passwd");
  ASSERT_EQ(::mkfifo((t / "storage/tenant/pipe").c_str(), 0644), 0);
  t.Write("outside", "a second name outside the folder");
  ASSERT_EQ(::link((t / "outside").c_str(), (t / "storage/tenant/hard").c_str()), 0);

  const std::string tar = Tar(src);
  const std::string tar_path = t / "storage.tar";
  t.Write("storage.tar", tar, 0600);
  const std::string target = t / "restored";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  auto files = Extract(tar, target);
  ASSERT_TRUE(IsOk(files));
  EXPECT_EQ(*files, 4);
  std::map<std::string, std::string> want = {
      {"tenant", "d 493"},
      {"tenant/bucket", "d 493"},
      {"tenant/bucket/none", "d 493"},
      {"tenant/bucket/notes", "d 493"},
      {"tenant/bucket/notes/a.txt", "f 420 <hello"},
      {"tenant/bucket/photo.jpg", "f 420 <" + std::string(70000, 'p')},
      {"tenant/empty.txt", "f 420 <"},
      {"tenant/lost+found", "d 493"},
      {"tenant/lost+found/deep", "f 420 <kept: only the top one is the image's"},
  };
  EXPECT_EQ(Listing(target), want);
  EXPECT_EQ(AttrsOf(target + "/tenant/bucket/photo.jpg"),
            (Attrs{{"user.supabase.content-type", "image/jpeg"}, {"user.supabase.meta", std::string("a\0b\nc", 5)}}));
  EXPECT_EQ(AttrsOf(target + "/tenant/bucket/notes/a.txt"), Attrs{});

  base::Command py;
  py.argv = {"python3", "-c",
             "import sys, tarfile\n"
             "t = tarfile.open(sys.argv[1], format=tarfile.PAX_FORMAT)\n"
             "for m in t.getmembers():\n"
             "  x = sorted(k for k in m.pax_headers if k.startswith('SCHILY.xattr.'))\n"
             "  print(m.type.decode(), m.name, oct(m.mode), m.uid, m.gid, repr(m.uname), ' '.join(x))\n",
             tar_path};
  py.out = base::Output::Capture(1 << 16);
  py.err = base::Output::Capture(1 << 16);
  auto r = py.Run(kBg);
  ASSERT_TRUE(IsOk(r));
  ASSERT_TRUE(r->exit.Success()) << r->err;
  EXPECT_EQ(r->out,
            "5 tenant 0o755 0 0 '' \n"
            "5 tenant/bucket 0o755 0 0 '' \n"
            "5 tenant/bucket/none 0o755 0 0 '' \n"
            "5 tenant/bucket/notes 0o755 0 0 '' \n"
            "0 tenant/bucket/notes/a.txt 0o644 0 0 '' \n"
            "0 tenant/bucket/photo.jpg 0o644 0 0 '' SCHILY.xattr.user.supabase.content-type "
            "SCHILY.xattr.user.supabase.meta\n"
            "0 tenant/empty.txt 0o644 0 0 '' \n"
            "5 tenant/lost+found 0o755 0 0 '' \n"
            "0 tenant/lost+found/deep 0o644 0 0 '' \n");

  // A check reads the same copy and writes nothing.
  auto checked = Extract(tar, "");
  ASSERT_TRUE(IsOk(checked));
  EXPECT_EQ(*checked, 4);

  // An empty storage (only the image's lost+found) is a tar of no entries.
  const std::string empty = t / "empty";
  t.Write("empty/lost+found/x", "");
  const std::string none = Tar(empty);
  EXPECT_EQ(none, std::string(1024, '\0'));
  auto zero = Extract(none, "");
  ASSERT_TRUE(IsOk(zero));
  EXPECT_EQ(*zero, 0);
  ::umask(mask);
}

std::string Entry(const std::string& name, char type, const std::string& body = "", const std::string& pax = "") {
  std::string out = base::TarHeader(name, type, type == '5' ? 0755 : 0644, 1, int64_t(body.size()), "", pax);
  out += body;
  out += base::TarPad(int64_t(body.size()));
  return out;
}
std::string End() { return std::string(base::TarEnd()); }

// The reader refuses what the writer never makes, with the words the
// backup check and the restore quote, before anything past the bad entry
// is written.
TEST(StorageTar, TheReaderTakesOnlyTheWritersForm) {
  const std::string big(65537, 'v');
  struct Case {
    std::string name, tar, err;
    uint64_t entries = 1000;
  } cases[] = {
      {"file before its folder", Entry("a/b", '0', "x") + Entry("a/", '5') + End(), "a/b comes before its folder"},
      {"folder twice", Entry("a/", '5') + Entry("a/", '5') + End(), "a is in it twice"},
      {"file twice", Entry("f", '0', "1") + Entry("f", '0', "2") + End(), "f is in it twice"},
      {"dot slash names", Entry("./a/", '5') + Entry("./a/b", '0') + End(), "bad name \"./a/\""},
      {"climbing out", Entry("../x", '0') + End(), "bad name \"../x\""},
      {"absolute", Entry("/etc/x", '0') + End(), "bad name \"/etc/x\""},
      {"doubled slash", Entry("a/", '5') + Entry("a//b", '0') + End(), "bad name \"a//b\""},
      {"a symbolic link", base::TarHeader("l", '2', 0777, 1, 0, "/etc/passwd") + End(), "l is not a folder or a file"},
      {"a hard link", Entry("f", '0', "1") + base::TarHeader("g", '1', 0644, 1, 0, "f") + End(),
       "g is not a folder or a file"},
      {"more entries than the image holds", Entry("a", '0') + Entry("b", '0') + Entry("c", '0') + End(),
       "it holds more than the 2 entries this app's storage can hold", 2},
      {"a huge attribute",
       Entry("f", '0', "1", base::TarPaxRecord("SCHILY.xattr.user.supabase.x", big)) + End(),
       "f: an attribute larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    testing::TempDir t;
    auto r = Extract(c.tar, t.path(), c.entries);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }

  // Sizes are checked against the copy's own length before a file is
  // written: a header that claims more than the tar holds writes nothing.
  {
    testing::TempDir t;
    std::string lying = base::TarHeader("big", '0', 0644, 1, 1 << 20, "") + std::string(512, 'x') + End();
    auto r = Extract(lying, t.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "its files are larger than the copy itself (" + std::to_string(lying.size()) + " bytes)");
    EXPECT_FALSE(fs::exists(t / "big"));
  }
  // The limits themselves pass: an attribute of exactly 65536 bytes (an
  // image keeps large values in inodes of their own), and exactly as many
  // entries as allowed, the skipped lost+found counted.
  if (std::string why = testing::LoopMissing(); !why.empty()) {
    std::cout << "the largest attribute is not tried: " << why << "\n";
  } else {
    testing::TempDir t;
    testing::LoopCleanup clean(t.path());
    Host h;
    ASSERT_TRUE(IsOk(MakeImage(h, t / "img", ImageSize(64))));
    ASSERT_TRUE(fs::create_directories(t / "mnt"));
    ASSERT_TRUE(IsOk(MountImage(h, t / "img", t / "mnt")));
    auto r = Extract(Entry("lost+found/", '5') + Entry("lost+found/x", '0', "y") +
                         Entry("f", '0', "1", base::TarPaxRecord("SCHILY.xattr.user.supabase.x", std::string(65536, 'v'))) +
                         End(),
                     t / "mnt", 3);
    ASSERT_TRUE(IsOk(r));
    EXPECT_EQ(*r, 1);
    EXPECT_TRUE(FolderEmpty(t / "mnt/lost+found")) << "the image's own lost+found, with nothing put in it";
    EXPECT_EQ(AttrsOf(t / "mnt/f").at("user.supabase.x").size(), 65536u);
  }
  EXPECT_EQ(StorageTarEntries(1024, ""), 299520u);
  EXPECT_EQ(StorageTarEntries(0, ""), StorageTarEntries(4096, ""));
}

// Every made file and folder goes through the owner function, by its name
// below the confined root.
TEST(StorageTar, OwnersAreGivenByName) {
  testing::TempDir t;
  std::vector<std::string> owned;
  auto r = Extract(Entry("a/", '5') + Entry("a/b", '0', "x") + End(), t.path(), 10,
                   [&](int root, const std::string& name) -> base::Status {
                     struct stat st {};
                     EXPECT_EQ(::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
                     owned.push_back(name);
                     return base::Ok();
                   });
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(owned, (std::vector<std::string>{"a", "a/b"}));
}

// A cancelled backup ends the copy with the context's error and writes no
// end to the stream, so no reader takes a cut copy for a whole one.
TEST(StorageTar, ACancelledCopyEndsWithoutItsEnd) {
  testing::TempDir t;
  for (int i = 0; i < 20; i++) t.Write("storage/f" + std::to_string(i), std::string(1000, 'x'));
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  std::string out;
  int headers = 0;
  auto st = WriteStorageTar(ctx, t / "storage", [&](std::string_view b) {
    out.append(b);
    if (++headers == 6) cancel();
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_FALSE(out.ends_with(std::string(1024, '\0')));
  auto r = Extract(out, "");
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qv::storage
