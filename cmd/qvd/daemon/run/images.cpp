/*
 * Builds a release's container image from its source, keeps it under a name made of the app id and
 * digest, and removes images that no release names. BuildImage has the builder make the image in
 * BuildKit's namespace, copies it to the daemon's and then records it in the release store.
 * ImageFor returns the recorded image, or goes through BuildImage again when the image is gone. GC
 * and Sweep treat the store's release records as the list of what to keep, so an unrecorded image
 * is open to removal. The rest turns build failures into catalogue errors.
 */
#include "cmd/qvd/daemon/run/images.h"

#include <cctype>
#include <set>

#include "base/split.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "core/pagetext/pagetext.h"
#include "qvd/applog/applog.h"
#include "qvd/build/base_image.h"
#include "qvd/build/builder.h"
#include "qvd/detect/compose.h"
#include "qvd/detect/plan.h"
#include "qvd/publish/step_writer.h"
#include "qvd/releases/store.h"
#include "qvd/runtime/containerd.h"
#include "qvd/runtime/image_store.h"

namespace qv::daemon {
namespace {

// Nanoseconds since 1970 in base 36, lower case.
std::string Base36(int64_t n) {
  // Zero must be handled here, since the loop would leave an empty string. For example, 36 gives
  // "10" and 1295 gives "zz".
  if (n <= 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return out;
}

int64_t Nanos(const AppImages::Clock& now) {
  auto t = now ? now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The closing @ ends the app id, so listing by this prefix for app "shop" doesn't also return the
// images of "shop2".
std::string AppPrefix(const std::string& app) {
  return std::string(runtime::kLocalImagePrefix) + "/app/" + app + "@";
}

// The app id of a local app image name, or "".
std::string AppOf(const std::string& name) {
  if (!runtime::KeptImageDigest(name)) return "";
  const std::string head = std::string(runtime::kLocalImagePrefix) + "/app/";
  if (name.rfind(head, 0) != 0) return "";
  size_t at = name.find('@', head.size());
  return at == std::string::npos ? "" : name.substr(head.size(), at - head.size());
}

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char can hold for non-ASCII bytes.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string AppImageName(const std::string& app, const std::string& digest) { return AppPrefix(app) + digest; }

runtime::ImageStore* AppImages::Images() const { return u_.images ? u_.images() : nullptr; }

// An image counts as the release's only once SetImage succeeds; any earlier error leaves the
// release record without it.
base::Result<releases::Image> AppImages::BuildImage(const base::Context& ctx, const std::string& app,
                                                    const std::string& rel,
                                                    const std::map<std::string, std::string>& pins,
                                                    const build::Journal& out, const build::StepFeed& steps) {
  runtime::ImageStore* images = Images();
  releases::Store* store = u_.store ? u_.store() : nullptr;
  if (images == nullptr || store == nullptr || u_.builder == nullptr)
    return u_.engine_down(base::New("no image store"));

  build::ImageBuild in;
  in.id = "img-" + Base36(Nanos(u_.now));
  in.context = store->Dir(app, rel) + "/source";
  in.bases = pins;
  in.project = app;
  in.steps = steps;
  if (auto rec = u_.apps.Get(app)) {
    // A record without a positive disk size gets 4096 MB, which is 4294967296 bytes.
    int64_t mb = rec->resources && rec->resources->disk_mb > 0 ? rec->resources->disk_mb : 4096;
    in.disk_limit = mb * 1048576;
    for (const std::string& entry : u_.build_vars ? u_.build_vars(*rec) : std::vector<std::string>{}) {
      // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". An entry without one
      // is skipped.
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      // The name is compared in upper case, so a lower-case spelling of the prefix is skipped too,
      // while in.args keeps the name as written.
      std::string name = entry.substr(0, eq);
      // The builder's own settings are never the app's to give.
      if (Upper(name).rfind("BUILDKIT_", 0) == 0) continue;
      in.args[name] = entry.substr(eq + 1);
    }
  }
  QV_ASSIGN(build::ImageResult built, u_.builder->BuildImage(ctx, in, out));

  const std::string target = AppImageName(app, built.digest);
  // From here on a cancelled request no longer stops the work: the finished image is either copied
  // or removed from BuildKit's namespace, not abandoned halfway.
  const base::Context keep = base::Context::WithoutCancel(ctx);
  auto copied = images->CopyImage(keep, std::string(runtime::kBuildkitNamespace), built.name, target);
  if (!copied) {
    if (base::Status st = images->RemoveImage(keep, std::string(runtime::kBuildkitNamespace), built.name); !st)
      u_.log.Logf("qvd: remove built image {}: {}", built.name, st.error().Message());
    return base::Wrap(copied.error(), "copy the built image");
  }
  // The copy itself succeeded, so a source that couldn't be removed is only logged and the release
  // goes on.
  if (copied->SourceLeft)
    u_.log.Logf("qvd: remove built image {}: {}", built.name, copied->SourceLeft.Message());
  // This comes before SetImage so that an image refused here is not recorded. Its copy stays under
  // the app's prefix until GC finds that no release names it.
  QV_TRY(store->FitImage(app, rel, copied->Facts.Size));
  releases::Image img;
  img.ref = target;
  img.bases = built.bases;
  img.stack = built.stack;
  img.port = built.port;
  img.exposed = copied->Facts.Exposed;
  img.size = copied->Facts.Size;
  QV_TRY(store->SetImage(app, rel, img));
  std::string exposed;
  for (const std::string& p : img.exposed) exposed += (exposed.empty() ? "" : " ") + p;
  u_.log.Logf("qvd: {}: release {} image {} ({} bytes, exposes [{}])", app, rel, target, img.size, exposed);
  return img;
}

// Returns a usable image for the release, rebuilding only when the record or the image itself is
// missing. A rebuild replaces the release's image record.
base::Result<releases::Image> AppImages::ImageFor(const base::Context& ctx, const std::string& app,
                                                  const std::string& rel) {
  runtime::ImageStore* images = Images();
  releases::Store* store = u_.store ? u_.store() : nullptr;
  if (store == nullptr) return u_.engine_down(base::New("no image store"));
  // An unreadable release record is treated like one without an image: it leads to a rebuild with
  // no pinned bases and no port to keep.
  auto read = releases::Store::Read(store->Dir(app, rel));
  std::optional<releases::Image> old;
  if (!read.err) old = read.release.image;
  // A reference under another app's prefix also counts as missing: that app's GC looks only at its
  // own releases and would remove the image.
  bool missing = !old || !runtime::KeptImageDigest(old->ref) || AppOf(old->ref) != app;
  // An engine that keeps no images of its own (a test's) is asked for the
  // recorded one when the copy starts.
  if (images == nullptr) {
    if (!missing) return *old;
    return u_.engine_down(base::New("no image store"));
  }
  if (!missing) {
    auto info = images->ImageInfo(ctx, old->ref);
    // Only a definite "missing" leads to a rebuild. Any other failure is returned, so an engine
    // that can't answer doesn't set off a build.
    if (!info && base::Is(info.error(), runtime::ErrImageMissing)) {
      missing = true;
    } else if (!info) {
      return info.error();
    }
  }
  if (!missing) return *old;

  const std::string job = "rebuild-" + Base36(Nanos(u_.now));
  QV_ASSIGN(std::unique_ptr<applog::Writer> log, applog::Create(applog::BuildPath(u_.data_root, app, job)));
  u_.log.Logf("qvd: {}: release {} has no image here: rebuilding it from its source", app, rel);
  publish::StepWriter steps(nullptr, publish::SinkOf(*log));
  // Passing the recorded bases as pins asks for the same base images as the first build, not
  // whatever their tags name today.
  auto rebuilt = BuildImage(ctx, app, rel, old && old->bases ? *old->bases : std::map<std::string, std::string>{},
                            steps.Journal());
  (void)steps.Flush();
  (void)log->Close();
  if (!rebuilt) return rebuilt.error();
  // The release keeps the port it had: if 8080 was recorded and the rebuild reports 3000, 8080 is
  // written back. When that write fails, the caller still gets 8080, but the stored record holds
  // 3000.
  if (old && old->port != 0 && rebuilt->port != old->port) {
    rebuilt->port = old->port;
    if (base::Status st = store->SetImage(app, rel, *rebuilt); !st)
      u_.log.Logf("qvd: keep {}'s port: {}", app, st.error().Message());
  }
  return *rebuilt;
}

// Removes the app's images that none of its releases names. Failures are logged, and one image
// that can't be removed doesn't stop the others.
void AppImages::GC(const std::string& app) {
  runtime::ImageStore* images = Images();
  releases::Store* store = u_.store ? u_.store() : nullptr;
  if (images == nullptr || store == nullptr) return;
  auto list = store->List(app);
  // Stopping here is essential: going on with an empty set of used names would remove every image
  // of the app.
  if (!list) {
    u_.log.Logf("qvd: images of {}: {}", app, list.error().Message());
    return;
  }
  std::set<std::string> used;
  for (const releases::Release& r : *list)
    if (r.image) used.insert(r.image->ref);
  const base::Context ctx = base::Context::Background();
  auto names = images->ListImages(ctx, runtime::paths.Namespace, AppPrefix(app));
  if (!names) {
    u_.log.Logf("qvd: ERROR listing {}'s images: {}", app, names.error().Message());
    return;
  }
  for (const std::string& n : *names) {
    if (used.count(n)) continue;
    if (base::Status st = images->RemoveImage(ctx, runtime::paths.Namespace, n); !st)
      u_.log.Logf("qvd: ERROR removing image {}: {}", n, st.error().Message());
  }
}

// Cleans up across all apps: images of unknown apps go at once, known apps go through GC, then
// come the services' own sweep and the leftovers in BuildKit's namespace.
void AppImages::Sweep() {
  runtime::ImageStore* images = Images();
  if (images == nullptr) return;
  const base::Context ctx = base::Context::Background();
  const std::string ns(runtime::paths.Namespace);
  auto names = images->ListImages(ctx, ns, std::string(runtime::kLocalImagePrefix) + "/app/");
  // A failed listing doesn't end the sweep; the loop runs over an empty list and the later steps
  // still take place.
  if (!names) u_.log.Logf("qvd: ERROR listing app images: {}", names.error().Message());
  std::set<std::string> noted;
  for (const std::string& n : names ? *names : std::vector<std::string>{}) {
    const std::string app = AppOf(n);
    if (app.empty()) continue;
    // GC isn't used for an app without a record; all its images go, whatever releases may remain
    // on disk.
    if (!u_.apps.Get(app)) {
      if (base::Status st = images->RemoveImage(ctx, ns, n); !st)
        u_.log.Logf("qvd: ERROR removing image {}: {}", n, st.error().Message());
      continue;
    }
    // A set, so an app with several images is collected once.
    noted.insert(app);
  }
  for (const std::string& app : noted) GC(app);
  if (u_.sweep_services) u_.sweep_services();
  const std::string bns(runtime::kBuildkitNamespace);
  auto built = images->ListImages(ctx, bns, std::string(runtime::kLocalImagePrefix) + "/build/");
  if (!built) {
    u_.log.Logf("qvd: buildkitd's images: {}", built.error().Message());
    return;
  }
  // No release is consulted here, because records name the copies under the app prefix, not these
  // build names.
  for (const std::string& n : *built) {
    if (base::Status st = images->RemoveImage(ctx, bns, n); !st)
      u_.log.Logf("qvd: ERROR removing build image {}: {}", n, st.error().Message());
  }
}

namespace {

// An unknown problem gives an empty reason, which goes into the message as it is.
std::string BaseReason(std::string_view problem) {
  if (problem == "not_found") return "it doesn't exist";
  if (problem == "login") return "it needs a login";
  if (problem == "private_address") return "its registry is on a private network";
  if (problem == "unreadable") return "its registry couldn't be reached";
  if (problem == "digest_mismatch") return "its registry sent another image than the digest names";
  return "";
}

errors::Error WithTail(errors::Error e, const std::string& tail) {
  for (std::string_view l : base::SplitOn(tail, '\n')) e.evidence.log_lines.emplace_back(l);
  return e;
}

}  // namespace

// Picks the error by the kind of failure, and anything unrecognised ends as QV-BUILD-017. The log
// tail goes only with timeouts, failed steps and that last case. The daemon:: prefix is needed
// because this member hides the free function of the same name.
errors::Error AppImages::CatalogErr(const std::string& name, const build::ImageError& err, const std::string& tail) {
  const std::string line = std::to_string(err.line);
  const std::string& f = err.failure;
  if (f == "syntax") return daemon::CatalogErr("QV-BUILD-019", {{"line", line}}, "");
  if (f == "timeout") return WithTail(daemon::CatalogErr("QV-BUILD-023", {}, ""), tail);
  if (f == "add_link") {
    // Cleaned once, before use, so the source shown and the suggested command agree.
    std::string src = pagetext::Clean(err.src);
    return daemon::CatalogErr("QV-BUILD-020", {{"line", line}, {"src", src}, {"how", DownloadStep(src)}}, "");
  }
  if (f == "base_image")
    return daemon::CatalogErr("QV-BUILD-021",
                              {{"image", pagetext::Clean(err.image)}, {"line", line}, {"reason", BaseReason(err.base)}},
                              "");
  if (f == "dockerfile") {
    std::string reason = pagetext::Clean(err.reason);
    if (err.line > 0) reason += " (line " + line + ")";
    return daemon::CatalogErr("QV-BUILD-018", {{"reason", reason}}, "");
  }
  if (f == "no_builder") return daemon::CatalogErr("QV-BUILD-024", {}, "");
  // A failed step without its text can't fill this message and falls through to the general error.
  if (f == "step_failed" && !err.step.empty())
    return WithTail(daemon::CatalogErr("QV-BUILD-022", {{"step", pagetext::Clean(err.step)}, {"name", name}}, ""), tail);
  return WithTail(daemon::CatalogErr("QV-BUILD-017", {{"name", name}}, ""), tail);
}

// Suggests the Dockerfile line that fetches a source: git clone for what looks like a repository,
// curl otherwise.
std::string DownloadStep(std::string_view source) {
  // The lower-case copy serves only the tests; the command keeps the source's own case, since
  // paths and branch names can depend on it.
  std::string lower(source);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool git = lower.rfind("git@", 0) == 0 || lower.rfind("git://", 0) == 0 || lower.rfind("ssh://", 0) == 0 ||
                   lower.find(".git#") != std::string::npos || lower.find(".git/") != std::string::npos ||
                   lower.ends_with(".git");
  if (!git) return "RUN curl -fsSLO " + std::string(source);
  size_t hash = source.find('#');
  // "x.git#v1" becomes "RUN git clone --branch v1 x.git". With nothing after the hash, as in
  // "x.git#", the line below drops the hash and names no branch.
  if (hash != std::string_view::npos && hash + 1 < source.size())
    return "RUN git clone --branch " + std::string(source.substr(hash + 1)) + " " + std::string(source.substr(0, hash));
  return "RUN git clone " + std::string(source.substr(0, hash));
}

}  // namespace qv::daemon
