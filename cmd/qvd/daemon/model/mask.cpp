/*
 * Builds text filters that swap secrets for markers. MaskValueList expands each value through
 * MaskSpellings into pairs of spelling and marker, orders them and gives them to a Replacer, which
 * walks the text once. LogMask collects an app's secrets for such a filter, and MaskErr applies it
 * to errors that are neither catalogued nor start failures. A finished mask holds its own copy of
 * the secrets, so later key changes do not reach it.
 */
#include "cmd/qvd/daemon/model/mask.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/app_keys.h"
#include "core/errors/errors.h"
#include "qvd/keys/keys.h"

namespace qv::daemon {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The high four bits give the first digit and the low four the second: "/" is 0x2F, so it becomes
// "%2F".
void AppendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// As a form-encoded query value: everything but the unreserved characters
// escaped, a space as "+".
std::string QueryEscape(std::string_view v) {
  std::string out;
  // Bytes are taken as unsigned so that those above 0x7F index the digit table correctly. A
  // multi-byte character is escaped byte by byte: C3 A9 becomes "%C3%A9".
  for (unsigned char c : v) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

// As one path segment: a segment may hold "$&+:=@" plainly, so URL builders
// leave them; "/" and every other character are escaped, a space as "%20".
std::string PathEscape(std::string_view v) {
  static constexpr std::string_view kKept = "$&+:=@";
  std::string out;
  for (unsigned char c : v) {
    if (Unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}


std::string Hex(std::string_view v, const char* digits) {
  std::string out;
  out.reserve(v.size() * 2);
  for (unsigned char c : v) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The value as the project's JSON writer puts it inside a string: the
// HTML-safe escapes, invalid UTF-8 as U+FFFD.
std::string JSONInner(std::string_view v) {
  std::string quoted = base::json::Marshal(base::json::Value(std::string(v)));
  // Drops the quotes around the JSON string, as the secret may sit in the middle of a longer one.
  return quoted.substr(1, quoted.size() - 2);
}

struct Pair {
  std::string spelling;
  std::string marker;
};

// The replacement itself, shared by the copies of one mask.
class Replacer {
 public:
  // The pairs must arrive sorted and with no empty spelling, because the first byte of each is
  // read here. MaskValueList ensures both: it sorts, and it skips short values.
  explicit Replacer(std::vector<Pair> pairs) : pairs_(std::move(pairs)) {
    for (size_t i = 0; i < pairs_.size(); ++i)
      by_first_[static_cast<unsigned char>(pairs_[i].spelling[0])].push_back(i);
  }

  std::string operator()(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      const Pair* hit = nullptr;
      // The first match is the longest one, thanks to the order of pairs_. With "password" and
      // "password1" both secret, "x=password1" matches the longer at position 2 and i moves to 11,
      // so no stray "1" is left behind.
      for (size_t k : by_first_[static_cast<unsigned char>(text[i])]) {
        const std::string& s = pairs_[k].spelling;
        // compare stops at the end of the text, so a spelling longer than what remains simply does
        // not match.
        if (text.compare(i, s.size(), s) == 0) {
          hit = &pairs_[k];
          break;
        }
      }
      if (hit == nullptr) {
        out += text[i++];
        continue;
      }
      out += hit->marker;
      i += hit->spelling.size();
    }
    return out;
  }

 private:
  std::vector<Pair> pairs_;  // longest spelling first, ties in the order added
  // Indexes into pairs_ by the spelling's first byte, in pairs_'s order, so
  // that a position is only compared with the spellings that can start there.
  std::array<std::vector<size_t>, 256> by_first_;
};

}  // namespace

std::string MaskMarker(std::string_view name) { return "[hidden: " + std::string(name) + "]"; }

std::vector<std::string> MaskSpellings(std::string_view value) {
  return {
      std::string(value),         JSONInner(value),          QueryEscape(value),          PathEscape(value),
      base::Base64(value, false, true), base::Base64(value, true, true), base::Base64(value, false, false), base::Base64(value, true, false),
      Hex(value, kLowerHex),      Hex(value, kUpperHex),
  };
}

Mask MaskValues(const std::map<std::string, std::string>& secrets) {
  return MaskValueList(std::vector<std::pair<std::string, std::string>>(secrets.begin(), secrets.end()));
}

Mask MaskValueList(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::vector<Pair> pairs;
  for (const auto& [name, value] : secrets) {
    if (CodePoints(value) < kMaskMinChars) continue;
    std::vector<std::string> spellings = MaskSpellings(value);
    // Many spellings coincide for plain values: "password" reads the same as itself, in JSON and
    // in both URL forms, so its ten spellings shrink to five.
    std::sort(spellings.begin(), spellings.end());
    spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
    for (std::string& s : spellings) pairs.push_back({std::move(s), MaskMarker(name)});
  }
  // Also reached when every value was too short to hide.
  if (pairs.empty()) return [](std::string_view text) { return std::string(text); };
  // The stable sort keeps equal lengths in the order added, so when two names share a value, the
  // name listed first appears in the marker.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.spelling.size() > b.spelling.size(); });
  auto r = std::make_shared<const Replacer>(std::move(pairs));
  return [r](std::string_view text) { return (*r)(text); };
}

std::function<base::Result<std::map<std::string, std::string>>(const std::string& app)> PrivateKeys(
    keys::Store* store) {
  if (store == nullptr) return nullptr;
  // The reader keeps the bare pointer, so the store must outlive it. Values are fetched on each
  // call, not when the reader is made.
  return [store](const std::string& app) { return store->Values(app, keys::kPrivate); };
}

Mask LogMask(const SecretSources& sources, const std::string& app) {
  if (!sources.private_keys) return MaskValues({});
  std::map<std::string, std::string> set;
  // A refused read leaves the set empty, and the service secrets are still added below.
  if (auto keys = sources.private_keys(app)) set = std::move(*keys);
  if (sources.service_secrets) {
    for (auto& [name, value] : sources.service_secrets(app)) set[name] = std::move(value);
  }
  return MaskValues(set);
}

base::Err MaskErr(const SecretSources& sources, const StartFailure& start_failure, const std::string& app,
                  const base::Err& err) {
  if (!err || base::As<errors::Error>(err) != nullptr) return err;
  if (start_failure) {
    // An empty result means the hook did not recognise the error, which then falls through to
    // masking.
    if (base::Err mapped = start_failure(app, err)) return mapped;
  }
  return base::New(LogMask(sources, app)(err.Message()));
}

}  // namespace qv::daemon
