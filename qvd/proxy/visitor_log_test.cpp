/*
 * Drives the visitor log through its public calls against real files in a temporary folder, then
 * checks what is on disk, what Read returns and what was logged. A shared fixture supplies the
 * folder, a settable clock and a capture of log messages, and each test builds its own so that no
 * state carries over. Since writes go straight to the file, a test can read or alter a day file
 * between two calls without closing the log. The last test calls the backward line reader on its
 * own, with no log behind it.
 */
#include "qvd/proxy/visitor_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_value.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/temp_dir.h"

namespace qv::proxy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so the literal has to be a valid RFC 3339 time.
Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The duration is picked for its conversion on reading: 0.0129 s is 12.9 ms, which is cut to 12
// where rounding would give 13.
VisitorLine Line(Time t, std::string method = "GET", std::string ip = "203.0.113.7") {
  return VisitorLine{t, "shop.example", ip, method, 200, 512, 0.0129};
}

// A file that can't be opened reads as empty text, so an empty result alone doesn't show that the
// file exists.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Member order matters: log is built last, from dir and a clock that looks up now at each call,
// and destroyed first, so its descriptors are closed before the folder object goes.
struct LogFixture {
  testing::TempDir dir{"qv-visits"};
  Time now = At("2026-12-17T12:00:00Z");
  std::vector<std::string> logged;
  VisitorLog log{dir.path(), [this] { return now; }, base::Logger()};
  LogFixture() {
    base::SetLogSink([this](std::string_view l) { logged.emplace_back(l); });
  }
  // The sink captures this, so it has to be unset here, in the destructor's body, which runs
  // before logged is destroyed.
  ~LogFixture() { base::SetLogSink(nullptr); }
  std::string File(const std::string& app, const std::string& day) { return dir / (app + "/logs/visitors/" + day + ".jsonl"); }
};

TEST(VisitorLog, OneLinePerVisitInTheDayItStarted) {
  LogFixture f;
  // The day is the line's own time rounded down, not the clock's: a tenth of a second before
  // midnight still belongs to the 16th.
  f.log.Write("app", Line(At("2026-12-16T23:59:59.9Z")));
  f.log.Write("app", Line(At("2026-12-17T00:00:01Z"), "PROPFIND", "2001:0DB8::0001"));
  EXPECT_EQ(ReadAll(f.File("app", "2026-12-16")),
            "{\"time\":\"2026-12-16T23:59:59.9Z\",\"hostname\":\"shop.example\",\"visitor_ip\":\"203.0.113.7\","
            "\"method\":\"GET\",\"status\":200,\"bytes\":512,\"duration\":0.0129}\n");
  // The address is stored in canonical form, not as it was given.
  EXPECT_NE(ReadAll(f.File("app", "2026-12-17")).find("\"visitor_ip\":\"2001:db8::1\""), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(f.File("app", "2026-12-17").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir / "app/logs/visitors").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Dropped without a trace: ids that climb out, bad methods and addresses.
  for (std::string bad : {"..", ".hidden", "a/b", ""}) f.log.Write(bad, Line(f.now));
  // Write drops a method it doesn't accept; turning it into "OTHER" is left to LoggedMethod,
  // checked below. The next method has 17 letters, one over the limit.
  f.log.Write("app", Line(f.now, "get"));
  f.log.Write("app", Line(f.now, "ABCDEFGHIJKLMNOPQ"));
  f.log.Write("app", Line(f.now, "GET", "not-an-ip"));
  EXPECT_FALSE(fs::exists(f.dir / "../app"));
  EXPECT_FALSE(fs::exists(f.dir / "a"));
  // The limit is far above what was written, so a count of two shows that none of the refused
  // lines reached the file.
  auto all = f.log.Read("app", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].method, "PROPFIND");
  EXPECT_EQ((*all)[0].duration_ms, 12);
  EXPECT_EQ(LoggedMethod("get"), "OTHER");
  EXPECT_EQ(LoggedMethod("ABCDEFGH"), "ABCDEFGH");

  f.log.Close();
  // After Close, Write returns before it touches the disk, so not even an empty day file appears.
  f.log.Write("app", Line(At("2026-12-18T00:00:00Z")));
  EXPECT_FALSE(fs::exists(f.File("app", "2026-12-18")));
}

