// What kind of app a folder holds and how it is installed, built and
// started. Detect reads a few named files through a confined tree, runs
// nothing and writes nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace qv::detect {

// Plan kinds.
inline constexpr std::string_view kStatic = "static";
inline constexpr std::string_view kNode = "node";
inline constexpr std::string_view kImage = "image";

struct Worker {
  std::string name;
  std::vector<std::string> command;
  // Compose workers keep the image's entrypoint; Command replaces only its
  // default arguments. Procfile workers give the whole command line.
  bool keep_entrypoint = false;
};

struct ComposeApp;

struct Plan {
  std::string kind;
  std::string framework;
  std::string pm;
  std::string pm_version;
  std::vector<std::string> install;
  std::vector<std::string> build;
  std::string output;
  std::vector<std::string> start;
  bool next = false;
  std::shared_ptr<const ComposeApp> compose;  // framework "compose" only
  std::vector<Worker> workers;
  std::string release_command;  // the Procfile's release line; not in JSON
  // The files the install or the module download reads, when they are all
  // it reads: a generated Dockerfile copies them and installs in a layer of
  // its own, which a change elsewhere in the source leaves cached. Empty
  // when the install needs the whole source. Not in JSON.
  std::vector<std::string> manifests;

  bool NeedsSandbox() const { return !install.empty() || !build.empty(); }
  bool BundlesPM() const { return kind == kNode && (pm == "pnpm" || pm == "yarn") && !start.empty(); }
  bool Generated() const { return kind == kImage && (framework == "python" || framework == "go"); }
  // One line for build logs: kind/framework pm=… install="…" build="…" …
  std::string String() const;
  // The plan's JSON object, compact.
  std::string JSON() const;
};

// The commands a package manager provides, for the build's shims.
std::vector<std::string> PMCommands(std::string_view pm);

// Marker kinds and their file names, in the order they are tried.
struct MarkerRow {
  std::string_view kind;
  std::vector<std::string_view> files;
};
const std::vector<MarkerRow>& Markers();

// "detect: unsupported project": every refusal below unwraps to it.
const base::Err& ErrUnsupported();

// A folder that holds nothing publishable as it is.
class UnsupportedError : public base::ErrorBase {
 public:
  UnsupportedError(std::string reason, std::string other = "", std::string what = "")
      : reason(std::move(reason)), other(std::move(other)), what(std::move(what)) {}
  std::string Message() const override { return "detect: unsupported project: " + reason; }
  std::vector<base::Err> Unwrap() const override { return {ErrUnsupported()}; }

  std::string reason;
  std::string other;  // "compose" for compose refusals, else empty
  std::string what;   // the bare compose description
};

// A Python or Go project whose start command cannot be told.
class StartError : public base::ErrorBase {
 public:
  StartError(std::string kind, std::vector<std::string> mains = {})
      : kind(std::move(kind)), mains(std::move(mains)) {}
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override { return {ErrUnsupported()}; }

  std::string kind;  // "python" or "go"
  std::vector<std::string> mains;
};

// A refused Procfile line or worker set.
class WorkerError : public base::ErrorBase {
 public:
  WorkerError(std::string name, std::string why, std::string fix, std::string what = "")
      : name(std::move(name)), why(std::move(why)), fix(std::move(fix)), what(std::move(what)) {}
  std::string Message() const override { return "detect: Procfile workers: " + why; }
  std::vector<base::Err> Unwrap() const override { return {ErrUnsupported()}; }

  std::string name;
  std::string why;
  std::string fix;
  std::string what;
};

// The plan for the folder at dir, or the reason there is none.
base::Result<Plan> Detect(const std::string& dir);

// A worker name as it appears in container ids: lower case, "_" as "-".
std::string WorkerKey(std::string_view name);

}  // namespace qv::detect
