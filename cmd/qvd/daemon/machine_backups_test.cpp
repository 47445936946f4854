// Backups across two real paired daemons: alpha keeps an app's backups on
// beta, beta keeps them within its room and lists them as alpha's, alpha
// restores from them; and what each side refuses.
#include "cmd/qvd/daemon/machines/machine_backups.h"

#include "base/io.h"
#include "cmd/qvd/daemon/testing/idle_backups_test.h"
#include "cmd/qvd/daemon/testing/paired_daemons_test.h"
#include "cmd/qvd/daemon/model/record.h"
#include "core/api/server.h"
#include "qvd/backup/errors.h"

namespace qv::daemon {
namespace {

using namespace paired;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A request body served from a string. It counts the bytes handed out, so a test can show that a
// refused upload was never read.
class StringBody final : public api::BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Clamped to what is left, so at the end of the string this returns 0, which readers take as
    // the end of the body.
    const size_t k = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    read_ += k;
    return k;
  }
  size_t read() const { return read_; }

 private:
  std::string s_;
  size_t off_ = 0, read_ = 0;
};

std::string ReadAll(base::Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    // An error ends the loop just as the end of the data does; the caller's comparison of the text
    // then shows what is missing.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Two daemons, a as alpha and b as beta, whose disk space is whatever free_ and total_ say. Each
// test pairs them itself, and then works through the HTTP API or directly on the PairedMachines
// and place objects.
class MachineBackups : public PairedDaemons {
 protected:
  void Configure(Machine& m, Hooks& h) override {
    h.backup_runtime = fixture::IdleBackupRuntime();
    // Far longer than a test runs, so the tick does not add backups of its own to the ones being
    // counted.
    h.backup_tick = 24h;
    // Asked again at each call and answered as free, then total. A test can therefore change the
    // room between two steps; the values are atomic because the daemons may ask from their own
    // threads.
    h.store_space = [this](const std::string&) -> base::Result<std::pair<int64_t, int64_t>> {
      return std::pair<int64_t, int64_t>{free_.load(), total_.load()};
    };
    if (m.name == "alpha") MakeApp(m);
  }

  // "blog" on alpha: a node app with a live release and a data folder.
  static void MakeApp(Machine& m) {
    Project p;
    p.id = "a1";
    p.name = "blog";
    p.slug = "blog";
    p.source.kind = "folder";
    p.source.path = "/srv/blog";
    p.source.owner_recorded = true;
    p.kind = "node";
    p.visibility = "public";
    const std::string app = m.cfg.data_root + "/projects/a1";
    ASSERT_TRUE(base::MkdirAll(app + "/releases/1-ab", 0755));
    ASSERT_TRUE(base::MkdirAll(app + "/data", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/project.json", EncodeProject(p), 0644));
    ASSERT_TRUE(base::WriteFileAtomic(app + "/releases/1-ab/server.js", "console.log('hi')\n", 0644));
    // The link target is relative to the app's folder, so "current" leads to the release inside
    // that same folder.
    ASSERT_EQ(::symlink("releases/1-ab", (app + "/current").c_str()), 0);
    // The text the restore has to bring back after the test has overwritten it.
    ASSERT_TRUE(base::WriteFileAtomic(app + "/data/note.txt", "first note\n", 0644));
  }

  // Polls every 100 ms, up to 600 times, so for about a minute. Any state other than queued or
  // running ends the wait, including the empty one of an answer that is not an object; callers
  // therefore check for "done" themselves.
  fixture::Answer WaitJob(Machine& m, const std::string& id) {
    fixture::Answer j;
    for (int i = 0; i < 600; i++) {
      j = Call(m, "GET", "/v1/jobs/" + id);
      const std::string st = j.body.is_object() ? j.body.value("state", "") : "";
      if (st != "queued" && st != "running") return j;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the job did not end: " << j.body.dump();
    return j;
  }

  // alpha's backups kept on beta, by file.
  std::vector<fs::path> Kept() {
    std::vector<fs::path> out;
    const fs::path root = b.cfg.data_root + "/machine-backups/quorvane-backups";
    std::error_code ec;
    // With the error code passed in, a root that does not exist yet gives an empty list instead of
    // an exception. Each regular file counts, temporary ones too, so the tests' exact counts also
    // show that no partial upload stayed behind.
    for (auto& e : fs::recursive_directory_iterator(root, ec))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  // The files in a machine's machine-out folder, where outgoing backups are spooled. A missing
  // folder counts as empty.
  static std::vector<std::string> Spooled(Machine& m) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(m.cfg.data_root + "/machine-out", ec)) out.push_back(e.path());
    return out;
  }

  PairedMachines& M(Machine& m) { return *MachinesOf(*m.d); }
  std::string IdOf(Machine& m) { return *m.d->parts().machine->HostID(); }

  // 900 GiB free of 1000 GiB, as a shift by 30 multiplies by one GiB. Tests overwrite these to
  // make beta run short.
  std::atomic<int64_t> free_{int64_t{900} << 30}, total_{int64_t{1000} << 30};
};

// Follows one backup through its whole life: adding beta as a place, backing up, listing on both
// sides, restoring, unpairing and deleting. Each step builds on the state the one before it left,
// so the order matters.
TEST_F(MachineBackups, AnAppIsKeptOnThePairedMachineListedThereAndRestoredFromIt) {
  ASSERT_EQ(Pair().status, 200);
  const std::string a_id = IdOf(a), b_id = IdOf(b);
  // The place's id is "machine-" and the first eight characters of beta's host id.
  const std::string place = "machine-" + b_id.substr(0, 8);

  auto added = Call(a, "POST", "/v1/places", Json{{"type", "machine"}, {"machine", "beta"}}.dump());
  ASSERT_EQ(added.status, 200) << added.body.dump();
  EXPECT_EQ(added.body.value("id", ""), place);
  EXPECT_EQ(added.body.value("label", ""), "Machine beta");
  EXPECT_EQ(added.body.value("machine", ""), "beta");
  auto places = Call(a, "GET", "/v1/places");
  ASSERT_EQ(places.status, 200) << places.body.dump();
  // The place alpha had from the start comes first and the new one second; after the unpairing
  // only the first is left.
  ASSERT_EQ(places.body["places"].size(), 2u) << places.body.dump();
  const Json at_b = places.body["places"][1];
  EXPECT_EQ(at_b.value("state", ""), "ok") << places.body.dump();
  EXPECT_EQ(at_b.value("label", ""), "Machine beta");
  // Beta offers its free space less a tenth of the whole disk: 900 GiB free minus 100 GiB held
  // back leaves 800 GiB.
  EXPECT_EQ(at_b.value("free_bytes", int64_t{0}), (int64_t{900} << 30) - (int64_t{100} << 30));

  // What an earlier backup left on both sides when the daemons were killed
  // during it goes with the next one.
  ASSERT_TRUE(base::MkdirAll(a.cfg.data_root + "/machine-out", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(a.cfg.data_root + "/machine-out/put-Xy3k9Q", "half a backup", 0600));
  const std::string cut = b.cfg.data_root + "/machine-backups/quorvane-backups/" + a_id + "/a1";
  ASSERT_TRUE(base::MkdirAll(cut, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(cut + "/.tmp-0123456789abcdef", "half a backup", 0600));

  auto started = Call(a, "POST", "/v1/projects/a1/backups");
  ASSERT_EQ(started.status, 202) << started.body.dump();
  auto job = WaitJob(a, started.body.value("job_id", ""));
  ASSERT_EQ(job.body.value("state", ""), "done") << job.body.dump();

  // Beta keeps the object under alpha's host id, private, and no spool file
  // is left on alpha.
  auto kept = Kept();
  // The planted .tmp file lay under this root and would have been counted, so a single file means
  // it was cleared away as well.
  ASSERT_EQ(kept.size(), 1u);
  // The path ends in host id, app id, file name, so two parents up from the file is the host id.
  EXPECT_EQ(kept[0].parent_path().parent_path().filename(), a_id);
  struct stat st{};
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Spooled(a), std::vector<std::string>{});
  const auto bytes = static_cast<int64_t>(fs::file_size(kept[0]));

  // Beta lists what it keeps as alpha's; alpha lists the backup at beta.
  auto list = Call(b, "GET", "/v1/machines");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  EXPECT_EQ(list.body["stored"], (Json::array({{{"host_id", a_id}, {"bytes", bytes}, {"name", "alpha"}}})))
      << list.body.dump();
  // Beta writes down the names of the machines it keeps copies for, by host id. That is how it can
  // still say "alpha" once the pairing is gone.
  auto names = Json::parse(PairedDaemons::Slurp(b.cfg.data_root + "/machine-backups.json"));
  EXPECT_EQ(names, (Json{{a_id, "alpha"}}));
  auto backups = Call(a, "GET", "/v1/projects/a1/backups");
  ASSERT_EQ(backups.status, 200) << backups.body.dump();
  std::string ref;
  for (const auto& x : backups.body["backups"])
    if (x.value("place", "") == place) ref = x.value("id", "");
  ASSERT_FALSE(ref.empty()) << backups.body.dump();
  // A backup's reference is the place's id, a colon and the object's name, and the name is the
  // kept file's path from "quorvane-backups/" on.
  EXPECT_EQ(ref, place + ":" + kept[0].string().substr(kept[0].string().find("quorvane-backups/")));

  // Alpha restores from beta's copy.
  const std::string note = a.cfg.data_root + "/projects/a1/data/note.txt";
  // Changes the live file so that finding "first note" again can only come from the restored copy.
  ASSERT_TRUE(base::WriteFileAtomic(note, "changed since\n", 0644));
  started = Call(a, "POST", "/v1/projects/a1/restore", Json{{"backup", ref}}.dump());
  ASSERT_EQ(started.status, 202) << started.body.dump();
  job = WaitJob(a, started.body.value("job_id", ""));
  ASSERT_EQ(job.body.value("state", ""), "done") << job.body.dump();
  EXPECT_EQ(PairedDaemons::Slurp(note), "first note\n");
  EXPECT_EQ(Spooled(a), std::vector<std::string>{});

  // Beta finds alpha's backups among those it keeps, and opens them with
  // alpha's recovery key.
  auto key = Call(a, "GET", "/v1/recovery-key");
  ASSERT_EQ(key.status, 200) << key.body.dump();
  // Beta can list apps inside alpha's backups only after it has been given alpha's key; the place
  // they show up under is "kept".
  auto entered = Call(b, "POST", "/v1/recovery-key", Json{{"key", key.body.value("key", "")}}.dump());
  ASSERT_LT(entered.status, 300) << entered.body.dump();
  auto found = Call(b, "GET", "/v1/backups/found");
  ASSERT_EQ(found.status, 200) << found.body.dump();
  ASSERT_EQ(found.body["apps"].size(), 1u) << found.body.dump();
  EXPECT_EQ(found.body["apps"][0].value("project_id", ""), "a1");
  EXPECT_EQ(found.body["apps"][0].value("place", ""), "kept");
  EXPECT_EQ(found.body["apps"][0].value("place_label", ""), "Kept for other machines");

  // Each signed call alpha sent is audited with the route, never the name.
  bool put = false;
  for (const auto& l : AuditOf(a, "machine_sent")) {
    // The audit line carries the route's pattern with {name...} in it, so the object's real name
    // must not appear in any line. At least one line has to be the PUT answered with 204.
    EXPECT_EQ(l.dump().find("quorvane-backups/"), std::string::npos) << l.dump();
    put = put || (l.value("method", "") == "PUT" && l.value("route", "") == "/v1/machine-backups/{name...}" &&
                  l.value("status", 0) == 204);
  }
  EXPECT_TRUE(put);

  // Unpairing takes alpha's place away but leaves the copies on beta until
  // beta's owner deletes them.
  auto removed = Call(a, "DELETE", "/v1/machines/beta");
  ASSERT_EQ(removed.status, 200) << removed.body.dump();
  places = Call(a, "GET", "/v1/places");
  ASSERT_EQ(places.body["places"].size(), 1u) << places.body.dump();
  // Two files, because the restore first made a backup of the app as it then was.
  EXPECT_EQ(Kept().size(), 2u) << "the backup and the one made before the restore stay";
  list = Call(b, "GET", "/v1/machines");
  ASSERT_EQ(list.body["stored"].size(), 1u) << list.body.dump();
  EXPECT_EQ(list.body["stored"][0].value("name", ""), "alpha") << "the remembered name stays";
  // Sixty-four capital A's get a 404, while alpha's id still gets a 204 at the end when nothing is
  // stored for it. Having no copies is thus not what makes this one fail.
  auto bad = Call(b, "DELETE", "/v1/stored-backups/" + std::string(64, 'A'));
  EXPECT_EQ(bad.status, 404);
  auto deleted = Call(b, "DELETE", "/v1/stored-backups/" + a_id);
  ASSERT_EQ(deleted.status, 204) << deleted.body.dump();
  EXPECT_EQ(Kept(), std::vector<fs::path>{});
  // The remembered name goes together with the copies, leaving an empty object in the file.
  EXPECT_EQ(Json::parse(PairedDaemons::Slurp(b.cfg.data_root + "/machine-backups.json")), Json::object());
  list = Call(b, "GET", "/v1/machines");
  EXPECT_EQ(list.body["stored"], Json::array());
  auto audit = AuditOf(b, "machine_backups_deleted");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].value("host_id", ""), a_id);
  // Deleting what is no longer there succeeds.
  EXPECT_EQ(Call(b, "DELETE", "/v1/stored-backups/" + a_id).status, 204);
}

// Calls beta's PairedMachines directly, without HTTP, so the caller's name is a plain argument and
// the test can pose as any machine.
TEST_F(MachineBackups, TheKeepingSideTakesOnlyTheMakersOwnNamesWholeAndWithinItsRoom) {
  ASSERT_EQ(Pair().status, 200);
  const std::string a_id = IdOf(a), b_id = IdOf(b);
  PairedMachines& keeper = M(b);
  const base::Context ctx = base::Context::Background();
  const std::string own = "quorvane-backups/" + a_id + "/a1/20260101-030000-nightly.backup";
  const std::string others = "quorvane-backups/" + b_id + "/a1/20260101-030000-nightly.backup";
  // Gives the catalogue id of a failed status. Success and errors from outside the catalogue both
  // give an empty string, so comparing with an id fails for them.
  auto id_of = [](const base::Status& st) {
    const auto* e = st ? nullptr : base::As<errors::Error>(st.error());
    return e ? e->id : std::string();
  };

  struct Case {
    const char* what;
    std::string caller, name, body;
    // The length the caller announces, kept apart from the body so that the two can disagree: the
    // last case promises 10 bytes and sends 3.
    int64_t size;
    base::Err want;
  };
  const std::vector<Case> refused = {
      {"another machine's name", "alpha", others, "xx", 2, api::ErrNotYours},
      {"a name outside the root", "alpha", "elsewhere/" + a_id + "/a1/x.backup", "xx", 2, api::ErrBadRequest},
      {"a name with an empty segment", "alpha", "quorvane-backups/" + a_id + "//x", "xx", 2, api::ErrBadRequest},
      {"a caller no longer paired", "gamma", own, "xx", 2, api::ErrNotFound},
      {"a body shorter than its length", "alpha", own, "abc", 10, api::ErrBadRequest},
  };
  for (const Case& c : refused) {
    StringBody body(c.body);
    base::Status st = keeper.PutBackup(ctx, c.caller, c.name, c.size, body);
    ASSERT_FALSE(st) << c.what;
    // Compared by identity of the error and not by its text, since the message may carry more
    // around it.
    EXPECT_TRUE(base::Is(st.error(), c.want)) << c.what << ": " << st.error().Message();
  }
  EXPECT_EQ(Kept(), std::vector<fs::path>{}) << "a refused put leaves nothing";

  // An empty object is an object; alpha may read beta's, but not delete it.
  StringBody empty("");
  ASSERT_TRUE(keeper.PutBackup(ctx, "alpha", own, 0, empty));
  ASSERT_EQ(Kept().size(), 1u);
  EXPECT_EQ(fs::file_size(Kept()[0]), 0u);
  StringBody mine("beta's own");
  // The same name again, now with 10 bytes in place of none. The new object replaces the empty
  // one, which is why the listing at the end finds a single object.
  ASSERT_TRUE(keeper.PutBackup(ctx, "alpha", own, 10, mine));
  auto got = keeper.GetBackup(ctx, "alpha", own);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 10);
  EXPECT_EQ(ReadAll(*got->body), "beta's own");
  // The object does not exist, yet the answer is "not yours": ownership of the name is judged
  // before anything is looked up.
  base::Status del = keeper.DeleteBackup(ctx, "alpha", others);
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::Is(del.error(), api::ErrNotYours));
  EXPECT_TRUE(keeper.DeleteBackup(ctx, "alpha", own + ".gone")) << "deleting what is not there succeeds";

  // The room: 100 GB with 15 GB free keeps 10 GB back, so 6 GB does not fit
  // and not a byte of it is read.
  total_ = 100'000'000'000;
  free_ = 15'000'000'000;
  StringBody big("never read");
  base::Status full = keeper.PutBackup(ctx, "alpha", own, 6'000'000'000, big);
  ASSERT_EQ(id_of(full), "QV-BACKUP-005");
  const auto* e = base::As<errors::Error>(full.error());
  EXPECT_NE(e->sentence.find("beta"), std::string::npos) << e->sentence;
  // The sentence shown to the user gives both sides of the sum: 15 GB free less 10 GB held back is
  // 5.0 GB, against the 6.0 GB asked for.
  EXPECT_NE(e->sentence.find("5.0 GB"), std::string::npos) << e->sentence;
  EXPECT_NE(e->sentence.find("6.0 GB"), std::string::npos) << e->sentence;
  EXPECT_EQ(big.read(), 0u);
  auto free = keeper.BackupsFree(ctx, "alpha");
  ASSERT_TRUE(free);
  EXPECT_EQ((*free)["free_bytes"], 5'000'000'000);
  free_ = 5'000'000'000;
  // 5 GB free less the 10 GB held back would be minus 5 GB, so the figure stops at 0.
  EXPECT_EQ((*keeper.BackupsFree(ctx, "alpha"))["free_bytes"], 0) << "never below nothing";

  // The routes are the paired machines' own: a person on this computer
  // gets none of them.
  for (auto [method, path] : {std::pair{"GET", "/v1/machine-backups"}, std::pair{"GET", "/v1/machine-backups-free"},
                              std::pair{"GET", "/v1/machine-backups/x/y"}, std::pair{"DELETE", "/v1/machine-backups/x/y"}})
    EXPECT_EQ(Call(b, method, path).status, 403) << method << " " << path;

  // Listing: everything by default, under a prefix, and bad prefixes.
  auto all = keeper.ListBackups(ctx, "alpha", "");
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["objects"].size(), 1u);
  EXPECT_EQ((*all)["names"][a_id], "alpha");
  // The first two have a ".." and an empty segment, and the third lies outside the root. The last
  // is 17 characters of prefix and 1008 more, 1025 in all, and is refused for its length alone.
  for (const std::string& bad : std::vector<std::string>{"quorvane-backups/../x", "quorvane-backups//x", "elsewhere/",
                                                        "quorvane-backups/" + std::string(1008, 'q')}) {
    auto r = keeper.ListBackups(ctx, "alpha", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), api::ErrBadRequest)) << bad;
  }
}

