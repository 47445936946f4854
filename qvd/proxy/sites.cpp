// Static answers sent on the proxy's own loops. Opening a site's file and
// reading it are done here on the loop thread rather than handed to another
// thread: both are page-cache work that the kernel settles at once, as a
// file server's loop does, and a hand-over would cost more than the read.
#include <cstring>

#include "qvd/proxy/internal.h"

namespace qv::proxy {

namespace {

// The largest read of a file's bytes: a file of a few hundred KiB goes in
// one read and one write rather than in the request buffer's 32 KiB steps.
constexpr size_t kFileChunk = 256 << 10;

// A buffer of kFileChunk lent for one answer, kept for the next on the
// same thread (a request may wait in the middle of a write, so each holds
// its own).
class LargeBuffer {
 public:
  LargeBuffer() {
    if (Spares().empty()) {
      p_ = std::make_unique_for_overwrite<char[]>(kFileChunk);
    } else {
      p_ = std::move(Spares().back());
      Spares().pop_back();
    }
  }
  ~LargeBuffer() {
    if (p_ && Spares().size() < kKeep) Spares().push_back(std::move(p_));
  }
  LargeBuffer(LargeBuffer&&) = default;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  char* data() { return p_.get(); }

 private:
  static constexpr size_t kKeep = 16;
  static std::vector<std::unique_ptr<char[]>>& Spares() {
    thread_local std::vector<std::unique_ptr<char[]>> spares;
    return spares;
  }
  std::unique_ptr<char[]> p_;
};

}  // namespace

StaticAsk StaticAskOf(const Request& req, std::string_view path) {
  const auto& h = req.head;
  StaticAsk a;
  a.method = h.method_string();
  a.path = path;
  // One walk over the lines for the six an answer may depend on, which
  // most requests have none of.
  for (const auto& l : h) {
    std::string_view* to = nullptr;
    switch (l.name()) {
      case http::field::if_match: to = &a.if_match; break;
      case http::field::if_unmodified_since: to = &a.if_unmodified_since; break;
      case http::field::if_none_match: to = &a.if_none_match; break;
      case http::field::if_modified_since: to = &a.if_modified_since; break;
      case http::field::range: to = &a.range; break;
      case http::field::if_range: to = &a.if_range; break;
      default: continue;
    }
    // The first line of each counts.
    if (to->data() == nullptr) *to = std::string_view(l.value().data(), l.value().size());
  }
  return a;
}

namespace {

// An answer being sent: how far it got, and what it waits for when the
// kernel did not take a write at once. Everything a begun write points at
// (the writer's head, a lent buffer, a kept file's bytes) stays where it is
// when this moves into the coroutine that waits.
struct Sending {
  Sending(Request& r, Writer& wr, Worker& wk, StaticAnswer&& answer)
      : req(r), w(wr), worker(wk), a(std::move(answer)), no_body(a.bodiless || r.head.method() == http::verb::head) {}

  Request& req;
  Writer& w;
  Worker& worker;
  StaticAnswer a;
  bool no_body;
  enum class Wait { kNone, kHead, kWrite, kSendFile, kFinish, kDone };
  bool head_done = false;
  size_t piece = 0;
  bool text_done = false;
  // The piece's file bytes still to go.
  uint64_t off = 0, left = 0;
  bool file_begun = false;
  std::optional<Buffers::Lease> held;
  std::optional<LargeBuffer> large;
  // The write begun and not finished (Wait::kWrite).
  asio::const_buffer pending;

  // The body's write of b: done, failed (kDone), or begun (kWrite).
  Wait Put(asio::const_buffer b) {
    std::optional<error_code> now = w.WriteNow(b);
    if (!now) {
      pending = b;
      return Wait::kWrite;
    }
    return *now ? Wait::kDone : Wait::kNone;
  }

