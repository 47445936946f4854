/*
 * Reads a JSON object of image references into a table and refuses the whole file at the first
 * entry that isn't text, doesn't parse or has no digest, so a table that loads is pinned
 * throughout.
 */
#include "qvd/registry/pins.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "qvd/registry/reference.h"

namespace qv::registry {

base::Result<PinTable> LoadPins(const std::string& path) {
  auto bad = [&](const std::string& why) { return base::New("registry: pin table " + path + ": " + why); };
  QV_ASSIGN(std::string text, base::ReadFile(path, 1 << 20));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return bad("not a JSON object");
  PinTable t;
  std::set<std::string> registries;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_string()) return bad("the entry " + base::Quote(it.key()) + " is not a text");
    std::string ref = *it;
    auto r = ParseReference(ref);
    if (!r) return bad(r.error().Message());
    if (r->digest.empty()) return bad("the entry " + base::Quote(it.key()) + " is not pinned by digest");
    registries.insert(r->domain);
    t.pins[it.key()] = ref;
  }
  // With two registries, or none in an empty object, mirror keeps the value a new PinTable has.
  if (registries.size() == 1) t.mirror = *registries.begin();
  return t;
}

}  // namespace qv::registry
