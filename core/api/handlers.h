// Every route's handler: h<Name> for each route of route_list.h, defined in
// the file of the route's family (lan_routes.cpp for the shield's, ...).
// A route's row names its handler itself, so a row whose handler is
// misspelt or gone fails to compile (or to link) instead of answering 404
// at run time, and a new route needs no line here. (One handler may
// serve two rows: the sign-in provider's PUT and DELETE share
// hSetBackendProvider, and hRemoveBackendProvider is never defined.)
#pragma once

#include "core/api/route_list.h"
#include "core/api/route_table.h"

namespace qv::api::kit {

#define QV_API_HANDLER(name, method, pattern, ...) Answer h##name(Req& r);
QV_API_ROUTES(QV_API_HANDLER)
#undef QV_API_HANDLER

}  // namespace qv::api::kit
