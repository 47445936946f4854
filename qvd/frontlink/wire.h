// The envelope inside every frame and the table of message kinds. Both ends
// read strictly: unknown keys at any depth, trailing data, a kind that does
// not travel towards the reader, a misplaced id or error, a payload where
// none belongs or none where one does: each refuses the message, and a
// refused message ends the connection.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::frontlink {

inline constexpr int kVersion = 6;

extern const base::Err ErrTrailing;  // "frontlink: trailing data"

// The error of an answer: a catalogue error whole, or the text of another.
struct WireErr {
  std::optional<errors::Error> catalog;
  std::string msg;
};

struct Spec {
  bool to_front = false;
  bool call = false;
  // Strictly decodes a payload into a fresh record of the kind, kept in the
  // any; empty when the kind carries none.
  base::Status (*arg)(const base::json::Value&, std::any&) = nullptr;
  // The same for the answer's record of a call; empty when it has none.
  base::Status (*res)(const base::json::Value&, std::any&) = nullptr;
};

// What is known of a kind (its direction and records), or nullptr when there
// is no such kind.
const Spec* Kind(std::string_view kind);
// How many kinds there are.
size_t KindCount();

struct Message {
  std::string kind;
  uint64_t id = 0;
  std::optional<base::json::Value> payload;  // raw, as it came
  std::optional<WireErr> err;
  std::any arg;  // the decoded argument record, when the kind has one
};

// The envelope's bytes. With an error the payload is left out.
base::Result<std::string> Encode(std::string_view kind, uint64_t id, const base::json::Value* payload,
                                 const base::Err& err = {});
template <class T>
base::Result<std::string> EncodeRecord(std::string_view kind, uint64_t id, const T& rec) {
  base::json::Value v = base::json::Encode(rec);
  return Encode(kind, id, &v);
}

std::optional<WireErr> ToWire(const base::Err& err);

// Reads one frame's envelope; front says whether the reader is the front.
base::Result<Message> Decode(std::string_view bytes, bool front);

// A value read strictly into a record.
template <class T>
base::Status Strict(const base::json::Value& v, T& out) {
  return base::json::Decoder::Decode(v, out, base::json::Mode::kStrict);
}

}  // namespace qv::frontlink
