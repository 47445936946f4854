/*
 * Builds small project folders on disk, runs Detect on them and compares the plan or the refusal
 * with exact expected values. The first test is a table over project kinds and checks the plan's
 * JSON and one-line text; later ones check what those two leave out, such as the manifests, the
 * compose app and the fields of typed errors. The last tests feed detection a pipe, links and
 * oversized files, and call Plan's own queries without a folder. Many expectations are whole
 * strings, so rewording a message or adding a JSON field means updating rows here.
 */
#include "qvd/detect/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>

#include "qvd/detect/compose.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace qv::detect {
namespace {

// A folder made from a table of relative paths and contents. A content
// starting with "->" makes a symbolic link to the rest.
using Files = std::map<std::string, std::string>;

// Owns the temporary directory that the table is written into. path() hands out a reference into
// it, so neither the reference nor the tree should be used after the Folder is gone.
class Folder {
 public:
  explicit Folder(const Files& files) : dir_("qv-detect") {
    // The map yields paths in sorted order, whatever order the table lists them in, and holds a
    // path once. A link's target therefore need not exist when the link is made.
    for (const auto& [rel, content] : files) {
      // rfind with position 0 tests the prefix alone, without searching the rest of the content.
      // "->/etc/hostname" becomes a link to /etc/hostname, so a regular file can't be given
      // content that begins with "->".
      if (content.rfind("->", 0) == 0) dir_.Symlink(rel, content.substr(2));
      else dir_.Write(rel, content);
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// One folder and what Detect must say about it. A null json marks a refusal, and a null line skips
// the text check; with both null, as for the invalid package.json, only the kind of error is
// checked.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  const char* json;    // the plan's JSON, or nullptr when refused
  const char* line;    // String(), or the refusal's text
};

// The comment above the package clause is deliberate input: a file must count as package main even
// though its first line isn't the clause.
const char* kGoMain = "// Command server.\npackage main\n\nfunc main() {}\n";

// Neighbouring rows often differ in one detail that flips the result. With the same `vite build`,
// the start script `vite preview` keeps the project static with output dist, while `node
// server.js` makes it a Node app started by `npm start`. Lockfile version '9.0' gives pnpm@10, but
// 9.1 leaves pm_version out. A top-level main.go wins over cmd/tool, two mains under cmd without a
// top one are refused, and mains under vendor don't count. The key "Scripts" is accepted like
// "scripts".
const Case kCases[] = {
    {"lone index.html", {{"index.html", "<h1>hi</h1>"}},
     R"({"kind":"static","framework":"plain","output":"."})",
     R"(static/plain pm= install="" build="" output=. start="")"},
    {"vite with a preview start",
     {{"package.json", R"({"scripts":{"build":"vite build","start":"vite preview"},"devDependencies":{"vite":"5"}})"},
      {"package-lock.json", "{}"}},
     R"({"kind":"static","framework":"vite","pm":"npm","install":["npm","ci","--no-audit","--no-fund"],"build":["npm","run","build"],"output":"dist"})",
     R"(static/vite pm=npm install="npm ci --no-audit --no-fund" build="npm run build" output=dist start="")"},
    {"vite that is really a server",
     {{"package.json", R"({"scripts":{"build":"vite build","start":"node server.js"},"dependencies":{"vite":"5"}})"}},
     R"({"kind":"node","framework":"node","pm":"npm","install":["npm","install","--no-audit","--no-fund"],"build":["npm","run","build"],"output":".","start":["npm","start"]})",
     nullptr},
    {"astro with a server adapter",
     {{"package.json", R"({"scripts":{"build":"astro build"},"dependencies":{"astro":"4","@astrojs/node":"8"}})"}},
     nullptr, "detect: unsupported project: Astro with a server adapter (@astrojs/node) is not supported yet"},
    {"astro with hybrid output in its config",
     {{"package.json", R"({"scripts":{"build":"astro build"},"dependencies":{"astro":"4"}})"},
      {"astro.config.mjs", "export default { output: 'hybrid' }"}},
     nullptr, "detect: unsupported project: Astro with a server adapter (output: server) is not supported yet"},
    {"pnpm from its lockfile version",
     {{"package.json", R"({"scripts":{"build":"astro build"},"dependencies":{"astro":"4"}})"},
      {"pnpm-lock.yaml", "lockfileVersion: '9.0'\n"}},
     R"({"kind":"static","framework":"astro","pm":"pnpm","pm_version":"pnpm@10","install":["corepack","pnpm","install","--frozen-lockfile","--config.strict-dep-builds=false"],"build":["corepack","pnpm","run","build"],"output":"dist"})",
     nullptr},
    {"pnpm lockfile 9.1 gives no version",
     {{"package.json", R"({"main":"srv.js"})"}, {"srv.js", ""}, {"pnpm-lock.yaml", "lockfileVersion: 9.1\n"}},
     R"({"kind":"node","framework":"node","pm":"pnpm","install":["corepack","pnpm","install","--frozen-lockfile","--config.strict-dep-builds=false"],"output":".","start":["node","srv.js"]})",
     nullptr},
    {"npm packageManager beats yarn.lock",
     {{"package.json", R"({"packageManager":"npm@10.0.0","Scripts":{"start":"node ."}})"}, {"yarn.lock", ""}},
     R"({"kind":"node","framework":"node","pm":"npm","install":["npm","install","--no-audit","--no-fund"],"output":".","start":["npm","start"]})",
     nullptr},
    {"yarn berry with next",
     {{"package.json", R"({"scripts":{"build":"next build","start":"next start"},"devDependencies":{"next":"14"}})"},
      {"yarn.lock", ""}, {".yarnrc.yml", ""}},
     R"({"kind":"node","framework":"node","pm":"yarn","install":["corepack","yarn","install","--immutable"],"build":["corepack","yarn","run","build"],"output":".","start":["corepack","yarn","run","start"],"next":true})",
     R"(node/node pm=yarn install="corepack yarn install --immutable" build="corepack yarn run build" output=. start="corepack yarn run start")"},
    {"start through a bundled package manager",
     {{"package.json", R"({"scripts":{"start":"node it's.js"}})"}, {"pnpm-lock.yaml", ""}, {".corepack/release-pm", ""}},
     R"({"kind":"node","framework":"node","pm":"pnpm","install":["corepack","pnpm","install","--frozen-lockfile","--config.strict-dep-builds=false"],"output":".","start":["sh","-c","export COREPACK_HOME=\"$PWD/.corepack\" COREPACK_ENABLE_NETWORK=0 PATH=\"$PWD/.corepack/bin:$PATH\"; exec 'corepack' 'pnpm' 'run' 'start'"]})",
     nullptr},
    {"main missing falls to index.js",
     {{"package.json", R"({"main":"gone.js"})"}, {"index.js", ""}},
     R"({"kind":"node","framework":"node","pm":"npm","install":["npm","install","--no-audit","--no-fund"],"output":".","start":["node","index.js"]})",
     nullptr},
    {"any script next to index.html is refused",
     {{"package.json", R"({"scripts":{"test":"jest"}})"}, {"index.html", ""}},
     nullptr, "detect: unsupported project: no static output framework, start script or server entry found"},
    {"procfile web, worker and release",
     {{"package.json", R"({"dependencies":{"next":"14"}})"},
      {"Procfile", "release: node migrate.js\nweb: node server.js --port $PORT\nworker: node 'job runner.js'\nqueue: node q.js | tee log\n"}},
     R"({"kind":"node","framework":"node","pm":"npm","install":["npm","install","--no-audit","--no-fund"],"output":".","start":["sh","-c","node server.js --port $PORT"],"next":true,"workers":[{"name":"worker","command":["sh","-c","node 'job runner.js'"]},{"name":"queue","command":["sh","-c","node q.js | tee log"]}]})",
     nullptr},
    {"procfile web ignored next to a Dockerfile",
     {{"package.json", R"({"scripts":{"start":"node a.js"}})"}, {"Procfile", "web: node b.js\n"}, {"Dockerfile", "FROM x"}},
     R"({"kind":"node","framework":"node","pm":"npm","install":["npm","install","--no-audit","--no-fund"],"output":".","start":["npm","start"]})",
     nullptr},
    {"requirements with gunicorn and app",
     {{"requirements.txt", "Flask==3\nGunicorn>=21 # server\n-r other.txt\n"}, {"app.py", "from flask import Flask\napp: Flask = Flask(__name__)\n"}},
     R"({"kind":"image","framework":"python","install":["pip","install","--no-cache-dir","-r","requirements.txt"],"output":".","start":["sh","-c","gunicorn app:app --bind 0.0.0.0:$PORT"]})",
     nullptr},
    {"gunicorn but app only compared",
     {{"requirements.txt", "gunicorn\n"}, {"app.py", "if app == 1:\n    app = 2\n"}},
     R"({"kind":"image","framework":"python","install":["pip","install","--no-cache-dir","-r","requirements.txt"],"output":".","start":["python","app.py"]})",
     nullptr},
    {"pyproject with poetry dependencies",
     {{"pyproject.toml", "[tool.poetry]\nname='x'\n[tool.poetry.dependencies]\npython = \"^3.11\"\n\"gunicorn\" = \"*\"\n[tool.poetry.group.dev.dependencies]\n"},
      {"main.py", "async  def app(scope):\n    pass\n"}},
     R"({"kind":"image","framework":"python","install":["pip","install","--no-cache-dir","."],"output":".","start":["sh","-c","gunicorn main:app --bind 0.0.0.0:$PORT"]})",
     nullptr},
    {"python without a start", {{"requirements.txt", "flask\n"}}, nullptr,
     "detect: no clear start for this python project"},
    {"go module with two main packages",
     {{"go.mod", "module x\n"}, {"cmd/a/main.go", kGoMain}, {"cmd/b/main.go", kGoMain}, {"vendor/x/main.go", kGoMain}},
     nullptr, "detect: no clear start: go main packages cmd/a, cmd/b"},
    {"go module with a top main and a tool",
     {{"go.mod", "module x\n"}, {"main.go", kGoMain}, {"cmd/tool/main.go", kGoMain}, {"vendor/modules.txt", ""}},
     R"({"kind":"image","framework":"go","build":["go","build","-trimpath","-buildvcs=false","-mod=vendor","-o","/server","."],"output":".","start":["/server"]})",
     nullptr},
    {"go main behind a build-ignore tag",
     {{"go.mod", "module x\n"}, {"gen.go", "//go:build ignore\n\npackage main\n"}, {"cmd/server/main.go", kGoMain}},
     R"({"kind":"image","framework":"go","build":["go","build","-trimpath","-buildvcs=false","-o","/server","./cmd/server"],"output":".","start":["/server"]})",
     nullptr},
    {"dockerfile wins over python", {{"Dockerfile", "FROM x"}, {"requirements.txt", "flask"}},
     R"({"kind":"image","framework":"dockerfile","output":"."})", nullptr},
    {"symlinked package.json with requirements",
     {{"package.json", "->/etc/hostname"}, {"requirements.txt", "x\n"}, {"main.py", ""}},
     R"({"kind":"image","framework":"python","install":["pip","install","--no-cache-dir","-r","requirements.txt"],"output":".","start":["python","main.py"]})",
     nullptr},
    {"symlinked package.json alone", {{"package.json", "->elsewhere.json"}, {"elsewhere.json", "{}"}}, nullptr,
     "detect: unsupported project: package.json is not a regular file under 1 MB"},
    {"invalid package.json", {{"package.json", "{\"scripts\": "}}, nullptr, nullptr},
    {"unsupported folder", {{"notes.txt", "hi"}}, nullptr,
     "detect: unsupported project: no package.json and no index.html"},
    {"compose with postgres and redis",
     {{"docker-compose.yml",
       "services:\n  web:\n    build: .\n    environment:\n      DATABASE_URL: postgres://u:p@database:5432/app\n      CACHE: cache\n"
       "  database:\n    image: postgres:16\n    environment:\n      POSTGRES_USER: app\n      POSTGRES_DB: app\n"
       "  cache:\n    image: redis:7\n"},
      {"Dockerfile", "FROM x"}},
     R"({"kind":"image","framework":"compose","output":"."})", nullptr},
    {"compose with a second image service",
     {{"compose.yml", "services:\n  web:\n    build: .\n  admin:\n    image: adminer\n    ports: ['8080:8080']\n"},
      {"Dockerfile", "FROM x"}},
     nullptr,
     "detect: unsupported project: compose: the service `admin` (the image `adminer`) next to the web service `web`"},
};

// Runs the table above. Each row gets its own folder, so files from one can't influence the next.
TEST(Detect, FixtureFolders) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Folder f(c.files);
    auto r = Detect(f.path());
    // The expected JSON decides which half runs, since a result holds either a plan or an error.
    if (c.json) {
      // Must be an ASSERT: the lines below read the plan through r, which is there only on
      // success.
      ASSERT_TRUE(IsOk(r));
      EXPECT_EQ(r->JSON(), c.json);
      if (c.line) {
        EXPECT_EQ(r->String(), c.line);
      }
    } else {
      // The streamed message is evaluated only when the assertion fails, which is just when r does
      // hold a plan to print.
      ASSERT_FALSE(r) << r->JSON();
      // Holds for the refusals with their own wording too. "detect: no clear start for this python
      // project" doesn't contain the general text, yet it must still match ErrUnsupported, so that
      // callers can test for one error.
      EXPECT_TRUE(base::Is(r.error(), ErrUnsupported())) << r.error().Message();
      if (c.line) {
        EXPECT_EQ(r.error().Message(), c.line);
      }
    }
  }
}

