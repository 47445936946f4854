// The Run functions of the service table's rows, each adding its service's
// own command, environment and mounts to what ServiceSpec built
// and checked. Shared by the table (services.cpp) and the Backend's set
// (backend_services.cpp); nothing outside the runtime calls them.
#pragma once

#include <string>
#include <string_view>

#include "qvd/runtime/description.h"
#include "qvd/runtime/services.h"

namespace qv::runtime::detail {

// Everything but the unreserved characters, percent-escaped: what may stand
// in a URL's user information whatever the value holds.
std::string EscapeUserInfo(std::string_view s);

void RunSupabase(const ServiceRun& run, Spec* spec);
void RunPostgREST(const ServiceRun& run, Spec* spec);
void RunAuth(const ServiceRun& run, Spec* spec);
void RunStorage(const ServiceRun& run, Spec* spec);
void RunImgproxy(const ServiceRun& run, Spec* spec);
void RunRealtime(const ServiceRun& run, Spec* spec);
void RunFunctions(const ServiceRun& run, Spec* spec);
void RunMeta(const ServiceRun& run, Spec* spec);
void RunStudio(const ServiceRun& run, Spec* spec);

}  // namespace qv::runtime::detail
