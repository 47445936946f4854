// The daemon's two key stores: the apps' keys (what their owners set) and
// the daemon's own secrets (gate passwords, git tokens, the gate key). Both
// are opened once at start, before any service reads them, and stay until
// the daemon is destroyed; each store has its own lock.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace qv::keys {
class Store;
}

namespace qv::daemon {

class KeyStores {
 public:
  KeyStores();
  ~KeyStores();
  KeyStores(const KeyStores&) = delete;
  KeyStores& operator=(const KeyStores&) = delete;

  // Opens root/keys and root/secrets.
  base::Status Open(const std::string& root);
  keys::Store& keys() const { return *keys_; }
  keys::Store& secrets() const { return *secrets_; }
  // The app's gate password, "" when it has none or it can't be read.
  std::string GatePassword(const std::string& id) const;

 private:
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<keys::Store> secrets_;
};

}  // namespace qv::daemon
