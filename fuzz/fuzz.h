// What the fuzz targets share. Each target is one LLVMFuzzerTestOneInput
// over a reader's own entry point; libFuzzer drives it in the fuzz build,
// replay_main.cpp feeds it its corpus in the test build.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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

// What a folder holds, walked without following links: each path below it
// ("a/b") with its type as lstat gives it and a file's size. A walk that
// fails aborts: a target that can't see what a reader wrote checks nothing.
struct Found {
  std::string path;
  std::filesystem::file_type type;
  uintmax_t size = 0;
};
inline std::vector<Found> Walk(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<Found> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    Found f{it->path().lexically_relative(dir).string(), st.type()};
    if (st.type() == fs::file_type::regular) f.size = it->file_size(ec);
    if (ec) break;
    out.push_back(std::move(f));
  }
  if (ec) std::abort();
  return out;
}

// A folder made `sub` levels down in a scratch folder ("a/b/in"), for a
// reader to write into; Beside then says whether anything landed in the
// scratch folder outside it, where a name that climbs out would put it.
inline std::string Nest(const ScratchDir& s, const std::string& sub) {
  std::error_code ec;
  std::filesystem::create_directories(s.path() + "/" + sub, ec);
  if (ec) std::abort();
  return s.path() + "/" + sub;
}
inline bool Beside(const ScratchDir& s, const std::string& sub) {
  for (const Found& f : Walk(s.path())) {
    if (f.path.starts_with(sub + "/")) continue;
    // The folders on the way down, as made, are all that may stand there.
    if (f.type == std::filesystem::file_type::directory && (sub + "/").starts_with(f.path + "/")) continue;
    return true;
  }
  return false;
}

// Says what broke and stops: libFuzzer keeps the input, the replay fails.
[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "property: %s\n", what.c_str());
  std::abort();
}

}  // namespace qv::fuzz
