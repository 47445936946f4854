// A compose app's companions taken over as the app's own services: after
// the publish built the web service's image, the compose file's Postgres
// and Redis are turned on with its login, its URLs to them are kept as the
// app's service URLs (the app's password filled in), and the web service's
// other variables become the app's keys. Whatever fails undoes every change
// made so far, last first, so the app is as it was.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "qvd/build/source.h"
#include "qvd/detect/compose.h"

namespace qv::daemon {

class AppServices;
struct DatabaseConf;

// What doesn't fit between the app's database and the compose file's login
// ("" when it fits); kept is the app's Postgres password.
std::string ComposeLoginDiffers(const DatabaseConf* db, const std::string& kept, const detect::ComposePostgres& pg);
// The URL with the password filled in as user information, unless it has
// one already.
std::string WithPassword(std::string_view url, std::string_view user, std::string_view password);
// A name made safe to quote in a message.
std::string CutName(std::string_view name);

// Takes the compose file's services over for the app; the variables it did
// not take are named on one line of log. held: the caller holds the app's
// lock (the publish does while it makes the release).
base::Status ImportCompose(const base::Context& ctx, AppServices& services, const std::string& app,
                           const detect::ComposeApp& compose, const build::Journal& log, bool held = false);

}  // namespace qv::daemon
