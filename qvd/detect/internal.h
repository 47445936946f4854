// The pieces of detection that other files of this folder and its tests
// share. Not for use outside qvd/detect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "qvd/detect/plan.h"
#include "qvd/safefs/safefs.h"

namespace qv::detect::internal {

inline constexpr uint64_t kFileCap = 1 << 20;  // package.json, Procfile, Python files
inline constexpr uint64_t kComposeCap = 256 << 10;
inline constexpr size_t kMaxWorkers = 4;
inline constexpr size_t kMaxWorkerName = 20;
inline constexpr size_t kMaxCommand = 4096;

// Procfile and worker commands.
std::string ProcfileWeb(const safefs::Tree& t);
struct Procfile {
  std::string web;
  std::vector<Worker> workers;  // each with its raw command as the only element
  std::string release;
};
base::Result<Procfile> ReadProcfile(const safefs::Tree& t);
base::Result<Plan> WithProcfile(const safefs::Tree& t, base::Result<Plan> r);
std::vector<std::string> WorkerCommand(std::string_view cmd, bool shell);
std::vector<std::string> Words(std::string_view cmd);
std::string BadWorkerName(std::string_view name);
std::string BadCommand(std::string_view cmd);
std::string CheckWorkerSet(const std::vector<Worker>& ws);
std::string Cut(std::string_view s);
std::string QuoteList(const std::vector<std::string>& names);

// The kind of the first marker file that is a regular file, or "".
std::string Other(const safefs::Tree& t);

// Python and Go.
base::Result<Plan> PythonPlan(const safefs::Tree& t);
std::vector<std::string> Requirements(std::string_view text);
std::vector<std::string> PyprojectDeps(std::string_view text);
std::string NormName(std::string_view name);
base::Result<Plan> GoPlan(const safefs::Tree& t);
std::vector<std::string> GoMains(const safefs::Tree& t);
bool GoPackageMain(std::string_view src);

// Compose.
std::string ComposeFile(const safefs::Tree& t);
base::Result<Plan> ComposePlan(const safefs::Tree& t);

// Node.js start through a package manager copied into the output.
std::vector<std::string> PMStart(const safefs::Tree& t, std::string_view pm, std::vector<std::string> cmd);

}  // namespace qv::detect::internal
