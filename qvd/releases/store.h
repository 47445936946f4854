// Every app's releases on disk. A release is an immutable folder
// <root>/<app>/releases/<seq>-<hex> holding source/, output/ and
// release.json; the symbolic link <root>/<app>/current names the live one
// and changes only by renaming a new link over it, so a reader sees either
// the old release or the new one, never a mixture, whenever the daemon
// stops.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "qvd/releases/record.h"

namespace qv::releases {

// "releases: no release".
const base::Err& ErrNoRelease();

// The app's releases together with new content are over its byte limit even
// after every release that could go was removed.
class TooBigError : public base::ErrorBase {
 public:
  TooBigError(int64_t size, int64_t limit) : size_(size), limit_(limit) {}
  std::string Message() const override;
  int64_t Size() const { return size_; }
  int64_t Limit() const { return limit_; }

 private:
  int64_t size_, limit_;
};

// Whether name has the form of a release id, <digits>-<lower-case hex>,
// with digits that fit a 64-bit number; *seq receives them.
bool ParseID(std::string_view name, int64_t* seq);

// A record read back, with the error that spoiled it (what was decoded comes
// back beside a decode error; a read error gives an empty record).
struct ReadResult {
  Release release;
  base::Err err;
};

// What Stage may do with the trees it is given besides copying them.
// own_output: out is a copy this process made of a build's files, in a
// folder nobody else can reach, and it goes once the release is made: its
// files become the release's output by hard links (copy.h, LinkWebsite).
// source_in_output as well: out holds everything of src a source copy
// takes (a website published as it is), so the source is linked from out
// too and src is not read again.
struct Taking {
  bool own_output = false;
  bool source_in_output = false;
};

class Store {
 public:
  using NowFunc = std::function<Time()>;
  using LimitFunc = std::function<int64_t(const std::string& app)>;

  // root holds one folder per app; without a clock the system clock stamps
  // new releases.
  explicit Store(std::string root, NowFunc now = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The byte limit of an app's releases when limit_for gives none (0 or
  // less); 0 or less here means no limit.
  int64_t max_bytes = 0;
  LimitFunc limit_for;
  // Runs the removal of the releases a switch leaves behind once the
  // switch is done, off its caller's path: they are renamed out of the
  // list first (.old-*, which Sweep removes after a crash). Unset: they
  // are removed before the switch returns.
  std::function<void(std::function<void()>)> later;

  // Paths and reading; these take no lock.
  std::string Dir(const std::string& app, const std::string& id) const;
  std::string DumpPath(const std::string& app, const std::string& id) const;
  // The live release id, "" when the link can't be read.
  std::string CurrentID(const std::string& app) const;
  // The live release's folder with every link resolved; ErrNoRelease when
  // the link or its target is missing.
  base::Result<std::string> Current(const std::string& app) const;
  // How many times this store moved a `current` link. This store is the
  // only writer of those links, so a reader that took the number before
  // reading a link may keep what it read for as long as the number stays:
  // the per-request reads of the link are spared.
  uint64_t Switches() const { return switches_.load(std::memory_order_acquire); }
  // The app's releases, oldest first. Ids and seqs come from folder names.
  base::Result<std::vector<Release>> List(const std::string& app) const;
  static ReadResult Read(const std::string& folder);
  // Bytes in regular files under the live release; 0 without one.
  base::Result<int64_t> LiveSize(const std::string& app) const;

  // Removes what an interrupted staging or switch left in every app's
  // folder (staging folders, unrenamed links, releases left behind whose
  // removal had not ended); for the start, before any release is made.
  base::Status Sweep();

  // Making releases live; these hold the store lock.
  base::Result<Release> Stage(const std::string& app, const std::string& src, const std::string& out,
                              const std::string& kind, Taking take = {});
  base::Status Switch(const std::string& app, const std::string& id);
  base::Result<Release> Undo(const std::string& app);
  base::Status Discard(const std::string& app, const std::string& id);
  base::Result<Release> Publish(const std::string& app, const std::string& folder);
  base::Result<Release> PublishBuilt(const std::string& app, const std::string& source, const std::string& output,
                                     const std::string& kind, Taking take = {});

  // Record updates; an unknown id gives ErrNoRelease.
  base::Status SetCommit(const std::string& app, const std::string& id, const std::string& commit,
                         const std::string& message);
  base::Status SetWorkers(const std::string& app, const std::string& id, const std::vector<Worker>& workers);
  base::Status SetReleaseCommand(const std::string& app, const std::string& id, const std::string& command);
  base::Status SetRevalidate(const std::string& app, const std::string& id, int64_t seconds);
  base::Status SetImage(const std::string& app, const std::string& id, const Image& image);
  base::Status MarkPreviewOnly(const std::string& app, const std::string& id);
  // Makes room under the app's limit for a new image of release id,
  // removing old releases if need be, or fails with TooBigError.
  base::Status FitImage(const std::string& app, const std::string& id, int64_t image_size);

 private:
  std::string appDir(const std::string& app) const;
  int64_t limit(const std::string& app) const;
  base::Status fit(const std::string& app, const std::vector<Release>& releases, int64_t new_size);
  // The bytes of a release's folder, measured once: a release never
  // changes, so its size is kept while its folder is the one measured.
  base::Result<int64_t> releaseBytes(const std::string& app, const std::string& id);
  base::Status switchTo(const std::string& app, const std::string& id);
  void prune(const std::string& app, const std::vector<Release>& releases, const std::string& was);
  base::Status remove(const std::string& app, const std::string& id);
  // remove, with the folder's own removal handed to later when it is set.
  base::Status retire(const std::string& app, const std::string& id);
  base::Status writeMeta(const std::string& app, const Release& r);
  base::Status update(const std::string& app, const std::string& id, const std::function<void(Release&)>& change,
                      bool quote_id_in_error = false);
  base::Result<Release> publish(const std::string& app, const std::string& source, const std::string& output,
                                const std::string& kind, Taking take);

  std::string root_;
  NowFunc now_;
  std::mutex mu_;  // one lock for every app: staging, switching, records, removal
  // A folder made anew (a deleted app's id used again) has another
  // change time, whatever inode number it gets.
  struct Measured {
    dev_t dev;
    ino_t ino;
    int64_t ctime_s, ctime_ns;
    int64_t bytes;
  };
  std::map<std::string, Measured> sizes_;  // by <app>/<id>, under mu_
  std::atomic<uint64_t> switches_{0};
};

namespace testing {
// Called with a step's name at each step of a switch ("link" once the
// temporary link exists, "renamed" once it is the live link, "pruned" after
// each release pruned). Tests use it to stop a process between steps. Pass
// nullptr to remove.
void SetSwitchHook(std::function<void(std::string_view step)> hook);
}  // namespace testing

}  // namespace qv::releases
