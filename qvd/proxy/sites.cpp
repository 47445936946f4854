// Static answers sent on the proxy's own loops. Opening a site's file and
// reading it are done here on the loop thread rather than handed to another
// thread: both are page-cache work that the kernel settles at once, as a
// file server's loop does, and a hand-over would cost more than the read.
#include "qvd/proxy/internal.h"

namespace qv::proxy {

namespace {

// The largest read of a file's bytes: a file of a few hundred KiB goes in
// one read and one write rather than in the request buffer's 32 KiB steps.
constexpr size_t kFileChunk = 256 << 10;

// From this length on a piece of a file goes from the page cache to a
// plain visitor's socket without a copy through a buffer here; a smaller
// one is read and leaves in one write with the head.
constexpr uint64_t kSendFileFrom = 16 << 10;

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
    if (Spares().size() < kKeep) Spares().push_back(std::move(p_));
  }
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

// One write of the body through the loop, for when WriteNow did not settle
// it; most writes settle there, without a coroutine of their own.
task<error_code> PutLater(Writer& w, asio::const_buffer b) { co_return co_await w.Write(b); }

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

task<> SendStatic(Request& req, Writer& w, Worker& worker, StaticAnswer& a) {
  // The writer sets the length itself, after the other lines.
  std::string_view lines = a.Lines();
  if (!w.HeadLines(lines))
    ForEachLine(lines, [&](std::string_view name, std::string_view value) { w.Header().insert(name, value); });
  bool no_body = a.bodiless || req.head.method() == http::verb::head;
  error_code ec;
  if (auto now = w.WriteHeaderNow(unsigned(a.status), a.length, no_body))
    ec = *now;
  else
    ec = co_await w.WriteHeader(unsigned(a.status), a.length, no_body);
  if (ec) co_return;
  if (!no_body) {
    // A small file's bytes go out with the head, in one write; a larger
    // one in reads of up to kFileChunk.
    std::optional<Buffers::Lease> held;
    std::optional<LargeBuffer> large;
    for (const StaticPiece& piece : a.Pieces()) {
      if (!piece.text.empty()) {
        std::optional<error_code> now = w.WriteNow(asio::buffer(piece.text));
        if (now ? bool(*now) : bool(co_await PutLater(w, asio::buffer(piece.text)))) co_return;
      }
      uint64_t off = piece.offset, left = piece.length;
      if (left >= kSendFileFrom && w.CanSendFile()) {
        if (co_await w.SendFile(a.file->Fd(), off, left)) co_return;
        continue;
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
          co_return;
        }
        std::optional<error_code> now = w.WriteNow(asio::buffer(buf, got));
        if (now ? bool(*now) : bool(co_await PutLater(w, asio::buffer(buf, got)))) co_return;
        off += got;
        left -= got;
      }
    }
  }
  if (auto now = w.FinishNow()) co_return;
  co_await w.Finish();
}

}  // namespace qv::proxy
