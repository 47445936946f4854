// What the tests of the apps' file storage share: a data root whose path
// holds a space (the mount table escapes it), an app registry, the
// images over this machine's real loop devices, and the clean-up of every
// mount and loop device the test made, also when it fails.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "cmd/qvd/daemon/model/record.h"
#include "cmd/qvd/daemon/model/registry.h"
#include "cmd/qvd/daemon/hosted/services/services.h"
#include "cmd/qvd/daemon/hosted/storage/storageimage.h"
#include "testing/loop_images.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::daemon::fixture {

class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::LoopMissing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(IsOk(base::MkdirAll(root + "/projects", 0755)));
  }

  // An app with a Backend and file storage, its disk limit mb (0: none).
  void AddApp(const std::string& id, int64_t mb = 0, bool storage_off = false) {
    Project p;
    p.id = id;
    p.name = id;
    p.slug = id;
    p.kind = "node";
    p.visibility = "public";
    if (mb > 0) p.resources = api::Resources{0, 0, mb};
    p.database = DatabaseConf{};
    p.database->postgres = true;
    p.database->backend = true;
    p.database->storage = !storage_off;
    p.database->storage_off = storage_off;
    ASSERT_TRUE(IsOk(apps.Lock().Insert(p)));
  }
  std::string Folder(const std::string& app) const { return ServiceDataDir(root, app, "storage"); }
  std::string Services(const std::string& app) const { return ServicesDir(root, app); }
  // Writes a file below the app's storage folder.
  void Put(const std::string& app, const std::string& rel, const std::string& data) {
    std::filesystem::path p = Folder(app) + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(IsOk(base::WriteFileAtomic(p, data, 0644)));
  }
  std::string Source(const std::string& folder) {
    auto s = storage::MountSource(folder);
    return s ? *s : "";
  }
  StorageImages::Uses ImageUses() {
    return StorageImages::Uses{.log = base::Logger(), .data_root = root, .apps = apps};
  }

  testing::TempDir t;
  const std::string root = t / "data root";
  testing::LoopCleanup clean{t.path()};
  AppRegistry apps{root + "/projects", base::Logger::Discard()};
};

}  // namespace qv::daemon::fixture
