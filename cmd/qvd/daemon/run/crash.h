// What the supervisor remembers of an app's crashes and what it tells the
// app's owner about them.
//
// Every crash of a copy, a service or a worker of one app is counted in one
// list over a window (10 minutes). The restart waits longer with each crash
// in the window (1 s, 5 s, 30 s, 2 min); the fifth makes the app "looping":
// every restart then waits 5 minutes, and the app's record keeps a crash
// record (a catalogued error, stored without its log lines, which stay in
// memory and are read again after a restart of the daemon) until every part
// has run for 10 minutes. Restarts never stop while the app should run; only
// their wait changes.
//
// Each step is told to the owner as a note: a title and a one-line text,
// written as one line of the app's events log and sent as one "progress"
// event.
//
// The supervision loop that sees the parts stop and start them again is not
// here; it owns the SupApp and SupCopy values and calls these functions.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/model/mask.h"
#include "cmd/qvd/daemon/run/run_seams.h"
#include "core/errors/errors.h"

namespace qv::api {
class Events;
}

namespace qv::daemon {

class AppRegistry;

using Time = std::chrono::system_clock::time_point;

// The supervisor's settings. A value of zero or less takes its default, an
// empty back-off list the default list.
struct SuperviseConfig {
  std::chrono::nanoseconds Every{0};          // longest wait between two passes, 5 s
  std::chrono::nanoseconds ProbeEvery{0};     // between two web probes of a copy, 60 s
  std::chrono::nanoseconds ProbeTimeout{0};   // one web probe, 10 s
  std::chrono::nanoseconds StatusTimeout{0};  // one state query to the engine, 5 s
  // Waits before a restart by the number of crashes in the window: 1 s,
  // 5 s, 30 s, 2 min, 5 min.
  std::vector<std::chrono::nanoseconds> Backoff;
  std::chrono::nanoseconds Retry{0};   // before each restart of a looping app, 5 min
  std::chrono::nanoseconds Window{0};  // over which crashes are counted, 10 min
  std::chrono::nanoseconds Clear{0};   // every part running before a looping app is cleared, 10 min

  // With the defaults filled in.
  SuperviseConfig Filled() const;
};

// The state of one watched part (a copy, a service or a worker).
struct SupCopy {
  Time due{};       // when a restart is due; the zero time: none pending
  int misses = 0;   // web probes missed in a row (copies only)
  Time probed{};    // the last web probe; set when first seen running and at each restart
  Time up_since{};  // running without a crash since; zero after a crash
};

// The supervisor's memory of one app, in memory only.
struct SupApp {
  std::set<std::string> ids;  // copy ids seen live at the last pass
  std::vector<Time> crashes;  // crash times within the window, shared by all parts
  bool looping = false;       // every restart now waits Retry
  std::map<int, SupCopy> copies;
  std::map<std::string, SupCopy> svcs;  // by service kind
  std::map<std::string, SupCopy> wrks;  // by worker name
};

struct CrashCount {
  std::chrono::nanoseconds wait{0};
  bool became_looping = false;  // this crash made the app loop
};

// Counts a crash of part at now: the wait before its restart (also set as
// its due time) and whether the app became looping by it. cfg must be
// filled.
CrashCount CountCrash(SupApp& app, SupCopy& part, Time now, const SuperviseConfig& cfg);

// A wait in words: "1 second", "30 seconds", "1 minute", "10 minutes".
std::string WaitWords(std::chrono::nanoseconds d);

// A note to the app's owner.
struct Note {
  std::string title;
  std::string text;
  bool operator==(const Note&) const = default;
};

// Why a copy (or the whole app) is started again.
enum class CrashCause { kStopped, kNotAnswering, kDidNotStart };

// The supervisor's notes. waits are worded by WaitWords; cfg must be
// filled; a worker's name is cleaned as untrusted text here.
Note AppCrashNote(CrashCause cause, std::chrono::nanoseconds wait);
Note AppRunningNote();
Note AppLoopingNote(const SuperviseConfig& cfg);
Note AppClearedNote(const SuperviseConfig& cfg);
Note DatabaseStoppedNote(std::string_view service, std::chrono::nanoseconds wait);
Note DatabaseFailedNote(std::string_view service, std::chrono::nanoseconds wait);
Note DatabaseRunningNote(std::string_view service);
Note DatabaseLoopingNote(std::string_view service, const SuperviseConfig& cfg);
Note WorkerStoppedNote(std::string_view worker, std::chrono::nanoseconds wait);
Note WorkerFailedNote(std::string_view worker, std::chrono::nanoseconds wait);
Note WorkerRunningNote(std::string_view worker);

// Where notes go: the apps' events logs under data_root and the daemon's
// event stream.
struct NoteSink {
  std::string data_root;
  api::Events* events = nullptr;  // null: no event is sent
  std::function<Time()> now;      // empty: the system clock
  base::Logger log;
};

// Leaves a note: one events-log line stamped with the sink's clock (a
// failure is logged, and the event still goes out) and one "progress" event
// with the app as project, the title as step and the text as detail.
void SupNote(const NoteSink& sink, const std::string& app, std::string_view title, std::string_view text);
void SupNote(const NoteSink& sink, const std::string& app, const Note& note);

// Lines of an app's log cut for a crash record: more than 500 code points
// become the first 499 and "…".
std::string CutCrashLine(std::string_view line);

// The last 15 lines of the app's output log under data_root, cut and
// passed through mask; none when the log can't be read. What a crash
// record and a failed start show as the app's last words.
std::vector<std::string> CrashTail(const std::string& data_root, const std::string& app, const Mask& mask);

// The stored crash record in the app's record, field "crash".
struct CrashStore {
  // The stored record; nullopt when there is none. An error when the app's
  // record can't be read.
  std::function<base::Result<std::optional<errors::Error>>(const std::string& app)> read;
  // Stores e (already without log lines) as the app's crash record.
  std::function<base::Status(const std::string& app, const errors::Error& e)> store;
  // Removes it, saving only when a record was there.
  std::function<base::Status(const std::string& app)> drop;
};

// The crash field of the records in the registry.
CrashStore CrashStoreOf(AppRegistry& apps);

struct CrashSeams {
  CrashStore store;
  NoteSink notes;
  // The app's mask (LogMask); empty: nothing is hidden.
  std::function<Mask(const std::string& app)> mask;
  // Whether kind names a known service kind, and that service's log tail
  // for its crash record (its last non-empty lines, masked and cut). Empty:
  // no services exist, so no crash record is a service's.
  std::function<bool(const std::string& kind)> service_kind;
  std::function<std::vector<std::string>(const std::string& app, const std::string& kind)> service_tail;
};

// The crash records of every app, with the log lines that belong to each
// (kept here, under this object's own lock, which is never held across a
// log read or any other lock).
class CrashRecords final : public OwnerNotes {
 public:
  explicit CrashRecords(CrashSeams seams) : seams_(std::move(seams)) {}
  CrashRecords(const CrashRecords&) = delete;
  CrashRecords& operator=(const CrashRecords&) = delete;

