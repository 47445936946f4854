// Dockerfiles as an upload brings them: directives, instructions with
// their flags and heredocs, line continuations, the ARG and ENV words and
// their expansion, and the images the file names.
//
// What must hold: every image the check lists comes from the text: it
// stands on a FROM, COPY or RUN line of the file as parsed, is listed once,
// is not "scratch", and its reference written out reads back the same; no
// more are listed than the check allows. A word with nothing to expand
// (no "$", quote or escape) expands to itself, and a pattern with nothing
// special matches exactly itself.
#include <map>
#include <set>

#include "fuzz/fuzz.h"
#include "base/context.h"
#include "base/text.h"
#include "qvd/build/dockerfile.h"
#include "qvd/build/dockerfile_parse.h"
#include "qvd/build/dockerfile_words.h"
#include "qvd/registry/reference.h"

namespace {

void CheckImages(std::string_view text) {
  auto parsed = qv::build::ParseDockerfile(text);
  auto images = qv::build::ScanDockerfile(qv::base::Context::Background(), text, {{"VERSION", "1.2"}, {"BASE", "debian"}});
  if (!parsed || !images) return;
  std::set<int> lines;  // where an image may be named
  for (const auto& st : parsed->stages) {
    lines.insert(st.line);
    for (const auto& s : st.steps)
      if (s.command == "copy" || s.command == "run") lines.insert(s.line);
  }
  if (images->size() > qv::build::kMaxBaseImages) qv::fuzz::Fail("more images listed than the check allows");
  std::set<std::string> keys;
  for (const auto& b : *images) {
    if (!lines.count(b.line)) qv::fuzz::Fail("the image " + b.key + " is listed at line " + std::to_string(b.line) +
                                             ", which names none");
    if (!keys.insert(b.key).second) qv::fuzz::Fail("the image " + b.key + " is listed twice");
    if (qv::base::Lower(b.key) == "scratch") qv::fuzz::Fail("scratch listed as an image");
    if (b.pinned != b.ref.digest) qv::fuzz::Fail("the image " + b.key + " is pinned other than it names");
    auto back = qv::registry::ParseReference(b.ref.String());
    if (!back || back->domain != b.ref.domain || back->path != b.ref.path || back->digest != b.ref.digest ||
        (b.ref.digest.empty() && back->tag != b.ref.tag))
      qv::fuzz::Fail("the image " + b.key + " written as " + b.ref.String() + " reads back otherwise");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::Bytes(data, size);
  (void)qv::build::ReadDirectives(text);
  CheckImages(text);
  // A word and a pattern on their own, as the expansion and ADD's matching
  // take them.
  if (size < 4096) {
    qv::fuzz::Fields f(data, size);
    std::string_view word = f.Next();
    std::string_view other = f.Rest();
    qv::build::WordVars vars;
    vars.Set("A", "a/b/c.txt");
    vars.Set("EMPTY", "");
    for (char esc : {'\\', '`'}) {
      auto e = qv::build::ExpandWord(word, vars, esc);
      if (word.find_first_of(std::string("$'\"") + esc) == std::string_view::npos && (!e || e->text != word))
        qv::fuzz::Fail("a word with nothing to expand expands otherwise");
    }
    bool match = qv::build::ShellMatch(word, other);
    if (word.find_first_of("*?[\\") == std::string_view::npos && match != (word == other))
      qv::fuzz::Fail("a plain pattern matches other than itself");
  }
  return 0;
}
