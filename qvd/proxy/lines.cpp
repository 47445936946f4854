#include "qvd/proxy/lines.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qv::proxy::lines {

namespace {

// Classes of 32 bytes up to 512; larger blocks (a long cookie) go to the
// allocator directly. Each class keeps at most kKeep bytes per thread.
constexpr std::size_t kStep = 32, kClasses = 16, kKeep = 64 * 1024;

// Under the address checker a kept block is poisoned, so that a line used
// after its free is still caught.
#if defined(__SANITIZE_ADDRESS__)
void Poison(void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void Unpoison(void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void Poison(void*, std::size_t) {}
void Unpoison(void*, std::size_t) {}
#endif

struct Block {
  Block* next;
};

// Trivially destructible, so that it can still be read after the thread's
// destructors ran (a line freed then goes straight back).
struct Cache {
  Block* head[kClasses];
  std::size_t count[kClasses];
  bool dead;
};

thread_local Cache cache;

struct Reaper {
  bool armed = false;
  ~Reaper() {
    for (std::size_t c = 0; c < kClasses; ++c)
      while (Block* b = cache.head[c]) {
        Unpoison(b, (c + 1) * kStep);
        cache.head[c] = b->next;
        ::operator delete(b);
      }
    cache.dead = true;
  }
};
thread_local Reaper reaper;

}  // namespace

void* Take(std::size_t n) {
  std::size_t c = (n + kStep - 1) / kStep - 1;
  if (n == 0 || c >= kClasses) return ::operator new(n);
  if (Block* b = cache.head[c]) {
    Unpoison(b, (c + 1) * kStep);
    cache.head[c] = b->next;
    --cache.count[c];
    return b;
  }
  return ::operator new((c + 1) * kStep);
}

void Give(void* p, std::size_t n) noexcept {
  std::size_t c = (n + kStep - 1) / kStep - 1;
  if (n == 0 || c >= kClasses || cache.dead || cache.count[c] * (c + 1) * kStep >= kKeep) {
    ::operator delete(p);
    return;
  }
  // Made with the thread's first kept block, it frees them at the
  // thread's end.
  reaper.armed = true;
  auto* b = static_cast<Block*>(p);
  b->next = cache.head[c];
  cache.head[c] = b;
  ++cache.count[c];
  // The link stays readable; the rest of the block is off limits.
  Poison(reinterpret_cast<char*>(b) + sizeof(Block), (c + 1) * kStep - sizeof(Block));
}

}  // namespace qv::proxy::lines
