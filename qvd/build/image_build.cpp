/*
 * Turns an image request into a digest in three stages: choose the Dockerfile text, put its bases
 * into a work folder under a disk limit, then solve. Arguments and base names are checked before
 * anything is written to disk, and the builder is leased only after the first round of pulls, so a
 * refused request never holds it. During the solve the calling thread runs the Solver while a
 * second thread pops StatusQueue and feeds Progress, which splits output between the user's log
 * and the journal. Guards declared along the way undo each stage on every return, in reverse
 * order.
 */
#include "qvd/build/image_build.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "base/files.h"
#include "base/text.h"
#include "fmt/format.h"
#include "qvd/build/base_image.h"
#include "qvd/build/builder.h"
#include "qvd/build/disk_watch.h"
#include "qvd/build/dockerfile.h"
#include "qvd/build/script.h"
#include "qvd/build/source.h"
#include "qvd/detect/compose.h"
#include "qvd/registry/client.h"
#include "qvd/registry/store.h"
#include "qvd/runtime/containerd.h"
#include "qvd/safefs/safefs.h"

namespace qv::build {

void StatusQueue::Push(SolveStatus s) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !slot_; });
  // Once closed, a message is dropped rather than waited on, so a late sender can't hang after the
  // reader has gone.
  if (closed_) return;
  slot_ = std::move(s);
  cv_.notify_all();
  // Unbuffered: the sender waits until the reader has it.
  cv_.wait(l, [&] { return closed_ || !slot_; });
}

void StatusQueue::Close() {
  std::lock_guard l(mu_);
  // The slot is left as it is, so a message already in it still reaches Pop. Closing twice does no
  // harm, which BuildImage relies on.
  closed_ = true;
  cv_.notify_all();
}

std::optional<SolveStatus> StatusQueue::Pop() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || slot_; });
  // Tests the slot and not closed_, so the last message is handed out before the end is reported.
  if (!slot_) return std::nullopt;
  std::optional<SolveStatus> out = std::move(slot_);
  // Moving out of an optional leaves it engaged. Without the reset, senders would wait forever and
  // the next Pop would return an emptied message.
  slot_.reset();
  cv_.notify_all();
  return out;
}

bool UserStep(std::string_view instruction) {
  return instruction == "RUN" || instruction == "COPY" || instruction == "ADD" || instruction == "WORKDIR";
}

namespace {

const re2::RE2& VertexName() {
  // "[build 2/5] RUN npm ci" gives "RUN" and " npm ci"; the stage may be absent, as in "[2/5] COPY
  // . .". Names without a step count, such as "[internal] load metadata", don't match and so count
  // as the builder's own.
  static const re2::RE2 re(R"(^\[(?:[^\]]+ )?\d+/\d+\] ([A-Z]+)\b(.*)$)");
  return re;
}
// The same names, with the stage and the step's place.
const re2::RE2& NumberedVertex() {
  static const re2::RE2 re(R"(^\[(?:([^\]]+) )?(\d+)/(\d+)\] ([A-Z]+\b.*)$)");
  return re;
}
constexpr std::string_view kExporting = "exporting to image";

// The step a vertex that has just begun stands for, if it is one.
std::optional<BuildStep> StepOf(const std::string& name) {
  if (name == kExporting) return BuildStep{};
  BuildStep s;
  std::string instruction;
  // "[build 2/5] RUN npm ci" fills stage "build", n 2 and of 5. A number too large for an int
  // fails the match, and the vertex is then no step.
  if (!re2::RE2::FullMatch(name, NumberedVertex(), &s.stage, &s.n, &s.of, &instruction)) return std::nullopt;
  s.instruction = Shorten(base::TrimSpace(instruction));
  return s;
}

}  // namespace

