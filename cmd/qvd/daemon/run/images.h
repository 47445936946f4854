// App images: an image release's image built, copied into the engine's
// store under a name that pins its digest and recorded on the release;
// rebuilt from the release's source when this computer lacks it; and the
// images no release refers to any more removed. Failures of the build are
// turned into what the owner reads here too.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/errors/errors.h"
#include "qvd/build/source.h"
#include "qvd/releases/record.h"

namespace qv::build {
class ImageError;
}
namespace qv::releases {
class Store;
}
namespace qv::detect {
struct Plan;
}
namespace qv::runtime {
class ImageStore;
}

namespace qv::daemon {

class AppRegistry;
struct Project;

class AppImages {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Uses {
    base::Logger log;
    Clock now;
    std::string data_root;
    AppRegistry& apps;
    std::function<releases::Store*()> store;
    const build::Builder* builder = nullptr;
    // The engine's image store; none while the sandbox isn't up.
    std::function<runtime::ImageStore*()> images;
    // The engine-down error around a cause.
    std::function<base::Err(base::Err cause)> engine_down;
    // The app's build variables (NAME=value): its Backend's for builds,
    // then its public keys.
    std::function<std::vector<std::string>(const Project& app)> build_vars;
    // The sweep of the services' images, which keep their own record.
    std::function<void()> sweep_services = nullptr;
  };

  explicit AppImages(Uses u) : u_(std::move(u)) {}
  AppImages(const AppImages&) = delete;
  AppImages& operator=(const AppImages&) = delete;

  // Builds release rel's image from its source with these base pins,
  // copies it into the engine's store and records it on the release. Its
  // output goes to out, its steps as they begin to steps (may be empty).
  base::Result<releases::Image> BuildImage(const base::Context& ctx, const std::string& app, const std::string& rel,
                                           const std::map<std::string, std::string>& pins, const build::Journal& out,
                                           const build::StepFeed& steps = nullptr);
  // The image release rel starts from, rebuilt (into a build log of its
  // own) when this computer doesn't have it.
  base::Result<releases::Image> ImageFor(const base::Context& ctx, const std::string& app, const std::string& rel);
  // Removes the app's images that no release of it names. Never fails.
  void GC(const std::string& app);
  // Images of apps that are gone, unreferenced ones of every app, the
  // service images no app uses, and every build image left in the build
  // namespace. Never fails.
  void Sweep();

  // What the owner reads of a failed image build; name names the app.
  static errors::Error CatalogErr(const std::string& name, const build::ImageError& err, const std::string& tail);

 private:
  runtime::ImageStore* Images() const;

  Uses u_;
};

// The local name of an app's image of this digest.
std::string AppImageName(const std::string& app, const std::string& digest);
// The Dockerfile step that replaces a download by ADD.
std::string DownloadStep(std::string_view source);

}  // namespace qv::daemon
