// The per-user catalogue of named servers (remotes.json) and this
// computer's machine id, both in the user's configuration folder.
//
// The catalogue holds other servers' access tokens in the clear, so it is
// kept 0600 in a 0700 folder, and it is read only when this user owns both
// and nobody else can get at them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::remotes {

struct Remote {
  std::string name;
  std::string address;  // "https://" + lower-case host[:port]
  std::string token;
};

// <config>/quorvane/remotes.json, <config> being $XDG_CONFIG_HOME (which
// must be absolute) or $HOME/.config.
base::Result<std::string> Path();
// The catalogue; empty when there is no file.
base::Result<std::vector<Remote>> Load();
// Replaces the whole file.
base::Status Save(const std::vector<Remote>& remotes);
// The first entry of that name, or QV-REMOTE-001.
base::Result<Remote> Find(std::string_view name);
// ^[A-Za-z0-9._-]{1,40}$
bool ValidName(std::string_view name);
// The normalised https address, or QV-REMOTE-003.
base::Result<std::string> CheckAddress(std::string_view address);
// 32 lower-case hex characters, made once; "" when it can't be read or made.
std::string MachineID();

}  // namespace qv::remotes
