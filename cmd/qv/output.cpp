/*
 * Ends a command by writing its result or failure and returning the exit status. With JSON on,
 * Done, Fail and FailSentence each write one line to out; in text mode failures go to err instead.
 * Fail and FailSentence pass an error to each other by its type, and their checks keep that from
 * looping: Fail passes on only a Said that isn't catalogued, FailSentence only a catalogued error.
 */
#include "cmd/qv/output.h"

#include <termios.h>

#include <nlohmann/json.hpp>

#include "cmd/qv/remote_cmds/cli.h"
#include "core/errors/errors.h"
#include "core/remotes/fields.h"
#include "core/remotes/remotes.h"

namespace qv::client {

namespace json = base::json;

base::Err SaidErr(std::string text) { return base::Err::Make<Said>(std::move(text)); }

std::string ErrorLine(const json::Value& e) {
  return remotes::Printable(remotes::Str(e, "sentence")) + " (" + remotes::Printable(remotes::Str(e, "id")) + ")";
}

int Done(bool json_mode, std::ostream& out, const json::Value& v, const std::function<void(std::ostream&)>& text) {
  if (json_mode) {
    out << json::Marshal(v) << '\n';
  } else if (text) {
    text(out);
  }
  out.flush();
  return 0;
}

int Fail(bool json_mode, std::ostream& out, std::ostream& err, const base::Err& e) {
  const auto* ce = base::As<errors::Error>(e);
  if (!ce && base::As<Said>(e)) return FailSentence(json_mode, out, err, e);
  errors::Error shown;
  if (ce) {
    shown = *ce;
  } else {
    // The error's own message is kept only as a log line in the evidence; id and sentence come
    // from the catalogue.
    shown = remotes::CatalogErr("QV-MACHINE-004", {{"action", "that"}});
    shown.evidence.log_lines = {e.Message()};
  }
  if (json_mode) {
    out << json::Marshal(errors::ToJSON(shown)) << '\n';
    out.flush();
  } else {
    remotes::ErrorLines(err, shown);
  }
  return 1;
}

int FailSentence(bool json_mode, std::ostream& out, std::ostream& err, const base::Err& e) {
  if (base::As<errors::Error>(e)) return Fail(json_mode, out, err, e);
  if (json_mode) {
    json::Value v = json::Value::object();
    // An empty id marks an uncatalogued failure.
    v["id"] = "";
    v["sentence"] = e.Message();
    out << json::Marshal(v) << '\n';
    out.flush();
  } else {
    err << e.Message() << '\n';
  }
  return 1;
}

void PrintErr(bool json_mode, std::ostream& w, const base::Err& e) {
  if (const auto* ce = dynamic_cast<const errors::Error*>(e.Get())) {
    if (json_mode) {
      w << json::Marshal(errors::ToJSON(*ce)) << '\n';
    } else {
      remotes::ErrorLines(w, *ce);
    }
    return;
  }
  w << e.Message() << '\n';
}

bool IsTTY(int fd) {
  struct termios t;
  // tcgetattr fails for pipes and plain files, so success means a terminal.
  return fd >= 0 && ::tcgetattr(fd, &t) == 0;
}

}  // namespace qv::client
