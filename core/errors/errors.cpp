#include "core/errors/errors.h"

#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <re2/re2.h>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::errors {

namespace {

struct RawEntry {
  const char* id;
  const char* step;
  const char* sentence;
  bool phase_b;
};

const RawEntry kCatalog[] = {
#include "core/errors/catalogue.inc"
};

constexpr std::string_view kDisplayName = "Quorvane";
constexpr std::string_view kShortName = "quorvane";

// Longest filled value, in code points; longer ones end in an ellipsis.
constexpr size_t kMaxFill = 200;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string Brand(std::string s) {
  ReplaceAll(s, "{name}", kDisplayName);
  ReplaceAll(s, "{slug}", kShortName);
  return s;
}

struct Index {
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, size_t> by_id;
};

const Index& TheIndex() {
  static const Index* index = [] {
    auto* ix = new Index;
    ix->entries.reserve(std::size(kCatalog));
    for (const RawEntry& r : kCatalog) {
      ix->entries.push_back(Entry{r.id, r.step, Brand(r.sentence), r.phase_b});
    }
    // Keys point into entries, which no longer grows.
    for (size_t i = 0; i < ix->entries.size(); ++i) ix->by_id.emplace(ix->entries[i].id, i);
    return ix;
  }();
  return *index;
}

void AppendRune(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(buf, static_cast<size_t>(n));
}

// Control characters other than newline and tab, and the characters that
// embed, override or isolate text direction: what could hide or reorder text
// on the reader's screen.
bool Stripped(char32_t c) {
  auto uc = static_cast<UChar32>(c);
  if (u_charType(uc) == U_CONTROL_CHAR) return c != U'\n' && c != U'\t';
  switch (u_charDirection(uc)) {
    case U_LEFT_TO_RIGHT_EMBEDDING:
    case U_RIGHT_TO_LEFT_EMBEDDING:
    case U_POP_DIRECTIONAL_FORMAT:
    case U_LEFT_TO_RIGHT_OVERRIDE:
    case U_RIGHT_TO_LEFT_OVERRIDE:
    case U_LEFT_TO_RIGHT_ISOLATE:
    case U_RIGHT_TO_LEFT_ISOLATE:
    case U_FIRST_STRONG_ISOLATE:
    case U_POP_DIRECTIONAL_ISOLATE:
      return true;
    default:
      return false;
  }
}

// The value as it may stand in a sentence: cleaned, then cut to kMaxFill
// code points with "…" as the last one when it was longer. Invalid UTF-8
// comes out as U+FFFD, one per bad byte.
std::string CleanFill(std::string_view v) {
  std::vector<char32_t> runes;
  runes.reserve(v.size());
  while (!v.empty()) {
    base::Rune r = base::DecodeRune(v);
    v.remove_prefix(static_cast<size_t>(r.size));
    if (!Stripped(r.r)) runes.push_back(r.r);
  }
  if (runes.size() > kMaxFill) {
    runes.resize(kMaxFill - 1);
    runes.push_back(U'\u2026');
  }
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) AppendRune(out, c);
  return out;
}

}  // namespace

const re2::RE2& IDPattern() {
  static const re2::RE2* re = new re2::RE2(R"(^QV-([A-Z]+)-(\d{3})$)");
  return *re;
}

bool ValidStep(std::string_view step) {
  return std::find(Steps.begin(), Steps.end(), step) != Steps.end();
}

const Entry* Lookup(std::string_view id) {
  const Index& ix = TheIndex();
  auto it = ix.by_id.find(id);
  return it == ix.by_id.end() ? nullptr : &ix.entries[it->second];
}

const std::vector<Entry>& All() { return TheIndex().entries; }

std::optional<Id> Id::Find(std::string_view id) {
  const Entry* entry = Lookup(id);
  // The view is of the catalogue's own copy, which lives as long as the
  // program.
  if (entry == nullptr) return std::nullopt;
  return Id(Found{}, entry->id);
}

Error CatalogErr(Id id, const std::map<std::string, std::string>& values, std::string_view evidence) {
  auto e = New(id.View());
  if (!e) {
    // Only a catalogue compiled apart from its id list gets here.
    std::fprintf(stderr, "program fault: %s\n", e.error().Message().c_str());
    std::fflush(stderr);
    std::abort();
  }
  if (!values.empty()) e->Fill(values);
  if (!evidence.empty()) e->evidence.log_lines = {std::string(evidence)};
  return std::move(*e);
}

base::Result<Error> New(std::string_view id, Evidence evidence, Context context) {
  const Entry* entry = Lookup(id);
  if (entry == nullptr) return base::New("errors: unknown catalog id " + base::Quote(id));
  if (!ValidStep(entry->step)) {
    return base::New("errors: " + entry->id + " has invalid step " + base::Quote(entry->step));
  }
  Error e;
  e.id = entry->id;
  e.time = std::chrono::system_clock::now();
  std::string category;
  if (re2::RE2::FullMatch(entry->id, IDPattern(), &category)) e.category = category;
  e.step = entry->step;
  e.sentence = entry->sentence;
  e.evidence = std::move(evidence);
  e.context = std::move(context);
  return e;
}

void Error::Fill(const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    ReplaceAll(sentence, "<" + key + ">", CleanFill(value));
  }
}

std::string Error::Message() const { return id + ": " + sentence; }

// One field list per record, for ToJSON and DecodeFields alike.
template <class V>
void Fields(V& v, Evidence& e) {
  using base::json::kOmitEmpty;
  v.Field("log_lines", e.log_lines)
      .Field("file", e.file, kOmitEmpty)
      .Field("line", e.line, kOmitEmpty)
      .Field("command", e.command, kOmitEmpty)
      .Field("exit_code", e.exit_code, kOmitEmpty);  // a set 0 is written
}

template <class V>
void Fields(V& v, Context& c) {
  v.Field("framework", c.framework)
      .Field("versions", c.versions)  // null when unset
      .Field("settings", c.settings)
      .Field("last_good_release", c.last_good_release, base::json::kOmitEmpty);
}

template <class V>
void Fields(V& v, Error& e) {
  v.Field("id", e.id)
      .Field("project_id", e.project_id)
      .Field("release_id", e.release_id, base::json::kOmitEmpty)
      .Field("time", e.time)
      .Field("category", e.category)
      .Field("step", e.step)
      .Field("sentence", e.sentence)
      .Field("evidence", e.evidence)
      .Field("context", e.context);
}

nlohmann::ordered_json ToJSON(const Error& e) { return base::json::Encode(e); }

std::string Marshal(const Error& e) { return base::json::Marshal(ToJSON(e)); }

void DecodeFields(base::json::Decoder& d, Evidence& v) { base::json::ReadFields(d, v); }
void DecodeFields(base::json::Decoder& d, Context& v) { base::json::ReadFields(d, v); }
void DecodeFields(base::json::Decoder& d, Error& v) { base::json::ReadFields(d, v); }

}  // namespace qv::errors
