/*
 * Turns a plan into one sh script, put together as text line by line, and later reads the kept end
 * of that script's output to tell which step it reached. The two halves meet in the "qv-step: "
 * lines: Script echoes them, TailBuffer keeps the end of the output, and LastStep looks for the
 * prefix there. Because the script starts with set -eu, a failing command ends it, so the last
 * marker printed names the step that failed.
 */
#include "qvd/build/script.h"

#include "base/text.h"

namespace qv::build {
namespace {

constexpr size_t kTailLines = 30;
constexpr std::string_view kPMBin = "$HOME/.pm-bin";

}  // namespace

std::string ShellJoin(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(w);
  }
  return out;
}

std::string Script(const detect::Plan& plan) {
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += '\n';
  };
  const std::string bin(kPMBin);
  std::vector<std::string> cmds = detect::PMCommands(plan.pm);
  line("set -eu");
  if (plan.BundlesPM()) line("export COREPACK_HOME=\"$HOME/.corepack\"");
  if (!plan.pm_version.empty()) line("corepack install -g " + ShellQuote(plan.pm_version));
  if (!cmds.empty()) {
    line("mkdir -p \"" + bin + "\"");
    for (const auto& c : cmds) {
      // printf writes its two arguments as two lines; the single quotes keep "$@" unexpanded here,
      // so the shim passes on its own arguments when it runs.
      line("printf '%s\\n' '#!/bin/sh' 'exec corepack " + c + " \"$@\"' > \"" + bin + "/" + c + "\"");
      line("chmod 755 \"" + bin + "/" + c + "\"");
    }
    line("export PATH=\"" + bin + ":$PATH\"");
  }
  line("mkdir -p \"$HOME/app\"");
  line("cp -R /src/. \"$HOME/app/\"");
  line("cd \"$HOME/app\"");
  if (plan.BundlesPM()) line("rm -rf " + ShellQuote(".corepack"));
  for (const auto& c : cmds) line("rm -f " + ShellQuote("node_modules/.bin/" + c));
  if (!plan.install.empty()) {
    line("echo 'qv-step: installing'");
    line(ShellJoin(plan.install));
  }
  if (!plan.build.empty()) {
    line("echo 'qv-step: building'");
    line(ShellJoin(plan.build));
  }
  std::string out = ShellQuote(plan.output.empty() ? "." : plan.output);
  // Printed even without a build command, so that a missing output folder counts as building, not
  // installing.
  line("echo 'qv-step: building'");
  line("test -d " + out);
  line("cp -R " + out + "/. /out/");
  if (plan.BundlesPM()) {
    std::string cp = ShellQuote(".corepack"), marker = ShellQuote(".corepack/release-pm"),
                cpbin = ShellQuote(".corepack/bin");
    line("if [ -d \"$COREPACK_HOME\" ]; then");
    line("mkdir -p /out/" + cp + " /out/" + cpbin);
    line("cp -R \"$COREPACK_HOME\"/. /out/" + cp + "/");
    line("cp \"" + bin + "\"/* /out/" + cpbin + "/");
    line(": > /out/" + marker);
    line("fi");
  }
  return s;
}

void TailBuffer::Write(std::string_view bytes) {
  buf_.append(bytes);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string TailBuffer::Text() const {
  std::string_view t = buf_;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  size_t start = t.size();
  // Scans backwards and stops just after the 30th newline from the end: 31 lines hold 30 newlines,
  // so the first line is dropped.
  for (size_t lines = 0; start > 0; --start) {
    if (t[start - 1] == '\n' && ++lines == kTailLines) break;
  }
  return std::string(t.substr(start));
}

std::string LastStep(std::string_view tail) {
  std::string step = "installing";
  size_t pos = 0;
  // Also entered at pos == size, where find gives npos and the loop ends on an empty last line.
  while (pos <= tail.size()) {
    size_t nl = tail.find('\n', pos);
    std::string_view l = tail.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (l.rfind("qv-step: ", 0) == 0) step = base::TrimSpace(l.substr(9));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return step;
}

}  // namespace qv::build