  // Sends what goes without waiting: what is left to wait for, or kDone.
  Wait Advance() {
    if (!head_done) {
      head_done = true;
      std::optional<error_code> now = w.WriteHeaderNow(unsigned(a.status), a.length, no_body);
      if (!now) return Wait::kHead;
      if (*now) return Wait::kDone;
    }
    std::span<const StaticPiece> pieces = no_body ? std::span<const StaticPiece>() : a.Pieces();
    for (; piece < pieces.size(); ++piece, text_done = file_begun = false) {
      const StaticPiece& p = pieces[piece];
      if (!text_done) {
        text_done = true;
        if (!p.text.empty()) {
          // Lent room rather than the text itself, which may move with
          // the answer while the write waits.
          if (!held) worker.buffers.TakeInto(held);
          size_t n = std::min(p.text.size(), held->size());
          std::memcpy(held->data(), p.text.data(), n);
          if (n < p.text.size()) {
            w.Abort();
            return Wait::kDone;
          }
          if (Wait got = Put(asio::buffer(held->data(), n)); got != Wait::kNone) return got;
        }
      }
      if (!file_begun) {
        file_begun = true;
        off = p.offset;
        left = p.length;
        if (left > kKeptBytesUpTo && w.CanSendFile()) {
          std::optional<error_code> now = w.SendFileNow(a.file->Fd(), off, left);
          if (!now) return Wait::kSendFile;
          if (*now) return Wait::kDone;
          left = 0;
        }
      }
      if (left > 0 && a.bytes) {
        // A small file's bytes, kept with it, go out with the head.
        uint64_t n = left;
        left = 0;
        if (Wait got = Put(asio::buffer(a.bytes->data() + off, size_t(n))); got != Wait::kNone) return got;
      }
      while (left > 0) {
        if (left > Buffers::kSize && !large) large.emplace();
        if (!large && !held) worker.buffers.TakeInto(held);
        char* buf = large ? large->data() : held->data();
        size_t room = large ? kFileChunk : held->size();
        size_t got = 0;
        if (!ReadAt(a.file->Fd(), buf, size_t(std::min<uint64_t>(left, room)), off, &got) || got == 0) {
          // The file got shorter than the length already sent.
          w.Abort();
          return Wait::kDone;
        }
        off += got;
        left -= got;
        if (Wait put = Put(asio::buffer(buf, got)); put != Wait::kNone) return put;
      }
    }
    if (w.FinishNow()) return Wait::kDone;
    return Wait::kFinish;
  }
};

// The rest of an answer, through the loop.
task<> SendRest(Sending s, Sending::Wait wait) {
  using Wait = Sending::Wait;
  for (;;) {
    switch (wait) {
      case Wait::kNone:
        break;
      case Wait::kHead:
        if (co_await s.w.WriteHeader(unsigned(s.a.status), s.a.length, s.no_body)) co_return;
        break;
      case Wait::kWrite:
        if (co_await s.w.Write(s.pending)) co_return;
        break;
      case Wait::kSendFile: {
        uint64_t n = std::exchange(s.left, 0);
        if (co_await s.w.SendFile(s.a.file->Fd(), s.off, n)) co_return;
        break;
      }
      case Wait::kFinish:
        co_await s.w.Finish();
        co_return;
      case Wait::kDone:
        co_return;
    }
    wait = s.Advance();
  }
}

}  // namespace

std::optional<task<>> SendStaticNow(Request& req, Writer& w, Worker& worker, StaticAnswer&& a) {
  // The writer sets the length itself, after the other lines.
  std::string_view lines = a.Lines();
  if (w.TakesLines())
    w.PassLines(lines);
  else
    ForEachLine(lines, [&](std::string_view name, std::string_view value) { w.Header().insert(name, value); });
  Sending s(req, w, worker, std::move(a));
  Sending::Wait wait = s.Advance();
  if (wait == Sending::Wait::kDone) return std::nullopt;
  return SendRest(std::move(s), wait);
}

task<> SendStatic(Request& req, Writer& w, Worker& worker, StaticAnswer& a) {
  if (auto rest = SendStaticNow(req, w, worker, std::move(a))) co_await std::move(*rest);
}

}  // namespace qv::proxy
