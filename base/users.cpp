/*
 * Looks a uid up through one reentrant passwd query, falling back to an empty name or to gid alone
 * when it fails.
 */
#include "base/users.h"

#include <grp.h>
#include <pwd.h>

namespace qv::base {

namespace {

// The database entry of uid, its strings in buf.
bool Entry(uid_t uid, passwd& pw, std::vector<char>& buf) {
  passwd* found = nullptr;
  buf.resize(16384);
  // An unknown uid also returns 0; only found stays null.
  return ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name != nullptr;
}

}  // namespace

std::string LoginName(uid_t uid) {
  passwd pw{};
  std::vector<char> buf;
  return Entry(uid, pw, buf) ? pw.pw_name : "";
}

std::vector<gid_t> LoginGroups(uid_t uid, gid_t gid) {
  passwd pw{};
  std::vector<char> buf;
  if (!Entry(uid, pw, buf)) return {gid};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) {
    // The failed call left the needed count in n: with 70 groups, 64 grows to 70.
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &n) < 0) return {gid};
  }
  // Cuts the unused zero entries, which would read as group 0.
  groups.resize(static_cast<size_t>(n));
  return groups;
}

}  // namespace qv::base
