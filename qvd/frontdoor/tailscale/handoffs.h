// The visitors' connections on their way from the door's listeners to the
// front. The queue has no room: a listener's connection waits until the
// front takes it or the listener ends, and one its listener gave up on is
// closed, never handed on later.
#pragma once

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "qvd/frontdoor/frontdoor.h"

namespace qv::tailscale {

class Handoffs {
 public:
  // Blocks until the front takes c or ln_ctx ends (at once when it has);
  // c is closed when the front didn't take it.
  void Offer(frontdoor::Conn c, const base::Context& ln_ctx);
  // The next connection offered; none once End was called.
  std::optional<frontdoor::Conn> Next();
  // Wakes every Next for good.
  void End();

 private:
  struct Offered {
    frontdoor::Conn conn;
    bool taken = false;
  };
  std::mutex mu_;  // guards offers_ and ended_
  std::condition_variable cv_;
  std::list<std::shared_ptr<Offered>> offers_;
  bool ended_ = false;
};

}  // namespace qv::tailscale
