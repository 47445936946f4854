// How much CPU, memory, disk and how many copies an app gets, and what new
// apps get by default.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/helpgroups/helpgroups.h"
#include "cmd/qv/output.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "cmd/qv/remote_cmds/resources.h"
#include "cmd/qv/rows.h"
#include "core/api/client.h"
#include "core/api/records.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;
using api::Resources;
using remotes::Printable;

namespace {

Resources Read(const json::Value& v) { return remotes::ReadResources(v); }
Resources Own(const json::Value& app) { return remotes::OwnResources(app); }
using remotes::ResLine;
using remotes::ResourcesSaid;

constexpr const char* kNeedsValue = " needs a value (e.g. --cpus 1.5, --memory 1g, --disk 8g, --copies 2)";

}  // namespace

namespace {

int ResourcesCmd(Cmd& c, const std::vector<std::string>& words) {
  auto usage = [&](const std::string& why) { return helpgroups::UsageErr(c.err, "resources", why); };
  std::vector<std::string> w = words;
  const bool defaults = !w.empty() && w[0] == "default";
  if (defaults) w.erase(w.begin());

  std::optional<Resources> set;
  std::optional<std::string> ref;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string& word = w[i];
    const auto& sizes = api::Sizes();
    if (auto it = sizes.find(base::Lower(word)); it != sizes.end()) {
      set = it->second;
      continue;
    }
    if (word.starts_with("-") && i + 1 == w.size()) return usage(Printable(word) + kNeedsValue);
    if (word.starts_with("--")) {
      const std::string& v = w[++i];
      if (!set) set = Resources{};
      if (word == "--copies" && defaults) return usage("new apps always start as 1 copy; set --copies for each app");
      bool bad_copies = false;
      if (auto why = remotes::ResourceOption(word, v, *set, &bad_copies); bad_copies)
        return c.Fail(remotes::AsErr(remotes::CatalogErr("QV-RESOURCES-003", {{"what", "Copies"}, {"min", "1"}, {"max", "4"}})));
      else if (!why.empty())
        return usage(why);
      continue;
    }
    if (ref || defaults) return usage("the words after it don't fit any of its forms");
    ref = word;
  }

  if (defaults) {
    if (!set) {
      json::Value status;
      if (auto st = api::call::DaemonStatus(c.c, &status); !st) return c.Fail(st.error());
      if (!Present(status, "host")) return c.Fail(base::New("this quorvane doesn't report resources"));
      const json::Value& host = At(status, "host");
      return c.Done(host, [&](std::ostream& o) { o << "New apps get " << ResLine(Read(At(host, "default"))) << ".\n"; });
    }
    json::Value body = api::ToJSON(*set), got;
    if (auto st = api::call::DefaultResources(c.c, &body, &got); !st) return c.Fail(st.error());
    return c.Done(got, [&](std::ostream& o) { o << "New apps now get " << ResLine(Read(got)) << ".\n"; });
  }

  auto app = FindProject(c, ref.value_or(""));
  if (!app) {
    if (ref || set || !base::As<Said>(app.error())) return c.Fail(app.error());
    json::Value list;
    if (auto st = api::call::Projects(c.c, &list); !st) return c.Fail(st.error());
    const json::Value& apps = At(list, "projects");
    json::Value all = json::Value::object();
    if (apps.is_array())
      for (const auto& a : apps) all[Str(a, "id")] = api::ToJSON(Own(a));
    return c.Done(all, [&](std::ostream& o) {
      if (!apps.is_array() || apps.empty()) {
        o << "No apps yet. `quorvane resources default` shows what new apps get.\n";
        return;
      }
      for (const auto& a : apps) o << Printable(Str(a, "name")) << " has " << ResLine(Own(a)) << ".\n";
    });
  }
  json::Value rec = *app;
  if (set) {
    const Resources now = Own(rec);
    if (set->cpus == 0) set->cpus = now.cpus;
    if (set->ram_mb == 0) set->ram_mb = now.ram_mb;
    if (set->disk_mb == 0) set->disk_mb = now.disk_mb;
    json::Value body = api::ToJSON(*set);
    if (auto st = api::call::SetResources(c.c, Str(rec, "id"), &body, &rec); !st) {
      return c.Fail(st.error());
    }
  }
  return c.Done(At(rec, "resources"), [&](std::ostream& o) { ResourcesSaid(o, set.has_value(), rec); });
}

}  // namespace

std::span<const Row> ResourceRows() {
  static const Row rows[] = {
      {.forms = {"resources ..."},
       .run = Rest(ResourcesCmd),
       .names_app = kNamesApp,
       .help = {{"apps", 120,
         R"(  resources [<app>] [small|standard|large] [--cpus N] [--memory 1g] [--disk 8g] [--copies N | --copies LEAST-MOST]
                   (an app's CPU, memory, disk and copies; LEAST-MOST: more copies while it is busy))"},
                {"apps", 130,
         R"(  resources default [small|standard|large|--cpus …]   (the size that new apps get))"}}},
  };
  return rows;
}

}  // namespace qv::client