// The manifests a generated Dockerfile installs from before the rest of
// the source: only when they are all the install reads, since the rest
// isn't there yet when it runs.
TEST(Detect, ManifestsAreAllTheInstallReads) {
  using M = std::vector<std::string>;
  // The expected list for requirements that name packages from an index or a remote URL, and so
  // can be installed with no other file of the project present.
  const M req = {"requirements.txt"};
  const struct {
    const char* name;
    Files files;
    M want;
  } cases[] = {
      {"plain requirements", {{"requirements.txt", "Flask==3\ngunicorn>=21 # server\nrich[jupyter]; python_version>'3'\n"}}, req},
      {"an index and hashes on a continued line",
       {{"requirements.txt", "-i https://mirror/simple\nflask==3 \\\n    --hash=sha256:ab\n"}}, req},
      {"a remote URL after the name", {{"requirements.txt", "pkg @ https://host/pkg-1.0.tar.gz\n"}}, req},
      {"empty requirements", {{"requirements.txt", ""}}, req},
      {"another requirements file", {{"requirements.txt", "flask\n-r base.txt\n"}}, {}},
      {"a constraints file", {{"requirements.txt", "--constraint=c.txt\nflask\n"}}, {}},
      {"the project itself, editable", {{"requirements.txt", "-e .\n"}}, {}},
      {"a local folder", {{"requirements.txt", "libs/shared\n"}}, {}},
      {"a local wheel", {{"requirements.txt", "hello-1.0-py3-none-any.whl\n"}}, {}},
      {"a file URL", {{"requirements.txt", "pkg @ FILE:///src/pkg\n"}}, {}},
      {"a bare URL", {{"requirements.txt", "https://host/pkg.whl\n"}}, {}},
      {"local wheels to find", {{"requirements.txt", "--find-links wheels\nflask\n"}}, {}},
      {"a continued line hiding a file", {{"requirements.txt", "flask \\\n-r more.txt\n"}}, {}},
      {"pyproject", {{"pyproject.toml", "[project]\nname='x'\n"}}, {}},
      {"go modules with sums", {{"go.mod", "module x\nrequire example.com/y v1.0.0\n"}, {"go.sum", ""}},
       {"go.mod", "go.sum"}},
      {"go modules without sums", {{"go.mod", "module x\n\nrequire (\n\texample.com/y v1.0.0\n)\n"}}, {"go.mod"}},
      {"go replace by another module",
       {{"go.mod", "module x\nrequire example.com/y v1.0.0\nreplace example.com/y => example.com/z v1.1.0\n"}},
       {"go.mod"}},
      {"go needs no other module", {{"go.mod", "module x\n// require example.com/y\n"}}, {}},
      {"go replace by a local folder",
       {{"go.mod", "module x\nrequire example.com/y v1.0.0\nreplace example.com/y => ./y\n"}}, {}},
      {"go workspace", {{"go.mod", "module x\nrequire example.com/y v1.0.0\n"}, {"go.work", "go 1.22\n"}}, {}},
      {"go vendored", {{"go.mod", "module x\nrequire example.com/y v1.0.0\n"}, {"vendor/modules.txt", ""}}, {}},
      {"go sums through a link", {{"go.mod", "module x\nrequire example.com/y v1.0.0\n"}, {"go.sum", "->/etc/hostname"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the row's files are copied before an entry point is added.
    Files files = c.files;
    // The rows list only what bears on manifests. Without a main package or an app.py, detection
    // would refuse the folder for having no clear start and there would be no plan to look at.
    if (files.count("go.mod")) files["main.go"] = kGoMain;
    else files["app.py"] = "print(1)\n";
    Folder f(files);
    auto r = Detect(f.path());
    ASSERT_TRUE(IsOk(r));
    // Compares whole vectors, so order counts: go.mod comes before go.sum. A go.sum that is a link
    // empties the list instead of leaving go.mod alone in it.
    EXPECT_EQ(r->manifests, c.want);
  }
}

// Looks at the typed errors behind the messages. base::As gives a pointer to the concrete error,
// or null when it is another type, so each block asserts the pointer before it reads fields.
TEST(Detect, RefusalsCarryTheirFields) {
  {
    Folder f(Files{{"package.json", "{\"scripts\": "}});
    auto r = Detect(f.path());
    ASSERT_FALSE(r);
    auto* u = base::As<UnsupportedError>(r.error());
    ASSERT_NE(u, nullptr);
    // Only the start is compared, because the JSON parser's own description follows it.
    EXPECT_EQ(u->reason.rfind("package.json is not valid JSON: json: ", 0), 0u) << u->reason;
  }
  {
    // An empty go.mod is enough to mark a Go project. The second main sits in x.go, which shows
    // that the package clause counts and not the file's name; mains then lists folders, not files.
    Folder f(Files{{"go.mod", ""}, {"cmd/a/main.go", kGoMain}, {"cmd/b/x.go", kGoMain}});
    auto r = Detect(f.path());
    auto* s = base::As<StartError>(r.error());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, "go");
    EXPECT_EQ(s->mains, (std::vector<std::string>{"cmd/a", "cmd/b"}));
  }
  {
    // 5000 characters is over the limit of 4096 (kMaxCommand). The empty package.json makes this a
    // Node app, which is the name expected in `what`.
    Folder f(Files{{"package.json", "{}"}, {"Procfile", "web: " + std::string(5000, 'x') + "\n"}});
    auto r = Detect(f.path());
    auto* w = base::As<WorkerError>(r.error());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->what, "Node app");
    EXPECT_EQ(w->why, "the command on its Procfile's `web:` line is longer than 4096 characters");
  }
  {
    // The service has an image and would otherwise be usable, so the refusal comes from the udp
    // port alone.
    Folder f(Files{{"compose.yaml", "services:\n  web:\n    image: nginx\n    ports: ['3000/udp']\n"}});
    auto r = Detect(f.path());
    auto* u = base::As<UnsupportedError>(r.error());
    ASSERT_NE(u, nullptr);
    // `other` carries the kind under which Markers() lists the compose file names, while `what`
    // names the offending piece of the file.
    EXPECT_EQ(u->other, "compose");
    EXPECT_EQ(u->what, "the port `3000/udp` of the service `web`");
  }
}

// Follows one compose file from its yaml to the ComposeApp and the worker: paths are normalized,
// the two data services are recognized, and the host names in the environment are rewritten to
// match.
TEST(Detect, ComposeAppIsFilledAndRewritten) {
  // The input mixes spellings that must be treated alike: an environment as a map and as a list,
  // and a Postgres image with registry, tag and digest. The top-level x- key is accepted, unlike
  // `networks` in the refusals below. The celery service has the same build as web, context and
  // arguments included, and becomes a worker instead of a second app.
  Folder f(Files{{"docker-compose.yml",
             "x-env: &env\n  A: '1'\nservices:\n  web:\n    build:\n      context: ./app/\n      args: {V: '2'}\n"
             "    ports: ['8080:3000', '127.0.0.1:9000:3000/tcp']\n"
             "    environment:\n      DATABASE_URL: postgres://u:p@database:5432/app\n      CACHE: cache\n"
             "  celery:\n    build:\n      context: ./app/\n      args: {V: '2'}\n    command: celery -A app worker\n"
             "  database:\n    image: docker.io/library/postgres:16@sha256:abc\n"
             "    environment: [POSTGRES_USER=app, POSTGRES_DB=app, POSTGRES_PASSWORD=s3cret]\n"
             "  cache:\n    image: redis:7\n    container_name: kv\n"},
            {"app/Dockerfile", "FROM x"}});
  auto r = Detect(f.path());
  ASSERT_TRUE(IsOk(r));
  // The compose pointer is checked before it is dereferenced; `a` then refers into r and is good
  // only while r lives.
  ASSERT_NE(r->compose, nullptr);
  const ComposeApp& a = *r->compose;
  EXPECT_EQ(a.service, "web");
  // "./app/" is reduced to "app", with neither the leading "./" nor the closing slash.
  EXPECT_EQ(a.context, "app");
  EXPECT_EQ(a.dockerfile, "Dockerfile");
  EXPECT_EQ(a.port, 3000);
  ASSERT_TRUE(a.args);
  EXPECT_EQ(a.args->at("V"), "2");
  ASSERT_TRUE(a.postgres);
  EXPECT_EQ(a.postgres->user, "app");
  EXPECT_EQ(a.postgres->password, "s3cret");
  EXPECT_TRUE(a.redis);
  // CACHE comes first although the file lists DATABASE_URL first, so the order here is by name and
  // not by position in the yaml.
  ASSERT_EQ(a.env.size(), 2u);
  EXPECT_EQ(a.env[0].name, "CACHE");
  // The service name `cache` becomes the host `redis`. The match is on the service's key; its
  // container_name `kv` plays no part here.
  EXPECT_EQ(a.env[0].value, "redis");
  EXPECT_EQ(a.env[0].service, "");
  // Only the host changes, from `database` to `db`; the user, password, port and database name in
  // the URL stay as written. Unlike the bare host name above, this value is also tied to the
  // postgres service.
  EXPECT_EQ(a.env[1].value, "postgres://u:p@db:5432/app");
  EXPECT_EQ(a.env[1].service, "postgres");
  ASSERT_EQ(r->workers.size(), 1u);
  // The command is split into words here, while the Procfile workers in the first table run
  // through `sh -c`.
  EXPECT_EQ(r->workers[0].command, (std::vector<std::string>{"celery", "-A", "app", "worker"}));
  // In Compose, `command` replaces an image's CMD but leaves its ENTRYPOINT in place, and the
  // worker has to record that.
  EXPECT_TRUE(r->workers[0].keep_entrypoint);
}

// Checks the `what` field alone, which must name the exact key, value or service that can't be
// carried over, so that users can find it in their file.
TEST(Detect, ComposeRefusals) {
  // The row with anchors guards against growth through aliases: `a` holds 10 values, and b, c, d
  // and e each repeat the one before ten times, so `e` stands for 100,000 values in a few hundred
  // bytes. It must be refused for that, before its empty services matter.
  struct {
    std::string yaml;
    // Empty for a file that must be accepted.
    std::string what;
  } cases[] = {
      {"services:\n  web:\n    image: nginx\n    environment:\n      P: ${PORT}\n",
       "`$` (a value filled in from your shell or a .env file) in the service `web`"},
      {"services:\n  a:\n    image: postgres\n  b:\n    image: postgres\n  web:\n    image: nginx\n",
       "more than one Postgres service (`a`, `b`)"},
      {"services:\n  web:\n    image: nginx\nnetworks: {}\n", "the top-level `networks` key"},
      {"services:\n  web:\n    build: ../shared\n", "the build context `../shared` of the service `web`, which is outside this folder"},
      {"services:\n  web:\n    build: git@host:repo\n", "a build context from the internet (`git@host:repo`) on the service `web`"},
      {"services:\n  web:\n    build:\n      args: {buildkit_inline_cache: '1'}\n",
       "the build argument `buildkit_inline_cache` of the service `web`"},
      {"services:\n  web:\n    image: nginx\n    ports: ['3000', '4000']\n", "more than one port on the service `web` (3000, 4000)"},
      {"services:\n  web:\n    image: nginx\n  db:\n    image: postgres\n    environment: {POSTGRES_USER: 'a b'}\n",
       "the POSTGRES_USER of the service `db`, which isn't a plain name"},
      {"services:\n  web:\n    image: nginx\n    image: apache\n",
       "`docker-compose.yml`, which can't be read (line 4: the key \"image\" is there twice, also at line 3)"},
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\nc: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\ne: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nservices: {}\n",
       "`docker-compose.yml`, which can't be read (its anchors and aliases expand to too many values)"},
      {"services:\n  db:\n    image: postgis/postgis:16-3.4\n", ""},  // a web service: accepted
  };
  for (const auto& c : cases) {
    // These rows have no name, so the yaml itself identifies a failing one.
    SCOPED_TRACE(c.yaml);
    // The Dockerfile is the same in every folder, which leaves the yaml as the only difference
    // between rows. It also shows that a compose file is looked at before a Dockerfile.
    Folder f(Files{{"docker-compose.yml", c.yaml}, {"Dockerfile", "FROM x"}});
    auto r = Detect(f.path());
    if (c.what.empty()) {
      ASSERT_TRUE(IsOk(r));
      // postgis/postgis isn't taken for the Postgres database, even under the service name `db`.
      // It becomes the app's own image, kept as written with its tag.
      EXPECT_EQ(r->compose->image, "postgis/postgis:16-3.4");
      // The checks below need an error, and an accepted file has none.
      continue;
    }
    ASSERT_FALSE(r);
    auto* u = base::As<UnsupportedError>(r.error());
    ASSERT_NE(u, nullptr) << r.error().Message();
    EXPECT_EQ(u->what, c.what);
  }
}

