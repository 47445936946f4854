// The services of test apps over a stand-in engine that is also the image
// store: a Postgres pin, folders made as asked, nothing live around them.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/files.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "qvd/build/source.h"
#include "qvd/keys/keys.h"
#include "qvd/runtime/image_store.h"

namespace qv::daemon::fixture {

// The image store of a stand-in engine: every service image is there
// already, and nothing is copied or removed.
class NoImages : public runtime::ImageStore {
 public:
  base::Result<runtime::CopiedImage> CopyImage(const base::Context&, const std::string&, const std::string&,
                                               const std::string&) override {
    return base::New("no copies here");
  }
  base::Result<runtime::ImageFacts> ImageInfo(const base::Context&, const std::string&) override {
    return runtime::ImageFacts{};
  }
  base::Result<std::vector<std::string>> ListImages(const base::Context&, const std::string&,
                                                    const std::string&) override {
    return std::vector<std::string>{};
  }
  base::Status RemoveImage(const base::Context&, const std::string&, const std::string&) override { return base::Ok(); }
};

template <class Engine>
AppServices::Uses StandInServices(const std::string& root, AppRegistry& apps, keys::Store* secrets, Engine& engine,
                                  build::Builder& builder, std::chrono::nanoseconds ready) {
  return AppServices::Uses{
      .log = base::Logger::Discard(),
      .data_root = root,
      .apps = apps,
      .secrets = [secrets] { return secrets; },
      .keys = {},
      .engine = &engine,
      .up = [] { return true; },
      .engine_down = [](base::Err e) { return e; },
      .images = [&engine]() -> runtime::ImageStore* { return &engine; },
      .builder = &builder,
      .pins = [] { return std::map<std::string, std::string>{{"postgres", "reg/postgres@sha256:1"}}; },
      .job_runner = "",
      .mask = {},
      .owned_dir = [](const std::string& folder, int64_t) -> base::Result<std::string> {
        QV_TRY(base::MkdirAll(folder, 0700));
        return folder;
      },
      .ready = ready,
      .net_index = {},
      .copies = nullptr,
      .stop_left = {},
  };
}

}  // namespace qv::daemon::fixture
