// What the files of Apps share and nothing else uses.
#pragma once

#include <string>
#include <string_view>

namespace qv::runtime::apps_detail {

// ^[a-z2-7]{6,32}$
bool ProjectOK(std::string_view p);
// Lower case, and "-" for anything outside a-z, 0-9 and "-".
std::string ReleaseSafe(std::string_view s);
// The last element of a release folder.
std::string ReleaseID(const std::string& release_dir);

}  // namespace qv::runtime::apps_detail
