// Test stand-ins for what the loops that keep an app's copies running and
// the room rules ask of the parts around them (run_seams.h), one per
// interface. Each records
// what it was asked and answers what the test set; a test that needs a part
// to do nothing passes a null pointer instead. The loops under test call
// them from the test's own thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/qvd/daemon/run/run_seams.h"

namespace qv::daemon::fixture {

// The apps as records the test keeps: each app of records is selected and
// should run; its current release is release.
class FakeRunnable final : public RunnableApps {
 public:
  std::vector<std::string> Selected() override {
    std::vector<std::string> out;
    for (const auto& [id, p] : records) out.push_back(id);
    return out;
  }
  bool ShouldRun(const std::string& app) override { return records.count(app) != 0; }
  std::optional<Project> Record(const std::string& app) override {
    auto it = records.find(app);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  bool HasCrash(const std::string& app) override {
    auto it = records.find(app);
    return it != records.end() && it->second.crash.has_value();
  }
  std::string CurrentRelease(const std::string& app) override { return records.count(app) ? release : ""; }

  std::map<std::string, Project> records;
  std::string release = "r1";
};

// One app's copies: live is what the test set and what the last promotion
// made it; each start of the whole app (the app), beside the others and
// staged (the copy's number), each promotion (the numbers of its set),
// stop, discard and drop is recorded. Every start and check passes, and
// the copies it starts are named as the runtime names them. With through
// set it only records, and every step is the real one's.
class FakeCopySteps final : public CopySteps {
 public:
  static runtime::Instance Copy(const std::string& app, int k) {
    runtime::Instance c;
    c.ID = "quorvane-app-" + app + "-c" + std::to_string(k);
    c.Copy = k;
    return c;
  }

  std::vector<runtime::Instance> CopiesOf(const std::string& app) override {
    return through ? through->CopiesOf(app) : live;
  }
  base::Status StartAppLocked(const base::Context& ctx, const std::string& app) override {
    whole.push_back(app);
    return through ? through->StartAppLocked(ctx, app) : base::Ok();
  }
  base::Status StartCopy(const base::Context& ctx, const std::string& app, int k) override {
    beside.push_back(k);
    return through ? through->StartCopy(ctx, app, k) : base::Ok();
  }
  base::Result<runtime::Instance> StageCopy(const base::Context& ctx, const std::string& app, int k) override {
    started.push_back(k);
    if (through) return through->StageCopy(ctx, app, k);
    return Copy(app, k);
  }
  base::Status CheckCopy(const base::Context& ctx, const runtime::Instance& copy) override {
    return through ? through->CheckCopy(ctx, copy) : base::Ok();
  }
  void DiscardCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) override {
    discarded.push_back(copy.Copy);
    if (through) through->DiscardCopy(ctx, app, copy);
  }
  base::Done PromoteApp(const base::Context& ctx, const std::string& app,
                        const std::vector<runtime::Instance>& set) override {
    std::vector<int> ks;
    for (const runtime::Instance& c : set) ks.push_back(c.Copy);
    promoted.push_back(ks);
    if (through) return through->PromoteApp(ctx, app, set);
    live = set;
    return base::Done::Closed();
  }
  base::Status StopCopy(const base::Context& ctx, const std::string& app, const runtime::Instance& copy) override {
    stopped.push_back(copy.Copy);
    if (through) return through->StopCopy(ctx, app, copy);
    return base::Ok();
  }
  void DropCopy(const std::string& app, const runtime::Instance& copy) override {
    dropped.push_back(copy.Copy);
    if (through) through->DropCopy(app, copy);
  }

  CopySteps* through = nullptr;
  std::vector<runtime::Instance> live;
  std::vector<std::string> whole;  // apps started whole
  std::vector<int> beside, started, discarded, stopped, dropped;
  std::vector<std::vector<int>> promoted;
};

// The room rules: memory is short when low is set, make room for another
// app holds every app back when held is set, and a make room records the
// app, runs frees (what the pauses free, as the test tells it) and passes
// when the test does.
class FakeRoom final : public RoomRules {
 public:
  bool MemoryLow() const override { return low; }
  bool RoomHolds(const Project&) const override { return held; }
  bool MakeRoomFor(const std::string& app, const std::function<bool()>& fits) override {
    asked.push_back(app);
    if (frees) frees();
    return fits();
  }

