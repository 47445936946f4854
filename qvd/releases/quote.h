// How a value taken from an app's own files appears inside a message.
#pragma once

#include <string>
#include <string_view>

namespace qv::releases {

// The value cleaned, every backquote made an apostrophe and cut to 40
// characters followed by "…"; an empty result reads as two double quotation
// marks. Callers put the result between backquotes.
std::string QuoteBad(std::string_view text);

// "`" + QuoteBad(text) + "`".
std::string Quoted(std::string_view text);

}  // namespace qv::releases
