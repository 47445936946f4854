// Compose files: a folder whose web detection failed is published from its
// compose file when that file describes something the daemon can run.
// Everything else is refused with a reason in the user's own terms.

#include "qvd/detect/compose.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "base/fd.h"
#include "base/text.h"
#include "qvd/detect/internal.h"

namespace qv::detect::internal {
namespace {

// Turns a compose file into a Plan, or into a refusal that says what can't be run. ComposePlan
// reads and parses the file, and Converter rebuilds the YAML as plain Val trees with aliases and
// merges expanded, so the later checks don't touch yaml-cpp. Services are then sorted into web,
// Postgres, Redis and workers, and each is held to a list of allowed keys. The backing services go
// before the web environment, because they fill the alias map that rewrites host names in it.
// ComposeApp collects the results, and the Plan shares it.
constexpr int kBudget = 100000;
constexpr int kMaxDepth = 64;

// The four kinds a compose value can have; scalars stay text.
struct Val {
  enum Kind { kNull, kText, kList, kMap } kind = kNull;
  std::string text;
  std::vector<Val> list;
  std::map<std::string, Val> map;

  bool operator==(const Val& o) const {
    return kind == o.kind && text == o.text && list == o.list && map == o.map;
  }
  // Null means the key is absent or this isn't a map. A key written without a value, such as a
  // bare `ports:`, still gives a pointer, to a kNull value, so Has is true for it.
  const Val* Get(const std::string& k) const {
    if (kind != kMap) return nullptr;
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  }
  bool Has(const std::string& k) const { return Get(k) != nullptr; }
  // A missing key, a list, a map and an empty text all come back as "", so callers that must tell
  // them apart use Get.
  std::string TextOr(const std::string& k) const {
    const Val* v = Get(k);
    return v && v->kind == kText ? v->text : "";
  }
};

struct ValueError {
  std::string text;
};

// One Converter serves one document, since the budget is shared by the whole recursion. An alias
// is converted again at each place it is used, so a small file can grow into a huge tree; the
// budget stops that at 100000 values. The depth limit also bounds the later recursion of HasDollar
// and of the Val comparison.
struct Converter {
  int budget = kBudget;

