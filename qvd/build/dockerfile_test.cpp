/*
 * Exercises the Dockerfile scanner, the Dockerfile generator and the small helpers for exec-form
 * commands and service pins. Most scanner tests are tables of Case rows run through Check, which
 * expects either the exact list of base images with their lines or one exact refusal. The
 * generator tests render plans against the table built by Pins, compare the text with golden
 * files, and then feed that text back to the scanner, so the two sides must agree. Golden files
 * are opened by relative path, so the working directory has to be the one that holds testdata.
 */
#include "qvd/build/dockerfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/status.h"

namespace qv::build {
namespace {

// A SHA-256 digest is written as 64 hex digits, and 'a' is one, so this is well formed without
// belonging to a real image.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// One scan: the text, the build arguments, and either the bases it lists
// ("key@line", in order) or the refusal it gives.
struct Case {
  // Rows are filled by position, so the order of these fields is part of every table below. The
  // defaults let a row stop early: a passing row ends after bases, and a syntax refusal ends after
  // line.
  std::string name = "";
  std::string text = "";
  std::map<std::string, std::string> args = {};
  // Compared only when failure is empty. Refusal rows put {} here just to reach the fields behind
  // it.
  std::vector<std::string> bases = {};
  std::string failure = "";  // empty: the scan passes
  // Counted from 1. A refusal that concerns the whole file or a build argument, such as a file
  // that is too big, is expected at 0.
  int line = 0;
  // Compared even when a row leaves it out, so an omitted reason demands an empty one. That is why
  // the add_link rows write "" before src.
  std::string reason = "";
  std::string src = "";
};

// Flattens each base to one string, so a single comparison covers key, line, order and duplicates.
// A key may hold an @ of its own, as in "node@sha256:…@1"; the line is what follows the last one.
std::vector<std::string> Keys(const std::vector<BaseImage>& bases) {
  std::vector<std::string> out;
  for (const BaseImage& b : bases) out.push_back(b.key + "@" + std::to_string(b.line));
  return out;
}

// A failed ASSERT here leaves only this function, so the calling loop still goes on to the
// remaining cases.
void Check(const Case& c) {
  // All rows fail on the same few lines below; the trace adds the row's name to the message.
  SCOPED_TRACE(c.name);
  auto got = ScanDockerfile(base::Context::Background(), c.text, c.args);
  if (c.failure.empty()) {
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(Keys(*got), c.bases);
    return;
  }
  // The streamed message is evaluated only when the assertion fails, which is exactly when got
  // holds a value to print.
  ASSERT_FALSE(got.has_value()) << "passed with " << ::testing::PrintToString(Keys(*got));
  // The error may be of another kind, and then there is no ImageError to read. The null check
  // stops before the field comparisons and prints the plain message instead.
  const auto* e = base::As<ImageError>(got.error());
  ASSERT_NE(e, nullptr) << got.error().Message();
  EXPECT_EQ(e->failure, c.failure);
  EXPECT_EQ(e->line, c.line);
  EXPECT_EQ(e->reason, c.reason);
  EXPECT_EQ(e->src, c.src);
}

// Starts with a space because it is appended directly to the source word in backticks.
const std::string kNoImage = " names no image Quorvane can work out (an ARG without a default?)";

TEST(ScanDockerfile, BaseImages) {
  const Case cases[] = {
      {"latest and no tag are one image", "FROM node:latest\nFROM node\n", {}, {"node@1"}},
      {"a tag stays in the key", "FROM node AS a\n\nFROM node:20\n", {}, {"node@1", "node:20@3"}},
      {"the default registry and the official namespace drop",
       "FROM docker.io/library/node:20\nFROM library/node:20\nFROM index.docker.io/library/redis\n",
       {},
       {"node:20@1", "redis@3"}},
      {"other namespaces and registries stay", "FROM myorg/app\nFROM ghcr.io/o/app:1\nFROM 127.0.0.1:5043/x/y\n",
       {},
       {"myorg/app@1", "ghcr.io/o/app:1@2", "127.0.0.1:5043/x/y@3"}},
      {"a digest stays in the key", "FROM node@" + kDigest + "\n", {}, {"node@" + kDigest + "@1"}},
      {"scratch and stage names add nothing", "FROM golang:1.25 AS Build\nFROM scratch\nFROM build\nFROM SCRATCH\n",
       {},
       {"golang:1.25@1"}},
      {"a later stage's name is a stage too", "FROM later\nFROM node AS later\n", {}, {"node@2"}},
      {"a global ARG default", "ARG BASE=node:20\nFROM ${BASE}\n", {}, {"node:20@2"}},
      {"a quoted global default reads as a builder reads it", "ARG V=\"20\"\nFROM node:${V}\n", {}, {"node:20@2"}},
      {"a global default may use an earlier one", "ARG V=20\nARG IMG=node:$V-slim\nFROM $IMG\n", {}, {"node:20-slim@3"}},
      {"a build argument wins over the default", "ARG BASE=node:20\nFROM ${BASE}\n", {{"BASE", "redis:7"}}, {"redis:7@2"}},
      {"an ARG without a default, given by the build", "ARG BASE\nFROM ${BASE}\n", {{"BASE", "node:18"}}, {"node:18@2"}},
      {"the platform arguments", "FROM --platform=$BUILDPLATFORM alpine:${TARGETARCH}\n", {}, {"alpine:amd64@1"}},
      {"COPY --from a stage, a stage number, an image",
       "FROM node AS builder\nCOPY --from=0 /a /a\nCOPY --from=builder /a /a\nCOPY --from=alpine:3 /b /b\n",
       {},
       {"node@1", "alpine:3@4"}},
      {"RUN --mount from an image", "FROM node\nRUN --mount=type=cache,from=busybox,target=/c make\n", {},
       {"node@1", "busybox@2"}},
      {"--from reads the global ARGs only",
       "ARG IMG=alpine:3\nFROM node\nARG IMG=busybox\nCOPY --from=${IMG} /a /a\n",
       {},
       {"node@2", "alpine:3@4"}},
      {"an image first named later keeps its first line", "FROM node\nCOPY --from=redis /a /a\nFROM redis\n", {},
       {"node@1", "redis@2"}},
      {"unknown build arguments change nothing", "FROM node\n", {{"OTHER", "x"}}, {"node@1"}},
  };
  for (const Case& c : cases) Check(c);
}

// Covers the fields that Keys drops. The key is the short name, while ref spells out registry,
// namespace and tag, so "node" has to come back as docker.io/library/node:latest.
TEST(ScanDockerfile, BaseImageRecord) {
  auto got = ScanDockerfile(base::Context::Background(), "FROM node\nFROM node:20@" + kDigest + "\n", {});
  ASSERT_TRUE(got.has_value());
  // Has to be an ASSERT, since the lines below index both elements.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ref.String(), "docker.io/library/node:latest");
  // A tag alone pins nothing; pinned is filled only for the second image, which carries a digest.
  EXPECT_EQ((*got)[0].pinned, "");
  EXPECT_EQ((*got)[1].key, "node:20@" + kDigest);
  EXPECT_EQ((*got)[1].ref.tag, "20");
  EXPECT_EQ((*got)[1].pinned, kDigest);
}

// The message quotes the word as the file has it, quotes and variables included, not its
// expansion. Single quotes keep the $ in 'node$x' literal, so the expanded name still contains one
// and is refused.
TEST(ScanDockerfile, Names) {
  // Longer than the 120 characters a message quotes. The whole word has 139 with its digest part,
  // so the expected text is 120 times n and an ellipsis.
  const std::string long_name(130, 'n');
  const Case cases[] = {
      {"an ARG without a default", "ARG BASE\nFROM ${BASE}\n", {}, {}, "dockerfile", 2, "`${BASE}`" + kNoImage},
      {"an empty expansion", "ARG BASE=\nFROM $BASE\n", {}, {}, "dockerfile", 2, "`$BASE`" + kNoImage},
      {"a $ left over", "FROM 'node$x'\n", {}, {}, "dockerfile", 1, "`'node$x'`" + kNoImage},
      {"a broken expansion", "FROM ${BASE\n", {}, {}, "dockerfile", 1, "`${BASE`" + kNoImage},
      {"a --from without a value", "FROM node\nCOPY --from=$NOPE /a /a\n", {}, {}, "dockerfile", 2,
       "`$NOPE`" + kNoImage},
      {"a stage ARG doesn't count for --from", "FROM node\nARG IMG=alpine\nCOPY --from=${IMG} /a /a\n", {}, {},
       "dockerfile", 3, "`${IMG}`" + kNoImage},
      {"upper case", "FROM Node\n", {}, {}, "dockerfile", 1, "`Node` isn't an image name"},
      {"a name that is cut", "FROM " + long_name + "@sha256:x\n", {}, {}, "dockerfile", 1,
       "`" + std::string(120, 'n') + "…` isn't an image name"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(ScanDockerfile, AddSources) {
  const Case cases[] = {
      {"a URL", "FROM node\nADD https://example.com/a.tar /a\n", {}, {}, "add_link", 2, "", "https://example.com/a.tar"},
      {"any scheme, any case", "FROM node\nADD --chown=1 S3://b/k /k\n", {}, {}, "add_link", 2, "", "S3://b/k"},
      {"a git remote", "FROM node\nADD git@github.com:o/r.git /r\n", {}, {}, "add_link", 2, "", "git@github.com:o/r.git"},
      {"git@ without a colon", "FROM node\nADD git@example.com/o/r /r\n", {}, {}, "add_link", 2, "",
       "git@example.com/o/r"},
      {"user@host:path", "FROM node\nADD deploy@host.example:repo /r\n", {}, {}, "add_link", 2, "",
       "deploy@host.example:repo"},
      {"JSON form", "FROM node\nADD [\"local\", \"http://x/y\", \"/d/\"]\n", {}, {}, "add_link", 2, "", "http://x/y"},
      {"a variable without a value", "FROM node\nADD ${SRC} /s\n", {}, {}, "add_link", 2, "", "${SRC}"},
      {"a default doesn't make it known", "FROM node\nADD ${SRC:-a.tar} /s\n", {}, {}, "add_link", 2, "",
       "${SRC:-a.tar}"},
      {"a remote value", "FROM node\nARG SRC=http://x/a.tar\nADD ${SRC} /s\n", {}, {}, "add_link", 3, "", "${SRC}"},
      {"a remote build argument", "FROM node\nARG SRC\nADD $SRC /s\n", {{"SRC", "git@h:r"}}, {}, "add_link", 3, "",
       "$SRC"},
      {"a remote ENV value", "FROM node\nENV U=\"https://x\" V=2\nADD ${U}/a /a\n", {}, {}, "add_link", 3, "",
       "${U}/a"},
      {"a $ left over", "FROM node\nADD '$HOME' /s\n", {}, {}, "add_link", 2, "", "'$HOME'"},
      {"a broken expansion", "FROM node\nADD ${SRC /s\n", {}, {}, "add_link", 2, "", "${SRC"},
      {"the global ARG doesn't carry into the stage", "ARG F=local.tar\nFROM node\nADD $F /s\n", {}, {}, "add_link",
       3, "", "$F"},
      {"the source as written is cut", "FROM node\nADD http://" + std::string(200, 'h') + " /s\n", {}, {},
       "add_link", 2, "", "http://" + std::string(113, 'h') + "…"},
  };
  for (const Case& c : cases) Check(c);

  // The near misses of the table above. In dir/a@b:c a slash comes before the @, and in a@:b no
  // host stands between @ and the colon, so both are local paths. ENV D /data dir is the form
  // without an equals sign, where the value is the rest of the line, space included; the double
  // quotes around ${D}/a.tar keep it one source.
  const Case passing[] = {
      {"a local file", "FROM node\nADD local.tar /l\n", {}, {"node@1"}},
      {"an @ after a /", "FROM node\nADD dir/a@b:c /l\n", {}, {"node@1"}},
      {"an @ with the : right after", "FROM node\nADD a@:b /l\n", {}, {"node@1"}},
      {"a global ARG declared again in the stage", "ARG F=local.tar\nFROM node\nARG F\nADD $F /s\n", {}, {"node@2"}},
      {"a stage ARG default", "FROM node\nARG D=/data\nADD ${D}/a.tar /a\n", {}, {"node@1"}},
      {"an ENV value", "FROM node\nENV D /data dir\nADD \"${D}/a.tar\" /a\n", {}, {"node@1"}},
      {"a heredoc", "FROM node\nADD <<EOF /etc/x\nhttps://not.a.source\nEOF\n", {}, {"node@1"}},
  };
  for (const Case& c : passing) Check(c);
}

TEST(ScanDockerfile, RunFlags) {
  const Case cases[] = {
      {"host network", "FROM node\nRUN true\nRUN --network=host make\n", {}, {}, "dockerfile", 3,
       "RUN --network=host isn't allowed"},
      {"insecure", "FROM node\nRUN --security=insecure make\n", {}, {}, "dockerfile", 2,
       "RUN --security=insecure isn't allowed"},
      {"a network mode no builder knows", "FROM node\nRUN --network=$NET make\n", {}, {}, "dockerfile", 2,
       "unsupported network mode \"$NET\""},
      {"an unknown flag", "FROM node\nRUN --privileged make\n", {}, {}, "dockerfile", 2, "unknown flag: privileged"},
      {"a flag in a continued line", "FROM node\nRUN \\\n  --network=host \\\n  make\n", {}, {}, "dockerfile", 2,
       "RUN --network=host isn't allowed"},
  };
  for (const Case& c : cases) Check(c);
  Check({"no network and the sandbox are fine", "FROM node\nRUN --network=none --security=sandbox make\n", {},
         {"node@1"}});
  // The first word that is no flag ends the flags, so this --network=host is an argument of make.
  Check({"flags after the command are the command's", "FROM node\nRUN make --network=host\n", {}, {"node@1"}});
}

TEST(ScanDockerfile, ImageCountLimit) {
  std::string text;
  for (int i = 1; i <= 32; ++i) text += "FROM img" + std::to_string(i) + "\n";
  text += "COPY --from=img1 /a /a\n";  // the same image again is no new one
  auto got = ScanDockerfile(base::Context::Background(), text, {});
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->size(), 32u);
  Check({"a 33rd image", text + "COPY --from=img33 /a /a\n", {}, {}, "dockerfile", 34, "it names more than 32 images"});
}

TEST(ScanDockerfile, SizeAndText) {
  // The trailing # turns the padding into a comment, so the size can grow without adding an
  // instruction.
  const std::string head = "FROM node\n#";
  // The head has 11 bytes and the final newline 1, which leaves 1048564 times x to land exactly on
  // the limit.
  std::string exact = head + std::string(kMaxDockerfileBytes - head.size() - 1, 'x') + "\n";
  // Holds the constant to its number as well; changing kMaxDockerfileBytes fails here before the
  // scans run.
  ASSERT_EQ(exact.size(), 1048576u);
  auto got = ScanDockerfile(base::Context::Background(), exact, {});
  ASSERT_TRUE(IsOk(got));
  // Only a newline is added, so nothing but the size can cause the refusal.
  Check({"one byte more", exact + "\n", {}, {}, "dockerfile", 0, "it is bigger than 1 MB"});
  // The length is given because the constructor would otherwise stop at the NUL: ten characters of
  // text and the NUL make 11.
  Check({"a NUL byte", std::string("FROM node\n\0", 11), {}, {}, "dockerfile", 0, "it isn't a text file"});
}

// Anything that would choose or configure the builder is refused as "syntax", whether it comes
// from a directive, a global ARG or a build argument. Names match in any case, and with two
// directives the first one's line is reported. A build argument has no line, hence 0.
TEST(ScanDockerfile, Builder) {
  const Case cases[] = {
      {"a syntax directive", "# syntax=docker/dockerfile:1\nFROM node\n", {}, {}, "syntax", 1},
      {"after another directive, any case", "# escape=`\n#SYNTAX = x\nFROM node\n", {}, {}, "syntax", 2},
      {"given twice", "# syntax=a\n# syntax=b\nFROM node\n", {}, {}, "syntax", 1},
      {"BUILDKIT_SYNTAX as a global ARG", "ARG A=1\nARG buildkit_syntax=x\nFROM node\n", {}, {}, "syntax", 2},
      {"a BUILDKIT_ build argument", "FROM node\n", {{"buildkit_inline_cache", "1"}}, {}, "syntax", 0},
  };
  for (const Case& c : cases) Check(c);
  // Directives count only at the very top. A plain comment, or the blank line in the next check,
  // ends that part, and the syntax line after it is an ordinary comment.
  Check({"a comment first: no directive", "# hello\n# syntax=x\nFROM node\n", {}, {"node@3"}});
  Check({"a blank line first: no directive", "\n# syntax=x\nFROM node\n", {}, {"node@3"}});
  Check({"a syntax directive as an ARG in a stage is only an ARG", "FROM node\nARG BUILDKIT_SYNTAX=x\n", {},
         {"node@1"}});
}

TEST(ScanDockerfile, Parsing) {
  // The limit of 120 characters covers the whole message here: "unknown instruction: " takes 21,
  // which leaves 99 of the 130 times Z before the ellipsis.
  const Case cases[] = {
      {"an unknown instruction", "FROM node\nFORM node\n", {}, {}, "dockerfile", 2, "unknown instruction: FORM"},
      {"an empty file", "# only a comment\n\n", {}, {}, "dockerfile", 0, "file with no instructions"},
      {"only ARGs", "ARG A=1\n", {}, {}, "dockerfile", 0, "it has no FROM line"},
      {"an instruction before FROM", "RUN true\nFROM node\n", {}, {}, "dockerfile", 1,
       "no build stage in current context"},
      {"FROM with two words", "FROM node build\n", {}, {}, "dockerfile", 1,
       "FROM requires either one or three arguments"},
      {"a bad stage name", "FROM node AS 1st\n", {}, {}, "dockerfile", 1,
       "invalid name for build stage: \"1st\", name can't start with a number or contain symbols"},
      {"COPY without a destination", "FROM node\nCOPY .\n", {}, {}, "dockerfile", 2,
       "COPY requires at least two arguments, but only one was provided. Destination could not be determined."},
      {"a bad escape directive", "# escape=x\nFROM node\n", {}, {}, "dockerfile", 1,
       "invalid escape token 'x' does not match ` or \\"},
      {"an open heredoc", "FROM node\nRUN <<EOF\necho\n", {}, {}, "dockerfile", 2, "unterminated heredoc"},
      {"an ENV without =", "FROM node\nENV A=1 B\n", {}, {}, "dockerfile", 2,
       "Syntax error - can't find = in \"B\". Must be of the form: name=value"},
      {"a mount of an unknown type", "FROM node\nRUN --mount=type=disk make\n", {}, {}, "dockerfile", 2,
       "unsupported mount type \"disk\""},
      {"a long message is cut", "FROM node\n" + std::string(130, 'Z') + " x\n", {}, {}, "dockerfile", 2,
       "unknown instruction: " + std::string(99, 'Z') + "…"},
  };
  for (const Case& c : cases) Check(c);
}

// Lines are those of the file: continuations, the comments and blank lines
// inside them, heredoc bodies and the escape the file chooses all count.
TEST(ScanDockerfile, LineNumbers) {
  const Case cases[] = {
      {"continued lines", "FROM node\nRUN echo \\\n  one \\\n  two\nADD http://x /y\n", {}, {}, "add_link", 5, "",
       "http://x"},
      {"a comment and a blank line inside a continuation", "FROM node\nRUN echo \\\n# note\n\n  one\nADD http://x /y\n",
       {}, {}, "add_link", 6, "", "http://x"},
      {"a heredoc body", "FROM node\nRUN <<EOF\nADD http://x /y\nEOF\nADD http://z /y\n", {}, {}, "add_link", 5, "",
       "http://z"},
      {"a heredoc with tabs and another after it", "FROM node\nRUN <<-A cat - <<'B'\n\tx\n\tA\ny\nB\nADD http://z /y\n",
       {}, {}, "add_link", 7, "", "http://z"},
      {"the backtick escape", "# escape=`\nFROM node\nRUN echo `\n  c:\\dir\nADD http://x /y\n", {}, {}, "add_link",
       5, "", "http://x"},
      {"a CRLF file", "FROM node\r\nRUN echo \\\r\n  x\r\nADD http://x /y\r\n", {}, {}, "add_link", 4, "",
       "http://x"},
      {"a byte order mark", "\xEF\xBB\xBF# syntax=x\nFROM node\n", {}, {}, "syntax", 1},
  };
  for (const Case& c : cases) Check(c);
}

// The test's pin table, as scripts/images writes one.
registry::PinTable Pins() {
  registry::PinTable t;
  t.mirror = "127.0.0.1:5043";
  auto pin = [&](const std::string& key, const std::string& ref, char digit) {
    t.pins[key] = "127.0.0.1:5043/" + ref + "@sha256:" + std::string(64, digit);
  };
  // The key is the name the code asks for and need not resemble the reference: "postgres" leads to
  // library/postgres:16.
  pin("golang:1.25", "library/golang:1.25", '1');
  pin("static", "distroless/static-debian13:nonroot", '2');
  pin("python:3.12-slim", "library/python:3.12-slim", '3');
  pin("postgres", "library/postgres:16", '4');
  pin("redis", "library/redis:7", '5');
  pin("node:22", "library/node:22", '6');
  return t;
}

// Reads the whole file, line ends included, so a missing last newline counts as a difference.
std::string Golden(const std::string& name) {
  std::ifstream f("testdata/dockerfiles/" + name);
  std::stringstream s;
  s << f.rdbuf();
  // A file that can't be opened leaves the stream empty and is reported here by name. ASSERT can't
  // be used in a function that returns a value, so the empty text is still returned and the
  // caller's comparison fails too.
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

detect::Plan GoPlan() {
  detect::Plan p;
  p.kind = "image";
  p.framework = "go";
  p.output = ".";
  p.build = {"go", "build", "-trimpath", "-buildvcs=false", "-o", "/server", "./cmd/server"};
  // Must stay the path that -o gives the build above, or the image would start a binary that isn't
  // there.
  p.start = {"/server"};
  return p;
}

detect::Plan PythonPlan() {
  detect::Plan p;
  p.kind = "image";
  p.framework = "python";
  p.install = {"pip", "install", "--no-cache-dir", "-r", "requirements.txt"};
  // Goes through sh because $PORT has to be expanded when the container starts; an exec-form
  // command without a shell would pass it on literally.
  p.start = {"sh", "-c", "gunicorn app:app --bind 0.0.0.0:$PORT"};
  return p;
}

TEST(GenerateDockerfile, GoldenTexts) {
  // With manifests the install has a layer of its own before the rest of
  // the source; without, it runs after the whole source is in.
  detect::Plan go_modules = GoPlan();
  go_modules.manifests = {"go.mod", "go.sum"};
  detect::Plan py_requirements = PythonPlan();
  py_requirements.manifests = {"requirements.txt"};
  const struct {
    detect::Plan plan;
    const char* golden;
  } cases[] = {
      {GoPlan(), "go.Dockerfile"},
      {go_modules, "go-modules.Dockerfile"},
      {PythonPlan(), "python.Dockerfile"},
      {py_requirements, "python-requirements.Dockerfile"},
  };
  for (const auto& c : cases) {
    auto text = GenerateDockerfile(c.plan, Pins());
    ASSERT_TRUE(IsOk(text)) << c.golden;
    // Not fatal, so a changed text is still scanned below and both results show in one run.
    EXPECT_EQ(*text, Golden(c.golden));
    // What is generated passes the check, every base already pinned.
    auto bases = ScanDockerfile(base::Context::Background(), *text, {});
    ASSERT_TRUE(IsOk(bases)) << c.golden;
    for (const BaseImage& b : *bases) {
      // Bases must come from the mirror in the pin table, not from a public registry.
      EXPECT_EQ(b.ref.domain, "127.0.0.1:5043");
      EXPECT_FALSE(b.pinned.empty()) << b.key;
    }
  }
}

// Each input lacks one thing, or has a kind other than "image", and must give an error instead of
// a partial Dockerfile. Expected messages use the plan's own String(), so the test doesn't depend
// on how a plan is printed.
TEST(GenerateDockerfile, Refusals) {
  detect::Plan no_build = GoPlan();
  no_build.build.clear();
  detect::Plan no_install = PythonPlan();
  no_install.install.clear();
  detect::Plan no_start = PythonPlan();
  no_start.start.clear();
  detect::Plan node;
  node.kind = "node";
  // Has a start command, unlike no_start, so this row can't be refused for lacking one.
  node.start = {"node", "server.js"};
  detect::Plan site;
  site.kind = "static";
  registry::PinTable no_static = Pins();
  // The golang pin stays in place, so the message has to name "static".
  no_static.pins.erase("static");

  const std::pair<base::Result<std::string>, std::string> cases[] = {
      {GenerateDockerfile(no_build, Pins()), "build: no build in plan " + no_build.String()},
      {GenerateDockerfile(no_install, Pins()), "build: no install in plan " + no_install.String()},
      {GenerateDockerfile(no_start, Pins()), "build: no Dockerfile for plan " + no_start.String()},
      {GenerateDockerfile(node, Pins()), "build: no Dockerfile for plan " + node.String()},
      {GenerateDockerfile(site, Pins()), "build: no Dockerfile for plan " + site.String()},
      {GenerateDockerfile(GoPlan(), no_static), "build: no pinned image for \"static\""},
      {GenerateDockerfile(PythonPlan(), {}), "build: no pinned image for \"python:3.12-slim\""},
  };
  for (const auto& [got, want] : cases) {
    // Guards error() on the next line. Here a failed ASSERT ends the whole test, not just the row,
    // because the loop is in the test body.
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// The expected strings are raw literals, so their backslashes are really in the output. Shell
// characters such as && and < stay as they are, because the text ends up in a Dockerfile and not
// in HTML.
TEST(ExecForm, JSONWithoutSpacesOrHTMLEscapes) {
  EXPECT_EQ(ExecForm({"gunicorn", "app:app", "-b", "0.0.0.0:8000"}), R"(["gunicorn","app:app","-b","0.0.0.0:8000"])");
  EXPECT_EQ(ExecForm({"sh", "-c", "a && b < c > d"}), R"(["sh","-c","a && b < c > d"])");
  EXPECT_EQ(ExecForm({"say \"hi\"\\", "tab\tline\n\x01", "é"}), R"(["say \"hi\"\\","tab\tline\n\u0001","é"])");
  EXPECT_EQ(ExecForm({}), "[]");
}

// The tag goes and the digest stays: library/postgres:16@sha256:444… becomes
// library/postgres@sha256:444…, with the colon of the registry's port untouched.
TEST(ServicePins, FromThePinTableWithoutTags) {
  auto pins = ServicePins(Pins());
  const std::map<std::string, std::string> want = {
      {"postgres", "127.0.0.1:5043/library/postgres@sha256:" + std::string(64, '4')},
      {"redis", "127.0.0.1:5043/library/redis@sha256:" + std::string(64, '5')},
  };
  // Whole maps are compared, so the other four entries of Pins must not show up among the
  // services.
  EXPECT_EQ(pins, want);
  auto pg = ServicePin(pins, "postgres");
  ASSERT_TRUE(pg.has_value());
  EXPECT_EQ(ServiceDockerfile(*pg), "FROM 127.0.0.1:5043/library/postgres@sha256:" + std::string(64, '4') + "\n");
  auto auth = ServicePin(pins, "auth");
  ASSERT_FALSE(auth.has_value());
  // This message has no "build: " in front, unlike the generator's for a missing pin.
  EXPECT_EQ(auth.error().Message(), "no pinned image for \"auth\"");
}

}  // namespace
}  // namespace qv::build
