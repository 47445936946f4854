// The JSON writer's own text of a string and of a number, for code that
// lays out a small fixed record itself rather than building a document for
// it: the bytes are the ones Marshal writes for the same values.
#pragma once

#include <string>
#include <string_view>

namespace qv::base::json {

// Quoted, escaped as Marshal escapes (<, >, &, U+2028/U+2029, invalid UTF-8).
void AppendString(std::string& out, std::string_view s);
// Without a trailing ".0"; NaN and infinities as null.
void AppendNumber(std::string& out, double f);

}  // namespace qv::base::json