  Val Convert(const YAML::Node& n, int depth) {
    if (--budget < 0) throw ValueError{"its anchors and aliases expand to too many values"};
    if (depth > kMaxDepth) throw ValueError{"it is nested too deep"};
    Val v;
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return v;
      case YAML::NodeType::Scalar:
        v.kind = Val::kText;
        v.text = n.Scalar();
        return v;
      case YAML::NodeType::Sequence:
        v.kind = Val::kList;
        for (const auto& c : n) v.list.push_back(Convert(c, depth + 1));
        return v;
      case YAML::NodeType::Map:
        break;
    }
    v.kind = Val::kMap;
    std::map<std::string, int> lines;
    std::vector<YAML::Node> merges;
    for (auto it = n.begin(); it != n.end(); ++it) {
      // The iterator yields temporaries: copy the node handles out.
      YAML::Node k = it->first;
      YAML::Node val = it->second;
      int line = k.Mark().line + 1;
      if (!k.IsScalar()) throw ValueError{"line " + std::to_string(line) + ": a key that isn't a name"};
      // yaml-cpp gives a plain, untagged scalar the tag "?", so a quoted "<<" is an ordinary key.
      // Merges are set aside until the map's own keys are in, wherever `<<` stands.
      if (k.Tag() == "?" && k.Scalar() == "<<") {
        merges.push_back(val);
        continue;
      }
      auto seen = lines.find(k.Scalar());
      // A repeated key is refused here rather than letting one value silently replace the other.
      // Keys that come in through `<<` aren't in lines, so overriding a merged key is allowed.
      if (seen != lines.end())
        throw ValueError{"line " + std::to_string(line) + ": the key " + base::Quote(Cut(k.Scalar())) +
                         " is there twice, also at line " + std::to_string(seen->second)};
      lines.emplace(k.Scalar(), line);
      v.map[k.Scalar()] = Convert(val, depth + 1);
    }
    for (const auto& m : merges) {
      Val mv = Convert(m, depth + 1);
      std::vector<Val> items;
      if (mv.kind == Val::kList) items = std::move(mv.list);
      else items.push_back(std::move(mv));
      for (auto& item : items) {
        if (item.kind != Val::kMap)
          throw ValueError{"line " + std::to_string(m.Mark().line + 1) +
                           ": `<<` names something that isn't a list of settings"};
        // emplace keeps what is already there: the map's own keys beat merged ones, and with `<<:
        // [*a, *b]` a key in both comes from a.
        for (auto& [key, val] : item.map) v.map.emplace(key, val);
      }
    }
    return v;
  }
};

// Looks at map keys as well as values, at any depth. One `$` anywhere is enough, even an escaped
// `$$`, because nothing here fills in variables.
bool HasDollar(const Val& v) {
  switch (v.kind) {
    case Val::kText:
      return v.text.find('$') != std::string::npos;
    case Val::kList:
      return std::any_of(v.list.begin(), v.list.end(), HasDollar);
    case Val::kMap:
      for (const auto& [k, x] : v.map)
        if (k.find('$') != std::string::npos || HasDollar(x)) return true;
      return false;
    default:
      return false;
  }
}

std::string Q(std::string_view s) { return "`" + Cut(s) + "`"; }

base::Err Refusal(std::string what) {
  std::string reason = "compose: " + what;
  return base::Err::Make<UnsupportedError>(std::move(reason), "compose", std::move(what));
}

// The image's name without digest, tag, registry host or "library/".
std::pair<std::string, std::string> ComposeImage(std::string image) {
  if (size_t at = image.find('@'); at != std::string::npos) image.resize(at);
  std::string tag;
  size_t colon = image.rfind(':'), slash = image.rfind('/');
  // A colon before the last slash belongs to a registry port, not a tag: "localhost:5000/app"
  // stays whole and has an empty tag.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
    tag = image.substr(colon + 1);
    image.resize(colon);
  }
  for (std::string_view host : {"docker.io/", "registry-1.docker.io/", "index.docker.io/"})
    if (image.rfind(host, 0) == 0) {
      image.erase(0, host.size());
      break;
    }
  if (image.rfind("library/", 0) == 0) image.erase(0, 8);
  return {image, tag};
}

enum class SvcKind { kWeb, kPostgres, kRedis };

// A service with `build` counts as web even if its image is named postgres, since what it builds
// is its own. Images that aren't recognised are web too, and ComposePlan later refuses them if
// that makes more than one. PostGIS counts as Postgres only with a tag that begins with 17, such
// as "17-3.5".
SvcKind ServiceKind(const Val& s, bool* postgis) {
  *postgis = false;
  if (s.Has("build")) return SvcKind::kWeb;
  auto [name, tag] = ComposeImage(s.TextOr("image"));
  if (name == "postgres") return SvcKind::kPostgres;
  if (name == "redis") return SvcKind::kRedis;
  if (name == "postgis/postgis" && tag.rfind("17", 0) == 0) {
    *postgis = true;
    return SvcKind::kPostgres;
  }
  return SvcKind::kWeb;
}

bool WorkerShaped(const Val& s) { return s.Has("command") && !s.Has("ports") && !s.Has("expose"); }

