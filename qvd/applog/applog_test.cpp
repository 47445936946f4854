/*
 * Checks the log files byte for byte and the lines Tail reads back, using real files in a new
 * temporary folder for each test. Some tests write through Note or a Writer and look at the raw
 * file; others lay down raw bytes and read them through Tail, so a mistake made alike in writing
 * and reading can't hide. The concurrent test uses Note and Tail together. Stamps that are
 * compared come from fixed times or a counting clock, not from the system clock.
 */
#include "qvd/applog/applog.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/status.h"

namespace qv::applog {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "applog-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so root_ is set from tmpl only
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file that can't be opened reads as "", the same as an empty one. Binary mode keeps "\r" and
  // "\n" as they are on disk.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary and closes at the end of the statement, so the data is in the file
    // when write returns.
    std::ofstream(path, std::ios::binary) << data;
  }
  // Must come after the last write to the file, which would set the time anew.
  static void setMtime(const std::string& path, time_t sec) {
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
  static std::vector<std::string> texts(const TailResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines) out.push_back(l.text);
    return out;
  }

  std::string root_;
};

// A time counted from 1970, so at(1000) is stamped 1970-01-01T00:00:01Z.
Time at(int64_t ms) { return Time(milliseconds(ms)); }

TEST(StampTest, Format) {
  // 2025-03-02T09:05:03.120Z: trailing zeros of the fraction go, a whole
  // second has no point at all, and any zone is written as UTC.
  Time t = Time(seconds(1740906303)) + milliseconds(120);
  EXPECT_EQ(Stamp(t), "2025-03-02T09:05:03.12Z");
  EXPECT_EQ(Stamp(Time(seconds(1740906303))), "2025-03-02T09:05:03Z");
  // Zeros at the front of the fraction stay; a single nanosecond needs all nine digits.
  EXPECT_EQ(Stamp(Time(seconds(1740906303)) + std::chrono::nanoseconds(1)), "2025-03-02T09:05:03.000000001Z");
}

TEST_F(AppLogTest, NoteIsOneStampedLine) {
  ASSERT_TRUE(Note(root_, "p1", "a\r\nb", Time(seconds(1740906303))));
  // "\r" and "\n" become a blank each, hence two between "a" and "b".
  EXPECT_EQ(read(EventsPath(root_, "p1")), "2025-03-02T09:05:03Z a  b\n");
  // The umask can be read only by setting it, so it is set to 0 and put back at once. The expected
  // modes are cut by it: under 077 the folder has 0700 and the file 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(Dir(root_, "p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~mask);
  ASSERT_EQ(::stat(EventsPath(root_, "p1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
}

TEST_F(AppLogTest, NoteRotatesAtOneMebibyte) {
  struct Case {
    int64_t size;
    bool rotates;
  } cases[] = {{kEventsRotateBytes - 1, false}, {kEventsRotateBytes, true}};
  // One byte below the limit the note is appended; exactly at the limit the file rotates first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(root_ + "/projects");
    std::string path = EventsPath(root_, "p");
    write(path, std::string(static_cast<size_t>(c.size), 'x'));
    // An old generation is already there, to show that a rotation replaces it and that a plain
    // append leaves it alone.
    write(path + ".1", "older\n");
    ASSERT_TRUE(Note(root_, "p", "new", at(0)));
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(c.size));
      EXPECT_EQ(read(path), "1970-01-01T00:00:00Z new\n");
    } else {
      EXPECT_EQ(read(path + ".1"), "older\n");
      // The 25 bytes are a stamp of 20, a blank, "new" and the line feed.
      EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(c.size) + 25);
    }
  }
}

// Many tasks add notes at once to a log that is just at the limit: exactly
// one of them rotates, the old generation keeps what was there, and every
// note lands whole in the new file.
TEST_F(AppLogTest, ConcurrentNotesRotateOnce) {
  std::string path = EventsPath(root_, "p");
  write(path, std::string(kEventsRotateBytes, 'x'));
  // 400 notes of about 30 bytes come to some 12 KB, far from the limit, so the new file has no
  // cause to rotate again.
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; j++) {
        if (!Note(root_, "p", "note " + std::to_string(i) + "-" + std::to_string(j), at(0))) failed++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // A second rotation would have put a much smaller file here, and a note added late to the old
  // file would have made it larger.
  EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(kEventsRotateBytes));
  // Asks for 10 lines more than were written, so that surplus lines would show in the count.
  TailResult r = Tail(root_, "p", "events", kThreads * kEach + 10, "");
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.lines.size(), static_cast<size_t>(kThreads * kEach));
  // The pattern must match the whole text, so two notes run together or one cut short would fail.
  for (const auto& l : r.lines) EXPECT_THAT(l.text, ::testing::MatchesRegex("note [0-9]-[0-9]+"));
}

