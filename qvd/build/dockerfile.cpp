#include "qvd/build/dockerfile.h"

#include <cctype>
#include <set>

#include "base/text.h"
#include "qvd/build/dockerfile_parse.h"
#include "qvd/build/dockerfile_words.h"

namespace qv::build {
namespace {

base::Err Refused(std::string failure, int line, std::string reason = "", std::string src = "") {
  ImageError e;
  e.failure = std::move(failure);
  e.line = line;
  e.reason = std::move(reason);
  e.src = std::move(src);
  return base::Err::Make<ImageError>(std::move(e));
}

// The platform a build targets, known to every expansion before any ARG.
WordVars Predefined() {
  WordVars v;
  for (auto [k, val] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"BUILDPLATFORM", "linux/amd64"},
           {"BUILDOS", "linux"},
           {"BUILDARCH", "amd64"},
           {"BUILDVARIANT", ""},
           {"TARGETPLATFORM", "linux/amd64"},
           {"TARGETOS", "linux"},
           {"TARGETARCH", "amd64"},
           {"TARGETVARIANT", ""}}) {
    v.Set(k, val);
  }
  return v;
}

// A source that names a place on the network: a URL, or a git remote in
// its scp-like user@host:path form.
bool RemoteSource(std::string_view source) {
  std::string s = base::Lower(base::TrimSpace(source));
  if (s.find("://") != std::string::npos || s.starts_with("git@")) return true;
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + 1)) {
    if (at == 0) continue;
    if (s.find('/') < at) break;  // a "/" before it: a path, and so for every later "@"
    if (s.find(':', at + 2) != std::string::npos) return true;
  }
  return false;
}

// The short name a builder gives the named context of a base: the default
// registry and the official images' namespace dropped, and the tag latest
// when it is the tag.
std::string FamiliarKey(const registry::Reference& r) {
  std::string name;
  if (r.domain == registry::kDefaultDomain) {
    std::string_view path = r.path;
    if (path.starts_with("library/") && path.find('/', 8) == std::string_view::npos) path.remove_prefix(8);
    name = std::string(path);
  } else {
    name = r.Name();
  }
  if (!r.tag.empty()) name += ":" + r.tag;
  if (!r.digest.empty()) name += "@" + r.digest;
  if (name.ends_with(":latest")) name.resize(name.size() - 7);
  return name;
}

class Scan {
 public:
  Scan(const base::Context& ctx, const std::map<std::string, std::string>& args)
      : ctx_(ctx), budget_(ctx), args_(args) {}

  base::Result<std::vector<BaseImage>> Run(std::string_view text) {
    if (text.size() > kMaxDockerfileBytes) return Refused("dockerfile", 0, "it is bigger than 1 MB");
    if (text.find('\0') != std::string_view::npos) return Refused("dockerfile", 0, "it isn't a text file");
    if (auto syntax = ReadDirectives(text).syntax) return Refused("syntax", syntax->line);
    auto parsed = ParseDockerfile(text);
    if (!parsed) {
      const auto* pe = base::As<DockerfileParseError>(parsed.error());
      std::string reason = pe ? pe->reason : parsed.error().Message();
      if (size_t nl = reason.find('\n'); nl != std::string::npos) reason.resize(nl);
      return Refused("dockerfile", pe ? pe->line : 0, Shorten(reason));
    }
    if (parsed->stages.empty()) return Refused("dockerfile", 0, "it has no FROM line");
    esc_ = parsed->escape;
    QV_TRY(Globals(parsed->global_args));
    for (const Stage& st : parsed->stages) {
      if (!st.name.empty()) stages_.insert(st.name);
    }
    for (const Stage& st : parsed->stages) {
      if (ctx_.Done()) return ctx_.Error();
      QV_ASSIGN(std::string base, ExpandName(st.base, st.line));
      QV_TRY(Collect(base, st.line));
      QV_TRY(Steps(st));
    }
    return std::move(images_);
  }

 private:
  base::Status Globals(const std::vector<Step>& args) {
    globals_ = Predefined();
    for (const Step& s : args) {
      if (ctx_.Done()) return ctx_.Error();
      for (const ArgDef& a : s.args) {
        if (base::Lower(a.name) == "buildkit_syntax") return Refused("syntax", s.line);
        if (auto it = args_.find(a.name); it != args_.end()) {
          globals_.Set(a.name, it->second);
        } else if (a.value) {
          // Quotes and references to earlier ARGs resolve as a builder
          // resolves them; a default that doesn't expand is kept as written.
          auto v = ExpandWord(*a.value, globals_, esc_, &budget_);
          globals_.Set(a.name, v ? v->text : *a.value);
        }
      }
    }
    return {};
  }

