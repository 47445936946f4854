// The activity feed: what agents, tokens and the daemon's automatic actions
// did lately, read from the newest part of the audit log, with a hint for
// the local user to undo the newest change of each kind to an app.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// An item holds its Json by value; only the feed and its test include this.
#include "base/json_value.h"
#include "core/api/records.h"
#include "core/api/server.h"

namespace qv::api {

// The lower bound of "since": nothing for empty text, an RFC 3339 time, or
// N hours ("24h") or days ("7d") before now. nullopt: not valid.
std::optional<std::optional<Time>> ActivitySince(std::string_view text, Time now);

// One feed item and what stays unsent of its line.
struct ActivityItem {
  Json value;
  std::string database;
  size_t pos = 0;
};

// The item of an audit line, or nothing when the line is not shown.
std::optional<ActivityItem> ActivityItemOf(const AuditLine& l);
// The kind of change a line records for its app; empty for none.
std::string ChangeKind(const AuditLine& l);
// The positions of the newest line of each app and kind.
std::set<size_t> NewestChanges(const std::vector<AuditLine>& lines);
std::string UndoDatabaseLabel(std::string_view service);
// The hint that restores a deleted app from its newest backup here.
std::optional<Json> RestoreHint(const Json& found, std::string_view app_id);

}  // namespace qv::api
