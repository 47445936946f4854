// Inside the containerd engine: the FIFOs that carry a task's standard
// streams and the threads that copy its output out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "qvd/runtime/description.h"

namespace qv::runtime {

// The FIFOs of one task's standard output and standard error (and input,
// when asked), and the threads that copy the output to its sinks. A write
// end of our own keeps each output FIFO open until the shim has opened its
// end, so a reader never sees an end of file before the task has written
// anything.
class TaskIO {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Makes the FIFOs in a fresh folder under paths.FIFODir, named after id,
  // and starts the copiers.
  static Result<std::shared_ptr<TaskIO>> Make(const std::string& id, Sink out, Sink err, bool input = false);
  ~TaskIO();
  TaskIO(const TaskIO&) = delete;
  TaskIO& operator=(const TaskIO&) = delete;

  // What the shim opens; stdin_path is empty without input.
  std::string stdout_path, stderr_path, stdin_path;
  // Our end of the input FIFO, opened for reading too so that the shim
  // never sees an end of input before we close it.
  base::Fd in_write;

  // The shim holds its ends now; from here the readers end with the task.
  void Release();
  // Waits up to d for both streams to reach their end.
  bool Drain(std::chrono::milliseconds d);
  // Blocks until both output streams have ended (true), ctx ends (when
  // given) or d passes (when given).
  bool WaitDone(const Context* ctx, std::optional<std::chrono::milliseconds> d);
  // Tells the copiers to stop at their next look.
  void Cancel();
  // Stops and joins the copiers and removes the FIFOs.
  void Close();

 private:
  TaskIO() = default;
  void Copy(int fd, const Sink& sink);
  void RemoveFiles();

  std::string dir_;
  base::Fd out_read_, err_read_, out_hold_, err_hold_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> threads_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  int running_ = 0;  // under done_mu_
};

}  // namespace qv::runtime
