#include "cmd/qvd/daemon/doors/door_kinds.h"

namespace qv::daemon {

// Each kind's maker, in its own file.
std::unique_ptr<FrontDoor> MakeTailscaleDoor(const DoorServices& s);
std::unique_ptr<FrontDoor> MakeRelayDoor(const DoorServices& s);
std::unique_ptr<FrontDoor> MakeCloudflareDoor(const DoorServices& s);
std::unique_ptr<FrontDoor> MakeLANDoor(const DoorServices& s);

namespace {

// The kinds, in the order the front-door list shows them.
constexpr DoorMaker kDoorKinds[] = {
    MakeTailscaleDoor,
    MakeRelayDoor,
    MakeCloudflareDoor,
    MakeLANDoor,
};

}  // namespace

std::vector<std::unique_ptr<FrontDoor>> MakeDoors(const DoorServices& s) {
  std::vector<std::unique_ptr<FrontDoor>> out;
  for (DoorMaker make : kDoorKinds)
    if (std::unique_ptr<FrontDoor> door = make(s)) out.push_back(std::move(door));
  return out;
}

}  // namespace qv::daemon
