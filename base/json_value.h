// The whole JSON value type, for the files that build or inspect a Value
// (base/json.h only declares it). Include this rather than nlohmann's
// header: the declaration below tells each such file that the members of
// Value are compiled once, in base/json.cpp, so a debug build does not
// compile and emit its own copy of them in every file. Member templates
// (conversions from and to other types) are still made where they are used.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
