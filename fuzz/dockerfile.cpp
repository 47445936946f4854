// Dockerfiles as an upload brings them: directives, instructions with
// their flags and heredocs, line continuations, the ARG and ENV words and
// their expansion, and the images the file names.
#include <map>

#include "fuzz/fuzz.h"
#include "base/context.h"
#include "qvd/build/dockerfile.h"
#include "qvd/build/dockerfile_parse.h"
#include "qvd/build/dockerfile_words.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qv::fuzz::Bytes(data, size);
  (void)qv::build::ReadDirectives(text);
  (void)qv::build::ParseDockerfile(text);
  (void)qv::build::ScanDockerfile(qv::base::Context::Background(), text, {{"VERSION", "1.2"}, {"BASE", "debian"}});
  // A word and a pattern on their own, as the expansion and ADD's matching
  // take them.
  if (size < 4096) {
    qv::fuzz::Fields f(data, size);
    std::string_view word = f.Next();
    std::string_view other = f.Rest();
    qv::build::WordVars vars;
    vars.Set("A", "a/b/c.txt");
    vars.Set("EMPTY", "");
    (void)qv::build::ExpandWord(word, vars, '\\');
    (void)qv::build::ExpandWord(word, vars, '`');
    (void)qv::build::ShellMatch(word, other);
  }
  return 0;
}
