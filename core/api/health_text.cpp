/*
 * Builds the one-line texts about an app's size, the computer's allocation and the room left for
 * more apps. Each text is made from a loosely checked JSON record: the small readers Int, Real and
 * Flag turn a missing or mistyped field into 0 or false, so a partial record still gives a full
 * sentence. Amounts come in MB and are divided by 1024 for display, in one of three roundings
 * depending on the place in the sentence.
 */
#include "core/api/health_text.h"

#include <cmath>

#include <fmt/format.h>

#include "base/json_value.h"

namespace qv::api {

namespace sizes {

std::string Shortest(double v) { return fmt::format("{}", v); }

std::string SizeText(int64_t mb) {
  if (mb < 1024) return std::to_string(mb) + " MB";
  // Rounding comes before the ".0" is cut, so 2050 MB, which is 2.002 GB, also reads "2 GB".
  std::string s = fmt::format("{:.1f}", static_cast<double>(mb) / 1024);
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  return s + " GB";
}

namespace {
int64_t Int(const base::json::Value& j, const char* k) {
  if (!j.is_object() || !j.contains(k) || !j[k].is_number()) return 0;
  // A fractional number is cut towards zero: 1.9 gives 1.
  return j[k].is_number_integer() ? j[k].get<int64_t>() : static_cast<int64_t>(j[k].get<double>());
}
double Real(const base::json::Value& j, const char* k) {
  if (!j.is_object() || !j.contains(k) || !j[k].is_number()) return 0;
  return j[k].get<double>();
}
bool Flag(const base::json::Value& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_boolean() && j[k].get<bool>();
}
// Unlike SizeText it keeps the ".0" and adds no unit, because the sentences around it write "GB"
// themselves: 2048 gives "2.0".
std::string GB1(int64_t mb) { return fmt::format("{:.1f}", static_cast<double>(mb) / 1024); }
constexpr const char* kDot = " \u00b7 ";
}  // namespace

std::string SizeLine(bool website, const base::json::Value& size) {
  std::vector<std::string> services;
  if (size.is_object() && size.contains("services") && size["services"].is_array()) {
    for (const auto& s : size["services"])
      if (s.is_string()) services.push_back(s.get<std::string>());
  }
  const std::string tail = Shortest(Real(size, "cpus")) + " CPU" + kDot + SizeText(Int(size, "memory_mb")) +
                           " memory (" + SizeText(Int(size, "reserved_mb")) + " reserved)" + kDot +
                           SizeText(Int(size, "disk_mb")) + " disk";
  // A website with services is described by its backend's limits; one without has only its disk to
  // show.
  if (website && !services.empty()) return "website, Backend: up to " + tail;
  if (website) return "website: " + SizeText(Int(size, "disk_mb")) + " disk";
  std::vector<std::string> head;
  head.push_back(size.is_object() ? size.value("name", "") : "");
  const int64_t copies = Int(size, "copies"), workers = Int(size, "workers");
  // A single copy goes without saying, as do zero workers. A record named "small" with 3 copies
  // and 1 worker starts "small, 3 copies, 1 worker: up to".
  if (copies > 1) head.push_back(std::to_string(copies) + " copies");
  if (workers == 1) head.push_back("1 worker");
  if (workers > 1) head.push_back(std::to_string(workers) + " workers");
  for (const auto& s : services) head.push_back(s);
  std::string h;
  for (size_t i = 0; i < head.size(); ++i) h += (i ? ", " : "") + head[i];
  return h + ": up to " + tail;
}

std::string AllocatedLine(const base::json::Value& a) {
  // Disk is shown in whole GB, halves rounded up: 1536 MB gives "2".
  auto gb_whole = [](int64_t mb) { return std::to_string(static_cast<int64_t>(std::round(static_cast<double>(mb) / 1024))); };
  return "Allocated: " + Shortest(Real(a, "cpus")) + " of " + std::to_string(Int(a, "machine_cpus")) + " CPUs" + kDot +
         GB1(Int(a, "memory_mb")) + " of " + GB1(Int(a, "machine_memory_mb")) + " GB memory (" +
         SizeText(Int(a, "reserved_mb")) + " reserved)" + kDot + gb_whole(Int(a, "disk_mb")) + " of " +
         gb_whole(Int(a, "machine_disk_mb")) + " GB disk";
}

std::string CapacityLine(const base::json::Value& card) {
  const int64_t kept = Int(card, "kept_free_mb");
  const std::string kept_part = kept > 0 ? "; " + GB1(kept) + " GB kept free for your own work" : "";
  const std::string mem = GB1(Int(card, "memory_free_mb")), disk = GB1(Int(card, "disk_free_mb"));
  const std::string short_tail = " (" + mem + " GB memory, " + disk + " GB disk free" + kept_part + ").";
  const std::string long_tail =
      " (" + mem + " GB memory, " + disk + " GB disk free on this computer" + kept_part + ").";
  const int64_t fit = Int(card, "apps_fit");
  // A card without this field gets -1, since the 0 that Int returns would read as every address
  // being in use.
  const int64_t free_addresses = card.is_object() && card.contains("free_addresses") ? Int(card, "free_addresses") : -1;
  if (fit == 0 && free_addresses == 0) return "Room for no more apps: all 3 public addresses are in use" + short_tail;
  // The order of these cases decides which reason is given when several hold: addresses first,
  // then the budget, then full reserves. This one does not look at fit, so being over budget
  // overrides a count above 0.
  if (const int64_t over = Int(card, "over_budget_mb"); over > 0) {
    return "Room for no more apps: the apps reserve " + GB1(over) +
           " GB more than the memory set aside for apps; publishing another app or turning a part on is refused "
           "until one is taken offline" +
           long_tail;
  }
  if (fit == 0 && Flag(card, "reserves_full")) {
    return "Room for no more apps: the memory set aside for apps is all reserved (" + mem + " GB memory, " + disk +
           " GB disk free on this computer" + kept_part + ").";
  }
  if (fit == 1) return "Room for about 1 more app" + short_tail;
  // Also reached with a fit of 0 when no reason above applies, and then says "about 0 more apps".
  return "Room for about " + std::to_string(fit) + " more apps" + short_tail;
}

}  // namespace sizes

}  // namespace qv::api
