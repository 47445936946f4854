// Alerts, e-mail for them, the outside watcher and this computer's health:
// the commands about this computer itself.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cmd/qv/commands.h"

namespace qv::client {

// The alert kinds in their order, and what each one means.
const std::vector<std::pair<std::string, std::string>>& AlertKindWords();
// Control characters as blanks, runs of white space as one blank, trimmed.
std::string OneLine(std::string_view s);
// The alerts view: what is wrong now, what was fixed, the e-mail switches.
void AlertsLines(std::ostream& o, const base::json::Value& alerts, const base::json::Value& per_kind, bool email_on);

// Valid UTF-8, no more than 254 bytes, one address of the usual shape.
bool EmailAddressOK(std::string_view address);
std::string EmailLines(const base::json::Value& email);
void DomainLines(std::ostream& o, const base::json::Value& domain, const std::string& from);

std::string WatchLines(const base::json::Value& watch);

}  // namespace qv::client
