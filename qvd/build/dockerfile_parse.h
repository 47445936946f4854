// A Dockerfile read into build stages: parser directives at the top,
// instructions with their line continuations, comments and heredocs, flags
// checked per instruction, and the arguments of the instructions the
// image build's check looks at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace qv::build {

// A Dockerfile that does not parse. line is 0 when no line applies.
class DockerfileParseError : public base::ErrorBase {
 public:
  DockerfileParseError(std::string reason, int line) : reason(std::move(reason)), line(line) {}
  std::string Message() const override;

  std::string reason;
  int line;
};

struct Directive {
  std::string value;
  int line = 0;
};

// The directives at the top of the file, by lower-case name; the
// directives end at the first line that is not one.
struct Directives {
  std::optional<Directive> syntax;
  std::optional<Directive> escape;
  std::optional<Directive> check;
  // A directive given twice or an escape other than "\" or "`": the
  // directives before it stand, the file does not parse.
  base::Err problem;
};

Directives ReadDirectives(std::string_view text);

struct ArgDef {
  std::string name;
  std::optional<std::string> value;  // as written
};

struct Mount {
  std::string type;  // "bind" when not given
  std::string from;
};

struct Step {
  std::string command;  // lower case: "run", "copy", "add", "env", "arg", …
  int line = 0;
  std::vector<std::pair<std::string, std::string>> env;  // ENV: name and value as written
  std::vector<ArgDef> args;                              // ARG
  std::vector<std::string> sources;                      // ADD, COPY: paths as written, no heredocs
  std::string from;                                      // COPY --from
  std::string network;                                   // RUN --network, "" when not given
  std::string security;                                  // RUN --security
  std::vector<Mount> mounts;                             // RUN --mount
};

struct Stage {
  std::string base;  // as written
  std::string name;  // lower case, may be empty
  int line = 0;
  std::vector<Step> steps;
};

struct ParsedDockerfile {
  Directives directives;
  char escape = '\\';
  std::vector<Step> global_args;  // the ARG steps before the first FROM
  std::vector<Stage> stages;
};

// Parses the text. Every failure is a DockerfileParseError.
base::Result<ParsedDockerfile> ParseDockerfile(std::string_view text);

}  // namespace qv::build
