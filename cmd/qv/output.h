// How every command ends: a result (text, or exactly one JSON value with
// --json) or a failure (a catalogued error or a finished sentence), and the
// exit status that goes with it.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "base/err.h"
#include "base/json.h"

namespace qv::client {

// A failure that is a finished sentence for the user, with no catalogue id.
class Said : public base::ErrorBase {
 public:
  explicit Said(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};
base::Err SaidErr(std::string text);

// JSON mode: v and a newline on out; else text(out). 0.
int Done(bool json, std::ostream& out, const base::json::Value& v, const std::function<void(std::ostream&)>& text);
// A catalogued error as it is; any other error as QV-MACHINE-004, except a
// Said, which failSentence prints. 1.
int Fail(bool json, std::ostream& out, std::ostream& err, const base::Err& e);
int FailSentence(bool json, std::ostream& out, std::ostream& err, const base::Err& e);
// One error on w: a catalogued one as JSON or its lines, anything else as
// its text.
void PrintErr(bool json, std::ostream& w, const base::Err& e);
// An error record of a daemon answer (an app's, a front door's, a test
// email's...) as the line users read: "<sentence> (<id>)". Both parts come
// from outside the client, so both are cleaned for the terminal.
std::string ErrorLine(const base::json::Value& e);
// Whether fd is a terminal.
bool IsTTY(int fd);

}  // namespace qv::client