  base::Status Steps(const Stage& st) {
    WordVars vars = Predefined();
    for (const Step& s : st.steps) {
      if (ctx_.Done()) return ctx_.Error();
      if (s.command == "env") {
        for (const auto& [name, value] : s.env) {
          auto v = ExpandWord(value, vars, esc_, &budget_);
          vars.Set(name, v ? v->text : value);
        }
      } else if (s.command == "arg") {
        for (const ArgDef& a : s.args) {
          if (auto it = args_.find(a.name); it != args_.end()) {
            vars.Set(a.name, it->second);
          } else if (a.value) {
            auto v = ExpandWord(*a.value, vars, esc_, &budget_);
            vars.Set(a.name, v ? v->text : *a.value);
          } else if (const std::string* g = globals_.Get(a.name)) {
            vars.Set(a.name, *g);
          }
        }
      } else if (s.command == "add") {
        for (const std::string& src : s.sources) {
          if (RemoteAdd(src, vars)) return Refused("add_link", s.line, "", Shorten(src));
        }
      } else if (s.command == "run") {
        if (s.network == "host") return Refused("dockerfile", s.line, "RUN --network=host isn't allowed");
        if (s.security == "insecure") return Refused("dockerfile", s.line, "RUN --security=insecure isn't allowed");
        for (const Mount& m : s.mounts) QV_TRY(FromImage(m.from, s.line));
      } else if (s.command == "copy") {
        QV_TRY(FromImage(s.from, s.line));
      }
    }
    return {};
  }

  // Whether the source is, or may turn out to be, remote: anything that
  // doesn't expand to a plain text without "$" counts.
  bool RemoteAdd(const std::string& src, const WordVars& vars) const {
    if (RemoteSource(src)) return true;
    auto v = ExpandWord(src, vars, esc_, &budget_);
    if (!v || !v->unset.empty()) return true;
    return v->text.find('$') != std::string::npos || RemoteSource(v->text);
  }

  base::Result<std::string> ExpandName(const std::string& word, int line) const {
    auto v = ExpandWord(word, globals_, esc_, &budget_);
    if (!v || v->text.find('$') != std::string::npos || v->text.empty()) {
      return Refused("dockerfile", line,
                     "`" + Shorten(word) + "` names no image Quorvane can work out (an ARG without a default?)");
    }
    return v->text;
  }

  // COPY --from and RUN --mount from= name a stage (by name or number) or
  // an image; --from is read with the global ARGs only.
  base::Status FromImage(const std::string& value, int line) {
    if (value.empty()) return {};
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    QV_ASSIGN(std::string name, ExpandName(value, line));
    return Collect(name, line);
  }

  base::Status Collect(const std::string& name, int line) {
    std::string lower = base::Lower(name);
    if (lower == "scratch" || stages_.contains(lower)) return {};
    auto ref = registry::ParseReference(name);
    if (!ref) return Refused("dockerfile", line, "`" + Shorten(name) + "` isn't an image name");
    BaseImage b;
    b.key = FamiliarKey(*ref);
    b.ref = *ref;
    if (b.ref.tag.empty() && b.ref.digest.empty()) b.ref.tag = "latest";
    b.line = line;
    b.pinned = ref->digest;
    for (const BaseImage& have : images_) {
      if (have.key == b.key) return {};
    }
    if (images_.size() >= kMaxBaseImages) {
      return Refused("dockerfile", line, "it names more than " + std::to_string(kMaxBaseImages) + " images");
    }
    images_.push_back(std::move(b));
    return {};
  }

  base::Context ctx_;
  // Shared by every word of the file; the const helpers spend it too.
  mutable MatchBudget budget_;
  const std::map<std::string, std::string>& args_;
  char esc_ = '\\';
  WordVars globals_;
  std::set<std::string> stages_;
  std::vector<BaseImage> images_;
};

// The pinned reference of a key of the table, with or without its tag.
base::Result<registry::Reference> Pinned(const registry::PinTable& pins, std::string_view key) {
  auto it = pins.pins.find(std::string(key));
  if (it == pins.pins.end() || it->second.empty()) return base::New("build: no pinned image for " + base::Quote(key));
  QV_ASSIGN(registry::Reference r, registry::ParseReference(it->second));
  if (r.digest.empty()) return base::New("build: no pinned image for " + base::Quote(key));
  return r;
}

std::string WithTag(const registry::Reference& r) {
  return r.Name() + (r.tag.empty() ? "" : ":" + r.tag) + "@" + r.digest;
}

const std::vector<std::string>& ServiceKeys() {
  static const auto* k = new std::vector<std::string>{"postgres", "redis",    "postgis",   "supabase",
                                                      "postgrest", "auth",    "storage",   "imgproxy",
                                                      "realtime",  "functions", "meta",    "studio"};
  return *k;
}

}  // namespace

base::Status CheckBuildArgs(const std::map<std::string, std::string>& args) {
  for (const auto& [name, value] : args) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.starts_with("BUILDKIT_")) return Refused("syntax", 0);
  }
  return {};
}