TEST_F(AppLogTest, WriterStampsLinesWhenTheyEnd) {
  int64_t clock = 0;
  std::string path = root_ + "/w/build-j_abcdef.log";
  write(path, "old contents\n");
  auto w = Create(path);
  ASSERT_TRUE(IsOk(w));
  std::unique_ptr<Writer> wr = std::move(*w);
  // Create stamps with the system clock; swap in a counting one through
  // AppendApp instead for exact stamps below.
  ASSERT_TRUE(wr->Close());
  EXPECT_EQ(read(path), "");  // Create empties the file

  // Each reading moves the clock on by one second, so the stamps show how often and in what order
  // it was read.
  auto a = AppendApp(root_, "p", [&] { return at(clock += 1000); });
  ASSERT_TRUE(a);
  Writer& aw = **a;
  auto n = aw.Write("x");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(read(AppPath(root_, "p")), "");  // an unfinished line stays buffered
  // Completes the buffered "x". The clock is first read here, so "xy" gets second 1: the time the
  // line ended, not the time it began.
  ASSERT_TRUE(aw.Write("y\r\n"));
  // Two lines in one call, stamped one after the other; both "\r" before the line feed are
  // dropped.
  ASSERT_TRUE(aw.Write("a\r\r\nb\n"));
  ASSERT_TRUE(aw.Write("z"));
  // "z" never got a line feed, so Close is what stamps and writes it.
  ASSERT_TRUE(aw.Close());
  EXPECT_EQ(read(AppPath(root_, "p")),
            "1970-01-01T00:00:01Z xy\n"
            "1970-01-01T00:00:02Z a\n"
            "1970-01-01T00:00:03Z b\n"
            "1970-01-01T00:00:04Z z\n");
  EXPECT_FALSE(aw.Write("late\n"));
}

TEST_F(AppLogTest, TailLineCounts) {
  std::string lines;
  for (int i = 0; i < 250; i++) lines += "2025-01-01T00:00:00Z l" + std::to_string(i) + "\n";
  write(AppPath(root_, "p"), lines);
  // One line ends in "\r\n" and the last has no line feed; both must count, and the "\r" must not
  // show.
  write(EventsPath(root_, "p"), "2025-01-01T00:00:00Z a\n2025-01-01T00:00:00Z b\r\n2025-01-01T00:00:00Z c");
  struct Case {
    std::string stream;
    int n;
    size_t want;
    std::string last;
  } cases[] = {
      {"app", 0, 200, "l249"},   {"app", -3, 200, "l249"}, {"app", 1, 1, "l249"},
      {"events", 5, 3, "c"},     {"events", 2, 2, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream + " " + std::to_string(c.n));
    TailResult r = Tail(root_, "p", c.stream, c.n, "");
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.lines.size(), c.want);
    EXPECT_EQ(r.lines.back().text, c.last);
    EXPECT_EQ(r.lines.front().stream, "app");  // notes read as the app's stream
  }
  // Of l0 to l249 the default keeps the last 200, so the first one returned is l50.
  EXPECT_EQ(Tail(root_, "p", "app", 0, "").lines.front().text, "l50");
}

TEST_F(AppLogTest, TailReadsStampsAndFixesText) {
  std::string path = AppPath(root_, "p");
  write(path,
        "2025-03-02T09:05:03.12Z stamped\n"
        "2025-03-02T10:05:03+01:00 zoned\n"
        "no stamp at all\n"
        "2025-13-45Tnonsense looks like a date\n"
        "2025-03-02T09:05:03Z\ttab is no blank\n"
        "2025-03-02T09:05:03Z bad \xff\xfe bytes \xc3 and \xe2\x82\xac ok\n");
  // A time that none of the stamps has, so a line that fell back to it can be told from one whose
  // stamp was read.
  setMtime(path, 1000000000);
  TailResult r = Tail(root_, "p", "app", 10, "");
  ASSERT_FALSE(r.err);
  ASSERT_EQ(r.lines.size(), 6u);
  Time stamped = Time(seconds(1740906303)) + milliseconds(120);
  Time mtime = Time(seconds(1000000000));
  EXPECT_EQ(r.lines[0].time, stamped);
  EXPECT_EQ(r.lines[0].text, "stamped");
  // 10:05:03 at +01:00 is the same instant as 09:05:03 UTC. The offset of 3600 seconds is kept
  // beside it, so the JSON shows the zone as written.
  EXPECT_EQ(r.lines[1].time, Time(seconds(1740906303)));
  EXPECT_EQ(r.lines[1].offset, seconds(3600));
  EXPECT_EQ(r.lines[1].text, "zoned");
  EXPECT_EQ(ToJSON(r.lines[1]).dump(), R"({"time":"2025-03-02T10:05:03+01:00","stream":"app","text":"zoned"})");
  EXPECT_EQ(r.lines[2].time, mtime);
  EXPECT_EQ(r.lines[2].text, "no stamp at all");
  // The start has the shape of a stamp but month 13 does not parse, so the whole line is kept as
  // text.
  EXPECT_EQ(r.lines[3].time, mtime);
  EXPECT_EQ(r.lines[3].text, "2025-13-45Tnonsense looks like a date");
  // A tab after the stamp does not end it, so this line counts as unstamped although its date is
  // good.
  EXPECT_EQ(r.lines[4].time, mtime);
  EXPECT_EQ(r.lines[4].text, "2025-03-02T09:05:03Z\ttab is no blank");
  // The two bad bytes in a row give one "?", the cut-off sequence before the blank gives another,
  // and the valid three-byte character stays.
  EXPECT_EQ(r.lines[5].text, "bad ? bytes ? and \xe2\x82\xac ok");
  for (const auto& l : r.lines) EXPECT_EQ(l.stream, "app");
}

