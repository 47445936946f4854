// The release site as the daily release check asks it.
#pragma once

#include <string>
#include <utility>

namespace qv::daemon {

struct ReleaseSite {
  std::string site_file;  // holds the site's https address
  std::string ca_file;    // trusted roots; empty: the system's
  std::string key;        // the raw release key (ReleaseKey); empty: none
};

// The site's https address from the site file (blanks and trailing "/"
// dropped); empty when there is none.
std::string SiteAddress(const std::string& site_file);

// The version the site offers with a good signature, or the reason there
// is none; exactly one of the two is set.
std::pair<std::string, std::string> SignedRelease(const ReleaseSite& site);

}  // namespace qv::daemon