// Looks at beta from alpha's side as a backup place, and checks the reason given for each way it
// can fail. The pairing is taken apart step by step, so later checks rely on the earlier removals.
TEST_F(MachineBackups, AMachinePlaceSaysWhyItCannotBeUsed) {
  ASSERT_EQ(Pair().status, 200);
  const std::string b_id = IdOf(b);
  MachinePlace place(M(a), "machine-" + b_id.substr(0, 8), b_id);
  const base::Context ctx = base::Context::Background();
  // Returns the reason of a place error. For any other error it returns the message with a remark
  // in front, so a failed comparison shows what really came back.
  auto reason = [](const base::Err& e) {
    const auto* p = base::As<backup::PlaceError>(e);
    return p ? p->reason : "not a place error: " + e.Message();
  };
  const std::string own = "quorvane-backups/" + IdOf(a) + "/a1/20260101-030000-nightly.backup";

  // A bad name is refused before anything is sent.
  const size_t sent = AuditOf(a, "machine_sent").size();
  for (const std::string& bad : std::vector<std::string>{"/" + own, "quorvane-backups//a1/x.backup"}) {
    base::StringReader r("x");
    base::Status st = place.Put(ctx, bad, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "data: bad backup name \"" + bad + "\"");
  }
  EXPECT_EQ(AuditOf(a, "machine_sent").size(), sent);

  // What beta does not have: deleting succeeds, reading is no backup.
  EXPECT_TRUE(place.Delete(ctx, own));
  auto missing = place.Get(ctx, own);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), backup::ErrNoBackup())) << missing.error().Message();
  auto refused = place.List(ctx, "elsewhere/");
  ASSERT_FALSE(refused);
  // Beta's own refusal of the prefix reaches alpha as a bare 400, which the place passes on as its
  // reason.
  EXPECT_EQ(reason(refused.error()), "it answered 400");

  // A put that beta has no room for names beta's free space and the size.
  free_ = (total_.load() * 10 / 100) + 3;
  base::StringReader r("more than three bytes");
  base::Status st = place.Put(ctx, own, r);
  ASSERT_FALSE(st);
  const auto* nospace = base::As<backup::NoSpaceError>(st.error());
  ASSERT_NE(nospace, nullptr) << st.error().Message();
  EXPECT_EQ(nospace->free, 3);
  EXPECT_EQ(nospace->need, 21);
  // The spool file has to go after a refused upload as well as after a successful one.
  EXPECT_EQ(Spooled(a), std::vector<std::string>{});

  // Beta no longer knowing alpha, beta switched off, then beta no longer
  // paired here.
  ASSERT_TRUE(M(b).store()->Remove(IdOf(a)));
  auto unknown = place.List(ctx, "quorvane-backups/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(reason(unknown.error()), "it doesn't accept this machine any more");
  // Takes away beta's door while alpha still has beta in its store, so the call has nobody to
  // answer it.
  b.door.reset();
  auto off = place.List(ctx, "quorvane-backups/");
  ASSERT_FALSE(off);
  EXPECT_EQ(reason(off.error()), "it is off or offline");
  ASSERT_TRUE(M(a).store()->Remove(b_id));
  const size_t before = AuditOf(a, "machine_sent").size();
  auto gone = place.List(ctx, "quorvane-backups/");
  ASSERT_FALSE(gone);
  EXPECT_EQ(reason(gone.error()), "it isn't paired with this computer any more");
  EXPECT_EQ(AuditOf(a, "machine_sent").size(), before) << "nothing is sent";
  // With beta gone from alpha's store there is no name left to show, so the label falls back to a
  // general one.
  EXPECT_EQ(LabelOf(&place), "your paired machine");
}

