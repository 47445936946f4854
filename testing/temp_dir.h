// A scratch folder for one test, removed with everything in it when the
// test ends, and the few file helpers tests of file trees keep needing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::testing {

class TempDir {
 public:
  // A new folder under $TMPDIR (or /tmp) whose name starts with prefix.
  explicit TempDir(const std::string& prefix = "qv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The full path of rel inside the folder.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes data to rel (making its folders) with exactly this mode.
  void Write(const std::string& rel, const std::string& data, mode_t mode = 0644) const;
  // A symbolic link at rel pointing at target.
  void Symlink(const std::string& rel, const std::string& target) const;
  // The content of rel, or "" when it cannot be read.
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

// Every regular file under root (links not followed) whose bytes hold
// needle: where a test proves a secret was never written in the clear.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& needle);

}  // namespace qv::testing
