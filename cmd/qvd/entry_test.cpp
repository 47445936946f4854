/*
 * Tests the command line at two levels. The in-process tests call qvd::Run through RunWith, with
 * string streams and a Recorder whose fake commands note each call, and then compare the status,
 * both outputs and the calls. The ProgramTest cases start the built program as a child process and
 * look at its output, exit status and effects on disk. The front checks are called directly, on a
 * temporary folder and with a stub that says whether the front runs. Several tests pick their
 * expectation by whether they run as root, or skip themselves.
 */
#include "cmd/qvd/entry.h"

#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "testing/status.h"

namespace qv::qvd {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Usage ends its line with a newline that kUsage lacks, so exact comparisons need this form.
const std::string kUsageLine = std::string(kUsage) + "\n";

// The text after the logger's "YYYY/MM/DD HH:MM:SS " stamp, or a note that
// there was none.
std::string Unstamped(const std::string& line) {
  // The stamp is 20 characters with its closing space; the pattern is anchored, so a stamp further
  // along the line doesn't count.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  // The marker makes an exact comparison fail and shows the whole line, so a message printed
  // without the logger can't pass for a logged one.
  if (!std::regex_search(line, m, stamp)) return "(no time stamp) " + line;
  return line.substr(static_cast<size_t>(m.length(0)));
}

// A folder of its own for one test or one table row, deleted with all it holds when the object
// goes out of scope. Whatever still uses the folder has to be finished by then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qvd-entry-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is returned.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// A self-test whose result the test sets beforehand. Setting step makes Run fail and FailedStep
// name that step; setting only fail gives an error that names no step, the case SelftestCommand
// prints itself.
class FakeSelftest : public Selftest {
 public:
  base::Status Run(const base::Context&, const SelftestOptions& opts) override {
    ran = true;
    // The copy takes the front closure along, which lets a test call it after Run has returned.
    seen = opts;
    if (step.empty() && !fail) return base::Ok();
    return base::New("selftest failed");
  }
  std::string FailedStep(const base::Err&) const override { return step; }
  bool ran = false;
  bool fail = false;
  std::string step;
  SelftestOptions seen;
};

class FakeDaemon : public RunningDaemon {
 public:
  explicit FakeDaemon(base::Status close) : close_(std::move(close)) {}
  base::Status Close() override { return close_; }

 private:
  base::Status close_;
};

// Commands that record what the dispatch handed them.
struct Recorder {
  // One entry per call, in order. Tests compare the whole list, so an extra call, a missing one or
  // a changed order fails them.
  std::vector<std::string> calls;
  // Shared with the Commands that Make returns, so a test can set the outcome before the run and
  // read what was seen after it.
  std::shared_ptr<FakeSelftest> selftest = std::make_shared<FakeSelftest>();
  // An error here makes start fail, so no daemon exists; an error in close_result lets the daemon
  // start and fails its Close instead.
  base::Status start_result = base::Ok();
  base::Status close_result = base::Ok();
  std::optional<daemon::Config> started;

