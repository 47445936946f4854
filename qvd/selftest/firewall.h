// Which firewall changes a self-test may leave: lines of the daemon's own
// tables and of the shapes the network plugins add for sandbox networks.
// Anything else that changed is foreign and fails the test.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::selftest {

// The rule text without counters and comments, white space collapsed.
std::string Normalize(std::string_view rule);
// "[table/chain] rule" lines of an "nft list ruleset" text.
std::string NftContext(std::string_view text);
// "[table/chain] rule" lines of an iptables-save text.
std::string IptablesContext(std::string_view text);

using LineOK = std::function<bool(std::string_view sign, std::string_view table, std::string_view chain,
                                  std::string_view rule)>;
// The difference lines the judge does not accept, in their order.
std::vector<std::string> ForeignFirewall(const std::vector<std::string>& diff, const LineOK& ok);
bool NftLineOK(std::string_view sign, std::string_view table, std::string_view chain, std::string_view rule);
bool IptLineOK(std::string_view sign, std::string_view table, std::string_view chain, std::string_view rule);
// Whether a chain of that name may appear in the table.
bool ChainOK(std::string_view table, std::string_view chain);

// The per-sandbox masquerade chains declared in a raw snapshot text of a
// view ("iptables" or "nft"), in text order, repeats kept.
std::vector<std::string> MasqChainNames(std::string_view view, std::string_view text);
// "chain (id)" for each sandbox the test made whose masquerade chain is in
// chains; made holds {network, id} pairs in the order they were made.
std::vector<std::string> OwnChainsLeft(const std::vector<std::string>& chains,
                                       const std::vector<std::pair<std::string, std::string>>& made);

}  // namespace qv::selftest
