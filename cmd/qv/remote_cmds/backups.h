// Backups, restores and backup places: the words every road shares (this
// computer, another server, a paired machine), and the bucket questions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "core/api/records.h"
#include "core/remotes/calls.h"

namespace qv::remotes {

class API;

// The command words that Backups of CLI takes.
extern const std::vector<std::string> BackupCommands;

// A byte count in steps of 1000: "999 bytes", "1.5 MB", up to TB.
std::string Size(int64_t bytes);
// What a backup protects against, with a tick or a cross each; no line end.
std::string ProtectionLine(const api::Covers& c);
// A time in the local zone as "2025-03-09 14:05".
std::string When(std::chrono::system_clock::time_point t);
// When of an RFC 3339 text; a text that is no time prints as it came, made
// printable.
std::string WhenText(std::string_view rfc3339);

// The label of a place, or its id when there is none.
std::string Label(const std::map<std::string, std::string>& labels, const std::string& id);

// "USB drive", "storage bucket" ... for a place's kind; "place" otherwise.
std::string PlaceKindWords(std::string_view kind);
// What a request to add a place of that type is told when its fields have
// the wrong shape.
const char* PlaceRefusal(std::string_view type);
// ^[A-Za-z0-9._-]{1,40}$
bool MachineNameOK(std::string_view name);
// The flags after "places add-bucket", read in pairs into a bucket request;
// false for an unknown word or a flag without its value.
bool BucketFlags(const std::vector<std::string>& words, api::AddPlaceRequest* req);
// The place list: one line per place (and one for its problem), then the
// hints to add more when there are two places or fewer. server is "" for
// this computer, whose places show their folder; flag_text is appended to
// suggested commands.
void PlacesList(std::ostream& o, const base::json::Value& places, const std::string& server,
                const std::string& flag_text);

// The sentences an empty secret, or no answer, is refused with.
extern const char* const kEmptySecret;
extern const char* const kNothingToRead;

}  // namespace qv::remotes
