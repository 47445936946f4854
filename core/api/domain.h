// The one normal form of a domain name as a user types it, shared by the
// domain routes, the agents' asks and the e-mail sending domains.
#pragma once

#include <string>
#include <string_view>

#include "base/err.h"
#include "base/result.h"

namespace qv::api {

extern const base::Err ErrDomain;  // "not a domain name"

// Trimmed, without one trailing ".", in its lower-case ASCII (IDNA) form,
// with at least two labels and a top label of letters or "xn--".
base::Result<std::string> NormalizeDomain(std::string_view typed);

// Typed text as an error may show it when it is no domain: control
// characters dropped, at most 80 characters, never cut inside one.
std::string ShownDomain(std::string_view typed);

}  // namespace qv::api
