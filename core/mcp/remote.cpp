/*
 * Passes an API call on to another server through a client that carries the call's own headers.
 * The one call it reshapes is creating a project from a folder: the folder is packed and uploaded
 * from here, and the project is then added by upload id in place of the path.
 */
#include <nlohmann/json.hpp>

#include "core/api/client.h"
#include "core/api/records.h"
#include "core/mcp/mcp.h"
#include "core/remotes/catalogue.h"
#include "core/remotes/pack.h"

namespace qv::mcp {

namespace json = base::json;

base::Status Remote::Do(const Headers& headers, std::string_view method, std::string_view path,
                        const json::Value* in, json::Value* out) {
  // The agent's marks go with this call only; the shared client is left as
  // it is.
  remotes::Client c = C.WithHeaders(headers);
  if (path == "frontdoor") return base::New("front doors are managed on the server itself");

  const json::Value* local = nullptr;
  if (method == "POST" && path == "projects" && in && in->is_object()) {
    auto it = in->find("path");
    if (it != in->end() && it->is_string() && !it->get<std::string>().empty()) local = in;
  }
  // Anything but a project POST with a non-empty string path goes through unchanged.
  if (!local) return c.Do(method, path, in, out);

  // The other server can't read this computer's folders: send it there.
  auto text = [&](const char* k) {
    auto it = local->find(k);
    return it != local->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string source = text("path");
  auto packed = remotes::Pack(source);
  if (!packed) return base::New("Nothing was sent: " + packed.error().Message() + ".");
  auto up = c.Upload(packed->f.Get(), packed->size);
  // Done before the upload's result is looked at, so a failed upload gets here too.
  packed->Remove();
  if (!up) return up.error();
  std::string upload_id;
  if (auto it = up->find("upload_id"); it != up->end() && it->is_string()) upload_id = it->get<std::string>();

  json::Value add = {{"upload_id", upload_id}};
  for (const char* k : {"name", "on_exists", "into"}) {
    if (std::string v = text(k); !v.empty()) add[k] = v;
  }
  // Both origin fields are sent together or not at all.
  if (std::string m = remotes::MachineID(); !m.empty() && api::FromPathOK(source)) {
    add["from_machine"] = m;
    add["from_path"] = source;
  }
  if (auto st = api::call::AddProject(c, &add, out); !st) {
    c.ReleaseUpload(upload_id);
    return st;
  }
  return base::Ok();
}

}  // namespace qv::mcp
