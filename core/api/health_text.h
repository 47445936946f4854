// The texts of the health views, shared by the daemon (which puts them into
// its answers) and the client: an app's size, what is allocated of this
// computer, and the room for more apps.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_value.h"

namespace qv::api::sizes {

// "1023 MB" below 1024, else GB with one decimal, ".0" dropped: "1.5 GB", "2 GB".
std::string SizeText(int64_t mb);
// The size line of an AppSize record ("name", "cpus", "memory_mb",
// "reserved_mb", "disk_mb", "copies", "workers", "services").
std::string SizeLine(bool website, const base::json::Value& size);
// "Allocated: 1.5 of 8 CPUs · ..." of an Allocation record.
std::string AllocatedLine(const base::json::Value& allocation);
// The sentence about room for more apps, of a machine card's capacity
// fields ("apps_fit", "free_addresses", "reserves_full", "over_budget_mb",
// "kept_free_mb", "memory_free_mb", "disk_free_mb").
std::string CapacityLine(const base::json::Value& card);
// A real number in its shortest decimal form: 2 gives "2", 0.5 "0.5".
std::string Shortest(double v);

}  // namespace qv::api::sizes