// A user's folder may hold a pipe where a file should be, a huge file, or
// links out of the tree: detection must neither hang nor read outside.
TEST(Detect, HostileFolderNeverHangsOrEscapes) {
  // The requirements file is 2 << 20 bytes, twice the 1 MB cap (kFileCap). The links point at real
  // system paths, so following one would read outside the folder.
  Folder f(Files{{"index.html", "->/etc/passwd"}, {"requirements.txt", std::string(2 << 20, 'a')}, {"go.mod", ""},
            {"cmd/x", "->/usr/lib/go"}});
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // plain open of package.json would hang.
  ASSERT_EQ(::mkfifo((f.path() + "/package.json").c_str(), 0644), 0);
  // launch::async forces a separate thread. With a deferred task nothing would run until get(),
  // and wait_for could not measure a time limit.
  auto fut = std::async(std::launch::async, [&] { return Detect(f.path()); });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "detection blocked";
  auto r = fut.get();
  ASSERT_FALSE(r);
  // package.json isn't a regular file, so it is passed over as long as another marker exists.
  // Python comes before Go, so the oversized requirements.txt is reported although go.mod is there
  // too.
  EXPECT_EQ(r.error().Message(), "detect: unsupported project: requirements.txt is not a regular file under 1 MB");

  // Blanks followed by {} are valid JSON, so size is the only ground for refusal. With no other
  // marker to turn to, package.json itself is now reported.
  Folder g(Files{{"package.json", std::string(2 << 20, ' ') + "{}"}});
  EXPECT_EQ(Detect(g.path()).error().Message(),
            "detect: unsupported project: package.json is not a regular file under 1 MB");
  // The root must not be a link either, even one that leads to a real directory. This error starts
  // with the path and lacks the "detect: unsupported project" prefix.
  Folder h(Files{{"link", "->/etc"}});
  EXPECT_EQ(Detect(h.path() + "/link").error().Message(), h.path() + "/link: not a directory");
}

