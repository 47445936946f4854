/*
 * Decides which firewall changes between two snapshots are the daemon's or the network plugins'
 * own. NftContext and IptablesContext put a [table/chain] label before each normalized line, so
 * that a line still makes sense once a difference has torn it from its place. ForeignFirewall
 * takes the label apart again and asks NftLineOK or IptLineOK, which compare the rule with the
 * shapes listed for that table and chain. MasqChainNames and OwnChainsLeft work apart from this on
 * the raw listing and find masquerade chains left by known sandboxes.
 */
#include "qvd/selftest/firewall.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "base/text.h"
#include "qvd/net/masq.h"
#include "qvd/selftest/lines.h"

namespace qv::selftest {

namespace {

using RE = std::unique_ptr<re2::RE2>;

// RE2 objects can be neither copied nor moved, so the vectors hold them by pointer.
RE Compile(const std::string& pattern) { return std::make_unique<re2::RE2>(pattern); }

// The order matters. The full counter text must go before the bare word, or "packets 2 bytes 120"
// would stay behind. The iptables comment must go before the nft one, which would otherwise eat
// only the end of it and leave "-m comment --".
const std::vector<RE>& Noise() {
  static const std::vector<RE> n = [] {
    std::vector<RE> v;
    for (const char* p : {R"( ?counter packets \d+ bytes \d+)", R"( ?counter\b)",
                          R"( ?-m comment --comment ("(\\.|[^"\\])*"|\S+))", R"( ?comment "(\\.|[^"\\])*")",
                          R"( \[\d+:\d+\]$)"})
      v.push_back(Compile(p));
    return v;
  }();
  return n;
}

bool Full(std::string_view text, const re2::RE2& re) { return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re); }

const re2::RE2& CniChain() {
  static const re2::RE2 re(R"(CNI-([0-9a-f]{24}|FORWARD|ADMIN|ISOLATION-STAGE-[12]))");
  return re;
}
const re2::RE2& HashChain() {
  static const re2::RE2 re(R"(CNI-[0-9a-f]{24})");
  return re;
}
const re2::RE2& NftDecl() {
  static const re2::RE2 re(R"((table|chain) (.+) \{)");
  return re;
}
// Only the accept policy matches, so a new base chain that drops by default is foreign even in an
// allowed table.
const re2::RE2& NftBaseType() {
  static const re2::RE2 re(R"(type (nat|filter) hook (postrouting|forward) priority \S+; policy accept;)");
  return re;
}
const re2::RE2& NftAnyBase() {
  static const re2::RE2 re(R"(^type \S+ hook \S+ )");
  return re;
}
// The blank after the name keeps a longer user chain name, such as INPUT_x, from passing as the
// built-in one.
const re2::RE2& IptBuiltinDecl() {
  static const re2::RE2 re(R"(^:(INPUT|FORWARD|OUTPUT|PREROUTING|POSTROUTING) )");
  return re;
}

bool AllowedTable(std::string_view t) {
  return t == "ip nat" || t == "ip filter" || t == "inet quorvane" || t == "inet quorvane-front";
}
bool OwnTable(std::string_view t) { return t == "inet quorvane" || t == "inet quorvane-front"; }
// The one built-in chain per table that the plugins hook into.
std::string_view AllowedBase(std::string_view t) {
  if (t == "ip nat") return "POSTROUTING";
  if (t == "ip filter") return "FORWARD";
  return "";
}

// Every sandbox has its own hash chain, so they all share one entry: chain
// CNI-0123456789abcdef01234567 in ip nat gives the key "ip nat/CNI-*".
std::string Key(std::string_view table, std::string_view chain) {
  std::string c = Full(chain, HashChain()) ? "CNI-*" : std::string(chain);
  return std::string(table) + "/" + c;
}

// The whole-text shapes per key, with NET and BRIDGE filled in.
using Shapes = std::map<std::string, std::vector<RE>>;

Shapes Build(const std::map<std::string, std::vector<std::string>>& in) {
  const std::string net = R"((10\.9(1|2)\.\d{1,3}|10\.93\.0)\.\d{1,3}(/\d{1,2})?)";
  const std::string bridge = R"(quorvane-(bld\d*|bldk|a\d{3}))";
  Shapes out;
  for (const auto& [key, shapes] : in)
    for (std::string s : shapes) {
      // Each pass searches again from the start, so the loop ends only because the inserted
      // pattern doesn't contain the placeholder itself. A shape must not use NET or BRIDGE in
      // capitals for anything else.
      for (size_t at; (at = s.find("NET")) != std::string::npos;) s.replace(at, 3, net);
      for (size_t at; (at = s.find("BRIDGE")) != std::string::npos;) s.replace(at, 6, bridge);
      out[key].push_back(Compile("^" + s + "$"));
    }
  return out;
}

