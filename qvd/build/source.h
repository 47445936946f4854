// Getting an app's source into a build's work folder with the rights of the
// user who asked for the build, never with root's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "qvd/build/gitnet.h"
#include "qvd/build/image_build.h"
#include "qvd/detect/plan.h"
#include "qvd/registry/pins.h"
#include "qvd/runtime/description.h"
#include "qvd/uploads/uploads.h"

namespace qv::registry {
class ImageRegistry;
}

namespace qv::build {

// Where a build's log lines go.
using Journal = std::function<void(std::string_view)>;

// A git link to fetch; fetching one is its own step of the build.
struct GitSource {
  std::string url;
  std::string ref;    // branch or tag; empty: the default branch
  std::string token;  // the app's token for the link's host, if any
};

struct Source {
  std::string repo;  // an absolute path: a folder, a page or a zip
  std::shared_ptr<const GitSource> git;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t disk_limit = 0;             // bytes; 0 or less: the builder's
  std::vector<std::string> env;       // NAME=value build variables of an app
  std::vector<std::string> site_env;  // used instead of env for a website
  std::vector<std::string> keys;      // public keys the build may see
};

struct Result {
  std::string id;
  std::string dir;     // the build's work folder
  std::string source;  // <dir>/src once fetched
  std::string output;  // <dir>/out
  detect::Plan plan;
  std::string log;      // <dir>/build.log
  std::string commit;   // git sources only
  std::string message;  // the commit's first line, git sources only
  // The output is this process's own copy of the source's files (a plan
  // with nothing to run), in the work folder's part only it can reach;
  // whole: of the whole source folder. What the release store may link
  // rather than copy (releases::Taking).
  bool own_output = false;
  bool whole_output = false;
  // The source is a folder this process wrote itself from what the helper
  // sent (ReceiveFolder): its own folders and regular files, nothing else.
  bool own_source = false;
  // The bytes of the source's regular files as this process wrote them
  // when it received the folder (own_source), so that the disk limit needs
  // no walk of it; -1: not counted.
  int64_t source_bytes = -1;
};

struct Builder {
  // Holds every build's work folder.
  std::string root;
  // The disk limit of a build whose source names none; 0 or less: 4 GiB.
  int64_t disk_limit = 0;
  // The daemon's own program, for "internal-copy".
  std::string self;
  // Gives a path to a user without following a final link.
  std::function<base::Status(const std::string& path, int64_t uid, int64_t gid)> chown;
  Journal journal;
  // Runs the removal of a work folder off Remove's path, once Remove moved
  // it out of root (into <root>-gone, which Sweep empties too). Unset:
  // Remove removes it before it returns.
  std::function<void(std::function<void()>)> later;

  // The sandbox that runs a plan's install and build commands. Without an
  // engine such a plan fails with ErrNoSandbox; the rest stays the same.
  runtime::Engine* engine = nullptr;
  // The build container's image, pinned by digest.
  std::string image;
  runtime::Class sandbox_class = runtime::DefaultClass;
  runtime::Network network;  // the site-build network
  int64_t memory_mb = 4096;
  double cpus = 2;
  std::chrono::nanoseconds timeout = std::chrono::minutes(20);
  // When set, each build's final container settings are written to
  // <spec_dump>/<id>.json.
  std::string spec_dump;

  // Git sources: the program, the limits of one fetch (when any is 0 or
  // below, all three take their defaults: 20,000 entries, 2 GiB of blobs,
  // 10 minutes) and the network rules.
  std::string git = "git";
  int64_t git_max_files = 0;
  int64_t git_max_size = 0;
  std::chrono::nanoseconds git_timeout{0};
  GitNet git_net;

  // Image builds: the connection to the builder (unset: no builder), the
  // registry the bases come from (unset: the registry client over
  // git_net, with the mirror), the time a solve may take (0 or less: 30
  // minutes), and the pin table of generated Dockerfiles' bases.
  BuildkitFunc buildkit;
  // Whether the builder holds the base of a pinned digest already (unset:
  // never), so that a build pulls only the bases it lacks.
  std::function<bool(const base::Context&, std::string_view digest)> has_base;
  registry::ImageRegistry* registry = nullptr;
  std::chrono::nanoseconds image_timeout{0};
  std::string mirror;
  std::string image_ca;  // the mirror's PEM roots; empty: git_net's
  registry::PinTable pins;

