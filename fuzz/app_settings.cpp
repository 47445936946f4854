// An app's own settings file, quorvane.json, as its upload brings it: the
// required keys, scheduled jobs, header rules and rewrites, each checked.
//
// What must hold of a file read: what it declares is what a file may
// declare (the names distinct, commands and header values without a line
// break or other control character, so that nothing read can add a line to
// a crontab or a header to an answer; rewrites to the site's own files, not
// escaped), and the document written back out as a file reads back the same.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "fuzz/fuzz.h"
#include "base/json.h"
#include "base/json_value.h"
#include "qvd/releases/settings.h"

namespace {

using qv::base::json::Value;

bool Control(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

std::string Write(const qv::releases::AppFileDoc& d) {
  Value o = Value::object();
  o["required_keys"] = Value::array();
  for (const auto& k : d.required) o["required_keys"].push_back(k);
  o["jobs"] = Value::array();
  for (const auto& j : d.jobs) o["jobs"].push_back(Value{{"name", j.name}, {"schedule", j.schedule}, {"command", j.command}});
  o["headers"] = Value::array();
  for (const auto& r : d.headers) {
    Value hs = Value::array();
    for (const auto& h : r.headers) hs.push_back(Value{{"key", h.key}, {"value", h.value}});
    o["headers"].push_back(Value{{"source", r.source}, {"headers", hs}});
  }
  o["rewrites"] = Value::array();
  for (const auto& r : d.rewrites) o["rewrites"].push_back(Value{{"source", r.source}, {"destination", r.destination}});
  return qv::base::json::Marshal(o);
}

qv::base::Result<qv::releases::AppFileDoc> Read(std::string_view bytes) {
  qv::fuzz::ScratchDir dir;
  int fd = ::open((dir.path() + "/quorvane.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))) std::abort();
  ::close(fd);
  return qv::releases::ReadAppFile(dir.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = Read(qv::fuzz::Bytes(data, size));
  if (!doc) return 0;
  if (std::set<std::string>(doc->required.begin(), doc->required.end()).size() != doc->required.size())
    qv::fuzz::Fail("a required key listed twice");
  for (const auto& j : doc->jobs)
    if (Control(j.command) || j.name.empty()) qv::fuzz::Fail("a job " + j.name + " whose command or name can't be one");
  for (const auto& r : doc->headers)
    for (const auto& h : r.headers)
      if (Control(h.key) || Control(h.value))
        qv::fuzz::Fail("a header " + h.key + " that would break the answer's head");
  for (const auto& r : doc->rewrites)
    if (r.destination.empty() || r.destination.front() != '/' || r.destination.find('%') != std::string::npos ||
        r.destination.find("://") != std::string::npos)
      qv::fuzz::Fail("a rewrite to " + r.destination + ", not a file of the site");
  const std::string once = Write(*doc);
  if (once.size() > qv::releases::kAppFileMaxBytes) return 0;  // escapes can make it longer than the file was
  auto back = Read(once);
  if (!back) qv::fuzz::Fail("a document read, written out, is refused: " + back.error().Message() + ": " + once);
  if (back->required != doc->required || back->jobs != doc->jobs || back->headers != doc->headers ||
      back->rewrites != doc->rewrites)
    qv::fuzz::Fail("a document read, written out, reads back otherwise: " + once);
  return 0;
}