// Shapes are matched after Normalize, so they carry no counters or comment texts. Quotes around
// interface names and both orders of the connection states are accepted. A new plugin rule needs
// an entry here and in IptAllowed, since both views are judged.
const Shapes& NftAllowed() {
  static const Shapes s = Build({
      {"ip nat/CNI-*", {R"(ip daddr NET accept)", R"(ip daddr != 224\.0\.0\.0/4 masquerade)"}},
      {"ip nat/POSTROUTING", {R"(ip saddr NET jump CNI-[0-9a-f]{24})"}},
      {"ip filter/FORWARD", {R"((xt match "comment" )?jump CNI-(FORWARD|ISOLATION-STAGE-1))"}},
      {"ip filter/CNI-FORWARD",
       {R"((xt match "comment" )?jump CNI-ADMIN)",
        R"(ip daddr NET ct state (established,related|related,established) accept)", R"(ip saddr NET accept)"}},
      {"ip filter/CNI-ISOLATION-STAGE-1",
       {R"(iifname "?BRIDGE"? oifname != "?BRIDGE"? jump CNI-ISOLATION-STAGE-2)", R"(return)"}},
      {"ip filter/CNI-ISOLATION-STAGE-2", {R"(oifname "?BRIDGE"? drop)", R"(return)"}},
  });
  return s;
}

// The same rules as iptables prints them. Each line repeats its chain after -A, so the shape names
// the chain a second time besides the key.
const Shapes& IptAllowed() {
  static const Shapes s = Build({
      {"ip nat/CNI-*",
       {R"(-A CNI-[0-9a-f]{24} -d NET -j ACCEPT)", R"(-A CNI-[0-9a-f]{24} ! -d 224\.0\.0\.0/4 -j MASQUERADE)"}},
      {"ip nat/POSTROUTING", {R"(-A POSTROUTING -s NET -j CNI-[0-9a-f]{24})"}},
      {"ip filter/FORWARD", {R"(-A FORWARD -j CNI-(FORWARD|ISOLATION-STAGE-1))"}},
      {"ip filter/CNI-FORWARD",
       {R"(-A CNI-FORWARD -j CNI-ADMIN)",
        R"(-A CNI-FORWARD -d NET -m conntrack --ctstate (RELATED,ESTABLISHED|ESTABLISHED,RELATED) -j ACCEPT)",
        R"(-A CNI-FORWARD -s NET -j ACCEPT)"}},
      {"ip filter/CNI-ISOLATION-STAGE-1",
       {R"(-A CNI-ISOLATION-STAGE-1 -i BRIDGE ! -o BRIDGE -j CNI-ISOLATION-STAGE-2)",
        R"(-A CNI-ISOLATION-STAGE-1 -j RETURN)"}},
      {"ip filter/CNI-ISOLATION-STAGE-2",
       {R"(-A CNI-ISOLATION-STAGE-2 -o BRIDGE -j DROP)", R"(-A CNI-ISOLATION-STAGE-2 -j RETURN)"}},
  });
  return s;
}

// A chain without an entry accepts no rule at all. That is how a hash chain in ip filter may exist
// by name while everything inside it is foreign.
bool MatchesShape(const Shapes& shapes, std::string_view table, std::string_view chain, const std::string& rule) {
  auto it = shapes.find(Key(table, chain));
  if (it == shapes.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const RE& re) { return re2::RE2::FullMatch(rule, *re); });
}

std::string Context(std::string_view table, std::string_view chain, std::string_view rule) {
  return "[" + std::string(table) + "/" + std::string(chain) + "] " + Normalize(rule) + "\n";
}

bool EndsWith(std::string_view s, std::string_view end) { return s.ends_with(end); }

std::string FirstWord(std::string_view s) {
  s = s.substr(0, s.find_first_of(" \t"));
  return std::string(s);
}

}  // namespace

std::string Normalize(std::string_view rule) {
  std::string s(rule);
  for (const auto& re : Noise()) re2::RE2::GlobalReplace(&s, *re, "");
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A blank is remembered only once something has been written and is put out only before the
      // next character, so leading and trailing blanks vanish and runs shrink to one.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

std::string NftContext(std::string_view text) {
  std::string table, chain, out;
  for (std::string_view raw : Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty()) continue;
    if (line.starts_with("table ") && line.ends_with("{")) {
      // Cuts the six characters of "table " and the closing brace: "table ip nat {" has 14
      // characters, and the 7 from position 6 trim to "ip nat".
      table = base::TrimSpace(std::string_view(line).substr(6, line.size() - 7));
      chain.clear();
    } else if ((line.starts_with("chain ") || line.starts_with("set ") || line.starts_with("map ")) &&
               line.ends_with("{")) {
      size_t sp = line.find(' ');
      chain = base::TrimSpace(std::string_view(line).substr(sp + 1, line.size() - sp - 2));
    } else if (line == "}") {
      // A brace closes the chain if one is open, else the table. The label is made after this, so
      // a chain's brace reads [ip nat/] and a table's reads [/].
      if (!chain.empty())
        chain.clear();
      else
        table.clear();
    }
    out += Context(table, chain, line);
  }
  return out;
}

