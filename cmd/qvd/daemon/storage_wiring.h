// How the daemon makes its file-storage parts and where its start-up runs
// them.
#pragma once

#include <memory>

#include "base/context.h"

namespace qv::daemon {

class Daemon;
struct Parts;
class StorageImages;
class StorageMoves;

// Whether storage images are made, mounted and swept: yes unless the
// caller gave the daemon a sandbox of a test's (an engine that runs
// nothing real).
bool StorageImagesOn(const Parts& given);
std::unique_ptr<StorageImages> MakeDaemonStorageImages(Daemon& d, bool on);
std::unique_ptr<StorageMoves> MakeDaemonStorageMoves(Daemon& d);

// Once the sandbox engine answers, before anything else uses it: moves a
// stop cut short are finished or rolled back, then the images of deleted
// apps and apps with storage off are unmounted.
void StorageAtEngineStart(Daemon& d);
// After the apps started again: every remaining plain storage folder
// moves into an image of its own, one at a time.
void MigrateStorageLoop(Daemon& d, const base::Context& ctx);

}  // namespace qv::daemon
