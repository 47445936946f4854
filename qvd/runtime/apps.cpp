#include "qvd/runtime/apps.h"

namespace qv::runtime {
namespace {
base::Err NotBuilt() { return base::New("runtime: app copies are not built yet"); }
}  // namespace

const base::Err ErrNotReady = base::New("runtime: app is not listening");
const base::Err ErrAppStopped = base::New("runtime: the app stopped before it answered");
const base::Err ErrNoPause = base::New("runtime: the engine can't pause an app");

struct Apps::Tables {};
struct Apps::Group {};

Apps::Apps() : s_(std::make_unique<Tables>()) {}
Apps::~Apps() = default;

std::string AppCopyID(std::string_view, std::string_view, std::string_view, int) { return ""; }
int ExposedPort(const std::vector<std::string>&) { return 0; }

base::Result<Instance> Apps::StartStaged(const base::Context&, const App&) { return NotBuilt(); }
base::Result<Instance> Apps::Start(const base::Context&, const App&) { return NotBuilt(); }
base::Done Apps::Promote(const base::Context&, const std::string&, const std::vector<Instance>&) {
  return base::Done::Closed();
}
void Apps::WaitStops() {}
base::Status Apps::Discard(const base::Context&, const std::string&, const std::vector<Instance>&) {
  return NotBuilt();
}
std::optional<Instance> Apps::Current(const std::string&) const { return std::nullopt; }
std::vector<Instance> Apps::Copies(const std::string&) const { return {}; }
std::vector<std::string> Apps::Projects() const { return {}; }
base::Status Apps::Stop(const base::Context&, const std::string&) { return NotBuilt(); }
base::Status Apps::StopCopy(const base::Context&, const std::string&, const std::string&) { return NotBuilt(); }
base::Status Apps::StopWorkers(const base::Context&, const std::string&) { return NotBuilt(); }
base::Status Apps::Pause(const base::Context&, const std::string&) { return NotBuilt(); }
base::Status Apps::Resume(const base::Context&, const std::string&) { return NotBuilt(); }
base::Result<State> Apps::Status(const base::Context&, const std::string&) { return NotBuilt(); }
base::Status Apps::SetCPUWeight(const base::Context&, const std::string&, int) { return NotBuilt(); }
std::string Apps::LogFile(const std::string&) const { return ""; }
base::Status Apps::PrepareLog(const std::string&) const { return NotBuilt(); }
std::string Apps::LogTail(const std::string&) const { return "(no log)"; }

}  // namespace qv::runtime