// The line is laid out by hand: it must be the very text the JSON writer
// gives the same members, escapes and numbers included.
TEST(VisitorLog, ALineIsWhatTheWriterWouldWrite) {
  // Covers empty texts, quotes and control characters, bytes that aren't UTF-8, a byte count past
  // 32 bits, and durations that are tiny, whole, huge or not a number. Only the encoder runs, so
  // "y" can stand as an address.
  const VisitorLine lines[] = {
      Line(At("2026-12-16T23:59:59.9Z")),
      {At("2026-12-17T00:00:00Z"), "", "", "OTHER", 0, 0, 0},
      {At("2026-12-17T08:30:00.123456789Z"), "a\"b\\c<d>&e\n\x01", "2001:db8::1", "PROPFIND", 599,
       int64_t(1) << 40, 1e-7},
      {At("2026-12-17T08:30:00Z"), "caf\xc3\xa9.example\xe2\x80\xa8\xff", "203.0.113.7", "GET", 200, -1, 123456.5},
      {At("2026-12-17T08:30:00Z"), "x", "y", "GET", 200, 1, 3.0},
      {At("2026-12-17T08:30:00Z"), "x", "y", "GET", 200, 1, 1e22},
      {At("2026-12-17T08:30:00Z"), "x", "y", "GET", 200, 1, std::nan("")},
  };
  for (const auto& l : lines) {
    base::json::Value v = base::json::Value::object();
    v["time"] = base::FormatRFC3339(l.time);
    v["hostname"] = l.hostname;
    v["visitor_ip"] = l.visitor_ip;
    v["method"] = l.method;
    v["status"] = l.status;
    v["bytes"] = l.bytes;
    v["duration"] = l.duration;
    EXPECT_EQ(EncodeVisitorLine(l), base::json::Marshal(v));
  }
}

TEST(VisitorLog, ADayStopsAtTenMebibytes) {
  LogFixture f;
  std::string one = EncodeVisitorLine(Line(f.now)) + "\n";
  {
    // A day file one byte too full for another line.
    fs::create_directories(f.dir / "app/logs/visitors");
    std::ofstream out(f.File("app", "2026-12-17"));
    // With the newline the file holds the cap less one line plus 1 byte, so another line would end
    // at 10485761, one past 10485760.
    out << std::string(size_t(VisitorLog::kDayCap) - one.size(), 'x') << "\n";
  }
  f.log.Write("app", Line(f.now));  // would pass the cap
  f.log.Write("app", Line(f.now));
  EXPECT_EQ(fs::file_size(f.File("app", "2026-12-17")), uint64_t(VisitorLog::kDayCap) - one.size() + 1);
  // Two lines were dropped but one message logged: the log remembers per app the day it last
  // reported as full.
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_NE(f.logged[0].find("visitor log of app for 2026-12-17 is full (10 MB)"), std::string::npos);
  f.log.Write("app", Line(At("2026-12-18T00:00:00Z")));
  EXPECT_TRUE(fs::exists(f.File("app", "2026-12-18")));
}

// A batch's lines go to their own app's and day's file, each file's in the
// order they came, and the cap holds within the batch.
TEST(VisitorLog, ABatchSortsItsLinesByDayFileInOrder) {
  LogFixture f;
  std::string one = EncodeVisitorLine(Line(f.now)) + "\n";
  {
    // Room for one line more, not two.
    fs::create_directories(f.dir / "a/logs/visitors");
    std::ofstream out(f.File("a", "2026-12-17"));
    // The first line for "a" brings the file to the cap less one line plus 1 byte; the second
    // would pass the cap by one byte. GET and PUT are equally long, so the sum holds for both.
    out << std::string(size_t(VisitorLog::kDayCap) - 2 * one.size() + 1, 'x');
  }
  f.log.Write(VisitBatch{
      {"a", Line(f.now, "GET")},
      {"b", Line(f.now, "POST")},
      {"a", Line(f.now, "PUT")},
      {"..", Line(f.now, "GET")},
      {"b", Line(At("2026-12-18T00:00:00Z"), "DELETE")},
      {"b", Line(f.now, "GET", "not-an-ip")},
      {"b", Line(f.now, "PATCH")},
  });
  std::string a = ReadAll(f.File("a", "2026-12-17"));
  EXPECT_EQ(a.size(), size_t(VisitorLog::kDayCap) - one.size() + 1);
  // The line that fitted is the GET, the first in the batch; the PUT was left out.
  EXPECT_EQ(a.substr(a.size() - one.size()), one);
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_NE(f.logged[0].find("visitor log of a for 2026-12-17 is full (10 MB)"), std::string::npos);
  std::string b = ReadAll(f.File("b", "2026-12-17"));
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 2);
  EXPECT_LT(b.find("\"POST\""), b.find("\"PATCH\""));
  EXPECT_NE(ReadAll(f.File("b", "2026-12-18")).find("\"DELETE\""), std::string::npos);
  EXPECT_FALSE(fs::exists(f.dir / "../a"));
}

