#include "qvd/backup/age.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::backup {
namespace {

struct StringWriter : Writer {
  std::string s;
  base::Status Write(std::string_view d) override {
    s.append(d);
    return base::Ok();
  }
};

// Uneven writes so chunk edges fall inside them; pieces larger than a chunk
// are sealed where they lie.
std::string Encrypt(const Identity& id, const std::string& plain, size_t piece = 7777) {
  StringWriter w;
  Encrypter e(w, id.Public());
  for (size_t i = 0; i < plain.size(); i += piece) EXPECT_TRUE(e.Write(std::string_view(plain).substr(i, piece)));
  EXPECT_TRUE(e.Close());
  return w.s;
}

base::Result<std::string> Decrypt(const std::vector<Identity>& ids, const std::string& cipher) {
  base::StringReader r(cipher);
  QV_ASSIGN(auto d, Decrypter::Open(r, ids));
  std::string out;
  char buf[10000];
  for (;;) {
    QV_ASSIGN(size_t n, d->Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

base::RunResult Tool(std::vector<std::string> argv, std::string in = "") {
  base::Command c;
  c.argv = std::move(argv);
  c.in = base::Input::Data(std::move(in));
  c.out = base::Output::Capture(1 << 26);
  c.err = base::Output::Capture(1 << 16);
  auto r = c.Run(base::Context::Background());
  EXPECT_TRUE(IsOk(r));
  return r ? *r : base::RunResult{};
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 7) & 0xff);
  return s;
}

// Sizes around the 64 KiB chunk edge: empty, short, exactly one and two
// chunks (the last chunk full), and one byte past; and around the edge of a
// batch of sealed chunks handed to the writer (16 chunks), and past several.
const size_t kSizes[] = {0, 1, 65535, 65536, 65537, 131072, 200000, 16 * 65536, 16 * 65536 + 1, 3 * 1048576 + 12345};

TEST(Age, KeysRoundTripAndMatchTheTool) {
  auto id = Identity::Generate();
  auto back = Identity::Parse("  " + id.String() + "\n");
  EXPECT_FALSE(back) << "white space is the caller's to trim";
  back = Identity::Parse(id.String());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Recipient(), id.Recipient());
  EXPECT_EQ(id.String().size(), 74u);
  EXPECT_EQ(id.String().rfind("AGE-SECRET-KEY-1", 0), 0u);
  // age-keygen -y derives the recipient from our identity text.
  auto r = Tool({"age-keygen", "-y"}, id.String() + "\n");
  EXPECT_EQ(r.out, id.Recipient() + "\n");
  // A flipped character fails the checksum.
  std::string bad = id.String();
  bad[30] = bad[30] == 'Q' ? 'P' : 'Q';
  EXPECT_FALSE(Identity::Parse(bad));
  EXPECT_FALSE(Identity::Parse(id.Recipient()));
}

TEST(Age, OurStreamsOpenWithTheToolAndTheirsWithUs) {
  testing::TempDir tmp("qv-age");
  auto id = Identity::Generate();
  tmp.Write("key", id.String() + "\n", 0600);
  for (size_t n : kSizes) {
    std::string plain = Bytes(n);
    for (size_t piece : {size_t(7777), size_t(65536), size_t(300000), std::max<size_t>(n, 1)}) {
      std::string c = Encrypt(id, plain, piece);
      auto r = Tool({"age", "-d", "-i", tmp / "key"}, c);
      EXPECT_TRUE(r.exit.Success()) << n << " in " << piece << ": " << r.err;
      EXPECT_EQ(r.out, plain) << n << " in " << piece;
      auto mine = Decrypt({id}, c);
      ASSERT_TRUE(IsOk(mine)) << n << " in " << piece;
      EXPECT_EQ(*mine, plain);
    }

    auto t = Tool({"age", "-r", id.Recipient()}, plain);
    ASSERT_TRUE(t.exit.Success()) << t.err;
    auto theirs = Decrypt({Identity::Generate(), id}, t.out);
    ASSERT_TRUE(IsOk(theirs)) << n;
    EXPECT_EQ(*theirs, plain) << n;
  }
}

TEST(Age, RefusesCutChangedAndForeignStreams) {
  auto id = Identity::Generate();
  std::string plain = Bytes(200000);
  std::string c = Encrypt(id, plain);
  size_t header = c.find("\n--- ");
  header = c.find('\n', header + 1) + 1 + 16;
  // Cut at chunk edges (a stream that looks complete up to there) and
  // inside chunks; every cut is refused.
  for (size_t cut : {header, header + 10, header + 65536 + 16, header + 2 * (65536 + 16), c.size() - 1}) {
    auto r = Decrypt({id}, c.substr(0, cut));
    EXPECT_FALSE(r) << "cut at " << cut;
  }
  std::string flipped = c;
  flipped[header + 70000] ^= 1;
  EXPECT_FALSE(Decrypt({id}, flipped));
  std::string hdr = c;
  hdr[30] = hdr[30] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Decrypt({id}, hdr));
  auto other = Decrypt({Identity::Generate()}, c);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNoMatch()));
}

}  // namespace
}  // namespace qv::backup
