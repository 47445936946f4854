// An image's manifest, index and configuration as the engine reads them
// from the content store: documents that came with the image, which
// nobody on this computer wrote.
//
// Input: a selector byte (even: a manifest or index, odd: a
// configuration), then the document.
//
// What must hold: every document is an answer or an error, never a throw;
// an index gives the entry for this computer's platform, a manifest its
// configuration and every layer it lists, in order.
#include <algorithm>
#include <cctype>
#include <optional>

#include "fuzz/fuzz.h"
#include "base/json.h"
#include "base/json_value.h"
#include "qvd/runtime/image.h"

namespace {

// The document as the reader's own parser reads it; the target checks the
// records taken from it, not the parser.
qv::base::json::Value Doc(std::string_view text) {
  auto v = qv::base::json::ParseStrict(text);
  if (!v || !v->is_object()) std::abort();
  return *v;
}

// The member of an object under name, matched regardless of case as the
// reader matches its records' keys; nothing when there is none, and
// "several" when more than one might match (the reader's choice among them
// is the decoder's, not checked here).
struct Member {
  const qv::base::json::Value* v = nullptr;
  bool several = false;
};
Member Find(const qv::base::json::Value& obj, std::string_view name) {
  Member m;
  if (!obj.is_object()) return m;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    // Case folding beyond ASCII ("ſ" is an "s") is the decoder's to judge.
    if (std::any_of(k.begin(), k.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      m.several = true;
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == name[i];
    if (!same) continue;
    if (m.v) m.several = true;
    m.v = &it.value();
  }
  return m;
}

// A descriptor's digest as the record holds it; nothing when the document
// leaves it to the decoder's choice.
std::optional<std::string> Digest(const qv::base::json::Value& d) {
  const Member m = Find(d, "digest");
  if (m.several) return std::nullopt;
  if (!m.v || !m.v->is_string()) return "";
  return m.v->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = qv::fuzz::Bytes(data + 1, size - 1);
  if (data[0] % 2 == 1) {
    auto cfg = qv::runtime::ParseImageConfig(text, "fuzz");
    // A null document reads as an empty one, as a null record does.
    if (cfg) {
      auto v = qv::base::json::ParseStrict(text);
      if (!v || !(v->is_object() || v->is_null())) std::abort();
    }
    return 0;
  }
  auto doc = qv::runtime::ParseManifest(text, "fuzz", "application/vnd.oci.image.manifest.v1+json");
  if (!doc) return 0;
  const auto j = Doc(text);
  auto same = [](const qv::base::json::Value& d, const std::string& digest) {
    const auto want = Digest(d);
    return !want || *want == digest;
  };
  if (doc->Next) {
    const Member ms = Find(j, "manifests");
    if (ms.several) return 0;
    if (!ms.v || !ms.v->is_array()) std::abort();
    bool listed = false;
    for (const auto& m : *ms.v) listed = listed || same(m, doc->Next->Digest);
    if (!listed) std::abort();
    return 0;
  }
  const Member layers = Find(j, "layers"), config = Find(j, "config");
  if (layers.several || config.several) return 0;
  if (!layers.v || !layers.v->is_array() || layers.v->size() != doc->Layers.size()) std::abort();
  for (size_t i = 0; i < doc->Layers.size(); ++i)
    if (!same((*layers.v)[i], doc->Layers[i].Digest)) std::abort();
  if (!config.v || !same(*config.v, doc->Config.Digest)) std::abort();
  return 0;
}
