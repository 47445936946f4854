// A door that only says it is there: the smallest kind a build can add.
#include <memory>
#include <optional>
#include <string_view>

#include "base/log.h"
#include "cmd/qvd/daemon/doors/door_kinds.h"

namespace qv::daemon {
namespace {

// Entry and Ready both read open_, so the door is listed as "closed" until OpenAtStart has run and
// as "ready" after it.
class EchoDoor final : public FrontDoor {
 public:
  explicit EchoDoor(base::Logger log) : log_(std::move(log)) {}
  std::string_view Provider() const override { return "echo"; }
  std::optional<api::Json> Entry() override { return api::Json{{"provider", "echo"}, {"state", open_ ? "ready" : "closed"}}; }
  bool Ready() override { return open_; }
  // The answer is the same for each app and doesn't depend on open_: even a ready echo door gives
  // an app no address.
  DoorView AppView(const Project&) override { return DoorView{"offline", "", std::nullopt, false}; }
  DoorStep OpensAt() const override { return DoorStep::kLast; }
  base::Status OpenAtStart() override {
    open_ = true;
    log_.Log("qvd: the echo door: open");
    return base::Ok();
  }
  base::Status CloseAtStop() override {
    log_.Log("qvd: the echo door: closed");
    return base::Ok();
  }

 private:
  base::Logger log_;
  bool open_ = false;
};

}  // namespace

// Never gives none, whatever the configuration says. The door takes its own copy of the logger and
// keeps nothing else of s.
std::unique_ptr<FrontDoor> MakeEchoDoor(const DoorServices& s) { return std::make_unique<EchoDoor>(s.log); }

}  // namespace qv::daemon
