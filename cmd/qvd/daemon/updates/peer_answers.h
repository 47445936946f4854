// The text of another machine's answer or of a failure to reach it, as the
// owner sees it: a peer's catalogued error kept when it is one of ours, the
// rest said in our own words, and nothing a peer sent shown unclean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::daemon {

errors::Error PeerError(const std::string& name, const base::Err& failure);
errors::Error PeerAnswer(const std::string& name, int status, const std::string& body);
// Control characters dropped, invalid UTF-8 replaced, cut to n bytes
// followed by "…".
std::string Printable(std::string_view text, size_t n);

}  // namespace qv::daemon
