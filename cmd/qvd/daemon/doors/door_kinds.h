// The front doors this build can make, each made with the same services:
// a door is its own files in this folder, which define its maker, and its
// entry in door_kinds.cpp's list. The doors part makes every door the
// configuration has from that list and opens, starts and closes them
// through FrontDoor alone, in the list's order; nothing outside a door
// names it to open or close it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "cmd/qvd/daemon/config/config.h"
#include "cmd/qvd/daemon/doors/front_door.h"
#include "qvd/frontdoor/relay/relay.h"

namespace qv::api {
class Events;
}
namespace qv::certs {
class Certs;
}
namespace qv::front {
class Local;
}
namespace qv::frontlink {
class Core;
}
namespace qv::pairing {
class Store;
}

namespace qv::daemon {

class AppNet;
class AppRegistry;
class AppServing;
class AppViews;
class DoorSet;
class FrontDoors;
class HostRecord;
class KeyStores;
class LiveReleases;
class RemoteDomain;
struct Serving;

// What every door is made with: the daemon's services, and as functions
// what is made after the doors or sits above them (the machine, front and
// sandbox parts, the online dashboard, the paired machines), asked at each
// call and none while not made. A door takes what it uses.
struct DoorServices {
  base::Logger log;
  const Config& cfg;
  const Hooks& hooks;
  // The daemon's own context: the doors' work ends with it.
  const base::Context& ctx;
  std::function<std::chrono::system_clock::time_point()> now;
  // Runs a task on the daemon's task group; it must end when its context
  // does.
  std::function<void(std::function<void(const base::Context&)>)> go;
  api::Events& events;
  HostRecord& host;
  KeyStores& stores;
  AppRegistry& apps;
  LiveReleases& releases;
  Serving& serving;
  AppServing& routes;
  AppNet& net;
  FrontDoors& front_doors;
  AppViews& views;
  const DoorSet& doors;
  // The machine identity's host id, "" without one; read as a door is
  // made, once the identity is open.
  std::function<std::string()> host_id;
  // An app answered on its address: what waits for that learns it.
  std::function<void(const std::string& app)> address_seen;
  // Whether the front's certificate store holds one for a name.
  std::function<bool(const std::string& name)> has_certificate;
  // The online dashboard's own domain, and handing it its LAN address.
  std::function<RemoteDomain*()> dashboard_domain;
  std::function<void(const std::string& url)> dashboard_address;
  std::function<pairing::Store*()> paired;
  // The identity's certificate for the device, its two public keys, its
  // certificate made for a name.
  std::function<base::Result<relay::ClientCert>()> device_cert;
  std::function<base::Result<std::pair<std::string, std::string>>()> public_keys;
  std::function<base::Result<relay::ClientCert>(const std::string& name)> certificate;
  // The front inside the daemon, the front link's core, the certificate
  // store.
  std::function<front::Local*()> local_front;
  std::function<frontlink::Core*()> front_core;
  std::function<certs::Certs*()> certs;
};

// Makes a kind's door, or none when the configuration has no such door.
using DoorMaker = std::unique_ptr<FrontDoor> (*)(const DoorServices&);

// Every door the configuration has, made with s, in the order the
// front-door list shows them.
std::vector<std::unique_ptr<FrontDoor>> MakeDoors(const DoorServices& s);

}  // namespace qv::daemon