  // Builds the image of in (image_build.cpp). out gets the author's steps
  // and their output, after the line "qv-step: building". The work folder
  // <root>/<id> is gone when this returns.
  base::Result<ImageResult> BuildImage(const base::Context& ctx, const ImageBuild& in, const Journal& out) const;

  // Gets the source into result.source (made here as <dir>/src).
  base::Status Fetch(const base::Context& ctx, const Source& src, Result& result, const Journal& user) const;
  // A process that runs argv as uid and gid; the caller sets its
  // environment and streams. It is killed when ctx ends.
  base::Result<base::Command> Command(int64_t uid, int64_t gid, std::vector<std::string> argv) const;
  // Copies from into to as the source's user.
  // Fetches src.git's one commit into dest (an empty folder the
  // requester owns) as the requester; fills result.commit and
  // result.message. user reads "Fetched commit <12 hex>." and the notes;
  // git's own words go to journal. A failure is a GitError (or the
  // caller's context error) and leaves no dest behind.
  base::Status FetchGit(const base::Context& ctx, const Source& src, const std::string& dest, Result& result,
                        const Journal& user, const Journal& journal) const;
  // The commit that src.git's ref (or the remote's default branch) points
  // to, asked as src.uid; branch is the default branch's name when no ref
  // is given.
  struct Remote {
    std::string commit;
    std::string branch;
  };
  base::Result<Remote> LsRemote(const base::Context& ctx, const Source& src) const;
  // received, when given, gets the bytes of a folder the helper sent to
  // this process, or -1 for a copy the helper wrote itself.
  base::Status CopyAs(const base::Context& ctx, const Source& src, const std::string& from, const std::string& to,
                      const Journal& journal, int64_t* received = nullptr) const;

  // Fetches the source into <root>/<id>, settles its plan and fills the
  // output folder. log receives what a user reads, with the marker lines
  // "qv-say: reading" and "qv-say: found <kind>". out gets the paths as
  // soon as the id is accepted, so they come back with failures too; the
  // work folder stays, whatever the outcome, until Remove.
  base::Status Build(const base::Context& ctx, const std::string& id, const Source& src, const Journal& log,
                     Result& out) const;
  // The same with the caller's plan; nothing is detected.
  base::Status BuildPlan(const base::Context& ctx, const std::string& id, const Source& src,
                         const detect::Plan& plan, const Journal& log, Result& out) const;
  // Deletes <root>/<id> with everything in it; with later, <root>/<id> is
  // gone when this returns and its content goes after.
  base::Status Remove(const std::string& id) const;
  // Deletes every work folder under root and whatever <root>-gone holds:
  // what builds a crash interrupted left. Only for when no build runs.
  base::Status Sweep() const;

 private:
  base::Status build(const base::Context& ctx, const std::string& id, const Source& src, const detect::Plan* plan,
                     const Journal& log, Result& out) const;
};

// The body of "internal-copy": exit 0 copied, 1 refused or failed, 2 usage
// or run as root. A refusal goes to out as the helper's result line.
int CopyMain(const std::vector<std::string>& args, int out_fd, int err_fd);

// The copy itself, as whoever runs it: a folder without version-control and
// dependency folders, a page as index.html, a zip unpacked (statfs measures
// the disk it would fill).
base::Status CopySource(const std::string& from, const std::string& to, const uploads::StatfsFunc& statfs = uploads::Statfs);

// A folder handed from the helper to the daemon file by file. SendFolder,
// run as the requester, walks from (no link followed, only folders and
// regular files, no version-control or dependency folders) and sends each
// folder's path, and each file's path with a descriptor it opened for
// reading, on the SOCK_SEQPACKET socket sock. ReceiveFolder, in the daemon,
// writes them into the folder to (its own, shut to others) until the other
// end closes: the folder is read with the requester's rights alone, and the
// copy is the daemon's, which a release may link instead of copying again.
// A path that is not plainly relative, a descriptor of anything but a
// regular file or a message of another form fails the copy.
base::Status SendFolder(const std::string& from, int sock);
// ReceiveFolder gives the bytes it wrote: the sum of the copied files' sizes.
base::Result<uint64_t> ReceiveFolder(int sock, const std::string& to);

// "page", "zip" or "" from a file name's extension.
std::string FileKind(std::string_view name);

// Moves the contents of a lone top folder up into folder.
base::Status LiftTopFolder(const std::string& folder);

}  // namespace qv::build
