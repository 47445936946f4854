/*
 * Turns the JSON text of an image's manifest, index or configuration into the engine's own types.
 * Read() parses the text and fills private records, whose keys the DecodeFields overloads name;
 * the two public functions then check and copy them. An index takes two rounds: ParseManifest
 * returns only Next, and the caller fetches that blob and parses it in turn.
 */
#include "qvd/runtime/image.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/arch.h"
#include "base/json.h"

namespace qv::runtime {

namespace json = base::json;

namespace {

// The records as the documents hold them. Keys the engine doesn't use are
// ignored, and a member of the wrong type is an error, not a guess.
struct PlatformRec {
  // These defaults stand in for what an index entry leaves out, so an entry without a platform
  // counts as one for this computer.
  std::string os = "linux";
  std::string architecture = std::string(base::BuildArch());
  std::string variant;
};
void DecodeFields(json::Decoder& d, PlatformRec& v) {
  d.Field("os", v.os).Field("architecture", v.architecture).Field("variant", v.variant);
}

struct DescriptorRec {
  std::string mediaType, digest;
  int64_t size = 0;
  PlatformRec platform;  // of an index's entries
};
void DecodeFields(json::Decoder& d, DescriptorRec& v) {
  d.Field("mediaType", v.mediaType).Field("digest", v.digest).Field("size", v.size).Field("platform", v.platform);
}

struct ManifestRec {
  // Optional, so that a missing key differs from an empty list: a manifest with "layers": [] is
  // accepted, one without the key is not.
  std::optional<std::vector<DescriptorRec>> manifests;
  std::optional<DescriptorRec> config;
  std::optional<std::vector<DescriptorRec>> layers;
};
void DecodeFields(json::Decoder& d, ManifestRec& v) {
  d.Field("manifests", v.manifests).Field("config", v.config).Field("layers", v.layers);
}

struct ProcessRec {
  std::vector<std::string> Env, Entrypoint, Cmd;
  std::string WorkingDir, User;
};
void DecodeFields(json::Decoder& d, ProcessRec& v) {
  d.Field("Env", v.Env).Field("Entrypoint", v.Entrypoint).Field("Cmd", v.Cmd);
  d.Field("WorkingDir", v.WorkingDir).Field("User", v.User);
}

struct RootfsRec {
  std::vector<std::string> diff_ids;
};
void DecodeFields(json::Decoder& d, RootfsRec& v) { d.Field("diff_ids", v.diff_ids); }

struct ConfigRec {
  ProcessRec config;
  RootfsRec rootfs;
};
void DecodeFields(json::Decoder& d, ConfigRec& v) { d.Field("config", v.config).Field("rootfs", v.rootfs); }

// Nothing may follow the document; what it holds beyond our records is
// the image's business.
template <class T>
base::Status Read(std::string_view text, T& out, const std::string& what) {
  auto v = json::ParseStrict(text);
  if (!v) return base::Wrap(v.error(), "runtime: " + what);
  if (base::Status st = json::Decoder::Decode(*v, out, json::Mode::kLenient); !st) {
    return base::Wrap(st.error(), "runtime: " + what);
  }
  return base::Ok();
}

Descriptor Of(const DescriptorRec& r) { return Descriptor{r.mediaType, r.digest, r.size}; }

}  // namespace

base::Result<ManifestDoc> ParseManifest(std::string_view text, std::string_view image, std::string_view media_type) {
  ManifestRec rec;
  QV_TRY(Read(text, rec, fmt::format("image {} manifest", image)));
  ManifestDoc doc;
  // The presence of "manifests" decides that this is an index; media_type serves only the error
  // message below.
  if (rec.manifests) {
    // The first matching entry wins. An empty list falls through to the error, as does one without
    // a match.
    for (const DescriptorRec& m : *rec.manifests) {
      if (base::BuildPlatform(m.platform.os, m.platform.architecture, m.platform.variant)) {
        doc.Next = Of(m);
        return doc;
      }
    }
    return base::New(fmt::format("runtime: image {} has no linux/{} manifest", image, base::BuildArch()));
  }
  if (!rec.config || !rec.layers) {
    return base::New(fmt::format("runtime: image {}: unknown manifest type {}", image, media_type));
  }
  doc.Config = Of(*rec.config);
  // Keeps the document's order, which matters because layers correspond to the configuration's
  // diff_ids by position.
  for (const DescriptorRec& l : *rec.layers) doc.Layers.push_back(Of(l));
  return doc;
}

base::Result<ImageConfigDoc> ParseImageConfig(std::string_view text, std::string_view image) {
  ConfigRec rec;
  QV_TRY(Read(text, rec, fmt::format("image {} config", image)));
  ImageConfigDoc doc;
  // No field is required here: empty ones are passed on without an error.
  doc.Config.Env = std::move(rec.config.Env);
  doc.Config.Entrypoint = std::move(rec.config.Entrypoint);
  doc.Config.Cmd = std::move(rec.config.Cmd);
  doc.Config.WorkingDir = std::move(rec.config.WorkingDir);
  doc.Config.User = std::move(rec.config.User);
  doc.DiffIDs = std::move(rec.rootfs.diff_ids);
  return doc;
}

}  // namespace qv::runtime
