// The Dockerfiles of image builds: the check every Dockerfile passes before
// a build, the Dockerfiles written for Python and Go apps, and the pinned
// images of the Backend's services.
//
// The check refuses what a build must never do here (choose its own
// builder, use the host's network, run insecure steps, download with ADD)
// and lists every outside image the Dockerfile names, so that the image
// builder can pin and fetch each one itself and hand it over as a named
// context: the build never fetches a base on its own.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "qvd/build/base_image.h"
#include "qvd/detect/plan.h"
#include "qvd/registry/pins.h"

namespace qv::build {

// A Dockerfile of exactly this many bytes is still read; one more is not.
inline constexpr size_t kMaxDockerfileBytes = 1 << 20;
// Distinct outside images one Dockerfile may name.
inline constexpr size_t kMaxBaseImages = 32;

// The pin-table keys of the bases of generated Dockerfiles.
inline constexpr std::string_view kGoBaseKey = "golang:1.25";
inline constexpr std::string_view kStaticBaseKey = "static";
inline constexpr std::string_view kPythonBaseKey = "python:3.12-slim";

// Build arguments that would steer the builder itself (any name that, in
// upper case, begins with "BUILDKIT_") are refused as an ImageError
// "syntax" at line 0.
base::Status CheckBuildArgs(const std::map<std::string, std::string>& args);

// Checks a Dockerfile with the build arguments the build will pass, and
// lists the outside images it names (FROM, COPY --from, RUN --mount from=),
// each once, in the order first named; "scratch" and stage names are not
// images. Every refusal is an ImageError: "dockerfile" (with line and
// reason), "syntax" (a builder of its own, with the line) or "add_link"
// (ADD from a remote place, with the line and the source as written). The
// scan ends with ctx's error once ctx ends.
base::Result<std::vector<BaseImage>> ScanDockerfile(const base::Context& ctx, std::string_view text,
                                                    const std::map<std::string, std::string>& args);

// The list as a JSON array of strings without spaces, <, > and & as they
// are: the exec form of RUN, CMD and ENTRYPOINT.
std::string ExecForm(const std::vector<std::string>& argv);

// The Dockerfile of an image plan of framework "python" or "go", on the
// bases that the pin table pins (kGoBaseKey and kStaticBaseKey for Go,
// kPythonBaseKey for Python). A plan of another kind, without the command
// its framework needs, or a base the table doesn't pin, is an error and
// nothing is written.
base::Result<std::string> GenerateDockerfile(const detect::Plan& plan, const registry::PinTable& pins);

// The Backend service image keys ("postgres", "redis", "postgis",
// "supabase", "postgrest", "auth", "storage", "imgproxy", "realtime",
// "functions", "meta", "studio"), each to its image pinned by digest,
// without a tag. Only keys the pin table pins are present: no digest is
// made up for the others. Made once at start and only read afterwards.
std::map<std::string, std::string> ServicePins(const registry::PinTable& pins);

// The pinned image of a service kind, or the error "no pinned image for
// %q" when the table has none.
base::Result<std::string> ServicePin(const std::map<std::string, std::string>& service_pins, std::string_view kind);

// The one-line Dockerfile a service image is built from.
std::string ServiceDockerfile(std::string_view pinned_ref);

}  // namespace qv::build