  bool low = false;
  bool held = false;
  std::function<void()> frees;
  std::vector<std::string> asked;  // the apps room was made for
};

// One computer's copies as the room rules see them: the live copies of
// each app, the copies the computer holds (budget; negative: no limit) and
// each app's set number (what its start runs and its admission asks for;
// 1 when not set). Every weight, promotion, stop and start is written to
// calls in order ("weight <app> <weight>", "promote <app> <numbers>",
// "stop <app>", "start <app>"); nothing is masked.
class FakeRoomCopies final : public RoomCopies {
 public:
  bool Up() override { return up; }
  bool HasRelease(const std::string&) override { return true; }
  std::vector<runtime::Instance> CopiesOf(const std::string& app) override { return live[app]; }
  base::Status SetWeight(const base::Context&, const std::string& app, int weight) override {
    calls.push_back("weight " + app + " " + std::to_string(weight));
    return base::Ok();
  }
  base::Done PromoteApp(const base::Context&, const std::string& app,
                        const std::vector<runtime::Instance>& set) override {
    std::string ks;
    for (const runtime::Instance& c : set) ks += std::to_string(c.Copy);
    calls.push_back("promote " + app + " " + ks);
    live[app] = set;
    return base::Done::Closed();
  }
  base::Status StopApp(const base::Context&, const std::string& app) override {
    calls.push_back("stop " + app);
    live[app].clear();
    return base::Ok();
  }
  base::Status StartApp(const base::Context&, const std::string& app) override {
    calls.push_back("start " + app);
    Run(app, Set(app));
    return base::Ok();
  }
  base::Status Admit(const std::string& app) override {
    if (budget >= 0 && Total() - static_cast<int>(live[app].size()) + Set(app) > budget)
      return base::New("admission: full");
    return base::Ok();
  }
  base::Err Mask(const std::string&, const base::Err& err) override { return err; }

  // The app runs copies 1 to n.
  void Run(const std::string& app, int n) {
    live[app].clear();
    for (int k = 1; k <= n; ++k) live[app].push_back(FakeCopySteps::Copy(app, k));
  }
  int Total() const {
    int n = 0;
    for (const auto& [app, set] : live) n += static_cast<int>(set.size());
    return n;
  }
  int Set(const std::string& app) const {
    auto it = sets.find(app);
    return it == sets.end() ? 1 : it->second;
  }

  bool up = true;
  int budget = -1;
  std::map<std::string, std::vector<runtime::Instance>> live;
  std::map<std::string, int> sets;
  std::vector<std::string> calls;
};

// What the room tells: each app's notes in order, the audit lines and the
// route changes written to the calls it is given ("audit ended <app>",
// "routes").
class FakeRoomNotices final : public RoomNotices {
 public:
  explicit FakeRoomNotices(std::vector<std::string>& calls) : calls_(calls) {}
  void Note(const std::string& app, const std::string& text) override { notes[app].push_back(text); }
  void AuditEnded(const std::string& app) override { calls_.push_back("audit ended " + app); }
  void RefreshRoutes() override { calls_.push_back("routes"); }

  std::map<std::string, std::vector<std::string>> notes;

 private:
  std::vector<std::string>& calls_;
};

// The automatic copies on a FakeRoomCopies: a copy is added while the
// computer holds one more (numbered after the live ones) and the last one
// taken away while the app runs more than its set number (its record's
// "copies", at least 1); each is written to the copies' calls ("add
// <app>", "remove <app>") and its line told as the app's note.
class FakeGrowth final : public CopyGrowth {
 public:
  FakeGrowth(FakeRoomCopies& copies, FakeRoomNotices& told) : copies_(copies), told_(told) {}
  bool AddCopy(const std::string& app, const Project&, const std::vector<runtime::Instance>& live,
               const std::string& line) override {
    if (copies_.budget >= 0 && copies_.Total() + 1 > copies_.budget) return false;
    copies_.calls.push_back("add " + app);
    copies_.live[app].push_back(FakeCopySteps::Copy(app, static_cast<int>(live.size()) + 1));
    told_.Note(app, line);
    return true;
  }
  bool RemoveCopy(const std::string& app, const Project& p, const std::vector<runtime::Instance>& live,
                  const std::function<std::string(int)>& line) override {
    const int64_t set = p.resources ? p.resources->copies : 1;
    if (live.size() <= static_cast<size_t>(std::max<int64_t>(1, set))) return false;
    copies_.calls.push_back("remove " + app);
    copies_.live[app].pop_back();
    told_.Note(app, line(static_cast<int>(copies_.live[app].size())));
    return true;
  }

 private:
  FakeRoomCopies& copies_;
  FakeRoomNotices& told_;
};

// The owner's notes: titles and texts recorded apart, in order.
class FakeNotes final : public OwnerNotes {
 public:
  void Tell(const std::string&, std::string_view title, std::string_view text) override {
    titles.emplace_back(title);
    texts.emplace_back(text);
  }

  std::vector<std::string> titles, texts;
};

}  // namespace qv::daemon::fixture