  // A note to the owner through the records' own sink, beside the ones
  // the crashes leave.
  void Tell(const std::string& app, std::string_view title, std::string_view text) override {
    SupNote(seams_.notes, app, title, text);
  }

  // Counts a crash of a copy (or of the whole app) and tells the owner;
  // when the app became looping the crash record is stored first.
  void Crashed(const std::string& app, SupApp& sup, SupCopy& part, Time now, CrashCause cause,
               const SuperviseConfig& cfg);
  // The same for one of the app's workers: failed says that it didn't
  // start again; the note names the worker.
  void WorkerCrashed(const std::string& app, SupApp& sup, SupCopy& part, Time now, bool failed,
                     const SuperviseConfig& cfg, const std::string& worker);
  // The same for one of the app's services; when the app became looping
  // the service's crash record (QV-DATABASE-006 with its log tail) is
  // stored.
  void ServiceCrashed(const std::string& app, SupApp& sup, SupCopy& part, Time now, bool failed,
                      const SuperviseConfig& cfg, const std::string& service);
  // Stores the app's crash record (QV-START-003 with its crash tail) and
  // leaves "App keeps crashing".
  void SetCrash(const std::string& app, const SuperviseConfig& cfg);
  // The same for a service's crash record, made by the service's owner
  // (QV-DATABASE-006 with the service's log tail as its log lines);
  // service is its label, for the note.
  void SetServiceCrash(const std::string& app, std::string_view service, errors::Error e, const SuperviseConfig& cfg);
  // The last 15 lines of the app's output log, cut and masked; none when
  // the log can't be read.
  std::vector<std::string> CrashTail(const std::string& app) const;
  // The crash record for the app's view: a copy of the stored one with its
  // log lines. Used only while the sandbox side exists; without it the
  // stored record is shown as it is.
  errors::Error CrashError(const std::string& app, const errors::Error& stored);
  // At the end of a supervision pass: clears a looping app whose parts have
  // all run for Clear (running: the shortest time every part has been seen
  // running; nullopt when no part gave one), or drops a service's crash
  // record early when the watching began with it already stored.
  void CrashOver(const std::string& app, SupApp& sup, std::optional<std::chrono::nanoseconds> running,
                 const SuperviseConfig& cfg);
  // Ends the app's looping, forgets its crashes, drops the record and
  // leaves "App running again".
  void ClearCrash(const std::string& app, SupApp& sup, const SuperviseConfig& cfg);
  // Removes the stored record and the lines kept for it.
  void DropCrash(const std::string& app);

  // The lines kept for the app's crash record (a copy), for tests and the
  // publish error mapping.
  std::optional<std::vector<std::string>> KeptLines(const std::string& app) const;

 private:
  void Store(const std::string& app, errors::Error e);
  bool IsServiceRecord(const errors::Error& e) const;

  const CrashSeams seams_;
  mutable std::mutex mu_;  // guards lines_
  std::map<std::string, std::vector<std::string>> lines_;
};

}  // namespace qv::daemon
