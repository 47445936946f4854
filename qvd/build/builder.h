// The outcome types of a site build and the rules on which variables a
// build may see. The build itself is Builder::Build (source.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "qvd/build/source.h"

namespace qv::build {

// The steps a build fails in.
inline constexpr std::string_view kGettingFiles = "getting_files";
inline constexpr std::string_view kDetecting = "detecting";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kBuilding = "building";

// The disk limit of a build when neither its source nor the builder sets one.
inline constexpr int64_t kDefaultDiskLimit = int64_t{4} << 30;

// The prefix the Backend gives its secret API keys; a value holding it never
// reaches a build.
inline constexpr std::string_view kSecretKeyPrefix = "qv_secret_";

// A failed build: the step, the script's exit code (0 when it gave none),
// the last lines of the sandbox's output and the cause.
class Error : public base::ErrorBase {
 public:
  Error(std::string step, int code, std::string tail, base::Err err)
      : step(std::move(step)), code(code), tail(std::move(tail)), err(std::move(err)) {}
  std::string Message() const override;
  std::vector<base::Err> Unwrap() const override;

  std::string step;
  int code = 0;
  std::string tail;
  base::Err err;
};

// Disk use over a limit: of the fetched files (files true) or of the whole
// work folder while the build ran.
class SizeError : public base::ErrorBase {
 public:
  SizeError(bool files, int64_t size, int64_t limit) : files(files), size(size), limit(limit) {}
  std::string Message() const override;

  bool files = false;
  int64_t size = 0;
  int64_t limit = 0;
};

// What a build left in its output folder that cannot be published: nothing
// (size and files 0) or more than kMaxOutputBytes or kMaxOutputFiles.
class OutputError : public base::ErrorBase {
 public:
  OutputError(std::string folder, int64_t size, int64_t files)
      : folder(std::move(folder)), size(size), files(files) {}
  std::string Message() const override;

  std::string folder;  // the plan's output folder
  int64_t size = 0;
  int64_t files = 0;
};

// The most a build's output may hold; files below node_modules of a Node.js
// app are not counted, their bytes are.
inline constexpr int64_t kMaxOutputBytes = int64_t{2} << 30;
inline constexpr int64_t kMaxOutputFiles = 20000;

// The plan has install or build commands and this builder has no sandbox to
// run them in.
const base::Err& ErrNoSandbox();

// Whether a NAME=value entry may be given to a build as a variable.
bool PublicBuildVar(std::string_view entry);
// Whether a NAME=value public key may be given to a build.
bool KeyBuildVar(std::string_view entry);
// env less the entries that a key of the same name replaces, then the keys.
std::vector<std::string> WithKeys(const std::vector<std::string>& env, const std::vector<std::string>& keys);

// Whether id may name a build: ^[a-z0-9][a-z0-9-]{0,40}$.
bool ValidID(std::string_view id);

}  // namespace qv::build