// The log keeps a day file open between lines; whatever happens to the
// folder or the file in between, the next line must land where it would if
// the file were opened anew for it.
TEST(VisitorLog, ALineGoesWhereThePathLeadsNow) {
  struct Case {
    const char* name;
    std::function<void(LogFixture&, const std::string& file)> between;
    int lines;  // in the day file after the second write
  };
  const Case cases[] = {
      {"nothing happened", [](LogFixture&, const std::string&) {}, 2},
      {"the file removed", [](LogFixture&, const std::string& file) { fs::remove(file); }, 1},
      {"the app's folder removed", [](LogFixture& f, const std::string&) { fs::remove_all(f.dir / "app"); }, 1},
      {"the file renamed away", [](LogFixture&, const std::string& file) { fs::rename(file, file + ".old"); }, 1},
      {"the file replaced by another",
       [](LogFixture&, const std::string& file) {
         // Built under another name and renamed over the day file, so the path leads to a
         // different inode while the log still holds the old one open. The two lines expected are
         // this "{}" and the POST.
         std::ofstream(file + ".new") << "{}\n";
         fs::rename(file + ".new", file);
       },
       2},
      {"the file emptied", [](LogFixture&, const std::string& file) { fs::resize_file(file, 0); }, 1},
      {"the folder's mode changed",
       [](LogFixture& f, const std::string&) { fs::permissions(f.dir / "app/logs/visitors", fs::perms(0755)); }, 2},
      {"the file replaced by a link to another",
       [](LogFixture& f, const std::string& file) {
         // The path is now a link, not a regular file, so the kept descriptor is given up, and the
         // new open refuses to follow the link.
         std::ofstream(f.dir / "elsewhere") << "";
         fs::remove(file);
         fs::create_symlink(f.dir / "elsewhere", file);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f;
    const std::string file = f.File("app", "2026-12-17");
    f.log.Write("app", Line(f.now));
    c.between(f, file);
    f.log.Write("app", Line(f.now, "POST"));
    std::string text = ReadAll(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines);
    if (c.lines > 0) {
      EXPECT_NE(text.find("\"method\":\"POST\""), std::string::npos);
    }
    // Holds in the link case too, because the folder's mode is set before the file is opened.
    struct stat st{};
    ASSERT_EQ(::stat((f.dir / "app/logs/visitors").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (c.lines == 0) {
      // Not followed: the link's target is left as it was and the refusal logged.
      EXPECT_EQ(ReadAll(f.dir / "elsewhere"), "");
      ASSERT_EQ(f.logged.size(), 1u);
      EXPECT_NE(f.logged[0].find("visitor log: open"), std::string::npos);
    }
    // A write through the old descriptor would have ended up in the renamed file.
    if (fs::exists(file + ".old")) {
      EXPECT_EQ(ReadAll(file + ".old").find("POST"), std::string::npos);
    }
  }
}

// A full day that someone emptied takes lines again.
TEST(VisitorLog, AFullDayEmptiedTakesLinesAgain) {
  LogFixture f;
  const std::string file = f.File("app", "2026-12-17");
  f.log.Write("app", Line(f.now));
  // Grows the file to exactly the cap, so no further line fits.
  fs::resize_file(file, uint64_t(VisitorLog::kDayCap));
  f.log.Write("app", Line(f.now, "PUT"));
  EXPECT_EQ(fs::file_size(file), uint64_t(VisitorLog::kDayCap));
  fs::resize_file(file, 0);
  // Accepted because the size is taken from the file at each write; the note that the day was full
  // only holds back repeated messages.
  f.log.Write("app", Line(f.now, "POST"));
  std::string text = ReadAll(file);
  EXPECT_EQ(text.find("PUT"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("POST"), std::string::npos);
}

TEST(VisitorLog, PruneKeepsTodayAndThirtyDaysBefore) {
  LogFixture f;
  // One line a day from 17 December back to 8 November, 40 files in all.
  for (int i = 0; i < 40; ++i) f.log.Write("app", Line(f.now - std::chrono::days(i)));
  fs::create_directories(f.dir / "other/logs/visitors");
  std::ofstream(f.dir / "other/logs/visitors/notes.txt") << "kept";
  // Prune looks for a log folder under every entry of the projects folder; one that is no folder
  // is skipped, not reported as an error.
  std::ofstream(f.dir / "stray-file") << "not a folder";
  ASSERT_TRUE(f.log.Prune());
  size_t left = 0;
  for (auto& e : fs::directory_iterator(f.dir / "app/logs/visitors")) left += e.path().extension() == ".jsonl";
  // The cutoff is 17 November and is itself kept: 30 days plus today make 31 files, and nine are
  // removed.
  EXPECT_EQ(left, 31u);
  EXPECT_TRUE(fs::exists(f.File("app", "2026-11-17")));
  EXPECT_FALSE(fs::exists(f.File("app", "2026-11-16")));
  EXPECT_TRUE(fs::exists(f.dir / "other/logs/visitors/notes.txt"));
}

TEST(VisitorLog, ReadsNewestFirstAcrossDaysAndSkipsCutLines) {
  LogFixture f;
  auto day1 = At("2026-12-16T10:00:00Z"), day2 = At("2026-12-17T10:00:00Z");
  for (int i = 0; i < 4; ++i) f.log.Write("app", Line(day1 + std::chrono::seconds(i)));
  for (int i = 0; i < 3; ++i) f.log.Write("app", Line(day2 + std::chrono::seconds(i)));
  // Five is more than the newer day holds: its three lines come first, then the last two of the
  // day before.
  auto got = f.log.Read("app", 5);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0].time, day2 + 2s);
  EXPECT_EQ((*got)[2].time, day2);
  EXPECT_EQ((*got)[3].time, day1 + 3s);
  EXPECT_EQ((*got)[4].time, day1 + 2s);

  // A last line cut short inside its JSON is skipped.
  std::ofstream(f.File("app", "2026-12-17"), std::ios::app) << "{\"time\":\"2026-12-17T11:00:00Z\",\"host";
  // The cut line doesn't count towards the limit, so two whole visits still come back.
  got = f.log.Read("app", 2);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].time, day2 + 2s);

  EXPECT_TRUE(f.log.Read("app", 0)->empty());
  // An app without a log folder gives an empty list, not an error.
  EXPECT_TRUE(f.log.Read("none", 10)->empty());
}

TEST(VisitorLog, LinesBackOverManyBlocks) {
  testing::TempDir dir("qv-lines");
  // About 146,000 bytes, so the file is read in three blocks, and a line cut by a block's edge has
  // to be joined again.
  std::string text;
  // Lines of varying length across several 64 KiB blocks, no final newline.
  for (int i = 0; i < 5000; ++i) text += std::to_string(i) + std::string(size_t(i % 50), '.') + "\n";
  text += "last";
  std::ofstream(dir / "f") << text;
  std::vector<std::string> seen;
  ASSERT_TRUE(VisitorLog::LinesBack(dir / "f", [&](std::string_view l) {
    // Copied because the view points into a buffer that is replaced with the next block.
    seen.emplace_back(l);
    return true;
  }));
  ASSERT_EQ(seen.size(), 5001u);
  EXPECT_EQ(seen[0], "last");
  EXPECT_EQ(seen[1], "4999" + std::string(49, '.'));
  // The file's first line has no newline before it, so it is handed over only after the last block
  // is done.
  EXPECT_EQ(seen.back(), "0");
}

}  // namespace
}  // namespace qv::proxy
