// Who a user id is in the system's user database: the login name and the
// groups a login of that user has. A uid the database doesn't know (a
// build or app uid, a user removed since) has no name and only the group
// it came with.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv::base {

// The login name of uid; "" when the user database has none.
std::string LoginName(uid_t uid);
// The groups a login of uid has, gid among them; gid alone when the user
// database doesn't know uid.
std::vector<gid_t> LoginGroups(uid_t uid, gid_t gid);

}  // namespace qv::base
