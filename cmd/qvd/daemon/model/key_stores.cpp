/*
 * Opens two key stores in sibling folders under one root and looks up gate passwords in the
 * second.
 */
#include "cmd/qvd/daemon/model/key_stores.h"

#include "qvd/keys/keys.h"

namespace qv::daemon {

KeyStores::KeyStores() = default;
KeyStores::~KeyStores() = default;

base::Status KeyStores::Open(const std::string& root) {
  QV_ASSIGN(keys_, keys::Open(root + "/keys"));
  QV_ASSIGN(secrets_, keys::Open(root + "/secrets"));
  return base::Ok();
}

// Open must have succeeded first, since secrets_ is used without a null check.
std::string KeyStores::GatePassword(const std::string& id) const {
  auto values = secrets_->Values(id, keys::kPrivate);
  if (!values) return "";
  auto it = values->find("GATE_PASSWORD");
  return it == values->end() ? "" : it->second;
}

}  // namespace qv::daemon
