/*
 * Checks the build script as text and the output tail as data, running a real shell just for the
 * quoting. Script's result is compared whole, so a changed order, space or quote fails the test;
 * the three plans differ in package manager, pinned version and kind, and show which corepack
 * lines come and go. The tail cases go through TailBuffer and then LastStep, since a marker is
 * found only if it survives the cut to 30 lines.
 */
#include "qvd/build/script.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/status.h"

namespace qv::build {
namespace {

// The quoted words reach a real shell intact, whatever they hold.
TEST(Script, WordsReachTheShellIntact) {
  // printf reuses its format for the words after it, so each comes out followed by a bar and the
  // word boundaries show in the output.
  std::vector<std::string> words = {"printf", "%s|", "it's", "a b", "$HOME", "`id`", "\"q\"", "\\", "", "'"};
  base::Command c;
  c.argv = {"/bin/sh", "-c", ShellJoin(words)};
  // If $HOME were expanded, the output would hold /nowhere.
  c.env = {"PATH=/usr/bin:/bin", "HOME=/nowhere"};
  c.out = base::Output::Capture(4096);
  auto r = c.Run(base::Context::Background());
  ASSERT_TRUE(IsOk(r));
  ASSERT_TRUE(r->exit.Success()) << r->exit.String();
  // The two bars in a row are the empty word, which would vanish if it were not quoted.
  EXPECT_EQ(r->out, "it's|a b|$HOME|`id`|\"q\"|\\||'|");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(Script, ShipsThePackageManagerWithAStartingApp) {
  detect::Plan p;
  p.kind = "node";
  p.pm = "pnpm";
  p.pm_version = "pnpm@9.1.0";
  p.install = {"pnpm", "install", "--frozen-lockfile"};
  p.build = {"pnpm", "run", "build"};
  p.output = ".";
  p.start = {"pnpm", "start"};
  EXPECT_EQ(Script(p),
            "set -eu\n"
            "export COREPACK_HOME=\"$HOME/.corepack\"\n"
            "corepack install -g 'pnpm@9.1.0'\n"
            "mkdir -p \"$HOME/.pm-bin\"\n"
            "printf '%s\\n' '#!/bin/sh' 'exec corepack pnpm \"$@\"' > \"$HOME/.pm-bin/pnpm\"\n"
            "chmod 755 \"$HOME/.pm-bin/pnpm\"\n"
            "printf '%s\\n' '#!/bin/sh' 'exec corepack pnpx \"$@\"' > \"$HOME/.pm-bin/pnpx\"\n"
            "chmod 755 \"$HOME/.pm-bin/pnpx\"\n"
            "export PATH=\"$HOME/.pm-bin:$PATH\"\n"
            "mkdir -p \"$HOME/app\"\n"
            "cp -R /src/. \"$HOME/app/\"\n"
            "cd \"$HOME/app\"\n"
            "rm -rf '.corepack'\n"
            "rm -f 'node_modules/.bin/pnpm'\n"
            "rm -f 'node_modules/.bin/pnpx'\n"
            "echo 'qv-step: installing'\n"
            "'pnpm' 'install' '--frozen-lockfile'\n"
            "echo 'qv-step: building'\n"
            "'pnpm' 'run' 'build'\n"
            "echo 'qv-step: building'\n"
            "test -d '.'\n"
            "cp -R '.'/. /out/\n"
            "if [ -d \"$COREPACK_HOME\" ]; then\n"
            "mkdir -p /out/'.corepack' /out/'.corepack/bin'\n"
            "cp -R \"$COREPACK_HOME\"/. /out/'.corepack'/\n"
            "cp \"$HOME/.pm-bin\"/* /out/'.corepack/bin'/\n"
            ": > /out/'.corepack/release-pm'\n"
            "fi\n");

  // A website built with npm: no shims, no package manager in the output.
  detect::Plan site;
  site.kind = "static";
  // With pm_version empty the corepack install line drops out; PMCommands gives no commands for
  // npm, so there are no shims and PATH stays as it was.
  site.pm = "npm";
  site.install = {"npm", "ci"};
  site.build = {"npm", "run", "build"};
  site.output = "dist";
  EXPECT_EQ(Script(site),
            "set -eu\n"
            "mkdir -p \"$HOME/app\"\n"
            "cp -R /src/. \"$HOME/app/\"\n"
            "cd \"$HOME/app\"\n"
            "echo 'qv-step: installing'\n"
            "'npm' 'ci'\n"
            "echo 'qv-step: building'\n"
            "'npm' 'run' 'build'\n"
            "echo 'qv-step: building'\n"
            "test -d 'dist'\n"
            "cp -R 'dist'/. /out/\n");

  // A website on yarn: the shim puts corepack's yarn first on the path and
  // one the dependencies bring is removed, but a website ships no package
  // manager.
  detect::Plan yarn;
  yarn.kind = "static";
  yarn.pm = "yarn";
  // A pinned version brings the corepack install line by itself; COREPACK_HOME is not exported,
  // since that hangs on BundlesPM, not on the version.
  yarn.pm_version = "yarn@4.1.0";
  yarn.install = {"yarn", "install", "--immutable"};
  yarn.build = {"yarn", "build"};
  yarn.output = "dist";
  EXPECT_EQ(Script(yarn),
            "set -eu\n"
            "corepack install -g 'yarn@4.1.0'\n"
            "mkdir -p \"$HOME/.pm-bin\"\n"
            "printf '%s\\n' '#!/bin/sh' 'exec corepack yarn \"$@\"' > \"$HOME/.pm-bin/yarn\"\n"
            "chmod 755 \"$HOME/.pm-bin/yarn\"\n"
            "export PATH=\"$HOME/.pm-bin:$PATH\"\n"
            "mkdir -p \"$HOME/app\"\n"
            "cp -R /src/. \"$HOME/app/\"\n"
            "cd \"$HOME/app\"\n"
            "rm -f 'node_modules/.bin/yarn'\n"
            "echo 'qv-step: installing'\n"
            "'yarn' 'install' '--immutable'\n"
            "echo 'qv-step: building'\n"
            "'yarn' 'build'\n"
            "echo 'qv-step: building'\n"
            "test -d 'dist'\n"
            "cp -R 'dist'/. /out/\n");
}

TEST(Script, TailAndFailedStep) {
  struct Case {
    std::string name;
    std::string output;
    std::string step;
  };
  // The cut falls between these two: the marker plus 29 lines makes 30 and is kept whole, while
  // the marker plus 30 makes 31, so the marker is dropped and LastStep falls back to "installing".
  std::string lines29, lines30;
  for (int i = 0; i < 29; ++i) lines29 += "line\n";
  lines30 = lines29 + "line\n";
  for (const Case& c : std::vector<Case>{
           {"no marker", "npm ERR! x\n", "installing"},
           {"build close to its marker", "qv-step: installing\nadded 3\nqv-step: building\nerror\n", "building"},
           {"marker with blanks", "qv-step:   building  \n", "building"},
           {"29 lines after the marker", "qv-step: building\n" + lines29, "building"},
           {"30 lines after the marker", "qv-step: building\n" + lines30, "installing"},
       }) {
    // Far larger than any case's output, so the line limit alone decides what is lost.
    TailBuffer t(65536);
    t.Write(c.output);
    EXPECT_EQ(LastStep(t.Text()), c.step) << c.name;
  }
  TailBuffer small(8);
  // Six bytes fit; the second write makes twelve, so the first four go and "efghij" with its two
  // newlines stays. Text then strips the newlines, which had counted towards the eight bytes.
  small.Write("abcdef");
  small.Write("ghij\n\n");
  EXPECT_EQ(small.Text(), "efghij");
}

}  // namespace
}  // namespace qv::build
