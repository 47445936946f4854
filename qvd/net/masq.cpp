/*
 * Finds and removes per-container masquerade chains by running iptables and reading the rules it
 * prints. A chain's name is a hash of network and id, so RemoveMasq computes the name it needs.
 * The two sweeps go the other way: they read network and id from a rule's comment and hash them
 * again to confirm the chain. RemoveNetworkMasq passes each confirmed chain to RemoveMasq, while
 * OrphanMasq only reports pairs and deletes nothing.
 */
#include "qvd/net/masq.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/process.h"
#include "base/text.h"

namespace qv::net {

namespace {

// MasqChain yields exactly this form, so chains such as CNI-DN-1234 are skipped before their rules
// are listed.
const RE2& chainName() {
  static const RE2 re("^CNI-[0-9a-f]{24}$");
  return re;
}
// --comment "name: \"<network>\" id: \"<id>\"" as iptables prints it.
const RE2& commentRE() {
  // In the printed rule each inner quote has a backslash before it, and the pattern matches both.
  // Neither captured value may itself hold a quote or a backslash.
  static const RE2 re(R"re(--comment "name: \\"([^"\\]+)\\" id: \\"([^"\\]+)\\"")re");
  return re;
}
const RE2& ourNetwork() {
  // "quorvane-buildkit" does not match, so OrphanMasq never reports it. RemoveNetworkMasq tests
  // only the "quorvane-" prefix and does accept it.
  static const RE2 re("^quorvane-(build|app-[a-z2-7]{6,32})$");
  return re;
}
const RE2& ourContainer() {
  static const RE2 re("^quorvane-(selftest-|build-|app-)[a-z0-9-]+$");
  return re;
}

// The (network, id) of the chain's first rule with our comment.
bool commentOf(const std::vector<std::string>& rules, std::string& network, std::string& id) {
  for (const auto& r : rules)
    if (RE2::PartialMatch(r, commentRE(), &network, &id)) return true;
  return false;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class Iptables : public NatTable {
 public:
  Iptables(const base::Context& ctx, std::string program) : ctx_(ctx), program_(std::move(program)) {}

  base::Status ClearAndDeleteChain(const std::string& table, const std::string& chain) override {
    QV_ASSIGN(auto chains, ListChains(table));
    if (!contains(chains, chain)) return base::Ok();
    // iptables refuses to delete a chain that still has rules, so the flush comes first. It also
    // refuses while another rule jumps to the chain, so callers delete the jumps beforehand.
    QV_TRY(run({"-t", table, "-F", chain}));
    QV_TRY(run({"-t", table, "-X", chain}));
    return base::Ok();
  }
  base::Status Delete(const std::string& table, const std::string& chain,
                      const std::vector<std::string>& rule) override {
    std::vector<std::string> args = {"-t", table, "-D", chain};
    args.insert(args.end(), rule.begin(), rule.end());
    QV_TRY(run(args));
    return base::Ok();
  }
  base::Result<std::vector<std::string>> List(const std::string& table, const std::string& chain) override {
    QV_ASSIGN(std::string out, run({"-t", table, "-S", chain}));
    return lines(out);
  }
  base::Result<std::vector<std::string>> ListChains(const std::string& table) override {
    QV_ASSIGN(std::string out, run({"-t", table, "-S"}));
    std::vector<std::string> chains;
    for (const auto& l : lines(out)) {
      // "-P PREROUTING ACCEPT" for built-in chains, "-N NAME" for ours.
      if (l.starts_with("-P ") || l.starts_with("-N ")) {
        // "-P PREROUTING ACCEPT" is cut to "PREROUTING". After "-N NAME" there is no further
        // space, so find gives npos and substr keeps the whole rest.
        std::string rest = l.substr(3);
        chains.push_back(rest.substr(0, rest.find(' ')));
      }
    }
    return chains;
  }

 private:
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string l = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (!l.empty()) v.push_back(l);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return v;
  }
  base::Result<std::string> run(std::vector<std::string> args) {
    base::Command c;
    // With -w iptables waits for the xtables lock instead of failing when another process holds
    // it.
    c.argv = {program_, "-w"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    c.out = base::Output::Capture(4 << 20);
    c.err = base::Output::Capture(64 << 10);
    c.timeout = std::chrono::seconds(60);
    auto r = c.Run(ctx_);
    if (!r) return r.error();
    if (r->stopped) return base::Wrap(r->stopped, "iptables");
    if (!r->exit.Success())
      return base::New(fmt::format("iptables {}: {}: {}", base::FormatList(args), r->exit.String(),
                                   base::TrimSpace(r->err + r->out)));
    return r->out;
  }
  base::Context ctx_;
  std::string program_;
};

}  // namespace

std::unique_ptr<NatTable> IptablesNAT(const base::Context& ctx, std::string program) {
  return std::make_unique<Iptables>(ctx, std::move(program));
}

std::string MasqChain(const std::string& network, const std::string& id) {
  // No separator goes between the two, and the order matters: "net" and "c1" are hashed as
  // "netc1".
  std::string in = network + id;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha512(), nullptr);
  std::string hex;
  // Twelve bytes at two digits each make the 24. The zero padding keeps a byte of 5 as "05";
  // without it the name would come out shorter and chainName would reject it.
  for (unsigned i = 0; i < 12; i++) hex += fmt::format("{:02x}", md[i]);
  return "CNI-" + hex;
}

std::vector<std::string> SplitRule(const std::string& rule) {
  std::vector<std::string> out;
  std::string cur;
  // present records that an argument has begun even if cur is still empty. That is how `a "" b`
  // gives three arguments while two spaces in a row give no empty one.
  bool present = false, quoted = false;
  for (size_t i = 0; i < rule.size(); i++) {
    char c = rule[i];
    // This test comes before the one for a plain quote, so an escaped quote does not end the
    // quoted part. A backslash before any other character is kept: `c\d` stays as it is.
    if (c == '\\' && i + 1 < rule.size() && (rule[i + 1] == '"' || rule[i + 1] == '\\')) {
      cur += rule[i + 1];
      present = true;
      i++;
    } else if (c == '"') {
      quoted = !quoted;
      present = true;
    } else if (c == ' ' && !quoted) {
      if (present) out.push_back(std::move(cur));
      cur.clear();
      present = false;
    } else {
      cur += c;
      present = true;
    }
  }
  if (present) out.push_back(std::move(cur));
  return out;
}

base::Status RemoveMasq(NatTable& nat, const std::string& network, const std::string& id) {
  std::string chain = MasqChain(network, id);
  auto chains = nat.ListChains("nat");
  if (!chains) return base::Wrap(chains.error(), "list nat chains");
  if (!contains(*chains, chain)) return base::Ok();
  auto rules = nat.List("nat", "POSTROUTING");
  if (!rules) return base::Wrap(rules.error(), "list nat POSTROUTING");
  std::vector<base::Err> errs;
  constexpr std::string_view lead = "-A POSTROUTING ";
  for (const auto& r : *rules) {
    if (!r.starts_with(lead)) continue;
    auto args = SplitRule(r.substr(lead.size()));
    // Whole arguments are compared, so a rule that has "-j" and the chain's name only inside its
    // comment text is not taken for a jump.
    auto j = std::find(args.begin(), args.end(), "-j");
    if (j == args.end() || j + 1 == args.end() || *(j + 1) != chain) continue;
    // A failed deletion is noted and the loop goes on, so the remaining jumps and the chain are
    // still tried.
    if (auto st = nat.Delete("nat", "POSTROUTING", args); !st)
      errs.push_back(base::Wrap(st.error(), fmt::format("delete POSTROUTING jump to {}", chain)));
  }
  if (auto st = nat.ClearAndDeleteChain("nat", chain); !st)
    errs.push_back(base::Wrap(st.error(), fmt::format("delete nat chain {}", chain)));
  if (base::Err e = base::Join(errs)) return e;
  return base::Ok();
}

base::Result<std::vector<MasqPair>> OrphanMasq(NatTable& nat, const std::vector<std::string>& live,
                                               const std::vector<std::string>& prefixes) {
  auto chains = nat.ListChains("nat");
  if (!chains) return base::Wrap(chains.error(), "list nat chains");
  std::vector<MasqPair> out;
  for (const auto& chain : *chains) {
    if (!RE2::FullMatch(chain, chainName())) continue;
    auto rules = nat.List("nat", chain);
    // One failed listing ends the search without any pairs, whereas RemoveNetworkMasq notes the
    // error and moves on to the next chain.
    if (!rules) return base::Wrap(rules.error(), fmt::format("list nat {}", chain));
    std::string network, id;
    if (!commentOf(*rules, network, id)) continue;
    bool prefixed = std::any_of(prefixes.begin(), prefixes.end(), [&](const auto& p) { return id.starts_with(p); });
    // Every condition must hold. The hash comparison ties the comment to the chain, so a copied
    // comment in a chain of another name does not count.
    if (RE2::FullMatch(network, ourNetwork()) && RE2::FullMatch(id, ourContainer()) &&
        MasqChain(network, id) == chain && !contains(live, id) && prefixed) {
      out.push_back({network, id});
    }
  }
  return out;
}

RemovedCount RemoveNetworkMasq(NatTable& nat, const std::string& network) {
  RemovedCount out;
  auto chains = nat.ListChains("nat");
  if (!chains) {
    out.err = base::Wrap(chains.error(), "runtime: list nat chains");
    return out;
  }
  std::vector<base::Err> errs;
  // The names were read before the loop, so chains removed on the way do not disturb it.
  for (const auto& chain : *chains) {
    if (!RE2::FullMatch(chain, chainName())) continue;
    auto rules = nat.List("nat", chain);
    if (!rules) {
      errs.push_back(base::Wrap(rules.error(), fmt::format("runtime: list nat {}", chain)));
      continue;
    }
    std::string net, id;
    if (!commentOf(*rules, net, id)) continue;
    if (net != network || MasqChain(net, id) != chain || !network.starts_with("quorvane-")) continue;
    if (auto st = RemoveMasq(nat, network, id); !st) {
      errs.push_back(base::Wrap(st.error(), fmt::format("runtime: masquerade of {}", id)));
    } else {
      // Only a removal without any error counts. If a jump could not be deleted, the chain is left
      // out of the count and its error is returned.
      out.count++;
    }
  }
  out.err = base::Join(errs);
  return out;
}

}  // namespace qv::net
