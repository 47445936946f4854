#include "core/errors/errors.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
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

nlohmann::ordered_json StringMap(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : *m) j[k] = v;
  return j;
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

nlohmann::ordered_json ToJSON(const Error& e) {
  using nlohmann::ordered_json;
  ordered_json j = ordered_json::object();
  j["id"] = e.id;
  j["project_id"] = e.project_id;
  if (!e.release_id.empty()) j["release_id"] = e.release_id;
  j["time"] = base::FormatRFC3339(e.time);
  j["category"] = e.category;
  j["step"] = e.step;
  j["sentence"] = e.sentence;

  ordered_json ev = ordered_json::object();
  ev["log_lines"] = ordered_json::array();
  for (const std::string& l : e.evidence.log_lines) ev["log_lines"].push_back(l);
  if (!e.evidence.file.empty()) ev["file"] = e.evidence.file;
  if (e.evidence.line != 0) ev["line"] = e.evidence.line;
  if (!e.evidence.command.empty()) ev["command"] = e.evidence.command;
  if (e.evidence.exit_code) ev["exit_code"] = *e.evidence.exit_code;
  j["evidence"] = std::move(ev);

  ordered_json cx = ordered_json::object();
  cx["framework"] = e.context.framework;
  cx["versions"] = StringMap(e.context.versions);
  cx["settings"] = StringMap(e.context.settings);
  if (!e.context.last_good_release.empty()) cx["last_good_release"] = e.context.last_good_release;
  j["context"] = std::move(cx);
  return j;
}

std::string Marshal(const Error& e) { return base::json::Marshal(ToJSON(e)); }

void DecodeFields(base::json::Decoder& d, Evidence& v) {
  d.Field("log_lines", v.log_lines)
      .Field("file", v.file)
      .Field("line", v.line)
      .Field("command", v.command)
      .Field("exit_code", v.exit_code);
}

void DecodeFields(base::json::Decoder& d, Context& v) {
  d.Field("framework", v.framework)
      .Field("versions", v.versions)
      .Field("settings", v.settings)
      .Field("last_good_release", v.last_good_release);
}

void DecodeFields(base::json::Decoder& d, Error& v) {
  d.Field("id", v.id)
      .Field("project_id", v.project_id)
      .Field("release_id", v.release_id)
      .Field("time", v.time)
      .Field("category", v.category)
      .Field("step", v.step)
      .Field("sentence", v.sentence)
      .Field("evidence", v.evidence)
      .Field("context", v.context);
}

}  // namespace qv::errors
