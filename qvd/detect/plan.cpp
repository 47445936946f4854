/*
 * Turns a Plan into text, as JSON for programs and as a one-line summary, and holds the small
 * tables and error texts that go with it. Both forms only read the plan's fields. The manifests
 * and the compose details appear in neither, so code that needs them must use the Plan itself.
 */
#include "qvd/detect/plan.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace qv::detect {
namespace {

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays good.
const base::Err& ErrUnsupported() {
  static const base::Err e = base::New("detect: unsupported project");
  return e;
}

std::string StartError::Message() const {
  // With mains cmd/a and cmd/b the second form ends in "go main packages cmd/a, cmd/b".
  if (mains.empty()) return "detect: no clear start for this " + kind + " project";
  return "detect: no clear start: " + kind + " main packages " + Join(mains, ", ");
}

std::string Plan::String() const {
  return kind + "/" + framework + " pm=" + pm + " install=" + base::Quote(Join(install, " ")) +
         " build=" + base::Quote(Join(build, " ")) + " output=" + output + " start=" + base::Quote(Join(start, " "));
}

// kind and output are written even when empty; the fields passed to SetIf are left out when unset,
// as is an empty workers list.
std::string Plan::JSON() const {
  namespace json = base::json;
  json::Value o = json::Value::object();
  o["kind"] = kind;
  json::SetIf(o, "framework", framework);
  json::SetIf(o, "pm", pm);
  json::SetIf(o, "pm_version", pm_version);
  json::SetIf(o, "install", install);
  json::SetIf(o, "build", build);
  o["output"] = output;
  json::SetIf(o, "start", start);
  json::SetIf(o, "next", next);
  if (!workers.empty()) {
    json::Value ws = json::Value::array();
    for (const auto& w : workers) {
      json::Value wo = json::Value::object();
      wo["name"] = w.name;
      wo["command"] = w.command;
      json::SetIf(wo, "keep_entrypoint", w.keep_entrypoint);
      ws.push_back(std::move(wo));
    }
    o["workers"] = std::move(ws);
  }
  return json::Marshal(o);
}

std::vector<std::string> PMCommands(std::string_view pm) {
  if (pm == "pnpm") return {"pnpm", "pnpx"};
  if (pm == "yarn") return {"yarn"};
  return {};
}

const std::vector<MarkerRow>& Markers() {
  static const std::vector<MarkerRow> rows = {
      {"compose", {"docker-compose.yml", "docker-compose.yaml", "compose.yml", "compose.yaml"}},
      {"dockerfile", {"Dockerfile"}},
      {"python", {"requirements.txt", "pyproject.toml"}},
      {"go", {"go.mod"}},
  };
  return rows;
}

}  // namespace qv::detect
