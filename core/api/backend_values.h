// Checks and texts of the Backend routes that the daemon's handlers and the
// clients share, so both sides judge and word them alike.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// A sign-in provider's client ID or secret: 1 to 512 bytes of valid UTF-8
// with no white space or control character.
bool ProviderValueOK(std::string_view v);

// An address sign-in may send people back to: 1 to 2048 bytes with no
// comma, blank, control character or DEL; "http" or "https" (lower case)
// before the first "://"; a host part up to the next "/" that is not empty
// and holds neither "@" nor "\".
bool RedirectOK(std::string_view url);

// What a website's owner is told after its publishable key changed.
inline std::string RepublishLine(std::string_view name, std::string_view command) {
  return "Its built files still hold the old key until " + std::string(name) + " is published again: `" +
         std::string(command) + "`.";
}

}  // namespace qv::api
