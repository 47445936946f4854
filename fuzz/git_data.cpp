// What a git link and a remote git server give the builder to read: the
// link an owner or agent types; the refs ls-remote lists; the tree listing
// counted before a checkout, as it arrives in pieces; git's complaints,
// classified and shown in the journal.
//
// Input: a selector byte, then
//   0: a git link;
//   1: an ls-remote listing;
//   2: a piece size byte, then an ls-tree -r -l -z listing;
//   3: git's error output.
//
// What must hold: the link kept of a link read reads back, the same link on
// the same host; every ref taken has a whole commit id and stands so
// on a line of the listing; the tree's records are the same however the
// listing is cut, and each counted record is one the listing holds; a
// complaint is one of the failures the owner is told of, and the journal's
// text holds no control byte but the line end.
#include <algorithm>
#include <set>

#include "fuzz/fuzz.h"
#include "core/api/git.h"
#include "qvd/build/gitnet.h"

namespace {

void Link(std::string_view raw) {
  auto link = qv::api::ParseGitURL(raw);
  if (!link) return;
  if (!link->url.starts_with("https://" + link->host) || !qv::api::GitHostnameOK(link->hostname)) std::abort();
  if (link->host != link->hostname && link->host != link->hostname + ":" + std::to_string(link->port)) std::abort();
  // The link kept is link->url, read again at each fetch: it reads as the
  // same link.
  auto again = qv::api::ParseGitURL(link->url);
  if (!again || *again != *link) std::abort();
}

void Listing(std::string_view text) {
  std::set<std::string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = std::min(text.find('\n', pos), text.size());
    lines.insert(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  const auto listed = qv::build::ReadRemoteListing(text);
  for (const auto& [name, commit] : listed.commits)
    if (!qv::build::IsSHA(commit) || !lines.count(commit + "\t" + name)) std::abort();
  if (!listed.default_branch.empty() && !lines.count("ref: refs/heads/" + listed.default_branch + "\tHEAD"))
    std::abort();
}

// The records of a listing read piece by piece as the builder reads git's
// output; at the end what is left is a last record.
std::vector<std::string> Records(std::string_view listing, size_t piece) {
  std::vector<std::string> out;
  std::string buf;
  while (!listing.empty()) {
    const size_t n = std::min(piece, listing.size());
    buf.append(listing.substr(0, n));
    listing.remove_prefix(n);
    for (;;) {
      auto r = qv::build::SplitNul(buf, false);
      if (!r.record) break;
      out.emplace_back(*r.record);
      buf.erase(0, r.advance);
    }
  }
  auto last = qv::build::SplitNul(buf, true);
  if (last.record) out.emplace_back(*last.record);
  return out;
}

void Tree(std::string_view in) {
  if (in.empty()) return;
  const size_t piece = static_cast<unsigned char>(in[0]) % 64 + 1;
  const std::string_view listing = in.substr(1);
  const auto whole = Records(listing, listing.size() + 1);
  if (Records(listing, piece) != whole) std::abort();
  // A record the count refuses fails the fetch; until then each record
  // counts once.
  qv::build::TreeCount count;
  int64_t counted = 0;
  for (const auto& rec : whole) {
    if (rec.find('\0') != std::string::npos) std::abort();
    if (!qv::build::CountTreeRecord(rec, count)) return;
    if (count.files != ++counted || count.size < 0) std::abort();
  }
}

void Complaint(std::string_view text) {
  for (bool ref : {false, true})
    for (bool token : {false, true}) {
      const std::string f = qv::build::ClassifyGit(text, ref, token);
      if (f != "no_ref" && f != "redirect" && f != "token_refused" && f != "unreadable") std::abort();
      if ((f == "no_ref" && !ref) || (f == "token_refused" && !token)) std::abort();
    }
  const std::string shown = qv::build::GitJournalText(text);
  if (shown.size() != text.size()) std::abort();
  for (char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 && u != '\n') std::abort();
    if (u == 0x7f) std::abort();
  }
  (void)qv::build::GitAnswered(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in = qv::fuzz::Bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Link(in); break;
    case 1: Listing(in); break;
    case 2: Tree(in); break;
    default: Complaint(in); break;
  }
  return 0;
}