// Vertexes are handled before logs, so a log line can belong to a step first named in the same
// message. names_ and shown_ last across calls, because later messages may refer to a vertex by
// digest alone.
void Progress::Status(const SolveStatus& s) {
  for (const Vertex& v : s.vertexes) {
    names_[v.digest] = v.name;
    std::string instr, rest;
    const bool user = re2::RE2::FullMatch(v.name, VertexName(), &instr, &rest) && UserStep(instr);
    // A vertex can come again in later messages as its state changes; shown_ keeps it from being
    // announced twice.
    if (v.started && !shown_.count(v.digest)) {
      shown_[v.digest] = true;
      if (steps_)
        if (std::optional<BuildStep> step = StepOf(v.name)) steps_(*step);
      if (user) {
        user_(v.name + "\n");
      } else {
        journal_("qv: buildkit: " + v.name + "\n");
      }
    }
    if (!v.error.empty()) {
      journal_("qv: buildkit: " + v.name + ": " + v.error + "\n");
      // When one step fails, steps running beside it can end with "context canceled". Skipping
      // those keeps the step that really failed, even if a cancelled one is reported first.
      if (user && failed_.empty() && v.error.find("context canceled") == std::string::npos)
        failed_ = Shorten(instr + rest);
    }
  }
  for (const VertexLog& l : s.logs) {
    auto it = names_.find(l.vertex);
    std::string instr, rest;
    // Output of a vertex not yet named goes to the journal, not to the user.
    const bool user = it != names_.end() && re2::RE2::FullMatch(it->second, VertexName(), &instr, &rest) &&
                      UserStep(instr);
    if (user) {
      user_(l.data);
    } else {
      journal_(l.data);
    }
  }
}

