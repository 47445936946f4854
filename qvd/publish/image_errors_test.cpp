/*
 * Checks the full text an owner reads for each kind of refusal, and the download commands
 * suggested for different sources. The refusals are built by hand through Refusal, so no
 * Dockerfile is parsed here. Sentences are compared whole, so rewording a catalogue entry breaks
 * these tests too.
 */
#include "qvd/publish/image_errors.h"

#include <gtest/gtest.h>

namespace qv::publish {
namespace {

// Reason and src default to empty because a syntax refusal uses neither, and the others use one
// each.
build::ImageError Refusal(std::string failure, int line, std::string reason = "", std::string src = "") {
  build::ImageError e;
  e.failure = std::move(failure);
  e.line = line;
  e.reason = std::move(reason);
  e.src = std::move(src);
  return e;
}

TEST(DockerfileCatalogErr, RefusalsAsTheOwnerReadsThem) {
  struct Case {
    build::ImageError err;
    std::string id;
    std::string sentence;
  };
  const Case cases[] = {
      {Refusal("dockerfile", 7, "RUN --network=host isn't allowed"), "QV-BUILD-018",
       "The Dockerfile can't be used: RUN --network=host isn't allowed (line 7). Fix it, or ask your AI tool to."},
      {Refusal("dockerfile", 0, "it is bigger than 1 MB"), "QV-BUILD-018",
       "The Dockerfile can't be used: it is bigger than 1 MB. Fix it, or ask your AI tool to."},
      {Refusal("dockerfile", 2, "`a\tb\x07` isn't an image name"), "QV-BUILD-018",
       "The Dockerfile can't be used: `a b` isn't an image name (line 2). Fix it, or ask your AI tool to."},
      {Refusal("syntax", 1), "QV-BUILD-019",
       "The Dockerfile asks for its own builder (`# syntax=` on line 1). Quorvane builds with its own: remove that "
       "line."},
      {Refusal("add_link", 4, "", "https://example.com/a.tar"), "QV-BUILD-020",
       "Line 4 of the Dockerfile downloads `https://example.com/a.tar` with ADD, which Quorvane doesn't allow. "
       "Download it in a RUN step instead, for example `RUN curl -fsSLO https://example.com/a.tar`."},
  };
  for (const Case& c : cases) {
    auto e = DockerfileCatalogErr(c.err);
    // Asserted rather than expected, since the checks below dereference e.
    ASSERT_TRUE(e.has_value()) << c.err.Message();
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->step, "building");
    EXPECT_EQ(e->sentence, c.sentence);
  }
  // The image build's other failures are mapped elsewhere.
  EXPECT_FALSE(DockerfileCatalogErr(Refusal("step_failed", 3)).has_value());
  EXPECT_FALSE(DockerfileCatalogErr(Refusal("base_image", 3)).has_value());
}

TEST(DownloadStep, GitSourcesAndFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/o/r.git#main", "RUN git clone --branch main https://github.com/o/r.git"},
      {"git@github.com:o/r.git", "RUN git clone git@github.com:o/r.git"},
      {"https://example.com/a.tar.gz", "RUN curl -fsSLO https://example.com/a.tar.gz"},
      {"https://Example.com/R.GIT", "RUN git clone https://Example.com/R.GIT"},
      {"ssh://h/r#", "RUN git clone ssh://h/r"},
      {"https://h/r.git/sub", "RUN git clone https://h/r.git/sub"},
      {"git://h/r#v1.2", "RUN git clone --branch v1.2 git://h/r"},
  };
  for (const auto& [src, want] : cases) EXPECT_EQ(DownloadStep(src), want) << src;
}

}  // namespace
}  // namespace qv::publish
