// Small helpers the token store's sources share; not for outside use.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "core/errors/errors.h"
#include "qvd/tokens/tokens.h"

namespace qv::tokens::kit {

// Stored times are whole seconds.
inline Time Secs(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A catalogue refusal with its values filled.
inline base::Err Catalogued(errors::Id id, const std::map<std::string, std::string>& fill = {}) {
  auto e = errors::New(id);
  if (!e) return e.error();
  e->Fill(fill);
  return base::Err::Make<errors::Error>(std::move(*e));
}

// A refusal whose id was chosen at run time from this program's own.
inline base::Err CataloguedAs(const std::string& id, const std::map<std::string, std::string>& fill = {}) {
  auto found = errors::Id::Find(id);
  if (!found) return base::New("tokens: " + id + " is not a catalogued id");
  return Catalogued(*found, fill);
}

// A stored list: one compact JSON array of its records.
template <class List>
std::string EncodeStored(const List& list) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& r : list) arr.push_back(base::json::Encode(r));
  return base::json::Marshal(arr);
}

}  // namespace qv::tokens::kit