namespace {

constexpr int64_t kDefaultImageDisk = int64_t{4} << 30;
constexpr size_t kUserLogCap = size_t{32} << 20;

base::Err DockerfileErr(std::string reason, base::Err cause = {}, int line = 0) {
  ImageError e;
  e.failure = "dockerfile";
  e.line = line;
  e.reason = std::move(reason);
  e.err = std::move(cause);
  return base::Err::Make<ImageError>(std::move(e));
}

base::Err ImageErr(std::string failure, base::Err cause, std::string tail = "", std::string step = "") {
  ImageError e;
  e.failure = std::move(failure);
  e.step = std::move(step);
  e.tail = std::move(tail);
  e.err = std::move(cause);
  return base::Err::Make<ImageError>(std::move(e));
}

// Gives a size error the kBuilding code, so that running over the limit reads the same whether the
// watch or a later measurement found it.
base::Err Full(base::Err size) { return base::Err::Make<Error>(std::string(kBuilding), 0, "", std::move(size)); }

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A relative folder of a compose file that stays inside the project.
base::Result<std::string> Inside(const std::string& root, std::string_view rel) {
  std::string clean = base::CleanSlashPath(rel.empty() ? "." : std::string(rel));
  // Only a whole ".." component at the front is refused: "../lib" fails, while a folder named
  // "..lib" passes.
  if (clean == ".." || clean.rfind("../", 0) == 0 || (!clean.empty() && clean[0] == '/'))
    return base::New("build: " + base::Quote(rel) + " is outside the project");
  return clean == "." ? root : root + "/" + clean;
}

base::Status MakePrivateDir(const std::string& dir) {
  // mkdir fails on a folder that exists, so a second build with the same id is turned away instead
  // of sharing the first one's files.
  if (::mkdir(dir.c_str(), 0700) != 0) return base::SysErr("build: mkdir " + dir, errno);
  return base::Ok();
}

// The work folder goes however the build returns, once it was made.
struct WorkDir {
  std::string path;
  ~WorkDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

base::Result<ImageResult> Builder::BuildImage(const base::Context& ctx, const ImageBuild& in, const Journal& out) const {
  ImageResult res;
  // The id becomes both a folder under root and part of the image name, so it is checked before
  // either is used.
  if (!ValidID(in.id)) return base::New("build: bad id " + base::Quote(in.id));
  res.name = std::string(runtime::kLocalImagePrefix) + "/build/" + in.id;
  const Journal say = journal ? journal : Journal([](std::string_view) {});

  // The Dockerfile, and where the build's files come from.
  std::string text;
  bool written = false;      // the build writes the Dockerfile to its own folder
  bool empty_ctx = false;    // the context is an empty folder of the build's
  std::string context_dir;   // otherwise this folder
  std::map<std::string, std::string> compose_args;
  bool compose = false;
  if (in.dockerfile) {
    text = *in.dockerfile;
    written = empty_ctx = true;
    say(fmt::format("qv: image build {}: Quorvane's Dockerfile\n{}", in.id, text));
  } else {
    // A failed detection, or a plan that is neither generated nor compose, falls through to the
    // Dockerfile in the source folder.
    auto plan = detect::Detect(in.context);
    if (plan && plan->Generated()) {
      QV_ASSIGN(text, GenerateDockerfile(*plan, pins));
      res.stack = plan->framework;
      written = true;
      context_dir = in.context;
      say(fmt::format("qv: image build {}: generated Dockerfile for {}\n{}", in.id, plan->String(), text));
    } else if (plan && plan->framework == "compose" && plan->compose) {
      const detect::ComposeApp& c = *plan->compose;
      compose = true;
      res.port = c.port;
      // The solve asks for a file named "Dockerfile", but a compose service may name another or
      // only an image, so the text is written out under that name.
      written = true;
      if (!c.image.empty()) {
        if (auto ref = registry::ParseReference(c.image); !ref)
          return DockerfileErr("`" + Shorten(c.image) + "` isn't an image name", ref.error());
        text = "FROM " + c.image + "\n";
        empty_ctx = true;
        say(fmt::format("qv: image build {}: compose service {} image {}\n", in.id, base::Quote(c.service),
                        base::Quote(c.image)));
      } else {
        auto dir = Inside(in.context, c.context);
        if (!dir) return DockerfileErr("its build context can't be read", dir.error());
        auto tree = safefs::Open(*dir);
        if (!tree) return DockerfileErr("its build context can't be read", tree.error());
        const std::string file = c.dockerfile.empty() ? "Dockerfile" : c.dockerfile;
        auto got = tree->ReadRegular(file, kMaxDockerfileBytes);
        (void)tree->Close();
        if (!got) return DockerfileErr("it can't be read", got.error());
        text = std::move(*got);
        context_dir = *dir;
        if (c.args) compose_args = *c.args;
        say(fmt::format("qv: image build {}: compose service {} context {} dockerfile {}\n", in.id,
                        base::Quote(c.service), base::Quote(c.context), base::Quote(file)));
      }
    } else {
      QV_ASSIGN(safefs::Tree tree, safefs::Open(in.context));
      auto got = tree.ReadRegular("Dockerfile", kMaxDockerfileBytes);
      (void)tree.Close();
      if (!got) return DockerfileErr("it can't be read", got.error());
      text = std::move(*got);
      context_dir = in.context;
    }
  }

  // Build arguments: none for a Dockerfile of the caller's.
  std::map<std::string, std::string> args;
  if (!in.dockerfile) {
    if (!in.args.empty()) {
      for (const auto& [name, value] : in.args) {
        if (!KeyBuildVar(name + "=" + value)) return base::New("build: " + base::Quote(name) + " isn't a public build arg");
      }
      args = in.args;
      // Compose values win over the caller's: MODE=a from the caller and MODE=b from compose build
      // with MODE=b.
      for (const auto& [name, value] : compose_args) args[name] = value;
    } else {
      args = compose_args;
    }
    for (const auto& [name, value] : args) {
      // BUILDKIT_ arguments steer the builder itself, and one of them is set below for the
      // project. The comparison ignores case, so "buildkit_syntax" is refused too.
      if (Upper(name).rfind("BUILDKIT_", 0) == 0) {
        ImageError e;
        e.failure = "syntax";
        return base::Err::Make<ImageError>(std::move(e));
      }
    }
  }
  (void)compose;
  // The arguments go along because a FROM line can take its base from an ARG.
  QV_ASSIGN(std::vector<BaseImage> bases, ScanDockerfile(ctx, text, args));
  // The mirror stands in for the default public registry: its images are
  // asked for there, at the pin the table gives unless an earlier build
  // recorded one.
  std::map<std::string, std::string> recorded = in.bases;
  if (!mirror.empty()) {
    for (BaseImage& b : bases) {
      if (b.ref.domain != registry::kDefaultDomain) continue;
      // Only the domain changes. The key stays as it was, since the base's named context is built
      // from it.
      b.ref.domain = mirror;
      auto pin = pins.pins.find(b.key);
      // A pin in the Dockerfile comes first, then a recorded one, then the table. The recorded
      // lookup is tested last, so an entry that operator[] creates is filled at once.
      if (b.pinned.empty() && pin != pins.pins.end() && recorded[b.key].empty()) recorded[b.key] = pin->second;
    }
  }

  std::optional<registry::Client> own_registry;
  registry::ImageRegistry* reg = registry;
  BaseRules rules{git_net, mirror};
  if (!image_ca.empty()) rules.net.ca_file = image_ca;
  // The client is built from rules, so the CA file has to be set before this.
  if (reg == nullptr) reg = &own_registry.emplace(RegistryOptions(rules));

  const std::string work = root + "/" + in.id;
  {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return base::New("build: mkdir " + root + ": " + ec.message());
  }
  QV_TRY(MakePrivateDir(work));
  // Armed only after mkdir succeeded; otherwise a build refused for a duplicate id would delete
  // the running build's folder. Being declared early, it runs after the lease is released.
  WorkDir cleanup{work};
  QV_TRY(MakePrivateDir(work + "/bases"));
  QV_ASSIGN(registry::Store store, registry::Store::Open(work + "/bases"));

  // The request's limit comes first, then the builder's, then 4 GiB.
  int64_t limit = in.disk_limit > 0 ? in.disk_limit : disk_limit > 0 ? disk_limit : kDefaultImageDisk;
  auto pulls = base::Context::WithCancel(ctx);
  // The watch gets the cancel function of the pulls' own context, so stopping them leaves ctx
  // usable for the rest of the build.
  DiskWatch watch(pulls.ctx, work, limit, pulls.cancel);

  SolveOptions opts;
  opts.frontend = "dockerfile.v0";
  opts.attrs["filename"] = "Dockerfile";
  for (const auto& [name, value] : args) opts.attrs["build-arg:" + name] = value;
  // Keeps cache mounts with the same id in different projects apart. It is set after the BUILDKIT_
  // check, which would refuse it.
  if (!in.project.empty()) opts.attrs["build-arg:BUILDKIT_CACHE_MOUNT_NS"] = in.project;
  // A base the builder holds already is not pulled again: its digest is
  // its content, and it passed the checks below when it was first pulled.
  std::vector<std::pair<const BaseImage*, std::string>> held;
  for (const BaseImage& b : bases) {
    if (has_base) {
      auto pinned = PinBase(pulls.ctx, rules, *reg, recorded, b);
      if (!pinned) {
        pulls.cancel();
        return pinned.error();
      }
      // Keeps what follows the last "@": "host/python@sha256:ab" gives "sha256:ab".
      std::string digest = pinned->substr(pinned->rfind('@') + 1);
      if (has_base(pulls.ctx, digest)) {
        res.bases[b.key] = *pinned;
        // "bases" is the store name given to the solve in opts.stores.
        opts.attrs["context:" + b.key] = "oci-layout://bases@" + digest;
        held.emplace_back(&b, std::move(digest));
        continue;
      }
      recorded[b.key] = *pinned;
    }
    auto pulled = PullBase(pulls.ctx, rules, *reg, store, recorded, res.bases, b);
    if (!pulled) {
      // The watch is asked before the pull's error is returned: a pull it cancelled fails with a
      // mere cancellation, and the size is the real cause.
      base::Err over = watch.Stop();
      pulls.cancel();
      if (over) return Full(over);
      return pulled.error();
    }
    opts.attrs["context:" + b.key] = *pulled;
  }
  if (base::Err over = watch.Stop()) {
    pulls.cancel();
    return Full(over);
  }
  pulls.cancel();
  // One more measurement once the watch has stopped. Exactly the limit still passes, and a failed
  // measurement doesn't fail the build.
  if (safefs::Usage u = safefs::Size(work); !u.err && static_cast<int64_t>(u.bytes) > limit)
    return Full(base::Err::Make<SizeError>(false, static_cast<int64_t>(u.bytes), limit));

  if (!buildkit) return ImageErr("no_builder", base::New("no builder"));
  if (empty_ctx) {
    QV_TRY(MakePrivateDir(work + "/context"));
    context_dir = work + "/context";
  }
  std::string dockerfile_dir = context_dir;
  if (written) {
    QV_TRY(MakePrivateDir(work + "/dockerfile"));
    // A folder of its own keeps the written Dockerfile out of the project's sources and out of the
    // build context.
    dockerfile_dir = work + "/dockerfile";
    QV_TRY(base::WriteFileAtomic(dockerfile_dir + "/Dockerfile", text, 0600));
  }

  auto lease = buildkit(ctx);
  if (!lease) return ImageErr("no_builder", lease.error());
  struct Release {
    std::function<void()> f;
    ~Release() {
      if (f) f();
    }
  } release{lease->release};
  // Only a build's trim drops a base, and no build runs while this one
  // holds the builder: one dropped since it was asked after is pulled now.
  for (const auto& [b, digest] : held) {
    if (has_base(ctx, digest)) continue;
    // Uses ctx because the pulls' context is cancelled by now. The attribute set earlier already
    // names this digest in the store, so the returned value isn't needed.
    QV_TRY(PullBase(ctx, rules, *reg, store, recorded, res.bases, *b));
  }
  if (!held.empty()) {
    // The watch no longer runs during these late pulls, so the folder is measured again.
    if (safefs::Usage u = safefs::Size(work); !u.err && static_cast<int64_t>(u.bytes) > limit)
      return Full(base::Err::Make<SizeError>(false, static_cast<int64_t>(u.bytes), limit));
  }

  // The clock starts here, so time spent on pulls and on getting the lease doesn't count against
  // the solve.
  auto solve = base::Context::WithTimeout(ctx, image_timeout.count() > 0
                                                   ? std::chrono::duration_cast<base::Clock::duration>(image_timeout)
                                                   : std::chrono::duration_cast<base::Clock::duration>(kImageTimeout));
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_solve{solve.cancel};

  opts.locals["context"] = context_dir;
  opts.locals["dockerfile"] = dockerfile_dir;
  opts.stores["bases"] = work + "/bases";
  opts.export_type = "image";
  opts.exports["name"] = res.name;
  // One app's builds share their cached steps; service images have none.
  if (!in.project.empty()) opts.exports["cache"] = in.project;

  std::string pins_text;
  for (const auto& [k, v] : res.bases) pins_text += (pins_text.empty() ? "" : " ") + k + ":" + v;
  say(fmt::format("qv: image build {}: bases map[{}]\n", in.id, pins_text));
  if (out) out("qv-step: building\n");

  // The author's lines go to the build log up to its cap, and to the tail
  // the error reports quote.
  TailBuffer tail(65536);
  size_t written_bytes = 0;
  // Both sinks and in.steps run on the reader thread, so tail, written_bytes and progress may be
  // read here only after the join.
  Progress progress(
      [&](std::string_view s) {
        tail.Write(s);
        if (out && written_bytes < kUserLogCap) {
          // The chunk that crosses the cap is cut: with 10 bytes left, 25 bytes pass on their
          // first 10. The tail still gets the whole chunk.
          std::string_view part = s.substr(0, std::min(s.size(), kUserLogCap - written_bytes));
          written_bytes += part.size();
          out(part);
        }
      },
      say, in.steps);
  StatusQueue queue;
  // The reader must be running before Solve starts, since Push blocks until its message is taken.
  std::thread reader([&] {
    while (auto s = queue.Pop()) progress.Status(*s);
  });
  auto solved = lease->solver->Solve(solve.ctx, opts, queue);
  // Ends the reader's loop even if the solver returned without closing; the join would otherwise
  // never finish.
  queue.Close();
  reader.join();

  if (!solved) {
    const base::Err& err = solved.error();
    say(fmt::format("qv: image build {}: {}\n", in.id, err.Message()));
    // The caller's context is tested first because its cancellation also ends the solve's context.
    // If only the latter is done, the time limit ran out.
    if (ctx.Done()) return ctx.Error();
    if (solve.ctx.Done()) return ImageErr("timeout", err, tail.Text());
    const std::string msg = err.Message();
    // These refusals are known only by their message text. They are reported as Dockerfile faults,
    // since the solve is given no entitlements and a retry would end the same way.
    if (msg.find("network.host is not allowed") != std::string::npos)
      return DockerfileErr("RUN --network=host isn't allowed", err);
    if (msg.find("security.insecure is not allowed") != std::string::npos)
      return DockerfileErr("RUN --security=insecure isn't allowed", err);
    // The step is empty when no step of the author's failed.
    return ImageErr("step_failed", err, tail.Text(), progress.Failed());
  }
  auto d = solved->exporter.find("containerimage.digest");
  // A solve that succeeds without a sha256 digest is an error, as the result would have nothing to
  // identify the image by.
  if (d == solved->exporter.end() || d->second.rfind("sha256:", 0) != 0)
    return base::New("build: buildkitd returned no image digest for " + in.id);
  res.digest = d->second;
  say(fmt::format("qv: image build {}: done {}\n", in.id, res.digest));
  return res;
}

}  // namespace qv::build