TEST_F(AppLogTest, TailOfBuildLogs) {
  // Nothing logged yet: no error, no lines.
  TailResult none = Tail(root_, "p", "build", 10, "");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.lines.empty());

  std::string a = BuildPath(root_, "p", "j_zzzzzz"), b = BuildPath(root_, "p", "j_aaaaaa");
  write(a, "2025-01-01T00:00:00Z from zzz\n");
  write(b, "2025-01-01T00:00:00Z from aaa\n");
  // The file is named build-rebuild-k3j2.log. It gets the latest time of the three below, so it
  // would win if the search took it in.
  write(BuildPath(root_, "p", "rebuild-k3j2"), "2025-01-01T00:00:00Z rebuild\n");
  // The greater name gets the older time, so a choice by name would give the wrong log.
  setMtime(a, 2000);
  setMtime(b, 3000);
  setMtime(BuildPath(root_, "p", "rebuild-k3j2"), 9000);
  // The newest by modification time, whatever the names; rebuild logs are
  // never read.
  EXPECT_THAT(texts(Tail(root_, "p", "build", 10, "")), ElementsAre("from aaa"));
  setMtime(a, 4000);
  EXPECT_THAT(texts(Tail(root_, "p", "build", 10, "")), ElementsAre("from zzz"));
  // A named job is read even though the other log is now the newest.
  TailResult one = Tail(root_, "p", "build", 10, "j_aaaaaa");
  EXPECT_THAT(texts(one), ElementsAre("from aaa"));
  EXPECT_EQ(one.lines[0].stream, "build");
  EXPECT_TRUE(Tail(root_, "p", "build", 10, "j_missing1").lines.empty());
}

TEST_F(AppLogTest, TailRefusals) {
  struct Case {
    std::string stream, job, err;
  } cases[] = {
      {"build", "j_ABCDEF", "applog: bad job id \"j_ABCDEF\""},
      {"build", "j_abc", "applog: bad job id \"j_abc\""},
      {"build", "../../etc/passwd", "applog: bad job id \"../../etc/passwd\""},
      {"APP", "", "applog: unknown stream \"APP\""},
      {"stdout\n", "", "applog: unknown stream \"stdout\\n\""},
  };
  // The ids fail for capitals, for three characters where six are needed, and for a path. Stream
  // names must match in case, and a line feed in one is shown escaped in the message.
  for (const auto& c : cases) {
    TailResult r = Tail(root_, "p", c.stream, 10, c.job);
    ASSERT_TRUE(r.err) << c.stream;
    EXPECT_EQ(r.err.Message(), c.err);
  }
  // An app without a log folder reads as an empty log, not as a failure.
  TailResult r = Tail(root_, "nobody", "app", 10, "");
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.lines.empty());
}

TEST_F(AppLogTest, TailStopsAtAnOverlongLine) {
  std::string path = AppPath(root_, "p");
  // The long line passes the limit by 10 bytes and runs over several read chunks, so the check has
  // to work on a line pieced together.
  write(path, "2025-01-01T00:00:00Z first\n" + std::string(kMaxLineBytes + 10, 'y') + "\nlast\n");
  TailResult r = Tail(root_, "p", "app", 10, "");
  ASSERT_TRUE(r.err);
  EXPECT_THAT(r.err.Message(), HasSubstr("longer than 1048576 bytes"));
  // The line before it is still returned with the error, while "last" is not reached.
  EXPECT_THAT(texts(r), ElementsAre("first"));
}

}  // namespace
}  // namespace qv::applog
