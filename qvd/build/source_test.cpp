/*
 * Exercises how a build's source gets into its work folder, from telling a file's kind by its
 * suffix to a whole fetch made for another user. The copy rules are tried in this process, the
 * fetch goes through real helper programs, and the receiving side is fed hand-made socket messages
 * so that malformed ones can be tried too. Tests that need root skip themselves without it. Within
 * a test, later steps build on files written earlier, so their order matters.
 */
#include "qvd/build/source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qvd/safefs/safefs.h"
#include "qvd/uploads/archive_fixture.h"
#include "qvd/uploads/uploads.h"
#include "testing/temp_dir.h"

namespace qv::build {
namespace {

namespace fs = std::filesystem;
using uploads::fixture::ZipEntry;

// Lists folders as well as files, with paths relative to dir. The iterator promises no order, so
// the sort is what lets callers compare against a fixed list. It does not descend into links to
// folders.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Source, FileKinds) {
  // The suffix is matched without regard to case, and only on the last part of the path: in
  // "dir.html/readme" the suffix belongs to the folder, so the answer is empty.
  EXPECT_EQ(FileKind("About.HTML"), "page");
  EXPECT_EQ(FileKind("/x/site.Zip"), "zip");
  EXPECT_EQ(FileKind("notes.txt"), "");
  EXPECT_EQ(FileKind("dir.html/readme"), "");
}

TEST(Source, CopiesFoldersPagesAndZips) {
  testing::TempDir t("qv-src");
  t.Write("app/index.js", "x");
  t.Write("app/.git/HEAD", "ref");
  t.Write("app/lib/node_modules/m/i.js", "");
  // Only a folder of this name is left out of a copy; the same name on a plain file is kept, which
  // the expected "lib/.git" below checks.
  t.Write("app/lib/.git", "a file named .git stays");
  t.Symlink("app/passwd", "/etc/passwd");
  t.Write("About.HTML", "<p>about");
  t.Write("notes.txt", "");
  // 040755 is a folder's mode with its type bits. The sole top folder is peeled off, and just
  // once: site/index.html lands as index.html, while site/site/x lands as site/x.
  t.Write("one.zip", uploads::fixture::Zip({{"site/", "", false, 040755}, {"site/index.html", "i"}, {"site/site/x", "x"}}));
  // Two entries at the top, a folder and a file, so there is no single wrapper to peel and the
  // paths stay as they are.
  t.Write("two.zip", uploads::fixture::Zip({{"a/index.html", "i"}, {"b.txt", ""}}));
  t.Symlink("link", t / "app");

  // Copies one source into a target folder of its own, named by a hash of the source so that runs
  // don't mix. A failed copy gives an empty list, which can't match the non-empty lists expected
  // below.
  auto copy = [&](const std::string& from) {
    std::string to = t / ("out-" + std::to_string(std::hash<std::string>()(from)));
    fs::create_directories(to);
    auto st = CopySource(t / from, to, uploads::fixture::RoomyDisk());
    return std::make_pair(st, st ? Tree(to) : std::vector<std::string>{});
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(copy("app").second, (V{"index.js", "lib", "lib/.git"}));
  // A single page is renamed to index.html, whatever its own name and case were.
  EXPECT_EQ(copy("About.HTML").second, V{"index.html"});
  EXPECT_EQ(copy("one.zip").second, (V{"index.html", "site", "site/x"}));
  EXPECT_EQ(copy("two.zip").second, (V{"a", "a/index.html", "b.txt"}));
  EXPECT_TRUE(base::Is(copy("notes.txt").first.error(), uploads::ErrNoPage()));
  // The source itself may not be a link, even one that leads to a good folder: it is refused, not
  // followed.
  EXPECT_EQ(copy("link").first.error().Message(), "source \"" + (t / "link") + "\" is not a folder or a file");
  EXPECT_EQ(copy("missing").first.error().Message(),
            "source \"" + (t / "missing") + "\": lstat " + (t / "missing") + ": no such file or directory");
}

TEST(Source, CopyMainRefusesRootAndUsage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root refusal needs root";
  // The message is far smaller than a pipe's buffer, so CopyMain can write it before anyone reads
  // and one thread is enough.
  int e[2];
  ASSERT_EQ(::pipe(e), 0);
  EXPECT_EQ(CopyMain({"/a", "/b"}, -1, e[1]), 2);
  ::close(e[1]);
  // Zeroed, and read one byte short of its size, so the text is always terminated for the string
  // comparison.
  char buf[256] = {};
  ASSERT_GT(::read(e[0], buf, sizeof(buf) - 1), 0);
  ::close(e[0]);
  EXPECT_STREQ(buf, "quorvane-daemon internal-copy: refusing to run as root\n");
}

TEST(Source, FetchRefusalsAndCommands) {
  Builder b;
  Result r;
  testing::TempDir t("qv-fetch");
  r.dir = t.path();
  // One zero in the pair of ids is enough for the refusal; the other being 1000 doesn't help.
  Source s{"/x", nullptr, 1000, 0};
  EXPECT_EQ(b.Fetch(base::Context::Background(), s, r, nullptr).error().Message(),
            "refusing to fetch as root: the requester's uid is needed");
  // The refusal has to come before anything is created in the work folder.
  EXPECT_FALSE(fs::exists(t / "src"));
  s = Source{"rel/path", nullptr, 65534, 65534};
  // Reports success without changing an owner, so the path check can be tested without the right
  // to give files to 65534.
  b.chown = [](const std::string&, int64_t, int64_t) { return base::Ok(); };
  EXPECT_EQ(b.Fetch(base::Context::Background(), s, r, nullptr).error().Message(),
            "source \"rel/path\" is not an absolute path");

  // Asking for the ids the test already runs with is no switch of user. Under root this passes 0
  // and 0 and must still succeed, so the root refusal further down concerns switching only.
  auto own = b.Command(::geteuid(), ::getegid(), {"git", "fetch"});
  EXPECT_EQ(own->argv, (std::vector<std::string>{"git", "fetch"}));
  auto other = b.Command(::geteuid() + 1, 5, {"git", "x"});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_EQ(other->argv, (std::vector<std::string>{"git", "x"}));
  EXPECT_EQ(other->uid, static_cast<uid_t>(::geteuid() + 1));
  EXPECT_EQ(other->gid, static_cast<gid_t>(5));
  EXPECT_FALSE(other->groups);
  // A foreign uid with gid 0 is refused as well: root's group counts as root.
  EXPECT_EQ(b.Command(::geteuid() + 1, 0, {"git"}).error().Message(),
            "refusing to run as root: the requester's uid and gid are needed");
}

// The real daemon program reads as the requester: what that user can't
// read fails the copy, and a refusal inside keeps its kind. A folder's
// files are opened by the helper and written by the daemon: the copy is
// root's, shut to everyone, and the requester never writes in the work
// folder; a page or a zip is still written by the helper as the requester.
TEST(Source, FetchCopiesAsTheRequester) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to copy as another user";
  testing::TempDir t("qv-fetch");
  // The helper runs as uid 65534 and has to pass through this folder to reach the source.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  t.Write("site/index.html", "hi");
  Builder b;
  b.self = QVD_BINARY;
  std::string log;
  b.journal = [&](std::string_view s) { log += s; };
  Source s{t / "site", nullptr, 65534, 65534};
  // Makes an empty work folder for one fetch. The explicit chmod is needed because the umask may
  // narrow the mode that create_directories gives.
  auto work = [&](const std::string& name) {
    Result r;
    r.dir = t / name;
    fs::create_directories(r.dir);
    ::chmod(r.dir.c_str(), 0755);
    return r;
  };
  // Mode 0600 and, after the chown below, owned by the requester. The copy must come out as 0644,
  // so the source's exact mode is not carried over.
  t.Write("site/css/a.css", "a{}", 0600);
  t.Write("site/.git/HEAD", "ref");
  t.Symlink("site/passwd", "/etc/passwd");
  ASSERT_EQ(::chown((t / "site/css/a.css").c_str(), 65534, 65534), 0);
  Result ok = work("w1");
  ASSERT_TRUE(b.Fetch(base::Context::Background(), s, ok, nullptr)) << log;
  struct stat st;
  // The empty string stands for the copy's top folder, whose 0700 keeps other users out although
  // what lies inside is 0755 or 0644.
  for (const std::string rel : {"", "/index.html", "/css", "/css/a.css"}) {
    ASSERT_EQ(::lstat((ok.source + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, 0u) << rel;
    EXPECT_EQ(st.st_mode & 07777, rel.empty() ? 0700u : rel == "/css" ? 0755u : 0644u) << rel;
  }
  std::ifstream css(ok.source + "/css/a.css");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(css), {}), "a{}");
  EXPECT_FALSE(fs::exists(ok.source + "/.git"));
  // symlink_status looks at the link itself. A plain exists would follow it and miss a copied link
  // whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ok.source + "/passwd")));

  Result page = work("w-page");
  t.Write("page.html", "<p>one page</p>");
  ASSERT_TRUE(b.Fetch(base::Context::Background(), Source{t / "page.html", nullptr, 65534, 65534}, page, nullptr));
  ASSERT_EQ(::stat((page.source + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the helper writes a page as the requester";

  // Written by root with mode 0600, so uid 65534 can't open it. Adding it makes the same source
  // that was copied above fail.
  t.Write("site/secret", "root only", 0600);
  Result denied = work("w2");
  auto e = b.Fetch(base::Context::Background(), s, denied, nullptr);
  ASSERT_FALSE(e);
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the message free.
  EXPECT_EQ(e.error().Message().rfind("copy " + (t / "site") + " as uid 65534: exit status 1", 0), 0u) << e.error().Message();
  EXPECT_NE(log.find("permission denied"), std::string::npos) << log;

  // A work folder under a folder the requester can't pass through: the
  // failure names that folder.
  testing::TempDir shut("qv-shut");
  // Only root may pass through this folder, so the requester can't reach the work folder inside
  // it, though the page itself is readable.
  ASSERT_EQ(::chmod(shut.path().c_str(), 0700), 0);
  Result far;
  far.dir = shut / "w";
  fs::create_directories(far.dir);
  auto u = b.Fetch(base::Context::Background(), Source{t / "page.html", nullptr, 65534, 65534}, far, nullptr);
  ASSERT_FALSE(u);
  auto* unreachable = base::As<uploads::UnreachableError>(u.error());
  ASSERT_NE(unreachable, nullptr) << u.error().Message();
  EXPECT_EQ(unreachable->folder, shut.path());
  EXPECT_EQ(u.error().Message().rfind("uploads: uid 65534 can't pass through " + shut.path() + ": copy ", 0), 0u)
      << u.error().Message();

  // One entry more than the limit of 20000. The files are empty, so it is their number and not
  // their size that trips it.
  std::vector<ZipEntry> many;
  for (int i = 0; i < 20001; ++i) many.push_back({"f" + std::to_string(i), "", false});
  t.Write("big.zip", uploads::fixture::Zip(many));
  Result big = work("w3");
  auto z = b.Fetch(base::Context::Background(), Source{t / "big.zip", nullptr, 65534, 65534}, big, nullptr);
  ASSERT_FALSE(z);
  // The error must still be of its own type after crossing from the helper process, not just text
  // with an exit status.
  auto* tb = base::As<uploads::TooBigError>(z.error());
  ASSERT_NE(tb, nullptr) << z.error().Message();
  EXPECT_EQ(tb->limit, "20000 files");
}


// What the daemon takes from the helper's socket: plain relative paths,
// folders without a descriptor and regular files with one. Anything else
// fails the copy and writes nothing outside the folder.
TEST(Source, ReceivedFolderTakesOnlyPlainPathsAndRegularFiles) {
  testing::TempDir t("qv-receive");
  t.Write("data", "bytes");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  enum class Fd { kNone, kFile, kFifo, kDir };
  // One message to send. The cases share a target folder and run in order: "d" must exist before
  // "d/f", and "a file twice" needs the earlier "d/f". Paths holding a zero byte are built with an
  // explicit length, as "d/g", the zero and "d/h" make 7 bytes, since a plain literal would end at
  // the zero.
  struct Case {
    std::string what;
    char kind;
    std::string rel;  // several paths are split by zero bytes
    Fd fd;
    std::string error;  // empty: taken
    int fds = 1;        // how many of fd go with the message
  } cases[] = {
      {"a folder", 'D', "d", Fd::kNone, ""},
      {"a file in it", 'F', "d/f", Fd::kFile, ""},
      {"a path out", 'F', "../out", Fd::kFile, "bad path \"../out\""},
      {"a path out deeper", 'F', "d/../../out", Fd::kFile, "bad path"},
      {"an absolute path", 'F', (t / "out"), Fd::kFile, "bad path"},
      {"a dot part", 'D', "d/./e", Fd::kNone, "bad path"},
      {"an empty path", 'D', "", Fd::kNone, "bad path"},
      {"a pipe", 'F', "p", Fd::kFifo, "p is not a regular file"},
      {"a folder as a file", 'F', "g", Fd::kDir, "g is not a regular file"},
      {"a file without its descriptor", 'F', "h", Fd::kNone, "bad message"},
      {"a folder with a descriptor", 'D', "k", Fd::kFile, "bad message"},
      {"another kind", 'L', "m", Fd::kFile, "bad message"},
      {"a file twice", 'F', "d/f", Fd::kFile, "file exists"},
      {"two files in one message", 'F', std::string("d/g\0d/h", 7), Fd::kFile, "", 2},
      {"a bad path among several", 'F', std::string("d/i\0../j", 8), Fd::kFile, "bad path \"../j\"", 2},
      {"fewer descriptors than paths", 'F', std::string("d/k\0d/l", 7), Fd::kFile, "bad message", 1},
      {"more descriptors than paths", 'F', "d/m", Fd::kFile, "bad message", 2},
  };
  const std::string to = t / "to";
  ASSERT_EQ(::mkdir(to.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    // This socket type keeps message boundaries, so one sendmsg arrives as one message.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<int> fds;
    // With kNone nothing is opened, so the default count of 1 still sends no descriptor.
    for (int k = 0; k < c.fds; ++k) {
      if (c.fd == Fd::kFile) fds.push_back(::open((t / "data").c_str(), O_RDONLY | O_CLOEXEC));
      // Without O_NONBLOCK, opening a pipe for reading would wait for a writer that never comes.
      if (c.fd == Fd::kFifo) fds.push_back(::open((t / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (c.fd == Fd::kDir) fds.push_back(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    // The kind is the first byte and the paths follow directly: 'F' with "d/f" is sent as "Fd/f".
    std::string msg = std::string(1, c.kind) + c.rel;
    struct iovec iov {msg.data(), msg.size()};
    // Room for two descriptors, the most a case sends, aligned as the header laid over it
    // requires.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    struct msghdr mh {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!fds.empty()) {
      mh.msg_control = control;
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      struct cmsghdr* cm = CMSG_FIRSTHDR(&mh);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts above; the receiver works
      // out the number of descriptors from this length.
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_GE(::sendmsg(sv[1], &mh, 0), 0);
    // The message holds its own references to the open files, so these can be closed before it is
    // received. The sending end is closed too, which lets the receiver see the end of the stream
    // instead of waiting for more.
    for (int fd : fds) ::close(fd);
    ::close(sv[1]);
    base::Result<uint64_t> st = ReceiveFolder(sv[0], to);
    ::close(sv[0]);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    }
  }
  // The second "d/f" was refused, and the first one's bytes must be untouched.
  std::ifstream f(to + "/d/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "bytes");
  // From the target folder, "../out", "d/../../out" and the absolute path all lead to this one
  // name.
  EXPECT_FALSE(fs::exists(t / "out"));
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(to)) made.push_back(fs::relative(e.path(), to).string());
  std::sort(made.begin(), made.end());
  // "d/i" is missing although its own path was good: one bad path in a message keeps the whole
  // message from being written.
  EXPECT_EQ(made, (std::vector<std::string>{"d", "d/f", "d/g", "d/h"}));
}

// Both senders, the small quorvane-copy program beside the daemon's and the
// daemon's own internal-copy where it is missing, hand over the same folder:
// nested folders, more files than one message carries, their modes, and
// nothing of links, pipes, version control or dependency folders; a file the
// requester can't read fails either.
TEST(Source, BothSendersHandOverTheSameFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to copy as another user";
  testing::TempDir t("qv-senders");
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  for (int i = 0; i < 150; ++i) {
    // Forty files to a folder: d0 to d2 are full and d3 gets the last thirty, 120 to 149.
    std::string rel = "d" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".txt";
    t.Write("site/" + rel, "file " + std::to_string(i), i % 7 == 0 ? 0755 : 0644);
  }
  t.Write("site/index.html", "<p>hi</p>");
  t.Write("site/.git/HEAD", "ref");
  t.Write("site/d1/node_modules/x.js", "x");
  t.Symlink("site/passwd", "/etc/passwd");
  ASSERT_EQ(::mkfifo((t / "site/pipe").c_str(), 0644), 0);
  // Where no quorvane-copy is beside it, the daemon's program sends.
  fs::create_directories(t / "alone");
  ASSERT_EQ(::chmod((t / "alone").c_str(), 0755), 0);
  // The link gives the daemon's program a path in a folder that holds nothing else.
  fs::create_symlink(QVD_BINARY, t / "alone/quorvane-daemon");
  // Without this program the first round would not test the sender it is named for.
  ASSERT_TRUE(fs::exists(fs::path(QVD_BINARY).parent_path() / "quorvane-copy")) << "build quorvane-copy";
  struct Sender {
    std::string what;
    std::string self;
  } senders[] = {{"quorvane-copy", QVD_BINARY}, {"internal-copy", t / "alone/quorvane-daemon"}};
  std::vector<std::string> first;
  for (const Sender& sn : senders) {
    SCOPED_TRACE(sn.what);
    Builder b;
    b.self = sn.self;
    std::string log;
    b.journal = [&](std::string_view s) { log += s; };
    Result r;
    r.dir = t / ("w-" + sn.what);
    fs::create_directories(r.dir);
    ASSERT_TRUE(b.Fetch(base::Context::Background(), Source{t / "site", nullptr, 65534, 65534}, r, nullptr)) << log;
    // The bytes counted while receiving are what a walk of the copy finds:
    // the disk limit is judged on them.
    safefs::Usage walked = safefs::Size(r.source);
    ASSERT_FALSE(walked.err);
    EXPECT_EQ(r.source_bytes, static_cast<int64_t>(walked.bytes));
    std::vector<std::string> got;
    for (const auto& e : fs::recursive_directory_iterator(r.source)) {
      struct stat st;
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      // The line is path, mode in decimal and, for a regular file, content, so one comparison
      // covers all three.
      std::string line = fs::relative(e.path(), r.source).string() + " " + std::to_string(st.st_mode & 07777);
      if (S_ISREG(st.st_mode)) {
        std::ifstream in(e.path());
        line += " " + std::string(std::istreambuf_iterator<char>(in), {});
      }
      got.push_back(line);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), 150u + 1 + 4) << "150 files, index.html and four folders";
    // 7 is a multiple of 7, so f7 was written as 0755, which is 493 in decimal; 149 is not, so
    // f149 is 0644, or 420.
    EXPECT_NE(std::find(got.begin(), got.end(), "d0/f7.txt 493 file 7"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "d3/f149.txt 420 file 149"), got.end());
    for (const auto& line : got) {
      EXPECT_EQ(line.find(".git"), std::string::npos) << line;
      EXPECT_EQ(line.find("node_modules"), std::string::npos) << line;
      EXPECT_EQ(line.rfind("passwd", 0), std::string::npos) << line;
      EXPECT_EQ(line.rfind("pipe", 0), std::string::npos) << line;
    }
    // The first sender's listing becomes the yardstick, so the comparison has force from the
    // second sender on.
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);

    t.Write("site/d2/secret", "root only", 0600);
    Result denied;
    denied.dir = t / ("w-denied-" + sn.what);
    fs::create_directories(denied.dir);
    // Drops what the good fetch logged, so the text looked for below comes from the failing one.
    log.clear();
    auto e = b.Fetch(base::Context::Background(), Source{t / "site", nullptr, 65534, 65534}, denied, nullptr);
    ASSERT_FALSE(e);
    EXPECT_NE(log.find("d2/secret: permission denied"), std::string::npos) << log;
    // The next sender starts with a fetch of the same site that must succeed, so the unreadable
    // file has to go.
    fs::remove(t / "site/d2/secret");
  }
}

}  // namespace
}  // namespace qv::build
