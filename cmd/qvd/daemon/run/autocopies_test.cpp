// Automatic copies fed a fake load on a test clock, with fake starts and
// promotions: when a copy is added or taken away, and what the owner reads.
#include "cmd/qvd/daemon/run/autocopies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/qvd/daemon/model/app_lock.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/testing/fixture_test.h"
#include "cmd/qvd/daemon/testing/run_fakes.h"
#include "cmd/qvd/daemon/testing/start_fakes.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

constexpr const char* kApp = "abcdefghjkmn";
const AutoCopies::Time kStart = AutoCopies::Time{} + std::chrono::hours(24 * 365 * 50);

runtime::Instance Copy(int k) { return fixture::FakeCopySteps::Copy(kApp, k); }

class AutoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.id = kApp;
    app.name = "shop";
    app.kind = "node";
    app.resources = api::Resources{1, 1024, 4096, 2, 3};
    for (int k : {1, 2}) live.push_back(Copy(k));
    room = 4;
    rooms.frees = [this] { room += made; };
    autos = std::make_unique<AutoCopies>(AutoCopies::Uses{
        .log = base::Logger(),
        .now = [this] { return now; },
        .apps = &apps,
        .locks = &locks,
        .active_job = nullptr,
        .copies = &copies,
        .admission = &admission,
        .room = &rooms,
        .errors = nullptr,
        .notes = &owner,
        .go = nullptr,
    });
  }

  // n samples of 10 s each, the copies using share of what they could.
  void Load(int n, double share) {
    for (int i = 0; i < n; ++i) {
      UsageSample s;
      s.from = now;
      now += 10s;
      s.at = now;
      s.both = static_cast<int>(live.size());
      s.used = share * 10e6 * s.both;  // one CPU per copy
      autos->Sample(app, s);
    }
  }

  AutoCopies::Time now = kStart;
  fixture::FakeRunnable apps;
  fixture::FakeCopySteps copies;
  fixture::FakeAdmission admission;
  fixture::FakeRoom rooms;
  fixture::FakeNotes owner;
  AppLocks locks;
  Project& app = apps.records[kApp];
  std::vector<runtime::Instance>& live = copies.live;
  int& room = admission.room;
  bool& held = rooms.held;  // make room for another app holds this one
  int made = 0;             // copies' room a make room frees
  std::vector<std::string>& asked = rooms.asked;  // the apps room was asked for
  std::vector<int>& started = copies.started;
  std::vector<int>& stopped = copies.stopped;
  std::vector<std::vector<int>>& promoted = copies.promoted;
  std::vector<std::string>& notes = owner.texts;
  std::unique_ptr<AutoCopies> autos;
};

TEST_F(AutoTest, BusyCopiesGetOneMoreWithTheLowestFreeNumber) {
  live = {Copy(1), Copy(3)};
  Load(10, 0.85);
  EXPECT_TRUE(started.empty()) << "less than 2 minutes of history adds nothing";
  Load(1, 0.85);
  EXPECT_EQ(started, std::vector<int>{2});
  EXPECT_EQ(promoted, (std::vector<std::vector<int>>{{1, 2, 3}}));
  EXPECT_EQ(notes, std::vector<std::string>{"Added a copy: busy"});
  EXPECT_EQ(owner.titles, std::vector<std::string>{"Copies"});

  // At its top (3), a busy app adds nothing more, and its load keeps the
  // removal from passing.
  Load(70, 0.9);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(stopped.empty());
  EXPECT_EQ(promoted.size(), 1u);
}

TEST_F(AutoTest, AFullComputerIsToldOncePerBusySpell) {
  room = 2;
  Load(11, 0.85);
  Load(5, 0.85);  // tried again every sample, silently
  EXPECT_EQ(notes, std::vector<std::string>{"Couldn't add a copy: this computer is full."});
  EXPECT_TRUE(started.empty());
  Load(13, 0.3);  // a quiet spell re-arms the note
  Load(12, 0.85);
  EXPECT_EQ(notes.size(), 2u);
  // A held lock (a publish) wins: nothing is tried and nothing said.
  AppUnlock publish = locks.LockApp(kApp);
  room = 4;
  Load(13, 0.3);
  Load(12, 0.85);
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_TRUE(started.empty());
}

// A copy that does not fit asks for room to be made, and gets it only when
// that frees enough; an app that make room holds back adds none.
TEST_F(AutoTest, ACopyThatDoesNotFitAsksForRoomAndAHeldAppAddsNone) {
  room = 2;
  held = true;
  Load(11, 0.85);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(notes.empty());
  held = false;
  Load(1, 0.85);
  EXPECT_EQ(asked, std::vector<std::string>{kApp});
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(notes, std::vector<std::string>{"Couldn't add a copy: this computer is full."});
  made = 1;
  Load(1, 0.85);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(started, std::vector<int>{3});
}

TEST_F(AutoTest, QuietLoadDrainsBackToTheSetNumberOneCopyAtATime) {
  app.resources->copies = 1;
  live = {Copy(1), Copy(2), Copy(3)};
  Load(58, 0.15);
  EXPECT_TRUE(promoted.empty()) << "less than 10 minutes of history removes nothing";
  Load(1, 0.15);
  EXPECT_EQ(promoted, (std::vector<std::vector<int>>{{1, 2}}));
  EXPECT_EQ(notes, std::vector<std::string>{"Back to 2 copies: quiet"});
  // At least 180 s lie between two changes.
  Load(17, 0.15);
  EXPECT_EQ(promoted.size(), 1u);
  Load(1, 0.15);
  EXPECT_EQ(promoted.size(), 2u);
  EXPECT_EQ(notes.back(), "Back to 1 copy: quiet");
  EXPECT_EQ(AutoBackLine(3), "Back to 3 copies: quiet");
}

TEST_F(AutoTest, AnAppWithoutRoomToGrowIsLeftAloneAndShutDownStopsOnlyAddedCopies) {
  app.resources->copies_max = 2;
  Load(80, 0.95);
  EXPECT_TRUE(started.empty());
  live = {Copy(1), Copy(2)};
  autos->StopAdded(base::Context::Background(), {kApp});
  EXPECT_TRUE(stopped.empty());

  app.resources->copies_max = 4;
  live = {Copy(4), Copy(1), Copy(3)};
  autos->StopAdded(base::Context::Background(), {kApp});
  EXPECT_EQ(stopped, std::vector<int>{4});
}

}  // namespace
}  // namespace qv::daemon
