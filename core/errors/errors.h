// Catalogued errors: the failures a user is meant to read. Each one is made
// from a fixed catalogue entry (an id like QV-KEYS-001, a step and a
// sentence), has its placeholders filled from cleaned values, and carries
// evidence and context. The daemon, the front process and the client all
// compile in the same catalogue, so an id means the same everywhere.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/err.h"
#include "base/result.h"

namespace re2 {
class RE2;
}

namespace qv::base::json {
class Decoder;
}

namespace qv::errors {

// The step of the work in which a failure happens.
using Step = std::string;

// Every valid step, in this order.
inline constexpr std::array<std::string_view, 12> Steps = {
    "detecting", "getting_files", "installing", "building", "starting", "checking",
    "domain",    "keys",          "database",   "machine",  "edge",     "frontdoor",
};

// One row of the catalogue. Sentences reached through Lookup already carry
// the product's names in place of the brand tokens; placeholders such as
// <name> are still there.
struct Entry {
  std::string id;
  Step step;
  std::string sentence;
  bool phase_b = false;  // marks four entries; nothing reads it
};

namespace detail {
inline constexpr std::string_view kCatalogueIds[] = {
#include "core/errors/catalogue_ids.inc"
};
consteval bool Catalogued(std::string_view id) {
  for (std::string_view k : kCatalogueIds)
    if (k == id) return true;
  return false;
}
}  // namespace detail

// The id of a catalogue entry, as the program names it. Made from a
// literal, it is checked when the program is compiled: an id the catalogue
// lacks does not compile. One that arrives at run time goes through Find.
class Id {
 public:
  consteval Id(const char* id) : id_(id) {
    if (!detail::Catalogued(id_)) throw "not an id of catalogue.tsv";
  }
  // The catalogued id equal to id, or nullopt.
  static std::optional<Id> Find(std::string_view id);

  constexpr std::string_view View() const { return id_; }
  constexpr operator std::string_view() const { return id_; }
  std::string String() const { return std::string(id_); }
  // An id read from a record is compared with one written as an Id, so the
  // one written in the code is checked like any other.
  friend constexpr bool operator==(Id a, std::string_view b) { return a.id_ == b; }

 private:
  struct Found {};
  constexpr Id(Found, std::string_view id) : id_(id) {}
  std::string_view id_;
};

// What supports an error.
struct Evidence {
  std::vector<std::string> log_lines;
  std::string file;
  int line = 0;
  std::string command;
  std::optional<int> exit_code;  // written in JSON whenever set, also when 0
};

// What the app was when it failed.
struct Context {
  std::string framework;
  std::optional<std::map<std::string, std::string>> versions;  // null in JSON when unset
  std::optional<std::map<std::string, std::string>> settings;  // null in JSON when unset
  std::string last_good_release;
};

// A catalogued error. It is a plain record (filled, stored, encoded) and also
// an error kind, so it travels inside base::Err chains and base::As finds it.
struct Error : base::ErrorBase {
  std::string id;
  std::string project_id;  // set by the caller when an app is concerned
  std::string release_id;  // likewise for a release
  std::chrono::system_clock::time_point time;
  std::string category;  // the family word of the id: "MACHINE"
  Step step;
  std::string sentence;  // branded, filled so far
  Evidence evidence;
  Context context;

  // Replaces every "<key>" in the sentence by its value, after removing
  // control and bidirectional-formatting characters from the value and
  // cutting it to 200 code points. Placeholders without a value stay as they
  // are; keys that match nothing change nothing. May be called again.
  void Fill(const std::map<std::string, std::string>& values);

  // "<id>: <sentence>".
  std::string Message() const override;
};

// The error made from catalogue entry id, stamped with the current time in
// UTC. An id that is not catalogued gives the plain error
// `errors: unknown catalog id "<id>"`.
base::Result<Error> New(std::string_view id, Evidence evidence = {}, Context context = {});

// The error of catalogue entry id, its placeholders filled from values and,
// when evidence is not empty, evidence as its only log line.
Error CatalogErr(Id id, const std::map<std::string, std::string>& values = {}, std::string_view evidence = {});

// The entry for id with its branded sentence, or nullptr when id is not
// catalogued. This is how an id received from another program is checked.
const Entry* Lookup(std::string_view id);

// Whether step is one of Steps.
bool ValidStep(std::string_view step);

// ^QV-([A-Z]+)-(\d{3})$; its first group is the category. Other parts use it
// to check the form of ids that arrive from outside.
const re2::RE2& IDPattern();

// Every entry, branded, in catalogue order.
const std::vector<Entry>& All();

// The JSON form of an error, keys in their fixed order.
nlohmann::ordered_json ToJSON(const Error& e);

// The JSON text of ToJSON.
std::string Marshal(const Error& e);

// Decoding of the JSON form (found by argument lookup, for
// base::json::Unmarshal). A decoded record is taken as it came: whoever
// receives one from another program checks its id with Lookup.
void DecodeFields(base::json::Decoder& d, Evidence& v);
void DecodeFields(base::json::Decoder& d, Context& v);
void DecodeFields(base::json::Decoder& d, Error& v);

}  // namespace qv::errors