base::Result<std::vector<BaseImage>> ScanDockerfile(const base::Context& ctx, std::string_view text,
                                                    const std::map<std::string, std::string>& args) {
  QV_TRY(CheckBuildArgs(args));
  return Scan(ctx, args).Run(text);
}

std::string ExecForm(const std::vector<std::string>& argv) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ",";
    out += '"';
    std::string_view s = argv[i];
    while (!s.empty()) {
      base::Rune r = base::DecodeRune(s);
      unsigned char c = static_cast<unsigned char>(s[0]);
      if (r.r == base::kRuneError && r.size == 1) {
        out += "\\ufffd";  // bytes that aren't UTF-8 can't be in a JSON text
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else if (r.r == 0x2028 || r.r == 0x2029) {
        out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(0, static_cast<size_t>(r.size)));
      }
      s.remove_prefix(static_cast<size_t>(r.size));
    }
    out += '"';
  }
  return out + "]";
}

base::Result<std::string> GenerateDockerfile(const detect::Plan& plan, const registry::PinTable& pins) {
  if (plan.kind != detect::kImage || (plan.framework != "python" && plan.framework != "go") || plan.start.empty()) {
    return base::New("build: no Dockerfile for plan " + plan.String());
  }
  std::string d;
  // The manifests alone first and what is installed from them in a layer
  // of its own: a change anywhere else in the source finds that layer in
  // the cache and runs only the steps after it.
  std::string manifests;
  for (const std::string& m : plan.manifests) manifests += m + " ";
  if (plan.framework == "go") {
    if (plan.build.empty()) return base::New("build: no build in plan " + plan.String());
    QV_ASSIGN(registry::Reference go, Pinned(pins, kGoBaseKey));
    QV_ASSIGN(registry::Reference run, Pinned(pins, kStaticBaseKey));
    d += "FROM " + WithTag(go) + " AS build\n";
    d += "ENV CGO_ENABLED=0 GOTOOLCHAIN=auto\n";
    d += "WORKDIR /src\n";
    // The standard packages compiled into the build cache in a layer that
    // depends on the base alone (with the one flag of the app's build that
    // changes how they compile): a changed source then compiles only the
    // app's own packages, not the standard ones again under gVisor.
    d += "RUN " + ExecForm({"go", "build", "-trimpath", "std"}) + "\n";
    if (!manifests.empty()) {
      d += "COPY " + manifests + "./\n";
      d += "RUN " + ExecForm({"go", "mod", "download"}) + "\n";
    }
    d += "COPY . .\n";
    d += "RUN " + ExecForm(plan.build) + "\n";
    d += "\n";
    d += "FROM " + run.Pinned() + "\n";
    d += "COPY --from=build /server /server\n";
    d += "ENTRYPOINT " + ExecForm(plan.start) + "\n";
    return d;
  }
  if (plan.install.empty()) return base::New("build: no install in plan " + plan.String());
  QV_ASSIGN(registry::Reference py, Pinned(pins, kPythonBaseKey));
  d += "FROM " + WithTag(py) + " AS build\n";
  // The environment gets no pip of its own: the base's pip installs into
  // it (PIP_PYTHON), which spares the copy of pip into every build's
  // environment, the slowest step of the build in gVisor.
  d += "ENV PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore PIP_PYTHON=/venv/bin/python "
       "PATH=/venv/bin:$PATH\n";
  d += "WORKDIR /app\n";
  d += "RUN " + ExecForm({"python", "-m", "venv", "--without-pip", "/venv"}) + "\n";
  if (!manifests.empty()) {
    d += "COPY " + manifests + "./\n";
    d += "RUN " + ExecForm(plan.install) + "\n";
    d += "COPY . .\n";
  } else {
    d += "COPY . .\n";
    d += "RUN " + ExecForm(plan.install) + "\n";
  }
  d += "\n";
  d += "FROM " + WithTag(py) + "\n";
  d += "ENV PYTHONUNBUFFERED=1 PYTHONDONTWRITEBYTECODE=1 PATH=/venv/bin:$PATH\n";
  d += "WORKDIR /app\n";
  d += "COPY --from=build /venv /venv\n";
  d += "COPY --from=build /app /app\n";
  d += "CMD " + ExecForm(plan.start) + "\n";
  return d;
}

std::map<std::string, std::string> ServicePins(const registry::PinTable& pins) {
  std::map<std::string, std::string> out;
  for (const std::string& key : ServiceKeys()) {
    if (auto r = Pinned(pins, key)) out[key] = r->Pinned();
  }
  return out;
}

base::Result<std::string> ServicePin(const std::map<std::string, std::string>& service_pins, std::string_view kind) {
  auto it = service_pins.find(std::string(kind));
  if (it == service_pins.end()) return base::New("no pinned image for " + base::Quote(kind));
  return it->second;
}

std::string ServiceDockerfile(std::string_view pinned_ref) { return "FROM " + std::string(pinned_ref) + "\n"; }

}  // namespace qv::build