// Wraps an ordinary local place over a folder laid out like beta's kept copies, and checks the
// labels, the refusal of writes and that reading still works.
TEST(KeptPlace, IsNamedForWhatItKeepsAndIsReadOnly) {
  ::qv::testing::TempDir dir{"qv-kept"};
  // Sixty-four letters stand where the host id goes, followed by the app id and the file name.
  const std::string name = "quorvane-backups/" + std::string(64, 'a') + "/a1/20260101-030000-nightly.backup";
  ASSERT_TRUE(base::MkdirAll(dir / ("kept/" + name.substr(0, name.rfind('/'))), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir / ("kept/" + name), "bytes", 0600));
  auto f = backup::NewLocal("kept", "machine", dir / "kept");
  ASSERT_TRUE(f);
  KeptPlace kept(std::move(*f));
  EXPECT_EQ(LabelOf(&kept), "the copies kept for other machines");
  EXPECT_EQ(TitleOf(&kept), "Kept for other machines");
  // A null place means the computer itself.
  EXPECT_EQ(LabelOf(nullptr), "this computer");
  const base::Context ctx = base::Context::Background();
  base::StringReader r("new");
  // Both calls run while the list is built, before the first check. They have to fail with the
  // same message.
  for (const base::Status& st : {kept.Put(ctx, name, r), kept.Delete(ctx, name)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "the copies kept for other machines are read-only here");
  }
  auto listed = kept.List(ctx, "quorvane-backups/");
  ASSERT_TRUE(listed);
  // The object is still listed after the refused delete, and the read below returns the old bytes
  // and not "new", so the refused put wrote nothing.
  ASSERT_EQ(listed->size(), 1u);
  auto got = kept.Get(ctx, name);
  ASSERT_TRUE(got);
  EXPECT_EQ(ReadAll(**got), "bytes") << "nothing changed";
}

}  // namespace
}  // namespace qv::daemon
