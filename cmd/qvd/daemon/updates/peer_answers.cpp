/*
 * Turns a paired machine's refusal, or the failure to reach it, into a catalogued error for the
 * owner. PeerError takes a failed call: a refusal carries a status and a body and goes on to
 * PeerAnswer, anything else becomes QV-PAIR-004 with a reason. PeerAnswer keeps the peer's own
 * error when it can be read, after passing its texts through Printable.
 */
#include "cmd/qvd/daemon/updates/peer_answers.h"

#include <re2/re2.h>

#include <map>
#include <vector>

#include "base/json.h"
#include "cmd/qvd/daemon/model/answers.h"
#include "qvd/pairing/client.h"

namespace qv::daemon {

using base::Err;

std::string Printable(std::string_view text, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, so 0xE2 means 3; a stray continuation byte gives 0 and
    // counts as invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so a good character right after a broken one is kept.
      ++i;
      continue;
    }
    if (len == 1 && (c < 0x20 || c == 0x7F)) {
      ++i;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  // n counts bytes and leaves out the ellipsis. Past this line out is longer than n, so out[cut]
  // exists.
  if (out.size() <= n) return out;
  // Cut at a character's start, so the text stays valid UTF-8.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "\xE2\x80\xA6";
}

namespace {

// Every text of a peer's catalogued error, as the owner is shown it.
void Clean(errors::Error& e) {
  e.sentence = Printable(e.sentence, 500);
  for (std::string* s : {&e.project_id, &e.release_id, &e.category, &e.step, &e.evidence.file, &e.evidence.command,
                         &e.context.framework, &e.context.last_good_release})
    *s = Printable(*s, 200);
  for (std::string& l : e.evidence.log_lines) l = Printable(l, 500);
  for (auto* m : {&e.context.versions, &e.context.settings}) {
    if (!*m) continue;
    std::map<std::string, std::string> clean;
    // Two keys that become equal once shortened share one entry, and the later value wins.
    for (const auto& [k, v] : **m) clean[Printable(k, 200)] = Printable(v, 200);
    **m = std::move(clean);
  }
}

}  // namespace

errors::Error PeerAnswer(const std::string& name, int status, const std::string& body) {
  errors::Error got;
  const bool known = base::json::Unmarshal(body, got, base::json::Mode::kLenient) && !got.id.empty() &&
                     re2::RE2::FullMatch(got.id, errors::IDPattern());
  // Built anew with the name this computer knows the machine by, in place of the peer's wording.
  if (known && got.id == errors::Id("QV-PAIR-005")) return CatalogErr("QV-PAIR-005", {{"name", name}}, "");
  if (known) {
    Clean(got);
    return got;
  }
  // A 401 needs no readable body to mean the same; a 500 with HTML falls through to "it answered
  // 500".
  if (status == 401) return CatalogErr("QV-PAIR-005", {{"name", name}}, "");
  return CatalogErr("QV-PAIR-004", {{"name", name}, {"reason", "it answered " + std::to_string(status)}}, "");
}

errors::Error PeerError(const std::string& name, const Err& failure) {
  if (const auto* r = base::As<pairing::Refused>(failure)) return PeerAnswer(name, r->Status(), r->Body());
  std::string reason = failure.Message();
  if (const auto* u = base::As<pairing::Unreachable>(failure)) {
    // "VERB address: cause" names the exchange; the cause alone says why.
    for (const Err& c : u->Cause().Get() ? u->Cause().Get()->Unwrap() : std::vector<Err>{})
      if (c) reason = c.Message();
  }
  return CatalogErr("QV-PAIR-004", {{"name", name}, {"reason", Printable(reason, 200)}}, failure.Message());
}

}  // namespace qv::daemon
