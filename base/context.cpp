#include "base/context.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::base {

const Err ErrCanceled = New("context canceled");
const Err ErrDeadlineExceeded = New("context deadline exceeded");

namespace {

// The part of a context that can end. Value children share their parent's
// node; a context that can never end has none.
struct CancelNode : std::enable_shared_from_this<CancelNode> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Err err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelNode>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // While the callbacks run (outside the lock), a registration that is
  // dropped on another thread waits for them, so that a callback never runs
  // on an object its owner has already destroyed.
  bool running = false;
  std::thread::id runner;

  void Cancel(const Err& why) {
    std::vector<std::weak_ptr<CancelNode>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = why;
      kids.swap(children);
      cbs.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
    {
      std::lock_guard lk(mu);
      running = false;
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel(why);
  }

  // True once the node is done or its deadline has passed. It never ends
  // the node itself: that would run the callbacks on the caller's thread,
  // and callers ask while holding the very lock a callback takes (wake-ups
  // of condition variables). The timer thread ends it an instant later.
  bool Check(Err* why = nullptr) {
    std::lock_guard lk(mu);
    if (done) {
      if (why) *why = err;
      return true;
    }
    if (deadline && Clock::now() >= *deadline) {
      if (why) *why = ErrDeadlineExceeded;
      return true;
    }
    return false;
  }
};

// One thread ends every context whose deadline passes, so that callbacks
// and waiters see a deadline without polling.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: contexts may outlive static destruction order.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }
  void Add(Clock::time_point at, std::weak_ptr<CancelNode> n) {
    {
      std::lock_guard lk(mu_);
      q_.emplace(at, std::move(n));
      if (!started_) {
        started_ = true;
        // Named, since it lives as long as the process: whoever counts the
        // threads a stop left behind can tell it from one that leaked.
        std::thread([this] {
          ::pthread_setname_np(::pthread_self(), kDeadlineThreadName);
          Loop();
        }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto n = it->second.lock();
      q_.erase(it);
      lk.unlock();
      if (n) n->Cancel(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CancelNode>> q_;
  bool started_ = false;
};

}  // namespace

class ContextState {
 public:
  std::shared_ptr<ContextState> parent;  // for values
  bool has_value = false;
  std::type_index key{typeid(void)};
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelNode> node;  // nullptr: never ends

  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& Of(const Context& c) { return c.s_; }
};

namespace {
CancelNode* NodeOf(const std::shared_ptr<ContextState>& s) { return s ? s->node.get() : nullptr; }
}  // namespace

Context Context::Background() {
  static const auto bg = std::make_shared<ContextState>();
  return Context(bg);
}

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  return WithDeadline(parent, Clock::time_point::max());
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  auto node = std::make_shared<CancelNode>();
  std::optional<Clock::time_point> pdl = parent.Deadline();
  if (deadline != Clock::time_point::max()) node->deadline = deadline;
  if (pdl && (!node->deadline || *pdl < *node->deadline)) node->deadline = pdl;
  s->node = node;

  if (CancelNode* p = NodeOf(parent.s_)) {
    bool parent_done = false;
    Err perr;
    {
      std::lock_guard lk(p->mu);
      if (p->done) {
        parent_done = true;
        perr = p->err;
      } else {
        // Drop children that are gone so long-lived parents do not grow.
        std::erase_if(p->children, [](auto& w) { return w.expired(); });
        p->children.push_back(node);
      }
    }
    if (parent_done) node->Cancel(perr);
  }
  if (node->deadline && !node->done) DeadlineTimer::Get().Add(*node->deadline, node);
  std::weak_ptr<CancelNode> w = node;
  return {Context(std::move(s)), [w] {
            if (auto n = w.lock()) n->Cancel(ErrCanceled);
          }};
}

Context::WithCancelResult Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithoutCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  return Context(std::move(s));
}

Context Context::WithValueImpl(const Context& parent, std::type_index key, std::shared_ptr<const void> value) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.s_;
  s->has_value = true;
  s->key = key;
  s->value = std::move(value);
  s->node = parent.s_ ? parent.s_->node : nullptr;
  return Context(std::move(s));
}

const void* Context::ValueImpl(std::type_index key) const {
  for (const ContextState* c = s_.get(); c; c = c->parent.get())
    if (c->has_value && c->key == key) return c->value.get();
  return nullptr;
}

bool Context::Done() const {
  CancelNode* n = NodeOf(s_);
  return n && n->Check();
}

Err Context::Error() const {
  CancelNode* n = NodeOf(s_);
  Err why;
  if (!n || !n->Check(&why)) return {};
  return why;
}

std::optional<Clock::time_point> Context::Deadline() const {
  CancelNode* n = NodeOf(s_);
  if (!n) return std::nullopt;
  std::lock_guard lk(n->mu);
  return n->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  CancelNode* n = NodeOf(s_);
  auto until = Clock::now() + d;
  if (!n) {
    std::this_thread::sleep_until(until);
    return false;
  }
  {
    std::unique_lock lk(n->mu);
    auto stop = until;
    if (n->deadline && *n->deadline < stop) stop = *n->deadline;
    n->cv.wait_until(lk, stop, [&] { return n->done; });
    if (n->done) return true;
  }
  return n->Check();
}

void Context::Wait() const {
  CancelNode* n = NodeOf(s_);
  if (!n) {
    // Never ends: a caller that waits on Background waits forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

Context::Registration Context::OnDone(std::function<void()> f) const {
  auto node = s_ ? s_->node : nullptr;
  if (!node) return {};
  {
    std::lock_guard lk(node->mu);
    if (!node->done) {
      uint64_t id = node->next_id++;
      node->callbacks.emplace(id, std::move(f));
      return Registration(std::weak_ptr<void>(std::static_pointer_cast<void>(node)), id);
    }
  }
  f();
  return {};
}

Context::Registration::Registration(Registration&& o) noexcept : s_(std::move(o.s_)), id_(o.id_) { o.id_ = 0; }

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Unregister();
    s_ = std::move(o.s_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Unregister(); }

void Context::Registration::Unregister() noexcept {
  if (!id_) return;
  if (auto sp = s_.lock()) {
    auto* n = static_cast<CancelNode*>(sp.get());
    std::unique_lock lk(n->mu);
    if (n->callbacks.erase(id_) == 0)
      n->cv.wait(lk, [&] { return !n->running || n->runner == std::this_thread::get_id(); });
  }
  s_.reset();
  id_ = 0;
}

}  // namespace qv::base
