// The release record, release.json, and the records it holds. The file's
// keys, their order and which of them are left out when empty are a stored
// format that every part of the daemon reads back.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "qvd/releases/routes.h"

namespace qv::releases {

using Time = std::chrono::system_clock::time_point;

// A scheduled job the app file declares.
struct Job {
  std::string name;
  std::string schedule;
  std::string command;
  bool operator==(const Job&) const = default;
};

// The container image of an image app.
struct Image {
  std::string ref;
  // The base images the build used and what each resolved to; null in the
  // file when unset.
  std::optional<std::map<std::string, std::string>> bases;
  std::vector<std::string> exposed;
  int port = 0;
  int compose_port = 0;
  int64_t size = 0;
  std::string stack;
  bool operator==(const Image&) const = default;
};

// A background worker of the app.
struct Worker {
  std::string name;
  std::optional<std::vector<std::string>> command;  // null in the file when unset
  bool keep_entrypoint = false;
  bool operator==(const Worker&) const = default;
};

// What a website release publishes and what it holds back.
struct Safety {
  int public_count = 0;
  std::vector<std::string> examples;
  int skipped_count = 0;
  std::vector<std::string> skipped;
  std::vector<std::string> public_files;
  std::vector<std::string> skipped_files;
  bool truncated = false;
  int archive_count = 0;
  std::vector<std::string> archives;
  bool operator==(const Safety&) const = default;
};

struct Release {
  std::string id;
  int64_t seq = 0;
  std::string source_hash;
  Time created{};
  std::string kind;
  std::vector<std::string> key_names;
  std::vector<std::string> required_keys;
  std::vector<Job> jobs;
  std::vector<HeaderRule> headers;
  std::vector<Rewrite> rewrites;
  std::string result;
  std::string published_by;
  std::string commit;
  std::string message;
  std::optional<Safety> safety;
  bool preview_only = false;
  std::optional<Image> image;
  int64_t revalidate_s = 0;
  std::vector<Worker> workers;
  std::string release_command;
  int format = 0;
  // Set on the record Stage returns when it reused the live release; never
  // stored.
  bool reused = false;

  // The image's size, or 0 without an image.
  int64_t ImageSize() const { return image ? image->size : 0; }
};

// The summary's JSON form, as release.json and job records hold it.
nlohmann::ordered_json ToJSON(const Safety& s);

// release.json's text: two-space indentation, no newline at the end.
std::string EncodeRelease(const Release& r);
// Reads release.json's text. Unknown keys are ignored and a missing key
// leaves its zero value; on a decode error what was read comes back in
// *out together with the error.
base::Status DecodeRelease(std::string_view text, Release* out);

}  // namespace qv::releases
