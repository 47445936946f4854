// An app's size (CPUs, memory, disk, copies): how the words that set it are
// read and how a size is worded, here and on another server.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace qv::api {
struct Resources;
}  // namespace qv::api

namespace qv::remotes {

// Megabytes of "512", "512mb", "1.5g" ...; the error "%q isn't a size".
base::Result<int64_t> ParseMB(const std::string& v);
// N or LEAST-MOST, 1 to 4; most is 0 for a fixed number.
bool ParseCopies(const std::string& v, int64_t* least, int64_t* most);
// "512 MB", "1.5 GB", "2 GB".
std::string MBText(int64_t mb);
// "2 CPU, 2 GB memory, 4 GB disk[, N copies]".
std::string ResLine(const api::Resources& r);
// A Resources record as it came; missing fields are 0.
api::Resources ReadResources(const base::json::Value& v);
// The app's own size, or the standard one.
api::Resources OwnResources(const base::json::Value& app);
// "<app> has|now has <size>." and the notes that go with it.
void ResourcesSaid(std::ostream& w, bool changed, const base::json::Value& app);
// A decimal real number, the whole text.
bool RealNumber(const std::string& s, double* d);

// The hint that ends a resources command's usage errors.
inline constexpr const char* kResourcesHint = " (use --cpus 1.5, --memory 1g, --disk 8g, --copies 2)";
// Applies one option of a resources command (--cpus, --memory, --disk,
// --copies) with its value to set. An empty answer means done; otherwise
// it is the usage error, or "" with *bad_copies set for a copies count out
// of its range (a catalogued refusal, not a usage error).
std::string ResourceOption(const std::string& word, const std::string& v, api::Resources& set, bool* bad_copies);

}  // namespace qv::remotes