// One Plan is changed step by step, so each check depends on the fields set before it and the
// order of lines matters.
TEST(Plan, QueriesAndCommands) {
  Plan p;
  p.kind = "node";
  p.pm = "pnpm";
  // A package manager alone isn't enough: pnpm is set, but nothing is started yet.
  EXPECT_FALSE(p.BundlesPM());
  p.start = {"x"};
  EXPECT_TRUE(p.BundlesPM());
  EXPECT_FALSE(p.NeedsSandbox());
  // A build command is what turns NeedsSandbox on; the start command set earlier did not.
  p.build = {"b"};
  EXPECT_TRUE(p.NeedsSandbox());
  p.kind = "image";
  p.framework = "go";
  EXPECT_TRUE(p.Generated());
  EXPECT_EQ(PMCommands("pnpm"), (std::vector<std::string>{"pnpm", "pnpx"}));
  // npm gives an empty list, unlike pnpm and yarn.
  EXPECT_EQ(PMCommands("npm"), std::vector<std::string>{});
  // pm, build and start are left over from the steps above. The empty install still prints its
  // quotes, while the unset output prints nothing after the equals sign.
  EXPECT_EQ(p.String(), "image/go pm=pnpm install=\"\" build=\"b\" output= start=\"x\"");
}

}  // namespace
}  // namespace qv::detect
