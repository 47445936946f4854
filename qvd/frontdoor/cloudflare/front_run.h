// The provider's Run carried out by the front, in-process or separate: every
// operation is forwarded to the front's connector part, so the connector
// and the held ports always live in the front. With no front connected a
// hold fails, and the provider drops that app's route.
#pragma once

#include <functional>
#include <memory>

#include "core/errors/errors.h"
#include "qvd/frontdoor/cloudflare/provider.h"
#include "qvd/front/front.h"

namespace qv::cloudflare {

class FrontRun final : public Run {
 public:
  // front gives the front in use, or nullptr while none is connected.
  explicit FrontRun(std::function<std::shared_ptr<front::Front>()> front) : front_(std::move(front)) {}

  bool Blocked() override {
    auto f = front_();
    return f && f->CloudflaredBlocked();
  }
  base::Result<int> Hold(const std::string& project, int port) override {
    auto f = front_();
    if (!f) return NoFront();
    return f->CloudflaredHold(project, port);
  }
  void Release(const std::string& project) override {
    if (auto f = front_()) f->CloudflaredRelease(project);
  }
  void Serve(const std::string& project, bool on) override {
    if (auto f = front_()) f->CloudflaredServe(project, on);
  }
  base::Status Prepare(const base::Context& ctx) override {
    auto f = front_();
    if (!f) return NoFront();
    return f->CloudflaredPrepare(ctx);
  }
  base::Status Start(const base::Context& ctx, const std::string& token) override {
    auto f = front_();
    if (!f) return NoFront();
    return f->CloudflaredStart(ctx, token);
  }
  void Stop() override {
    if (auto f = front_()) f->CloudflaredStop();
  }

 private:
  // Said before anything is asked of the owner's account: every connect
  // prepares the connector first.
  static base::Err NoFront() {
    return base::Err(std::make_shared<const errors::Error>(
        errors::CatalogErr("QV-FRONTDOOR-037", {}, "no front is connected")));
  }

  std::function<std::shared_ptr<front::Front>()> front_;
};

}  // namespace qv::cloudflare
