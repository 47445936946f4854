/*
 * Puts OrphanMasq, RemoveMasq and MasqChain behind the runtime::MasqTable interface. MasqSeam
 * returns a function that gets a NAT table on each call and hands it to a new adapter, which owns
 * it from then on.
 */
#include "qvd/net/leftover_masq.h"

namespace qv::net {

namespace {

class LeftoverMasq final : public runtime::MasqTable {
 public:
  explicit LeftoverMasq(std::unique_ptr<NatTable> nat) : nat_(std::move(nat)) {}

  base::Result<std::vector<runtime::MasqOrphan>> Orphans(const std::vector<std::string>& live,
                                                         const std::vector<std::string>& prefixes) override {
    QV_ASSIGN(std::vector<MasqPair> pairs, OrphanMasq(*nat_, live, prefixes));
    std::vector<runtime::MasqOrphan> out;
    for (const auto& p : pairs) out.push_back({p.network, p.id});
    return out;
  }
  base::Status Remove(const runtime::MasqOrphan& o) override { return RemoveMasq(*nat_, o.network, o.id); }
  std::string Chain(const runtime::MasqOrphan& o) const override { return MasqChain(o.network, o.id); }

 private:
  std::unique_ptr<NatTable> nat_;
};

}  // namespace

std::function<base::Result<std::unique_ptr<runtime::MasqTable>>(const base::Context&)> MasqSeam(Paths p) {
  // p is captured by value, so the function may outlive the caller's Paths.
  return [p](const base::Context& ctx) -> base::Result<std::unique_ptr<runtime::MasqTable>> {
    std::unique_ptr<NatTable> nat = p.nat ? p.nat(ctx) : IptablesNAT(ctx);
    // Refusing null here lets the adapter dereference nat_ without a test.
    if (!nat) return base::New("no NAT table");
    return std::unique_ptr<runtime::MasqTable>(std::make_unique<LeftoverMasq>(std::move(nat)));
  };
}

}  // namespace qv::net