// When the web service has a `build`, the worker's must be equal value for value: `build: .` and
// `build: {context: .}` don't match. Without one, neither may build and both must name the same
// image text.
bool SameBuild(const Val& a, const Val& web) {
  const Val* wb = web.Get("build");
  const Val* ab = a.Get("build");
  if (wb) return ab && *ab == *wb;
  if (ab) return false;
  std::string wi = web.TextOr("image");
  return !wi.empty() && wi == a.TextOr("image");
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Accepts both spellings, `KEY: value` and `- KEY=value`. A map comes out sorted by name, a list
// in file order with duplicates kept. A missing or empty environment gives an empty result, not a
// refusal.
base::Result<Env> ComposeEnv(const Val* v, const std::string& svc) {
  Env out;
  if (!v || v->kind == Val::kNull) return out;
  if (v->kind == Val::kMap) {
    for (const auto& [k, x] : v->map) {
      // `KEY:` is null and refused, while `KEY: ""` is an empty text and passes.
      if (x.kind == Val::kNull) return Refusal(Q(k) + " in the service " + Q(svc) + ", which takes its value from your shell");
      if (x.kind != Val::kText) return Refusal(Q(k) + " in the service " + Q(svc) + ", which isn't a single value");
      out.emplace_back(k, x.text);
    }
    return out;
  }
  if (v->kind == Val::kList) {
    for (const auto& e : v->list) {
      if (e.kind != Val::kText) return Refusal("the environment of the service " + Q(svc));
      // Only the first `=` splits, so "OPTS=a=b" is OPTS with the value "a=b".
      size_t eq = e.text.find('=');
      if (eq == std::string::npos)
        return Refusal(Q(e.text) + " in the service " + Q(svc) + ", which takes its value from your shell");
      out.emplace_back(e.text.substr(0, eq), e.text.substr(eq + 1));
    }
    return out;
  }
  return Refusal("the environment of the service " + Q(svc));
}

bool CheckKeys(const Val& s, const std::set<std::string>& allowed, std::string* bad) {
  for (const auto& [k, v] : s.map)
    if (!allowed.count(k)) {
      *bad = k;
      return false;
    }
  return true;
}


// Needs a path already cleaned: "a/../../b" leaves the folder but doesn't begin with "../" until
// it is reduced to "../b". A name like "..data" is inside.
bool Outside(const std::string& cleaned) { return cleaned == ".." || cleaned.rfind("../", 0) == 0; }

// Every part of rel is a real folder, never a link.
bool RealFolder(const safefs::Tree& t, const std::string& rel) {
  if (rel == ".") return true;
  // Walks down from a duplicate of the tree's descriptor, one part at a time. O_NOFOLLOW covers
  // only the last part of a path, so opening "a/b" in one call would follow a link at a.
  base::Fd cur(::fcntl(t.Fd(), F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return false;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    base::Fd next(::openat(cur.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.Valid()) return false;
    cur = std::move(next);
    i = j + 1;
  }
  return true;
}

std::string UrlHostAlias(std::string& value, const std::map<std::string, std::string>& aliases, std::string* alias) {
  size_t sep = value.find("://");
  if (sep == std::string::npos || sep == 0) return "";
  for (size_t k = 0; k < sep; ++k) {
    char c = value[k];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
  }
  size_t a0 = sep + 3;
  size_t a1 = value.find_first_of("/?#", a0);
  if (a1 == std::string::npos) a1 = value.size();
  size_t h0 = a0, h1 = a1;
  std::string_view auth(value.data() + a0, a1 - a0);
  // The last `@` ends the user part, so a password may contain one itself.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) h0 = a0 + at + 1;
  std::string_view host(value.data() + h0, h1 - h0);
  // Cuts off the port. A host with `]` is a bracketed IPv6 address, whose colons aren't port
  // separators, so it is left whole.
  if (host.find(':') != std::string_view::npos && host.find(']') == std::string_view::npos)
    h1 = h0 + host.rfind(':');
  if (h1 <= h0) return "";
  // A copy, because auth and host point into value and don't survive the replace below.
  std::string name = value.substr(h0, h1 - h0);
  auto it = aliases.find(name);
  if (it == aliases.end()) return "";
  *alias = it->second;
  value.replace(h0, h1 - h0, it->second);
  return name;
}

base::Result<int> ComposePorts(const Val* ports, const std::string& svc) {
  if (!ports || ports->kind != Val::kList) return Refusal("the `ports` of the service " + Q(svc));
  std::vector<int> seen;
  for (const auto& e : ports->list) {
    std::string text;
    std::string shown;
    bool ok = false;
    if (e.kind == Val::kText) {
      text = e.text;
      shown = e.text;
      ok = true;
    } else if (e.kind == Val::kMap) {
      ok = true;
      for (const auto& [k, x] : e.map)
        if (k != "target" && k != "published" && k != "host_ip" && k != "protocol") ok = false;
      if (const Val* p = e.Get("protocol"); p && !(p->kind == Val::kText && p->text == "tcp")) ok = false;
      text = e.TextOr("target");
    }
    int port = 0;
    if (ok) {
      if (text.size() >= 4 && text.compare(text.size() - 4, 4, "/tcp") == 0) text.resize(text.size() - 4);
      std::string c = text.substr(text.rfind(':') == std::string::npos ? 0 : text.rfind(':') + 1);
      // Digits only, which turns away ranges like "3000-3005" and "53/udp". At most five of them,
      // so stoi can't overflow before the range check.
      ok = !c.empty() && c.size() <= 5 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (ok) {
        port = std::stoi(c);
        ok = port >= 1 && port <= 65535;
      }
    }
    if (!ok) return Refusal("the port " + Q(shown) + " of the service " + Q(svc));
    if (std::find(seen.begin(), seen.end(), port) == seen.end()) seen.push_back(port);
  }
  if (seen.size() > 1) {
    std::string list;
    for (size_t i = 0; i < seen.size(); ++i) list += (i ? ", " : "") + std::to_string(seen[i]);
    return Refusal("more than one port on the service " + Q(svc) + " (" + list + ")");
  }
  return seen.empty() ? 0 : seen[0];
}

// Returns "" on success, otherwise the reason. A list keeps its parts as separate arguments, so
// one with a space in it stays whole; the joined form exists only for BadCommand. A text is split
// by Words. On failure out may hold some of the parts.
std::string ComposeCommand(const Val* c, std::vector<std::string>* out) {
  out->clear();
  if (c && c->kind == Val::kList) {
    std::string joined;
    for (const auto& e : c->list) {
      if (e.kind != Val::kText) return "a part that isn't a single value";
      // Testing out as well keeps the separator after a first part that is empty.
      if (!joined.empty() || !out->empty()) joined += ' ';
      joined += e.text;
      out->push_back(e.text);
    }
    if (std::string why = BadCommand(joined); !why.empty()) return why;
  } else if (c && c->kind == Val::kText) {
    if (std::string why = BadCommand(c->text); !why.empty()) return why;
    *out = Words(c->text);
  }
  if (out->empty()) return "it has no command";
  return "";
}

// A key missing from these sets causes a refusal, so nothing in a service is dropped silently
// unless it is listed here. Some listed keys are accepted but never read, such as `restart`,
// `healthcheck` and `depends_on`; adding one means deciding that ignoring it is acceptable.
const std::set<std::string> kTop = {"services", "volumes", "version", "name"};
const std::set<std::string> kWeb = {"build", "image", "environment", "ports", "container_name", "restart", "healthcheck", "depends_on"};
const std::set<std::string> kDB = {"image", "environment", "ports", "volumes", "healthcheck", "container_name", "restart"};
const std::set<std::string> kWorker = {"build", "image", "command", "environment", "container_name", "restart", "depends_on", "healthcheck"};
const std::set<std::string> kBuild = {"context", "dockerfile", "args"};

// Sets app.context relative to the tree and app.dockerfile relative to that context. Both are
// written only after every check has passed, but args is set earlier, so app must be dropped on an
// error.
base::Status ComposeBuildOf(const safefs::Tree& t, const Val& b, const std::string& svc, ComposeApp& app) {
  std::string context = ".", dockerfile = "Dockerfile";
  if (b.kind == Val::kText) {
    context = b.text;
  } else {
    if (b.kind != Val::kMap) return Refusal("the `build` of the service " + Q(svc));
    std::string bad;
    if (!CheckKeys(b, kBuild, &bad)) return Refusal(Q(bad) + " under `build` of the service " + Q(svc));
    if (const Val* c = b.Get("context")) {
      if (c->kind != Val::kText) return Refusal("the build `context` of the service " + Q(svc));
      context = c->text;
    }
    if (const Val* d = b.Get("dockerfile")) {
      if (d->kind != Val::kText || d->text.empty()) return Refusal("the build `dockerfile` of the service " + Q(svc));
      dockerfile = d->text;
    }
    if (const Val* a = b.Get("args")) {
      QV_ASSIGN(Env args, ComposeEnv(a, svc));
      std::map<std::string, std::string> m;
      for (auto& [k, v] : args) {
        // Compared in upper case, so `buildkit_x` is refused like `BUILDKIT_X`. The argument
        // itself keeps its spelling.
        std::string up = k;
        for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (up.rfind("BUILDKIT_", 0) == 0) return Refusal("the build argument " + Q(k) + " of the service " + Q(svc));
        m[k] = v;
      }
      app.args = std::move(m);
    }
  }
  // Comes before the path checks, because a remote address such as "git@host:repo" would otherwise
  // be taken for a relative folder name.
  if (context.find("://") != std::string::npos || context.rfind("git@", 0) == 0)
    return Refusal("a build context from the internet (" + Q(context) + ") on the service " + Q(svc));
  auto outside = [&](const std::string& shown) {
    return Refusal("the build context " + Q(shown) + " of the service " + Q(svc) + ", which is outside this folder");
  };
  if (context.empty() || context[0] == '/' || context.find('\\') != std::string::npos) return outside(context);
  std::string ctx = base::CleanSlashPath(context);
  if (Outside(ctx)) return outside(ctx);
  if (!RealFolder(t, ctx))
    return Refusal("the build context " + Q(context) + " of the service " + Q(svc) + ", which isn't a folder here (or is a link)");
  std::string df = base::CleanSlashPath(dockerfile);
  // Indexing [0] is fine because an empty `dockerfile` was refused above and the default isn't
  // empty.
  if (dockerfile[0] == '/' || dockerfile.find('\\') != std::string::npos || Outside(df))
    return Refusal("the Dockerfile " + Q(dockerfile) + " of the service " + Q(svc) + ", which is outside its build context");
  // With the context "api" and "docker/Dockerfile", full is "api/docker/Dockerfile" and dir is
  // "api/docker". The folders between the context and the Dockerfile need their own RealFolder
  // check, since only the context has had one.
  std::string full = ctx == "." ? df : base::CleanSlashPath(ctx + "/" + df);
  size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? "." : full.substr(0, slash);
  if (!RealFolder(t, dir) || !t.IsRegular(full))
    return Refusal("the Dockerfile " + Q(dockerfile) + " of the service " + Q(svc) + ", which isn't a regular file in its build context");
  app.context = ctx;
  app.dockerfile = df;
  return base::Ok();
}

}  // namespace

// Relies on the compose names being the first row of Markers(). A link or a folder with such a
// name counts as found, so that ComposePlan can refuse it with a reason instead of it being passed
// over.
std::string ComposeFile(const safefs::Tree& t) {
  for (auto f : Markers()[0].files) {
    struct stat st;
    if (::fstatat(t.Fd(), std::string(f).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::string(f);
  }
  return "";
}

base::Result<Plan> ComposePlan(const safefs::Tree& t) {
  auto app = std::make_shared<ComposeApp>();
  app->file = ComposeFile(t);
  const std::string file = "`" + app->file + "`";

  auto text = t.ReadRegular(app->file, kComposeCap);
  if (!text) {
    if (base::Is(text.error(), safefs::ErrNotRegular())) return Refusal(file + ", which is a link or not a regular file");
    if (base::Is(text.error(), safefs::ErrTooLarge())) return Refusal(file + ", which is bigger than 256 KB");
    return Refusal(file + ", which can't be read");
  }
  YAML::Node doc;
  try {
    doc = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    std::string msg = base::TrimSpace(e.what());
    // Only the last line of the parser's message is kept, without its library prefix, so that the
    // reason stays on one line.
    if (size_t nl = msg.rfind('\n'); nl != std::string::npos) msg = base::TrimSpace(msg.substr(nl + 1));
    for (std::string_view p : {"yaml-cpp: ", "yaml: "})
      if (msg.rfind(p, 0) == 0) msg.erase(0, p.size());
    return Refusal(file + ", which can't be read (" + Cut(msg) + ")");
  }
  Val top;
  try {
    Converter conv;
    top = conv.Convert(doc, 0);
  } catch (const ValueError& e) {
    return Refusal(file + ", which can't be read (" + Cut(e.text) + ")");
  } catch (const YAML::Exception& e) {
    return Refusal(file + ", which can't be read (" + Cut(e.what()) + ")");
  }
  // An empty file converts to kNull and is let through here, to be refused just below as having no
  // services.
  if (top.kind != Val::kMap && top.kind != Val::kNull)
    return Refusal(file + ", which can't be read (it isn't a list of settings)");
  const Val* services = top.Get("services");
  if (!services || services->kind != Val::kMap || services->map.empty()) return Refusal(file + " without services");
  // Services are left out here because the loop below checks them one by one and can name the one
  // at fault.
  for (const auto& [k, v] : top.map)
    if (k != "services" && HasDollar(v))
      return Refusal("`$` (a value filled in from your shell or a .env file) in " + file);

  std::vector<std::string> web, pg, redis;
  std::map<std::string, bool> postgis;
  for (const auto& [name, s] : services->map) {
    if (s.kind != Val::kMap) return Refusal("the service " + Q(name) + ", which has no settings");
    if (name.find('$') != std::string::npos || HasDollar(s))
      return Refusal("`$` (a value filled in from your shell or a .env file) in the service " + Q(name));
    bool gis = false;
    switch (ServiceKind(s, &gis)) {
      case SvcKind::kWeb: web.push_back(name); break;
      case SvcKind::kPostgres: pg.push_back(name); postgis[name] = gis; break;
      case SvcKind::kRedis: redis.push_back(name); break;
    }
  }
  auto svc = [&](const std::string& n) -> const Val& { return services->map.at(n); };

  std::vector<std::string> workers;
  // Workers are told apart only when exactly one service isn't worker-shaped, since that one is
  // then the web service. Take api with ports, jobs with the same build and a command, and mailer
  // with another image and a command: jobs becomes a worker, while mailer stays in web and leads
  // to a refusal.
  if (web.size() > 1) {
    std::vector<std::string> shaped, others;
    for (auto& n : web) (WorkerShaped(svc(n)) ? shaped : others).push_back(n);
    if (others.size() == 1) {
      std::vector<std::string> keep{others[0]};
      for (auto& n : shaped) {
        if (SameBuild(svc(n), svc(others[0]))) workers.push_back(n);
        else keep.push_back(n);
      }
      std::sort(keep.begin(), keep.end());
      web = keep;
    }
  }
  if (web.empty()) {
    std::vector<std::string> both = pg;
    both.insert(both.end(), redis.begin(), redis.end());
    return Refusal("no web service (only Postgres or Redis: " + QuoteList(both) + ")");
  }
  if (web.size() > 1) {
    std::vector<std::string> built;
    for (auto& n : web)
      if (svc(n).Has("build")) built.push_back(n);
    // With a single built service the others must be plain images, so the refusal can name the
    // first of them and its image rather than speak of several web services.
    if (built.size() == 1) {
      std::string other;
      for (auto& n : web)
        if (n != built[0]) {
          other = n;
          break;
        }
      return Refusal("the service " + Q(other) + " (the image " + Q(svc(other).TextOr("image")) +
                     ") next to the web service " + Q(built[0]));
    }
    return Refusal("more than one web service (" + QuoteList(web) + ")");
  }
  if (pg.size() > 1) return Refusal("more than one Postgres service (" + QuoteList(pg) + ")");
  if (redis.size() > 1) return Refusal("more than one Redis service (" + QuoteList(redis) + ")");
  for (const auto& [k, v] : top.map)
    if (!kTop.count(k) && k.rfind("x-", 0) != 0) return Refusal("the top-level " + Q(k) + " key");

  std::map<std::string, std::string> aliases;
  // Checks a Postgres or Redis service, records it in app and maps its service name and any
  // `container_name` to the fixed host "db" or "redis". Its `ports` and `volumes` are allowed but
  // not read.
  auto backing = [&](const std::string& name, bool is_pg) -> base::Status {
    const Val& s = svc(name);
    std::string bad;
    if (!CheckKeys(s, kDB, &bad)) return Refusal(Q(bad) + " on the service " + Q(name));
    QV_ASSIGN(Env env, ComposeEnv(s.Get("environment"), name));
    std::string alias = is_pg ? "db" : "redis";
    if (is_pg) {
      ComposePostgres p;
      p.postgis = postgis[name];
      for (auto& [k, v] : env) {
        if (k == "POSTGRES_USER") p.user = v;
        else if (k == "POSTGRES_PASSWORD") p.password = v;
        else if (k == "POSTGRES_DB") p.db = v;
      }
      // One to 63 characters, the longest identifier Postgres keeps by default. A name that isn't
      // set stays empty and skips the test.
      static const RE2 pg_name("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,62}$");
      for (auto [key, val] : {std::pair<const char*, std::string*>{"POSTGRES_USER", &p.user}, {"POSTGRES_DB", &p.db}})
        if (!val->empty() && !RE2::FullMatch(*val, pg_name))
          return Refusal(std::string("the ") + key + " of the service " + Q(name) + ", which isn't a plain name");
      for (unsigned char c : p.password)
        if (c < 32 || c == 127)
          return Refusal("the POSTGRES_PASSWORD of the service " + Q(name) + ", which has a control character");
      app->postgres = std::move(p);
    } else {
      app->redis = true;
    }
    aliases[name] = alias;
    if (std::string cn = s.TextOr("container_name"); !cn.empty()) aliases[cn] = alias;
    return base::Ok();
  };
  // Must run before the web environment is handled below, which needs aliases complete.
  if (!pg.empty()) QV_TRY(backing(pg[0], true));
  if (!redis.empty()) QV_TRY(backing(redis[0], false));

  const std::string& wname = web[0];
  const Val& w = svc(wname);
  std::string bad;
  if (!CheckKeys(w, kWeb, &bad)) return Refusal(Q(bad) + " on the web service " + Q(wname));
  app->service = wname;

  static const Val kNullVal;
  const Val* wenv = w.Get("environment");
  for (const auto& name : workers) {
    const Val& s = svc(name);
    if (!CheckKeys(s, kWorker, &bad)) return Refusal(Q(bad) + " on the worker " + Q(name));
    // Compares the raw values before any host is rewritten. A worker without `environment` passes.
    // One that repeats the web service's must use the same form, because a list and a map are
    // never equal even with the same settings.
    if (const Val* e = s.Get("environment"); e && !(*e == (wenv ? *wenv : kNullVal)))
      return Refusal("an `environment` on the worker " + Q(name) +
                     " other than the web service's (a worker gets the app's keys)");
    if (std::string why = BadWorkerName(name); !why.empty())
      return Refusal("the worker name " + Q(name) + " (" + why + ")");
    std::vector<std::string> cmd;
    if (std::string why = ComposeCommand(s.Get("command"), &cmd); !why.empty())
      return Refusal("the `command` of the worker " + Q(name) + " (" + why + ")");
    app->workers.push_back(Worker{name, std::move(cmd), true});
  }
  if (std::string why = CheckWorkerSet(app->workers); !why.empty()) return Refusal(why);

  // `build` wins: an `image` beside it isn't read and app->image stays empty. Without `build` a
  // missing image reads as "", which fails the pattern and is refused.
  if (const Val* b = w.Get("build")) {
    QV_TRY(ComposeBuildOf(t, *b, wname, *app));
  } else {
    static const RE2 image_re("^[A-Za-z0-9][A-Za-z0-9._/:@+-]{0,254}$");
    std::string image = w.TextOr("image");
    if (!RE2::FullMatch(image, image_re))
      return Refusal("the image " + Q(image) + " of the service " + Q(wname) + ", which isn't an image name");
    app->image = image;
  }
  // ComposePorts refuses a null pointer, so a service without `ports` must skip it and keep port
  // 0.
  if (w.Has("ports")) {
    QV_ASSIGN(app->port, ComposePorts(w.Get("ports"), wname));
  }
  QV_ASSIGN(Env env, ComposeEnv(wenv, wname));
  for (auto& [k, v] : env) {
    EnvVar ev{k, v, ""};
    // A value that is exactly a known host, such as DB_HOST=database, becomes the alias and leaves
    // service empty. Otherwise UrlHostAlias may rewrite the host inside a URL in place, and
    // service then records which backing service it points to.
    if (auto it = aliases.find(v); it != aliases.end()) {
      ev.value = it->second;
    } else {
      std::string alias;
      if (!UrlHostAlias(ev.value, aliases, &alias).empty()) ev.service = alias == "db" ? "postgres" : "redis";
    }
    app->env.push_back(std::move(ev));
  }

  Plan p;
  p.kind = kImage;
  p.framework = "compose";
  p.output = ".";
  p.workers = app->workers;
  p.compose = app;
  return p;
}

}  // namespace qv::detect::internal
