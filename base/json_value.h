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
extern template class nlohmann::basic_json<>;

// The reading and writing machinery is not a member of Value, so the line
// above does not cover it; these are the kinds every file uses (parsing a
// string, dumping a document), compiled once beside Value.
namespace qv::base::json::detail {
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
}
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, qv::base::json::detail::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, qv::base::json::detail::StringInput>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
