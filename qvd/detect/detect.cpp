// Static sites and Node.js apps, and the order in which stacks are tried.

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "qvd/detect/internal.h"

namespace qv::detect {
namespace internal {
namespace {

// Decides how a project folder is built and started. Detect opens the folder and DetectIn tries
// DetectWeb first; only an UnsupportedError from it lets a compose file and then Python, a
// Dockerfile or Go have a turn. DetectWeb reads package.json and settles on the first match among
// a Procfile `web:` line, Astro, Vite, Create React App, a Node start command and a plain
// index.html. WithProcfile gets the outcome, plan or error, before the folder is closed.
struct PkgJSON {
  std::string main;
  std::string package_manager;
  std::map<std::string, std::string> scripts;
  std::map<std::string, std::string> dependencies;
  std::map<std::string, std::string> dev_dependencies;

  bool Has(const std::string& name) const { return dependencies.count(name) || dev_dependencies.count(name); }
  bool HasScript(const std::string& name) const { return scripts.count(name) > 0; }
};

base::Result<PkgJSON> ParsePkg(std::string_view text) {
  auto v = base::json::ParseStrict(text);
  if (!v) return v.error();
  base::json::Decoder d(*v, base::json::Mode::kLenient);
  PkgJSON p;
  d.Field("main", p.main).Field("packageManager", p.package_manager);
  d.Field("scripts", p.scripts).Field("dependencies", p.dependencies).Field("devDependencies", p.dev_dependencies);
  QV_TRY(d.Finish());
  return p;
}

base::Err Refuse(std::string reason) { return base::Err::Make<UnsupportedError>(std::move(reason)); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string PackageManager(const safefs::Tree& t, const PkgJSON& p) {
  if (StartsWith(p.package_manager, "pnpm@")) return "pnpm";
  if (StartsWith(p.package_manager, "yarn@")) return "yarn";
  if (StartsWith(p.package_manager, "npm@")) return "npm";
  if (t.IsRegular("pnpm-lock.yaml")) return "pnpm";
  if (t.IsRegular("yarn.lock")) return "yarn";
  return "npm";
}

// Maps the lockfile format to a pnpm release that can read it, so '6.0' gives "pnpm@8". An
// unreadable file or an unlisted format gives "", which leaves the version open.
std::string PnpmForLockfile(const safefs::Tree& t) {
  auto text = t.ReadRegular("pnpm-lock.yaml", kFileCap);
  if (!text) return "";
  static const RE2 lockfile_re("(?m)^lockfileVersion:\\s*'?\"?([0-9.]+)");
  std::string v;
  if (!RE2::PartialMatch(*text, lockfile_re, &v)) return "";
  if (v == "9.0" || v == "9") return "pnpm@10";
  if (StartsWith(v, "6.")) return "pnpm@8";
  if (v == "5.4") return "pnpm@7";
  if (v == "5.3") return "pnpm@6";
  return "";
}

std::vector<std::string> Install(const safefs::Tree& t, const std::string& pm) {
  if (pm == "pnpm")
    return {"corepack", "pnpm", "install", "--frozen-lockfile", "--config.strict-dep-builds=false"};
  if (pm == "yarn")
    return {"corepack", "yarn", "install", t.IsRegular(".yarnrc.yml") ? "--immutable" : "--frozen-lockfile"};
  // `npm ci` fails without a lockfile, so `install` is used when there is none.
  bool locked = t.IsRegular("package-lock.json") || t.IsRegular("npm-shrinkwrap.json");
  return {"npm", locked ? "ci" : "install", "--no-audit", "--no-fund"};
}

std::vector<std::string> Run(const std::string& pm, const std::string& script) {
  if (pm == "pnpm" || pm == "yarn") return {"corepack", pm, "run", script};
  return {"npm", "run", script};
}

// A start script wins. Failing that, the first file that exists is run with node, package.json's
// main ahead of the usual names. An empty result means there is nothing to start.
std::vector<std::string> NodeStart(const safefs::Tree& t, const PkgJSON& p, const std::string& pm) {
  if (p.HasScript("start")) {
    if (pm == "pnpm" || pm == "yarn") return PMStart(t, pm, {"corepack", pm, "run", "start"});
    return {"npm", "start"};
  }
  for (const std::string& f : {p.main, std::string("server.js"), std::string("server.mjs"),
                               std::string("index.js"), std::string("app.js")})
    if (!f.empty() && t.IsRegular(f)) return {"node", f};
  return {};
}

// Returns what shows that the site needs a server, or "" when nothing does. Dependencies are
// looked at first, then the text of the config files.
std::string AstroAdapter(const safefs::Tree& t, const PkgJSON& p) {
  for (const char* a : {"@astrojs/node", "@astrojs/vercel", "@astrojs/netlify", "@astrojs/cloudflare",
                        "@deno/astro-adapter"})
    if (p.Has(a)) return a;
  static const RE2 adapter_import("(@astrojs/(?:node|vercel|netlify|cloudflare|deno))");
  static const RE2 server_output("output\\s*:\\s*['\"](server|hybrid)['\"]");
  for (const char* f : {"astro.config.mjs", "astro.config.js", "astro.config.ts", "astro.config.mts",
                        "astro.config.cjs"}) {
    auto text = t.ReadRegular(f, kFileCap);
    if (!text) continue;
    re2::StringPiece m;
    // m points into text, so it is copied out before text goes away.
    if (RE2::PartialMatch(*text, adapter_import, &m)) return std::string(m);
    if (RE2::PartialMatch(*text, server_output)) return "output: server";
  }
  return "";
}

// A start script that mentions the framework, like "vite preview", isn't a server of the project's
// own; "node server.js" is.
bool HasServer(const safefs::Tree& t, const PkgJSON& p, const std::string& framework_cmd) {
  auto it = p.scripts.find("start");
  if (it != p.scripts.end() && it->second.find(framework_cmd) == std::string::npos) return true;
  return t.IsRegular("server.js") || t.IsRegular("server.mjs") || t.IsRegular("server/index.js");
}

Plan PlainStatic() {
  Plan p;
  p.kind = kStatic;
  p.framework = "plain";
  p.output = ".";
  return p;
}

base::Result<Plan> DetectWeb(const safefs::Tree& t) {
  auto text = t.ReadRegular("package.json", kFileCap);
  if (!text) {
    const base::Err& e = text.error();
    auto* pe = base::As<safefs::PathError>(e);
    // Only a package.json that is truly absent leads to the index.html fallback.
    if (pe && pe->Code() == ENOENT && !base::Is(e, safefs::ErrNotRegular())) {
      if (t.IsRegular("index.html")) return PlainStatic();
      return Refuse("no package.json and no index.html");
    }
    if (base::Is(e, safefs::ErrNotRegular()) || base::Is(e, safefs::ErrTooLarge()))
      return Refuse("package.json is not a regular file under 1 MB");
    // Other read errors are returned as they are, because DetectIn would take a refusal as leave
    // to try the next stack.
    return e;
  }
  auto parsed = ParsePkg(*text);
  if (!parsed) return Refuse("package.json is not valid JSON: " + parsed.error().Message());
  const PkgJSON& pkg = *parsed;

  Plan p;
  p.pm = PackageManager(t, pkg);
  p.install = Install(t, p.pm);
  std::string pm_version;
  // A packageManager field, when set, keeps the lockfile from choosing the version.
  if (p.pm == "pnpm" && pkg.package_manager.empty()) pm_version = PnpmForLockfile(t);
  auto finish = [&](Plan plan) {
    if (plan.pm == "pnpm") plan.pm_version = pm_version;
    return plan;
  };

  std::string web = ProcfileWeb(t);
  // The `web:` line counts only when no marker file of another stack is present. It goes before
  // the framework checks, so a Vite project with such a line runs as a Node app.
  if (!web.empty() && Other(t).empty()) {
    if (std::string why = BadCommand(web); !why.empty()) {
      constexpr std::string_view kLead = "its command ";
      if (StartsWith(why, kLead)) why.erase(0, kLead.size());
      return base::Err::Make<WorkerError>("", "the command on its Procfile's `web:` line " + why,
                                          "the command that starts it after `web:`", "Node app");
    }
    p.kind = kNode;
    p.framework = "node";
    p.output = ".";
    p.next = pkg.Has("next");
    p.start = PMStart(t, p.pm, WorkerCommand(web, true));
    if (pkg.HasScript("build")) p.build = Run(p.pm, "build");
    return finish(std::move(p));
  }

  // Moves p out, so it may only be called in a return statement.
  auto static_plan = [&](const char* framework, const char* output) {
    p.kind = kStatic;
    p.framework = framework;
    p.output = output;
    p.build = Run(p.pm, "build");
    return finish(std::move(p));
  };
  if (pkg.Has("astro")) {
    if (std::string a = AstroAdapter(t, pkg); !a.empty())
      return Refuse("Astro with a server adapter (" + a + ") is not supported yet");
    if (!pkg.HasScript("build")) return Refuse("Astro project without a build script");
    return static_plan("astro", "dist");
  }
  // A Vite or Create React App project with its own server skips the static plan and goes on to
  // NodeStart.
  if (pkg.Has("vite") && !HasServer(t, pkg, "vite")) {
    if (!pkg.HasScript("build")) return Refuse("Vite project without a build script");
    return static_plan("vite", "dist");
  }
  if (pkg.Has("react-scripts") && !HasServer(t, pkg, "react-scripts")) {
    if (!pkg.HasScript("build")) return Refuse("Create React App project without a build script");
    return static_plan("cra", "build");
  }
  if (auto start = NodeStart(t, pkg, p.pm); !start.empty()) {
    p.kind = kNode;
    p.framework = "node";
    p.output = ".";
    p.start = std::move(start);
    p.next = pkg.Has("next");
    if (pkg.HasScript("build")) p.build = Run(p.pm, "build");
    return finish(std::move(p));
  }
  // A fresh plan, so the install step and package manager set in p are dropped and the folder is
  // served as it is.
  if (t.IsRegular("index.html") && pkg.scripts.empty()) return PlainStatic();
  return Refuse("no static output framework, start script or server entry found");
}

base::Result<Plan> DetectIn(const safefs::Tree& t) {
  auto web = DetectWeb(t);
  if (web || !base::As<UnsupportedError>(web.error())) return web;
  // From here the compose file decides: its refusal is final and no later stack is tried.
  if (!ComposeFile(t).empty()) return ComposePlan(t);
  std::string other = Other(t);
  if (other == "python") return PythonPlan(t);
  if (other == "dockerfile") {
    Plan p;
    p.kind = kImage;
    p.framework = "dockerfile";
    p.output = ".";
    return p;
  }
  if (other == "go") return GoPlan(t);
  // Nothing else matched, so the user gets the reason DetectWeb gave.
  const auto* u = base::As<UnsupportedError>(web.error());
  return base::Err::Make<UnsupportedError>(u->reason);
}

}  // namespace

// The order of the Markers table settles which stack wins when a folder holds files of several.
std::string Other(const safefs::Tree& t) {
  for (const auto& row : Markers())
    for (auto f : row.files)
      if (t.IsRegular(f)) return std::string(row.kind);
  return "";
}

// Without .corepack/release-pm, or for npm, the command is returned unchanged. Otherwise a shell
// points Corepack at the copy inside the folder and turns its network access off. `exec` replaces
// that shell, so signals reach the app's command directly, and each argument is quoted to survive
// the shell intact.
std::vector<std::string> PMStart(const safefs::Tree& t, std::string_view pm, std::vector<std::string> cmd) {
  if (pm == "npm" || !t.IsRegular(".corepack/release-pm")) return cmd;
  std::string sh =
      "export COREPACK_HOME=\"$PWD/.corepack\" COREPACK_ENABLE_NETWORK=0 PATH=\"$PWD/.corepack/bin:$PATH\"; exec";
  for (const auto& a : cmd) sh += " " + base::ShellQuote(a);
  return {"sh", "-c", sh};
}

}  // namespace internal

base::Result<Plan> Detect(const std::string& dir) {
  auto tree = safefs::Open(dir);
  if (!tree) return tree.error();
  // The tree must stay open through both calls. It is closed before the error test, so failure and
  // success both release it.
  auto r = internal::WithProcfile(*tree, internal::DetectIn(*tree));
  (void)tree->Close();
  if (!r) return r.error();
  return r;
}

}  // namespace qv::detect
