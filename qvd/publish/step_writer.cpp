/*
 * Gathers build output into lines and puts each through one filter, which drops it, rewrites it or
 * copies it to the log sink. Write feeds the filter as newlines arrive; Flush hands over a last
 * line that has none, so it belongs after the end of a build's output. The step last marked steers
 * the filter: it hides a repeated marker and lets a package count reach the job only during an
 * install. Journal lines take a separate path to the logger, with no state kept between calls.
 */
#include "qvd/publish/step_writer.h"

#include <re2/re2.h>

#include "base/text.h"
#include "core/api/build_steps.h"
#include "qvd/applog/applog.h"
#include "qvd/build/builder.h"
#include "qvd/jobs/jobs.h"

namespace qv::publish {
namespace {

constexpr std::string_view kStepMark = "qv-step: ";
constexpr std::string_view kFoundMark = "qv-say: found ";

// The label a found kind is shown with; "" for a kind without one.
std::string_view FoundLabel(std::string_view kind) {
  if (kind == "go") return "Web app \u00b7 Go";
  if (kind == "node") return "Web app \u00b7 Node";
  if (kind == "image") return "Web app \u00b7 Dockerfile";
  if (kind == "python") return "Web app \u00b7 Python";
  if (kind == "static") return "Website \u00b7 static";
  return "";
}

// The text with every run of bytes that is not UTF-8 left out: a line cut
// at its byte limit may end inside a character.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    if (r.size == 0) break;
    // The size tells a bad byte from an error rune that the text itself encodes in several bytes;
    // the latter stays.
    const bool invalid = r.r == base::kRuneError && r.size == 1;
    if (!invalid) out.append(s.substr(0, static_cast<size_t>(r.size)));
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

}  // namespace

LogSink SinkOf(applog::Writer& w) {
  return [&w](std::string_view bytes) { return w.Write(bytes); };
}

base::Result<size_t> StepWriter::Write(std::string_view bytes) {
  const size_t given = bytes.size();
  // Flush gives the memory back, so the first write after it reserves again.
  if (buf_.capacity() < kStepLineBytes) buf_.reserve(kStepLineBytes);
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const bool ended = nl != std::string_view::npos;
    std::string_view chunk = bytes.substr(0, ended ? nl : bytes.size());
    bytes.remove_prefix(ended ? nl + 1 : bytes.size());
    if (skipping_) {
      if (ended) skipping_ = false;
      continue;
    }
    // This can't underflow: the buffer takes at most the room left, so a line of exactly
    // kStepLineBytes passes uncut.
    const size_t room = kStepLineBytes - buf_.size();
    if (chunk.size() <= room) {
      buf_.append(chunk);
      if (ended) {
        base::Status st = Line(buf_);
        buf_.clear();
        if (!st) return st.error();
      }
      continue;
    }
    buf_.append(chunk.substr(0, room));
    base::Status st = Line(ValidUTF8(buf_) + "\u2026");
    buf_.clear();
    // A newline in this same chunk has already ended the long line, so there is nothing more to
    // skip.
    skipping_ = !ended;
    if (!st) return st.error();
  }
  return given;
}

base::Status StepWriter::Flush() {
  base::Status st = base::Ok();
  if (!buf_.empty()) st = Line(buf_);
  std::string().swap(buf_);
  skipping_ = false;
  return st;
}

build::Journal StepWriter::Journal() {
  return [this](std::string_view bytes) {
    // A later failure doesn't replace the first, and later bytes are still tried.
    if (auto n = Write(bytes); !n && !failed_) failed_ = n.error();
  };
}

build::StepFeed StepWriter::Steps() {
  return [this](const build::BuildStep& s) {
    if (run_ != nullptr) run_->Detail(api::BuildStepDetail(s.n, s.of, s.stage, s.instruction));
  };
}

base::Status StepWriter::Line(std::string_view text) {
  static const re2::RE2 added(R"(added (\d+) packages)");
  const std::string t = base::TrimSpace(text);
  std::string out;
  if (t.starts_with(kStepMark)) {
    const std::string name = t.substr(kStepMark.size());
    // The script marks a step again when it runs a second command of it:
    // the job has one step for both.
    if (name == last_) return base::Ok();
    // Set for an unknown step too, so "qv-step: testing" ends the counting of packages although it
    // writes no line.
    last_ = name;
    if (name == build::kInstalling) {
      out = "Installing packages\u2026";
    } else if (name == build::kBuilding) {
      out = "Building\u2026";
    } else {
      return base::Ok();
    }
    if (run_ != nullptr) run_->Step(name);
  } else if (t == "qv-say: reading") {
    out = "Reading your project\u2026";
  } else if (t.starts_with(kFoundMark)) {
    std::string_view label = FoundLabel(std::string_view(t).substr(kFoundMark.size()));
    if (label.empty()) return base::Ok();
    out = "Found: " + std::string(label);
  } else {
    std::string count;
    if (last_ == build::kInstalling && run_ != nullptr && re2::RE2::PartialMatch(text, added, &count))
      run_->Detail(count + " packages");
    // The untrimmed text is used, so ordinary output keeps its indentation.
    out = std::string(text);
  }
  out += '\n';
  if (auto n = w_(out); !n) return n.error();
  return base::Ok();
}

size_t JournalWriter::Write(std::string_view bytes) const {
  const size_t given = bytes.size();
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (!line.empty()) l_.Log(line);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return given;
}

build::Journal JournalWriter::Journal() const {
  // The copy lets the function outlive this writer; StepWriter's functions hold a pointer to
  // theirs.
  return [w = *this](std::string_view bytes) { (void)w.Write(bytes); };
}

}  // namespace qv::publish
