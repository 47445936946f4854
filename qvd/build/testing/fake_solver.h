// A Solver for tests that need no builder: it checks the request the way a
// real builder would meet it (front end, named contexts that point into
// the OCI store, the folders it reads, the image name), reports the
// progress it was given, and then fails as told, waits for the end of its
// context, or answers with the digest its import gives.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/err.h"
#include "qvd/build/image_build.h"

namespace qv::build::testing {

class FakeSolver : public Solver {
 public:
  std::vector<SolveStatus> progress;
  base::Err fail;             // returned after the progress, when set
  bool hang = false;          // waits for the context's end
  // The built image: imports a prebuilt one under the name and gives its
  // digest. Unset: the digest field below.
  std::function<base::Result<std::string>(const base::Context&, const std::string& name)> import;
  std::string digest = "sha256:" + std::string(64, 'a');

  std::mutex mu;
  std::vector<SolveOptions> asked;  // every request, as it came
  std::string dockerfile;           // the Dockerfile the last solve saw
  bool context_empty = false;       // the last solve's context held nothing
  std::set<std::string> held;       // base digests loaded already: no store needed
  std::vector<std::string> loaded;  // the bases solves read from their store

  base::Result<SolveResponse> Solve(const base::Context& ctx, const SolveOptions& opts, StatusQueue& queue) override {
    auto r = solve(ctx, opts, queue);
    queue.Close();
    return r;
  }

 private:
  base::Result<SolveResponse> solve(const base::Context& ctx, const SolveOptions& opts, StatusQueue& queue) {
    {
      std::lock_guard l(mu);
      asked.push_back(opts);
    }
    if (opts.frontend != "dockerfile.v0" || opts.export_type != "image") return base::New("fake: bad front end");
    auto name = opts.exports.find("name");
    auto ctxdir = opts.locals.find("context");
    auto dfdir = opts.locals.find("dockerfile");
    if (name == opts.exports.end() || ctxdir == opts.locals.end() || dfdir == opts.locals.end())
      return base::New("fake: incomplete request");
    for (const auto& [k, v] : opts.attrs) {
      if (k.rfind("context:", 0) != 0) continue;
      const std::string prefix = "oci-layout://bases@sha256:";
      auto store = opts.stores.find("bases");
      if (v.rfind(prefix, 0) != 0 || store == opts.stores.end()) return base::New("fake: context " + k + " " + v);
      std::lock_guard l(mu);
      if (held.count(v.substr(prefix.size() - 7))) continue;
      struct stat st {};
      if (::stat((store->second + "/blobs/sha256/" + v.substr(prefix.size())).c_str(), &st) != 0)
        return base::New("fake: context " + k + " is not in the store");
      loaded.push_back(v.substr(prefix.size() - 7));
    }
    {
      std::lock_guard l(mu);
      dockerfile = ReadAll(dfdir->second + "/Dockerfile");
      context_empty = Empty(ctxdir->second);
    }
    for (const SolveStatus& s : progress) queue.Push(s);
    if (hang) {
      while (!ctx.Done()) ::usleep(10000);
      return base::Wrap(ctx.Error(), "fake: solve");
    }
    if (fail) return fail;
    SolveResponse resp;
    if (import) {
      auto d = import(ctx, name->second);
      if (!d) return d.error();
      resp.exporter["containerimage.digest"] = *d;
    } else {
      resp.exporter["containerimage.digest"] = digest;
    }
    return resp;
  }

  static std::string ReadAll(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }
  static bool Empty(const std::string& dir);
};

inline bool FakeSolver::Empty(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") empty = false;
  }
  ::closedir(d);
  return empty;
}

// A Buildkit function over one solver whose releases are counted.
inline BuildkitFunc Lend(std::shared_ptr<Solver> s, int* released) {
  return [s, released](const base::Context&) -> base::Result<SolverLease> {
    return SolverLease{s, [released] {
                         if (released) ++*released;
                       }};
  };
}

}  // namespace qv::build::testing
