// What the owner reads when a Dockerfile is refused before an image build:
// the check's refusals ("dockerfile", "syntax", "add_link") as catalogued
// errors, with a download step to use in place of a refused ADD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "qvd/build/base_image.h"

namespace qv::publish {

// The RUN step that downloads what ADD would have: a git clone (of the
// fragment's branch, when the source names one) for git sources, else a
// curl of the file. The source keeps its own case.
std::string DownloadStep(std::string_view source);

// The catalogued error of a refused Dockerfile; nothing for the other
// failures of an image build.
std::optional<errors::Error> DockerfileCatalogErr(const build::ImageError& err);

}  // namespace qv::publish
