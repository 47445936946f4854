#include "qvd/frontdoor/relay/tunnel/visitor.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <boost/asio/post.hpp>

#include "base/json_value.h"
#include "qvd/frontdoor/relay/tunnel/loop.h"

namespace qv::tunnel {

namespace {


base::Err Refuse(const char* why) { return base::New(std::string("tunnel: visitor header refused: ") + why); }

// The stream as accepted, reading first from what the header read left
// over; everything else goes straight to the stream.
class BufConn : public frontdoor::Stream, public std::enable_shared_from_this<BufConn> {
 public:
  BufConn(std::shared_ptr<frontdoor::Stream> s, std::string rest) : s_(std::move(s)), rest_(std::move(rest)) {}
  void AsyncRead(void* data, std::size_t size, Handler h) override {
    {
      std::lock_guard lk(mu_);
      if (off_ < rest_.size()) {
        size_t n = std::min(size, rest_.size() - off_);
        std::memcpy(data, rest_.data() + off_, n);
        off_ += n;
        if (off_ == rest_.size()) {
          rest_.clear();
          off_ = 0;
        }
        boost::asio::post(Loop(), [h = std::move(h), n] { h({}, n); });
        return;
      }
    }
    s_->AsyncRead(data, size, std::move(h));
  }
  void AsyncWrite(const void* data, std::size_t size, Handler h) override { s_->AsyncWrite(data, size, std::move(h)); }
  void Close() override { s_->Close(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(Time t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(Time t) override { s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<frontdoor::Stream> s_;
  std::mutex mu_;
  std::string rest_;
  size_t off_ = 0;
};

struct HeaderRead : std::enable_shared_from_this<HeaderRead> {
  std::shared_ptr<frontdoor::Stream> s;
  std::function<void()> reset;
  std::string node;
  std::function<bool(const std::string&)> is_route;
  std::function<void(Stream, std::function<void()>)> deliver;
  std::string buf;
  size_t have = 0;

  void Next() {
    s->AsyncRead(buf.data() + have, buf.size() - have, [self = shared_from_this()](std::error_code ec, size_t n) {
      if (ec) return self->reset();
      self->have += n;
      self->Judge();
    });
  }

  void Judge() {
    const VisitorRead v = JudgeVisitor(std::string_view(buf.data(), have), buf.size(), is_route);
    if (v.kind == VisitorRead::kRefused) return reset();
    if (v.kind == VisitorRead::kMore) return Next();
    const VisitorHeader* h = &v.header;
    s->SetReadDeadline({});
    Stream out;
    out.conn = std::make_shared<BufConn>(s, std::string(buf.data() + v.consumed, have - v.consumed));
    out.kind = h->kind;
    out.hostname = h->hostname;
    out.node = node;
    out.src_ip = h->src_ip;
    out.src_port = h->src_port;
    deliver(std::move(out), reset);
  }
};

}  // namespace

base::Result<VisitorHeader> CheckHeader(const ProxyHeader& h, const std::function<bool(const std::string&)>& is_route) {
  if (h.local) return tl::unexpected(Refuse("LOCAL command"));
  if (!h.tcp) return tl::unexpected(Refuse("not a TCP source"));
  std::vector<std::pair<uint8_t, std::string>> tlvs;
  if (!SplitTLVs(h.tlv_area, &tlvs)) return tl::unexpected(Refuse("malformed TLVs"));
  const std::string* record = nullptr;
  for (auto& [type, value] : tlvs) {
    if (type != kRecordTLV) continue;
    if (record) return tl::unexpected(Refuse("second record"));
    record = &value;
  }
  if (!record) return tl::unexpected(Refuse("no record"));
  if (record->size() > kMaxRecord) return tl::unexpected(Refuse("record too long"));
  auto v = base::json::ParseLenient(*record);
  if (!v || !v->is_object()) return tl::unexpected(Refuse("undecodable record"));
  VisitorHeader out;
  auto str = [&](const char* k, std::string& dst) {
    if (!v->contains(k) || (*v)[k].is_null()) return true;
    if (!(*v)[k].is_string()) return false;
    dst = (*v)[k].get<std::string>();
    return true;
  };
  if (!str("kind", out.kind) || !str("hostname", out.hostname))
    return tl::unexpected(Refuse("undecodable record"));
  if (std::find(Kinds.begin(), Kinds.end(), out.kind) == Kinds.end()) return tl::unexpected(Refuse("unknown kind"));
  if (!is_route(out.hostname)) return tl::unexpected(Refuse("host name not routed"));
  out.src_ip = h.src_ip;
  out.src_port = h.src_port;
  return out;
}

VisitorRead JudgeVisitor(std::string_view have, size_t room, const std::function<bool(const std::string&)>& is_route) {
  VisitorRead v;
  auto p = ParseProxyV2(have);
  if (p.err) {
    v.kind = VisitorRead::kRefused;
    return v;
  }
  if (p.consumed == 0) {
    // A header larger than the buffer never fits: refused like any other.
    if (p.need > room || have.size() >= room) v.kind = VisitorRead::kRefused;
    return v;
  }
  auto h = CheckHeader(p.header, is_route);
  if (!h) {
    v.kind = VisitorRead::kRefused;
    return v;
  }
  v.kind = VisitorRead::kAccepted;
  v.header = std::move(*h);
  v.consumed = p.consumed;
  return v;
}

void ReadVisitorHeader(std::shared_ptr<frontdoor::Stream> s, std::function<void()> reset,
                       std::chrono::milliseconds timeout, std::string node,
                       std::function<bool(const std::string&)> is_route,
                       std::function<void(Stream, std::function<void()>)> deliver) {
  auto r = std::make_shared<HeaderRead>();
  r->s = s;
  r->reset = std::move(reset);
  r->node = std::move(node);
  r->is_route = std::move(is_route);
  r->deliver = std::move(deliver);
  r->buf.resize(kHeaderBuffer);
  s->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  r->Next();
}

}  // namespace qv::tunnel
