// The relay and Cloudflare doors as the Tailscale door reaches them: that
// door answers the front-door API for every door, and hands each call about
// one of the others to it. Each door implements its own.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "core/api/backend.h"

namespace qv::daemon {

class RelayAccount {
 public:
  virtual ~RelayAccount() = default;
  // The door's entry of the front-door list.
  virtual api::Json Entry() = 0;
  virtual api::R<api::Json> Login(const base::Context& ctx) = 0;
  virtual api::R<api::Json> LoginState(const base::Context& ctx) = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
};

class CloudflareAccount {
 public:
  virtual ~CloudflareAccount() = default;
  // The door's entry of the front-door list.
  virtual api::Json Entry() = 0;
  virtual api::R<api::Json> Connect(const api::Ctx& ctx, const std::string& token) = 0;
  virtual base::Status Disconnect() = 0;
};

}  // namespace qv::daemon