  // The functions hold a pointer to this Recorder, so it must stay in place and outlive the
  // Commands made from it.
  Commands Make() {
    Commands c;
    c.daemon_unit = [this](const std::string& self, const std::string& config) -> base::Result<std::string> {
      calls.push_back("daemon_unit " + self + " [" + config + "]");
      return std::string("UNIT\n");
    };
    c.polkit_policy = [this]() -> base::Result<std::string> {
      calls.push_back("polkit");
      return std::string("POLICY\n");
    };
    c.front_unit = [this](const std::string& prog, const std::string& sock,
                          const std::string& resolv) -> base::Result<std::string> {
      calls.push_back("front_unit " + prog + " " + sock + " [" + resolv + "]");
      return std::string("FRONT\n");
    };
    c.selftest = selftest;
    c.copy_main = [this](const std::vector<std::string>& args, std::ostream& out, std::ostream&) {
      calls.push_back("copy " + ::testing::PrintToString(args));
      out << "copied\n";
      // Neither 7 here nor 3 below is a status that Run produces for its own errors, so seeing
      // them shows that the helper's status came through unchanged.
      return 7;
    };
    c.helper_main = [this](const std::vector<std::string>& args, std::istream& in, std::ostream&, std::ostream&) {
      // Reads the input to its end, which proves that the dispatch passes on the caller's input
      // stream.
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      calls.push_back("extract " + ::testing::PrintToString(args) + " " + body);
      return 3;
    };
    c.start = [this](daemon::Config cfg, daemon::Hooks hooks) -> base::Result<std::unique_ptr<RunningDaemon>> {
      // Noted before start_result is looked at, so a failed start appears in calls too.
      calls.push_back(std::string("start log=") + (hooks.log ? "set" : "unset") +
                      (hooks.tailscaled ? " tailscaled" : ""));
      started = cfg;
      if (!start_result) return start_result.error();
      return std::unique_ptr<RunningDaemon>(new FakeDaemon(close_result));
    };
    c.catch_stop = [this]() -> std::function<void()> {
      // Catching and waiting are noted apart, because the order matters: "catch" has to stand
      // before "start", and "wait" after it.
      calls.push_back("catch");
      return [this] { calls.push_back("wait"); };
    };
    return c;
  }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs one command line in this process and gathers all it produced. As err is a string stream and
// not std::cerr, RunDaemon sends the log there too, and the logged lines end up in Outcome.err.
Outcome RunWith(const std::vector<std::string>& args, Recorder& rec, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = qvd::Run(args, {in, out, err}, rec.Make());
  return {status, out.str(), err.str()};
}

TEST(RunTest, CommandLineForms) {
  // Run works inside the test process, so the path it finds for itself is the test program's, and
  // the expected calls are built from that path.
  std::string self = *SelfPath();
  std::string self_dir = self.substr(0, self.rfind('/'));
  TempDir tmp;
  std::string resolv = tmp.Write("resolv.conf", "nameserver 192.168.1.1\n");
  std::string good_cfg = tmp.Write("ok.json", "{}");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    // An empty list means that the line was refused, or answered by Run itself, before a command
    // was called.
    std::vector<std::string> calls;
  };
  const std::string usage = kUsageLine;
  const std::string front = "front_unit " + self_dir + "/quorvane-front /run/quorvane/front/front.sock ";
  // Each row fixes the complete result. For {"unit", "--config", "/etc/%q"}, SafeUnitPath meets
  // the "%", no form of "unit" fits, and usage with status 2 follows. The missing resolver file
  // gives "[]", since ENOENT counts as empty content. The internal-as rows run in this very
  // process, so each must be one that fails before the process is replaced. 4294967295 is 2^32 -
  // 1, the value that the calls for setting ids take as "leave unchanged". The version text is
  // repeated in ProgramTest, so both places change together.
  const Case cases[] = {
      {{"--version"}, 0, "1.0.15\n", "", {}},
      {{"--version", "x"}, 2, "", usage, {}},
      {{"x", "--version"}, 2, "", usage, {}},
      {{"--config"}, 2, "", usage, {}},
      {{"--config", "a", "b"}, 2, "", usage, {}},
      {{"--config=" + good_cfg}, 2, "", usage, {}},
      {{"bogus"}, 2, "", usage, {}},
      {{""}, 2, "", usage, {}},
      {{"unit"}, 0, "UNIT\n", "", {"daemon_unit " + self + " []"}},
      {{"unit", "--config", "/etc/q.json"}, 0, "UNIT\n", "", {"daemon_unit " + self + " [/etc/q.json]"}},
      {{"unit", "--config", "q.json"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/q q.json"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/q\tq"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/q\nq"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/\"q"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/'q"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/\\q"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/%q"}, 2, "", usage, {}},
      {{"unit", "--config", "/etc/$q"}, 2, "", usage, {}},
      {{"unit", "--config"}, 2, "", usage, {}},
      {{"unit", "--config", "/a", "/b"}, 2, "", usage, {}},
      {{"unit", "extra"}, 2, "", usage, {}},
      {{"unit", "--polkit"}, 0, "POLICY\n", "", {"polkit"}},
      {{"unit", "--polkit", "x"}, 2, "", usage, {}},
      {{"unit", "--front", "--resolv-conf", resolv}, 0, "FRONT\n", "", {front + "[nameserver 192.168.1.1\n]"}},
      {{"unit", "--front", "--resolv-conf", tmp.path() + "/missing"}, 0, "FRONT\n", "", {front + "[]"}},
      {{"unit", "--front", "--resolv-conf"}, 2, "", usage, {}},
      {{"unit", "--front", "--resolv-conf", "resolv.conf"}, 2, "", usage, {}},
      {{"unit", "--front", "extra"}, 2, "", usage, {}},
      {{"unit", "--front", "--resolv-conf", resolv, "x"}, 2, "", usage, {}},
      {{"internal-copy", "a", "b"}, 7, "copied\n", "", {"copy { \"a\", \"b\" }"}},
      {{"internal-extract", "d", "1", "2"}, 3, "", "", {"extract { \"d\", \"1\", \"2\" } tarball"}},
      {{"internal-as"}, 1, "", "usage: qvd internal-as <uid> <gid> -- <command…>\n", {}},
      {{"internal-as", "5", "5", "--"}, 1, "", "usage: qvd internal-as <uid> <gid> -- <command…>\n", {}},
      {{"internal-as", "5", "5", "-", "id"}, 1, "", "usage: qvd internal-as <uid> <gid> -- <command…>\n", {}},
      {{"internal-as", "0", "5", "--", "id"}, 1, "", "internal-as: bad uid/gid \"0\"/\"5\" (never 0)\n", {}},
      {{"internal-as", "5", "0", "--", "id"}, 1, "", "internal-as: bad uid/gid \"5\"/\"0\" (never 0)\n", {}},
      {{"internal-as", "-5", "5", "--", "id"}, 1, "", "internal-as: bad uid/gid \"-5\"/\"5\" (never 0)\n", {}},
      {{"internal-as", "5x", "5", "--", "id"}, 1, "", "internal-as: bad uid/gid \"5x\"/\"5\" (never 0)\n", {}},
      {{"internal-as", "4294967295", "5", "--", "id"},
       1, "", "internal-as: bad uid/gid \"4294967295\"/\"5\" (never 0)\n", {}},
      {{"internal-as", "5", "5", "--", "no-such-command-qv"},
       1, "", "exec: \"no-such-command-qv\": executable file not found in $PATH\n", {}},
      {{}, 0, "", "", {"catch", "start log=set tailscaled", "wait"}},
      {{"--config", good_cfg}, 0, "", "", {"catch", "start log=set tailscaled", "wait"}},
      {{"--config", tmp.path() + "/missing.json"},
       1, "", "quorvane-daemon: config: files: open " + tmp.path() + "/missing.json: no such file or directory\n",
       {}},
  };
  for (const Case& c : cases) {
    // The rows share the same check lines, so the trace is what tells which command line failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Recorder for each row keeps the calls of one row out of the next.
    Recorder rec;
    // Each row gets this input, but only the internal-extract fake reads it.
    Outcome got = RunWith(c.args, rec, "tarball");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(rec.calls, c.calls);
  }
}

// The error for a folder isn't ENOENT, so FrontUnit must not take it for an empty resolver file.
// It prints the error, which names the path, and returns 1 before front_unit is called.
TEST(RunTest, UnitFrontReadErrorFails) {
  TempDir tmp;
  Recorder rec;
  // A folder can be opened but not read as a file.
  Outcome got = RunWith({"unit", "--front", "--resolv-conf", tmp.path()}, rec);
  EXPECT_EQ(got.status, 1);
  EXPECT_THAT(got.err, HasSubstr(tmp.path()));
  EXPECT_TRUE(rec.calls.empty());
}

TEST(RunTest, PrinterFailureIsExitOne) {
  Recorder rec;
  // One function is replaced after Make, so Run is called directly here; RunWith would build its
  // own Commands and lose the change.
  Commands c = rec.Make();
  c.polkit_policy = []() -> base::Result<std::string> { return base::New("no policy"); };
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(qvd::Run({"unit", "--polkit"}, {in, out, err}, c), 1);
  EXPECT_EQ(err.str(), "no policy\n");
  // Nothing may reach the output when the text couldn't be made, or a redirected file would hold
  // something other than a policy.
  EXPECT_EQ(out.str(), "");
}

TEST(RunTest, SelftestFlagsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string step;  // the failed step the fake reports
    bool fail;
    int status;
    bool ran;
  };
  // The rows with status 2 never reach the self-test. "--sandbox=false" parses well but leaves
  // nothing to run, and "stray" ends up in rest. In "-sandbox --" the "--" ends the flags with
  // nothing after it, so the test runs. The later rows go through each step's status; "setup" and
  // a failure without a step both give 1.
  const Case cases[] = {
      {{"selftest"}, "", false, 2, false},
      {{"selftest", "--sandbox", "stray"}, "", false, 2, false},
      {{"selftest", "--sandbox=false"}, "", false, 2, false},
      {{"selftest", "--sandbox", "--bogus"}, "", false, 2, false},
      {{"selftest", "--sandbox", "--data-root"}, "", false, 2, false},
      {{"selftest", "---sandbox"}, "", false, 2, false},
      {{"selftest", "--sandbox"}, "", false, 0, true},
      {{"selftest", "-sandbox", "--", }, "", false, 0, true},
      {{"selftest", "--sandbox"}, "setup", true, 1, true},
      {{"selftest", "--sandbox"}, "pull", true, 10, true},
      {{"selftest", "--sandbox"}, "network", true, 11, true},
      {{"selftest", "--sandbox"}, "build", true, 12, true},
      {{"selftest", "--sandbox"}, "start", true, 13, true},
      {{"selftest", "--sandbox"}, "http", true, 14, true},
      {{"selftest", "--sandbox"}, "isolation", true, 15, true},
      {{"selftest", "--sandbox"}, "front", true, 16, true},
      {{"selftest", "--sandbox"}, "", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " step " + c.step);
    Recorder rec;
    rec.selftest->step = c.step;
    rec.selftest->fail = c.fail;
    Outcome got = RunWith(c.args, rec);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(rec.selftest->ran, c.ran);
    if (c.status == 2) {
      // Only the end is compared: after a parse error the parser's message and the flag list stand
      // before the usage line, while a bare "selftest" prints the usage line alone.
      EXPECT_THAT(got.err, ::testing::EndsWith(kUsageLine));
    }
  }

  Recorder rec;
  Outcome bad = RunWith({"selftest", "--sandbox", "--bogus"}, rec);
  // The message is built from the name without its dashes, so "--bogus" is reported as "-bogus".
  EXPECT_THAT(bad.err, StartsWith("selftest: flag provided but not defined: -bogus\n"));

  // Mixes the accepted spellings in one line: one dash with "=value", a switch, and two dashes
  // with a separate value. The refused line above never reached the fake, so what it saw comes
  // from this run.
  Outcome got = RunWith({"selftest", "-data-root=/d", "--sandbox", "--run-dir", "/r"}, rec);
  EXPECT_EQ(got.status, 0);
  const SelftestOptions& o = rec.selftest->seen;
  EXPECT_EQ(o.data_root, "/d");
  EXPECT_EQ(o.run_dir, "/r");
  EXPECT_EQ(o.root, ::geteuid() == 0);
  EXPECT_EQ(o.self, SelfPathUnresolved());
  ASSERT_TRUE(o.front);
  // The front check reads the run folder given on the command line.
  base::Status front = o.front();
  ASSERT_FALSE(front);
  EXPECT_THAT(front.error().Message(), StartsWith("the part of Quorvane that puts apps online is"));

  // Without folder flags or a configuration, the defaults in SelftestFlags must arrive unchanged.
  Recorder defaults;
  got = RunWith({"selftest", "--sandbox"}, defaults);
  EXPECT_EQ(defaults.selftest->seen.data_root, "/var/lib/quorvane");
  EXPECT_EQ(defaults.selftest->seen.run_dir, "/run/quorvane");
}

TEST(RunTest, DaemonFailuresAreLoggedWithTheTime) {
  Recorder rec;
  rec.start_result = base::New("config: front is \"Socket\", not \"local\" or \"socket\"");
  Outcome got = RunWith({}, rec);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(Unstamped(got.err), "quorvane-daemon: config: front is \"Socket\", not \"local\" or \"socket\"\n");
  // There is no "wait" entry: a daemon that didn't start must not leave the program waiting for a
  // signal.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"catch", "start log=set tailscaled"}));

  Recorder closing;
  closing.close_result = base::New("api: close failed");
  got = RunWith({}, closing);
  // A failed stop is reported in the log only; the exit status stays 0.
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(Unstamped(got.err), "quorvane-daemon: stop: api: close failed\n");
}

TEST(RunTest, BadConfigFileIsPrintedWithoutTime) {
  TempDir tmp;
  struct Case {
    std::string content;
    std::string err_prefix;
  };
  // In turn: an object cut short, two values in a row, a number where text belongs, and an empty
  // file.
  for (const Case& c : std::initializer_list<Case>{{"{", "quorvane-daemon: config: json: "},
                                                   {"{} {}", "quorvane-daemon: config: json: "},
                                                   {R"({"data_root": 5})", "quorvane-daemon: config: json: "},
                                                   {"", "quorvane-daemon: config: json: "}}) {
    SCOPED_TRACE(c.content);
    std::string p = tmp.Write("c.json", c.content);
    Recorder rec;
    Outcome got = RunWith({"--config", p}, rec);
    EXPECT_EQ(got.status, 1);
    // The prefix stands at the very start, without a stamp, because RunDaemon writes this error to
    // the stream itself before any logger exists.
    EXPECT_THAT(got.err, StartsWith(c.err_prefix));
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1);
    // The configuration is read first, so a bad one ends the run before signals are caught or a
    // daemon is started.
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(FrontCheckTest, ReadsFrontUp) {
  const std::string P = "the part of Quorvane that puts apps online";
  struct Case {
    std::optional<std::string> content;  // nullopt: no file
    bool running;
    std::string want;  // "" for a pass
  };
  // The first two rows differ only in whether the front runs, which decides the message when
  // front.up is missing. The others show how strict the reading is: "uid ", digits and a closing
  // newline are all required, so "uid 12" without the newline is unreadable, and a well-formed 0
  // is refused as root.
  const Case cases[] = {
      {std::nullopt, false, P + " isn't running"},
      {std::nullopt, true, P + " is running but isn't connected to quorvane-daemon"},
      {"uid 0\n", true, P + " runs as root; it must run as its own user"},
      {"uid 998\n", true, ""},
      {"uid \n", true, P + ": unreadable state \"uid \\n\""},
      {"uid x1\n", true, P + ": unreadable state \"uid x1\\n\""},
      {"uid 12", true, P + ": unreadable state \"uid 12\""},
      {"gid 12\n", true, P + ": unreadable state \"gid 12\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.value_or("(none)"));
    TempDir tmp;
    // Without content no file is written at all, which is another case than an empty file.
    if (c.content) tmp.Write("front.up", *c.content);
    // Patience is left at its default of zero, so a row without a file isn't waited for.
    base::Status st = FrontCheck(tmp.path(), [&] { return c.running; });
    if (c.want.empty()) {
      EXPECT_TRUE(IsOk(st));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// The installer checks right after starting the units: a front that connects
// a moment later passes; one that never does fails once patience runs out,
// and a front that stops while waited for is reported as not running.
TEST(FrontCheckTest, WaitsForAFrontThatConnectsLate) {
  const std::string P = "the part of Quorvane that puts apps online";
  {
    TempDir tmp;
    // The file appears after about 300 ms, well within the 30 s that the check may wait, so a pass
    // shows that it looked more than once.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)base::WriteFileAtomic(tmp.path() + "/front.up", "uid 998\n", 0644);
    });
    base::Status st = FrontCheck(tmp.path(), [] { return true; }, std::chrono::seconds(30));
    // The thread uses tmp by reference and has to end before the folder goes; destroying a thread
    // that wasn't joined would also end the whole test program.
    late.join();
    // The error is read only on failure, since a good status has none to give.
    EXPECT_TRUE(IsOk(st)) << (st ? "" : st.error().Message());
  }
  {
    TempDir tmp;
    // The stub says "running" on each call and no file ever comes, so only the end of the 300 ms
    // can finish the wait.
    base::Status st = FrontCheck(tmp.path(), [] { return true; }, std::chrono::milliseconds(300));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), P + " is running but isn't connected to quorvane-daemon");
  }
  {
    TempDir tmp;
    int asked = 0;
    // The answers are true, true, then false: the front was seen running and then stopped. The
    // message must be "isn't running" and not the one for a missing connection.
    base::Status st = FrontCheck(tmp.path(), [&] { return ++asked < 3; }, std::chrono::seconds(30));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), P + " isn't running");
  }
  // Its unit has started but not yet run the program: it is waited for too.
  {
    TempDir tmp;
    int asked = 0;
    // The answers are false, false, then true, and the file is written during the third call.
    // Unlike the case above, a false that comes before any true must not end the wait.
    base::Status st = FrontCheck(tmp.path(), [&] {
      if (++asked == 3) (void)base::WriteFileAtomic(tmp.path() + "/front.up", "uid 998\n", 0644);
      return asked >= 3;
    }, std::chrono::seconds(30));
    EXPECT_TRUE(IsOk(st)) << (st ? "" : st.error().Message());
  }
}

TEST(FrontCheckTest, FrontRunningMatchesReplacedPrograms) {
  TempDir proc;
  ::mkdir((proc.path() + "/12").c_str(), 0755);
  ::mkdir((proc.path() + "/34").c_str(), 0755);
  ::mkdir((proc.path() + "/self").c_str(), 0755);
  // The link targets needn't exist, so a match has to come from the text of the link. This one
  // carries the suffix that Linux adds once the file has been replaced, and must still match the
  // plain path.
  ASSERT_EQ(::symlink("/opt/q/quorvane-front (deleted)", (proc.path() + "/12/exe").c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/other", (proc.path() + "/34/exe").c_str()), 0);
  ASSERT_EQ(::symlink("/opt/r/quorvane-front", (proc.path() + "/self/exe").c_str()), 0);
  EXPECT_TRUE(FrontRunning("/opt/q/quorvane-front", proc.path()));
  // "/usr/bin/oth" is the beginning of "/usr/bin/other", so this fails if only a prefix is
  // compared.
  EXPECT_FALSE(FrontRunning("/usr/bin/oth", proc.path()));
  EXPECT_FALSE(FrontRunning("/opt/r/quorvane-front", proc.path()));  // not a process entry
  EXPECT_TRUE(FrontRunning(SelfPathUnresolved()));                  // this test, in the real /proc
}

// ---- the built program ------------------------------------------------------

base::RunResult RunBinary(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  base::Command cmd;
  cmd.argv = {QVD_BINARY};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  cmd.inherit_env = true;
  cmd.out = base::Output::Capture(1 << 16);
  cmd.err = base::Output::Capture(1 << 16);
  auto r = cmd.Run(base::Context::Background());
  // EXPECT rather than ASSERT, because an ASSERT can't return from a function that gives back a
  // value. A run that failed yields an empty result, and the caller's checks go on from there.
  EXPECT_TRUE(IsOk(r));
  return r ? *r : base::RunResult{};
}

TEST(ProgramTest, VersionAndUsage) {
  base::RunResult r = RunBinary({"--version"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out, "1.0.15\n");
  // "--help" is no form that Run knows, so it ends as any unknown argument does: usage on the
  // error stream and status 2.
  r = RunBinary({"--help"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, kUsageLine);
  r = RunBinary({"unit"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("ExecStart="));
  // The self-test of the program itself: as root it stops at the front
  // check here (no front is connected for that run folder; whether one runs
  // depends on the tests beside this one, which start real fronts), else at
  // the root check; either way it leaves its verdict in the data root.
  TempDir data;
  // The new folder serves as both data root and run dir. It holds no front.up, so the front check
  // can't pass, and nothing is written to the system's own folders.
  r = RunBinary({"selftest", "--sandbox", "--data-root", data.path(), "--run-dir", data.path()});
  const bool root = ::geteuid() == 0;
  // 16 is the status for the "front" step and 1 the one for "setup", as SelftestExitCode maps
  // them.
  EXPECT_EQ(r.exit.code, root ? 16 : 1) << r.out << r.err;
  if (root)
    EXPECT_THAT(r.out, AnyOf(HasSubstr("\nFAIL front: the part of Quorvane that puts apps online isn't running\n"),
                             HasSubstr("\nFAIL front: the part of Quorvane that puts apps online is running but "
                                       "isn't connected to quorvane-daemon\n")));
  else
    EXPECT_THAT(r.out, HasSubstr("\nFAIL setup: run it as root: it sets up sandboxes on qv's containerd\n"));
  // Read once the child has ended; the file must name the same step as the exit status does.
  std::ifstream result(data.path() + "/selftest.json");
  std::string text((std::istreambuf_iterator<char>(result)), {});
  EXPECT_THAT(text, HasSubstr(root ? "\"step\": \"front\"" : "\"step\": \"setup\""));
}

// Reads from fd until text holds a newline or a minute passes: a bound for a
// daemon that never speaks, not a speed check (a loaded machine's sanitizer
// build can take over 20 s to its first line).
std::string ReadLine(int fd) {
  std::string text;
  // 600 rounds of at most 100 ms make the minute. A round in which poll times out or is
  // interrupted counts as well, so the loop can't run on forever.
  for (int waited = 0; waited < 600 && text.find('\n') == std::string::npos; ++waited) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The end of the stream or a read error stops the loop, and the caller gets what has arrived,
    // perhaps without a newline.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // May hold more than one line, since each read takes whatever is there.
  return text;
}

TEST(ProgramTest, DaemonRunsUntilStopSignal) {
  // Each signal gets a daemon and a folder of its own, so the second round doesn't start on what
  // the first left behind.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    // Never the machine's own containerd, where an installed system's
    // apps run: a socket nothing listens on.
    std::string cfg = tmp.Write("c.json", R"({"data_root": ")" + tmp.path() + R"(/data", "run_dir": ")" +
                                              tmp.path() + R"(/run", "group_gid": 4321, "sandbox": {"containerd_socket": ")" +
                                              tmp.path() + R"(/no-containerd.sock"}})");
    base::Command cmd;
    cmd.argv = {QVD_BINARY, "--config", cfg};
    cmd.inherit_env = true;
    cmd.err = base::Output::Pipe();
    // Start returns while the child is still running; Run would wait for an end that comes only
    // with the signal.
    auto p = cmd.Start(base::Context::Background());
    ASSERT_TRUE(p);
    // The first log line shows that the start is under way, and RunDaemon catches signals before
    // it starts anything. A signal sent earlier could meet the default action and kill the
    // process.
    std::string line = ReadLine((*p)->Stderr().Get());
    EXPECT_THAT(Unstamped(line), StartsWith("qvd: "));
    EXPECT_THAT(line, ::testing::EndsWith("\n"));
    ASSERT_EQ(::kill((*p)->Pid(), sig), 0);
    auto r = (*p)->Wait();
    ASSERT_TRUE(r);
    // No signal number means that the process returned by itself; a daemon killed by SIGTERM would
    // show the signal here.
    EXPECT_EQ(r->exit.signal, 0);
    EXPECT_EQ(r->exit.code, 0);
  }
}

TEST(ProgramTest, FailedStartExitsOne) {
  TempDir tmp;
  // The key is in capitals and still sets the front option, while the value "Socket" is refused
  // for its capital letter.
  std::string cfg = tmp.Write("c.json", R"({"group_gid": 1, "FRONT": "Socket"})");
  base::RunResult r = RunBinary({"--config", cfg});
  EXPECT_EQ(r.exit.code, 1);
  // The line carries a stamp, so it came through the logger: the file was read without error and
  // the start refused it.
  EXPECT_EQ(Unstamped(r.err), "quorvane-daemon: config: front is \"Socket\", not \"local\" or \"socket\"\n");
}

TEST(ProgramTest, InternalAsDropsToTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "internal-as needs root to change user";
  // A numeric id nobody uses: internal-as takes ids, not names.
  unsigned id = 64123;
  while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) ++id;
  // The loop above has passed over ids that belong to a user or a group, so one number can serve
  // as both uid and gid.
  const std::string ids = std::to_string(id);

  base::RunResult r = RunBinary({"internal-as", ids, ids, "--", "id"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The space after each number shows that id found no name to add in brackets, and keeps a longer
  // number from matching.
  EXPECT_THAT(r.out, StartsWith("uid=" + ids + " gid=" + ids + " "));
  // No group of root's is left: the only group is the one given.
  r = RunBinary({"internal-as", ids, ids, "--", "id", "-G"});
  EXPECT_EQ(r.out, ids + "\n");
  // Saved ids too, so the command can't climb back.
  r = RunBinary({"internal-as", ids, ids, "--", "sh", "-c", "grep -E '^(Uid|Gid):' /proc/self/status"});
  // The four numbers are the real, effective, saved and file system ids. A saved id of 0 would let
  // the command take root back.
  EXPECT_EQ(r.out, "Uid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids + "\nGid:\t" + ids + "\t" + ids + "\t" +
                       ids + "\t" + ids + "\n");
  // The environment goes through unchanged.
  r = RunBinary({"internal-as", ids, ids, "--", "printenv", "QV_PROBE"}, {"QV_PROBE=kept"});
  // The variable passes through two steps: the child gets it from RunBinary, and printenv gets it
  // from internal-as.
  EXPECT_EQ(r.out, "kept\n");

  // Even root may not ask for uid 0 or gid 0. The empty output shows that id didn't run.
  for (const auto& args : std::vector<std::vector<std::string>>{{"internal-as", "0", ids, "--", "id"},
                                                                {"internal-as", ids, "0", "--", "id"}}) {
    r = RunBinary(args);
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("internal-as: bad uid/gid"));
  }
}

TEST(ProgramTest, InternalAsWithoutRootFailsBeforeRunning) {
  if (::geteuid() == 0) {
    // Drop to an unused user first, then ask for another one.
    unsigned id = 64200;
    while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr) ++id;
    const std::string ids = std::to_string(id);
    // Checks first that the unused user can reach and run the program at all, because a closed
    // folder on the way would make the real check fail for another reason.
    base::RunResult probe = RunBinary({"internal-as", ids, ids, "--", QVD_BINARY, "--version"});
    if (probe.exit.code != 0) GTEST_SKIP() << "an unprivileged user can't run the built program here: " << probe.err;
    // The outer internal-as drops root and the inner one then asks for the next id. Without root's
    // rights, setgroups is the call that fails, so the command after the second "--" isn't
    // reached.
    base::RunResult r =
        RunBinary({"internal-as", ids, ids, "--", QVD_BINARY, "internal-as", ids, std::to_string(id + 1), "--",
                   "touch", "/tmp/qvd-should-not-exist"});
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.err, "internal-as: setgroups: operation not permitted\n");
  } else {
    base::RunResult r = RunBinary({"internal-as", "1", "1", "--", "true"});
    EXPECT_EQ(r.exit.code, 1);
    // Only the beginning is compared, which leaves open which of the id-setting calls was refused.
    EXPECT_THAT(r.err, StartsWith("internal-as: set"));
  }
  // touch would have made this file, so its absence proves that nothing ran under the wrong user.
  EXPECT_NE(::access("/tmp/qvd-should-not-exist", F_OK), 0);
}

// The unpack helper behind the hidden sub-command, run for real as an
// unprivileged user on a small tar stream.
TEST(ProgramTest, InternalExtractUnpacksAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  char tmpl[] = "/tmp/qv-extract-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // mkdtemp makes a folder that only its owner can enter, here root, so it must be given to the
  // user who unpacks.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // One 512-byte header for "index.html" with no data, then the end blocks.
  std::string tar(512, '\0');
  // Fields stand at fixed offsets in a tar header: the name at 0, the mode at 100, the size at
  // 124, the checksum at 148 and the type at 156. The numbers are octal text.
  std::memcpy(tar.data(), "index.html", 10);
  std::memcpy(tar.data() + 100, "0000644", 7);
  std::memcpy(tar.data() + 124, "00000000000", 11);
  // The checksum is defined over the header with its own field read as eight spaces, so the blanks
  // go in before the sum is taken, and so must the type byte below.
  std::memset(tar.data() + 148, ' ', 8);
  tar[156] = '0';
  unsigned sum = 0;
  // For this header the sum is 1019 for the name, 350 for the mode, 528 for the size, 256 for the
  // blanks and 48 for the type: 2201, or 4231 in octal.
  for (unsigned char ch : tar) sum += ch;
  // Writes "004231" and a zero byte, seven bytes in all; the eighth keeps its space, the usual
  // shape of this field.
  std::snprintf(tar.data() + 148, 8, "%06o", sum);
  // Two empty 512-byte blocks mark the end of the archive, which makes 1536 bytes in total.
  tar += std::string(1024, '\0');
  base::Command c;
  // Two sub-commands in a chain: internal-as changes the user and then becomes the same program as
  // internal-extract, which reads the archive from the input it inherits.
  c.argv = {QVD_BINARY, "internal-as", "65534", "65534", "--", QVD_BINARY, "internal-extract", dir, "10", "1000"};
  c.in = base::Input::Data(tar);
  c.out = base::Output::Capture(4096);
  c.err = base::Output::Capture(4096);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(r));
  EXPECT_EQ(r->exit.code, 0) << r->err;
  // The helper reports what it found as one line of JSON; the title is the file's name without its
  // extension.
  EXPECT_EQ(r->out, "{\"kind\":\"page\",\"source_name\":\"index.html\",\"title\":\"index\"}\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::qvd