std::string IptablesContext(std::string_view text) {
  std::string table, out;
  for (std::string_view raw : Split(text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    std::string chain;
    if (line.starts_with("*")) {
      // The "ip " prefix gives the table the name nft uses, so ChainOK and the shape keys serve
      // both views.
      table = "ip " + line.substr(1);
    } else if (line.starts_with(":")) {
      chain = FirstWord(std::string_view(line).substr(1));
    } else if (line.starts_with("-A ")) {
      std::string rest = base::TrimSpace(std::string_view(line).substr(3));
      chain = FirstWord(rest);
    }
    out += Context(table, chain, line);
  }
  return out;
}

std::vector<std::string> ForeignFirewall(const std::vector<std::string>& diff, const LineOK& ok) {
  std::vector<std::string> foreign;
  for (const auto& line : diff) {
    size_t sp = line.find(' ');
    std::string_view sign = std::string_view(line).substr(0, sp);
    std::string_view rest = sp == std::string::npos ? std::string_view() : std::string_view(line).substr(sp + 1);
    size_t close = rest.find("] ");
    // What can't be taken apart is reported, not skipped, so a change in the label format shows up
    // as foreign lines.
    if (!rest.starts_with("[") || close == std::string_view::npos) {
      foreign.push_back(line);
      continue;
    }
    // For "[ip nat/POSTROUTING] ..." close is 19, so the 18 characters between the brackets are
    // taken and split at the slash.
    std::string_view inside = rest.substr(1, close - 1);
    size_t slash = inside.find('/');
    std::string_view table = inside.substr(0, slash);
    std::string_view chain = slash == std::string_view::npos ? std::string_view() : inside.substr(slash + 1);
    if (!ok(sign, table, chain, rest.substr(close + 2))) foreign.push_back(line);
  }
  return foreign;
}

bool ChainOK(std::string_view table, std::string_view chain) {
  if (OwnTable(table)) return true;
  if (!AllowedTable(table)) return false;
  if (chain == AllowedBase(table)) return true;
  if (!Full(chain, CniChain())) return false;
  // The shared forward and isolation chains belong to the filter table; in ip nat only a hash
  // chain is accepted.
  return table == "ip filter" || Full(chain, HashChain());
}

bool NftLineOK(std::string_view sign, std::string_view table, std::string_view chain, std::string_view rule) {
  if (OwnTable(table)) return true;
  const std::string r = Normalize(rule);
  // Everything but a base chain's hook line is judged without the sign, so a plugin rule may come
  // or go as sandboxes start and stop.
  if (!re2::RE2::PartialMatch(r, NftAnyBase())) {
    if (r == "}") return true;
    if (r.empty() && table.empty()) return true;
    if (table == "ip nat" || table == "ip filter") {
      std::string kind, name;
      if (re2::RE2::FullMatch(r, NftDecl(), &kind, &name)) {
        if (kind == "table") return AllowedTable(name);
        return ChainOK(table, name);
      }
      return MatchesShape(NftAllowed(), table, chain, r);
    }
    return false;
  }
  // The hook line may appear when the plugins create the chain. Its removal, or another policy, is
  // foreign.
  return sign == "+" && Full(r, NftBaseType()) && chain == AllowedBase(table);
}

bool IptLineOK(std::string_view sign, std::string_view table, std::string_view chain, std::string_view rule) {
  const std::string r = Normalize(rule);
  if (r == "COMMIT") return true;
  if (r.starts_with("*")) return AllowedTable(table);
  // A changed policy shows as two lines, and both fail: "+ :FORWARD DROP" lacks ACCEPT and "-
  // :FORWARD ACCEPT" has the wrong sign.
  if (re2::RE2::PartialMatch(r, IptBuiltinDecl())) return sign == "+" && AllowedTable(table) && EndsWith(r, " ACCEPT");
  // iptables prints "-" as the policy of a user chain; it ends the line because Normalize has
  // taken off the [0:0] counters.
  if (r.starts_with(":")) return ChainOK(table, chain) && EndsWith(r, " -");
  if (!AllowedTable(table)) return false;
  return MatchesShape(IptAllowed(), table, chain, r);
}

std::vector<std::string> MasqChainNames(std::string_view view, std::string_view text) {
  static const re2::RE2 ipt(R"((?m)^:(CNI-[0-9a-f]{24}) )");
  static const re2::RE2 nft(R"((?m)^\s*chain (CNI-[0-9a-f]{24}) \{)");
  // An unknown view gives an empty list, the same as a listing without such chains.
  const re2::RE2* re = view == "iptables" ? &ipt : view == "nft" ? &nft : nullptr;
  std::vector<std::string> out;
  if (re == nullptr) return out;
  re2::StringPiece in(text.data(), text.size());
  std::string name;
  while (re2::RE2::FindAndConsume(&in, *re, &name)) out.push_back(name);
  return out;
}

std::vector<std::string> OwnChainsLeft(const std::vector<std::string>& chains,
                                       const std::vector<std::pair<std::string, std::string>>& made) {
  std::vector<std::string> left;
  // Goes by what was made, not by what is listed, so other sandboxes' chains are ignored and a
  // chain listed twice is reported once for its pair.
  for (const auto& [network, id] : made) {
    std::string c = net::MasqChain(network, id);
    if (std::find(chains.begin(), chains.end(), c) != chains.end()) left.push_back(c + " (" + id + ")");
  }
  return left;
}

}  // namespace qv::selftest
