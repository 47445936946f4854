// What the fuzz targets share. Each target is one LLVMFuzzerTestOneInput
// over a reader's own entry point; libFuzzer drives it in the fuzz build,
// replay_main.cpp feeds it its corpus in the test build.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qv::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the input apart field by field: each Next is the bytes up to the
// next NUL (or the rest), so a target that wants several strings can be
// seeded with readable files.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : rest_(Bytes(data, size)) {}
  std::string_view Next() {
    size_t z = rest_.find('\0');
    std::string_view f = rest_.substr(0, z);
    rest_ = z == std::string_view::npos ? std::string_view() : rest_.substr(z + 1);
    return f;
  }
  std::string_view Rest() const { return rest_; }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// An HTTP status written in decimal, as the answer targets take it;
// 200 when the text gives none.
inline long Status(std::string_view text) {
  long status = 200;
  std::from_chars(text.data(), text.data() + text.size(), status);
  return status;
}

// For a target whose reader keeps state from one input to the next, or
// frees an input's state on threads of its own after the input is done:
// libFuzzer's leak check after each input takes that for a leak and scans
// the whole heap for one after every input, which leaves a few inputs a
// second. Called from LLVMFuzzerInitialize, it turns that check off; the
// check at the run's end (detect_leaks in ASAN_OPTIONS) stays.
inline void LeakCheckAtEndOnly(int* argc, char*** argv) {
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(const_cast<char*>("-detect_leaks=0"));
  args.push_back(nullptr);
  *argv = args.data();
  *argc = int(args.size() - 1);
}

// A folder of its own for one input, removed with everything in it when
// the input is done. Under TMPDIR, else /tmp.
class ScratchDir {
 public:
  ScratchDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/qv-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    // An unpack may leave folders without write permission for their owner.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                            std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv::fuzz
