// How access tokens are worded, here and on another server, and the lines
// that a new token is shown with.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::remotes {

// "Never" for an absent end, else the end as a local date (2026-01-31).
std::string TokenEnds(const base::json::Value& expires);
// The apps' names (cleaned), a deleted one as "<id> (deleted)", joined by ", ".
std::string AppNames(const base::json::Value& apps);
// The machine name when it can be a server's name, else "home".
std::string ServerName(std::string_view machine);
// "app", "codev", "master" or "machine": the kind, or for an agent connected
// over OAuth the kind it was connected under.
std::string TokenShownKind(const base::json::Value& token);
// "App" or "Server".
std::string TokenLevel(std::string_view shown_kind);
// The ACCESS words of a token.
std::string TokenWords(std::string_view shown_kind, std::string_view scope, std::string_view app_names);
// The CAN words of a token.
std::string TokenCan(std::string_view kind, std::string_view scope);
std::string RemoteAddLine(std::string_view server, std::string_view address);
std::string ClaudeRemoteLine(std::string_view server);
std::string ClaudeMCPLine(std::string_view machine, std::string_view address, std::string_view token);
// The lines that register the server with Claude Code on the other computer.
void ClaudeLines(std::ostream& w, std::string_view machine, std::string_view address, std::string_view token);
// Characters (not bytes) of UTF-8 text.
size_t TextWidth(std::string_view s);
// Lines of tab-separated cells with every cell but the last of a line padded
// to its column's widest cell plus two blanks.
std::string AlignColumns(const std::vector<std::string>& lines);

}  // namespace qv::remotes
