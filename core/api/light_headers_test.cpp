// The API's headers that most of the API and the daemon include: what they
// include is paid by every one of those files. The JSON type's whole header
// and the thread headers belong to the files that use them; this file fails
// to compile when one of these headers brings either back.
#include "base/task_group.h"
#include "core/api/route_families.h"
#include "core/api/events.h"
#include "core/api/handler_kit.h"
#include "core/api/records.h"
#include "core/api/server.h"

#if defined(INCLUDE_NLOHMANN_JSON_HPP_)
#error "a widely included API header includes the whole JSON header again"
#endif
#if defined(_GLIBCXX_THREAD) || defined(_GLIBCXX_CONDITION_VARIABLE) || defined(_GLIBCXX_ANY)
#error "a widely included API header includes <thread>, <condition_variable> or <any> again"
#endif
