// The front link's frames: the envelope and every kind's payload record,
// read strictly as the daemon reads what the front sends and as the front
// reads what the daemon sends.
//
// What must hold: a frame read is written out again as a frame the same
// reader reads as the same message (kind, id, payload, error), and that
// frame written out once more is the same bytes: what one end reads, the
// other end could have sent.
#include "fuzz/fuzz.h"
#include "qvd/frontlink/wire.h"

namespace {

qv::base::Err ErrOf(const std::optional<qv::frontlink::WireErr>& w) {
  if (!w) return {};
  if (w->catalog) return qv::base::Err::Make<qv::errors::Error>(*w->catalog);
  return qv::base::New(w->msg);
}

std::string Encoded(const qv::frontlink::Message& m) {
  const qv::base::json::Value* p = m.payload ? &*m.payload : nullptr;
  auto out = qv::frontlink::Encode(m.kind, m.id, p, ErrOf(m.err));
  if (!out) qv::fuzz::Fail("a message read can't be written: " + out.error().Message());
  return *out;
}

std::string ErrText(const std::optional<qv::frontlink::WireErr>& w) {
  if (!w) return "none";
  return w->catalog ? "catalog " + qv::errors::Marshal(*w->catalog) : "msg " + w->msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool front : {false, true}) {
    auto m = qv::frontlink::Decode(qv::fuzz::Bytes(data, size), front);
    if (!m) continue;
    const std::string once = Encoded(*m);
    auto back = qv::frontlink::Decode(once, front);
    if (!back) qv::fuzz::Fail("a message written again is refused: " + back.error().Message() + ": " + once);
    // An answer's error leaves its payload out.
    const bool same = back->kind == m->kind && back->id == m->id && ErrText(back->err) == ErrText(m->err) &&
                      (m->err || back->payload == m->payload);
    if (!same) qv::fuzz::Fail("a message written again reads otherwise: " + once);
    if (Encoded(*back) != once) qv::fuzz::Fail("a message written twice changes: " + once);
  }
  return 0;
}
