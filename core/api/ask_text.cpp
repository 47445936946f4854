/*
 * Words the wait for the user's OK, with a link where there is one and with commands otherwise.
 */
#include "core/api/ask_text.h"

#include "base/json_value.h"

namespace qv::api {

std::string AskWaitLine(std::string_view what, const base::json::Value& ar) {
  // The type is checked before each read, so a missing or non-string field counts as empty.
  std::string link = ar.is_object() && ar.contains("approve_url") && ar["approve_url"].is_string()
                         ? ar["approve_url"].get<std::string>()
                         : "";
  std::string id = ar.is_object() && ar.contains("id") && ar["id"].is_string() ? ar["id"].get<std::string>() : "";
  std::string head = "Waiting for your OK before " + std::string(what) + ".";
  if (!link.empty()) return head + " Approve or refuse it at " + link;
  return head + " On the computer, run `quorvane approve " + id + "` (or `quorvane refuse " + id + "`).";
}

}  // namespace qv::api
