// Inside the containerd engine: the steps of a container's task that Run,
// Start and the stop share.
#pragma once

#include <string>

#include "qvd/runtime/containerd_rpc.h"

namespace qv::runtime {

// Makes the task with its output going to out and err (FIFO paths or a
// "file://" URL); a task left over from before is dropped and the creation
// tried once more.
base::Status NewTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id, const std::string& out,
                     const std::string& err);
// Starts the task that NewTask made.
base::Status StartTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id);
// SIGKILL, then deletes the task, asking again for up to 10 s while the
// task is still stopping; a task that is not there is success.
base::Status DropTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id);
// Kills a task that still runs and waits up to 10 s for its exit, then
// deletes it.
base::Status DeleteTask(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id);
// The cgroup picture of a container that still exists
// (ContainerdEngine::CgroupUsage; containerd_usage.cpp).
Usage CgroupUsageOf(ContainerdEngine::Impl& im, const Context& ctx, const std::string& id);

}  // namespace qv::runtime
