// The front link's frames: the envelope and every kind's payload record,
// read strictly as the daemon reads what the front sends and as the front
// reads what the daemon sends. What was read is encoded again.
#include "fuzz/fuzz.h"
#include "qvd/frontlink/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool front : {false, true}) {
    auto m = qv::frontlink::Decode(qv::fuzz::Bytes(data, size), front);
    if (!m) continue;
    const qv::base::json::Value* p = m->payload ? &*m->payload : nullptr;
    (void)qv::frontlink::Encode(m->kind, m->id, p);
  }
  return 0;
}
