/*
 * Maps a refused Dockerfile to its catalogue entry by the failure string and fills that entry's
 * placeholders, with text taken from the Dockerfile passed through pagetext::Clean first, so the
 * suggested download step is built from the cleaned source.
 */
#include "qvd/publish/image_errors.h"

#include <cctype>

#include "core/pagetext/pagetext.h"

namespace qv::publish {
namespace {

errors::Error Catalogued(errors::Id id, const std::map<std::string, std::string>& values) {
  auto e = errors::New(id);
  e->Fill(values);
  return std::move(*e);
}

}  // namespace

std::string DownloadStep(std::string_view source) {
  std::string lower(source);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Matched on the lowercased copy, so `R.GIT` counts as git too, while the commands below are cut
  // from source and keep its case.
  const bool git = lower.starts_with("git@") || lower.starts_with("git://") || lower.starts_with("ssh://") ||
                   lower.find(".git#") != std::string::npos || lower.find(".git/") != std::string::npos ||
                   lower.ends_with(".git");
  if (!git) return "RUN curl -fsSLO " + std::string(source);
  size_t hash = source.find('#');
  std::string_view repo = source.substr(0, hash);
  if (hash != std::string_view::npos && hash + 1 < source.size()) {
    return "RUN git clone --branch " + std::string(source.substr(hash + 1)) + " " + std::string(repo);
  }
  return "RUN git clone " + std::string(repo);
}

std::optional<errors::Error> DockerfileCatalogErr(const build::ImageError& err) {
  const std::string line = std::to_string(err.line);
  if (err.failure == "syntax") return Catalogued("QV-BUILD-019", {{"line", line}});
  if (err.failure == "add_link") {
    std::string src = pagetext::Clean(err.src);
    return Catalogued("QV-BUILD-020", {{"line", line}, {"src", src}, {"how", DownloadStep(src)}});
  }
  if (err.failure == "dockerfile") {
    std::string reason = pagetext::Clean(err.reason);
    if (err.line > 0) reason += " (line " + line + ")";
    return Catalogued("QV-BUILD-018", {{"reason", reason}});
  }
  return std::nullopt;
}

}  // namespace qv::publish
