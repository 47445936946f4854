#include "qvd/releases/record.h"

#include "base/json.h"
#include "base/json_value.h"
#include "base/text.h"

namespace qv::releases {

using base::json::Decoder;
using base::json::SetArray;
using base::json::SetIf;
using Value = base::json::Value;

namespace {

// The text a time that was never set is stored as, so that such a record
// reads back as unset.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

template <class T>
Value optionalArray(const std::optional<std::vector<T>>& v) {
  if (!v) return nullptr;
  Value a = Value::array();
  for (const auto& x : *v) a.push_back(x);
  return a;
}

// Path rules are the proxy's records and keep the proxy's JSON form.
Value encode(const HeaderRule& r) { return proxy::ToJSON(r); }
Value encode(const Rewrite& r) { return proxy::ToJSON(r); }

Value encode(const Job& j) { return Value{{"name", j.name}, {"schedule", j.schedule}, {"command", j.command}}; }

Value encode(const Image& im) {
  Value o = Value::object();
  o["ref"] = im.ref;
  o["bases"] = im.bases ? base::json::SortedObject(*im.bases) : Value(nullptr);
  SetIf(o, "exposed", im.exposed);
  SetIf(o, "port", im.port);
  SetIf(o, "compose_port", im.compose_port);
  o["size"] = im.size;
  SetIf(o, "stack", im.stack);
  return o;
}

Value encode(const Worker& w) {
  Value o = Value::object();
  o["name"] = w.name;
  o["command"] = optionalArray(w.command);
  SetIf(o, "keep_entrypoint", w.keep_entrypoint);
  return o;
}

}  // namespace

Value ToJSON(const Safety& s) {
  Value o = Value::object();
  o["public_count"] = s.public_count;
  SetArray(o, "examples", s.examples);
  o["skipped_count"] = s.skipped_count;
  SetIf(o, "skipped", s.skipped);
  SetArray(o, "public_files", s.public_files);
  SetArray(o, "skipped_files", s.skipped_files);
  SetIf(o, "truncated", s.truncated);
  SetIf(o, "archive_count", s.archive_count);
  SetIf(o, "archives", s.archives);
  return o;
}

namespace {

template <class T>
void setList(Value& o, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return;
  Value a = Value::array();
  for (const T& x : items) a.push_back(encode(x));
  o[std::string(key)] = std::move(a);
}

}  // namespace

void DecodeFields(Decoder& d, Job& j) {
  d.Field("name", j.name).Field("schedule", j.schedule).Field("command", j.command);
}
void DecodeFields(Decoder& d, Image& im) {
  d.Field("ref", im.ref)
      .Field("bases", im.bases)
      .Field("exposed", im.exposed)
      .Field("port", im.port)
      .Field("compose_port", im.compose_port)
      .Field("size", im.size)
      .Field("stack", im.stack);
}
void DecodeFields(Decoder& d, Worker& w) {
  d.Field("name", w.name).Field("command", w.command).Field("keep_entrypoint", w.keep_entrypoint);
}
void DecodeFields(Decoder& d, Safety& s) {
  d.Field("public_count", s.public_count)
      .Field("examples", s.examples)
      .Field("skipped_count", s.skipped_count)
      .Field("skipped", s.skipped)
      .Field("public_files", s.public_files)
      .Field("skipped_files", s.skipped_files)
      .Field("truncated", s.truncated)
      .Field("archive_count", s.archive_count)
      .Field("archives", s.archives);
}
void DecodeFields(Decoder& d, Release& r) {
  d.Field("id", r.id).Field("seq", r.seq).Field("source_hash", r.source_hash);
  if (const Value* v = d.Find("created_at"); v && !v->is_null()) {
    if (!v->is_string()) {
      d.Fail(base::New("json: created_at: not a time"));
    } else if (v->get_ref<const std::string&>() != kZeroTime) {
      auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
      if (!t) {
        d.Fail(base::Wrap(t.error(), "json: created_at"));
      } else {
        r.created = *t;
      }
    }
  }
  d.Field("kind", r.kind)
      .Field("key_names", r.key_names)
      .Field("required_keys", r.required_keys)
      .Field("jobs", r.jobs)
      .Field("headers", r.headers)
      .Field("rewrites", r.rewrites)
      .Field("result", r.result)
      .Field("published_by", r.published_by)
      .Field("commit", r.commit)
      .Field("message", r.message)
      .Field("safety", r.safety)
      .Field("preview_only", r.preview_only)
      .Field("image", r.image)
      .Field("revalidate_s", r.revalidate_s)
      .Field("workers", r.workers)
      .Field("release_command", r.release_command)
      .Field("format", r.format);
}

std::string EncodeRelease(const Release& r) {
  Value o = Value::object();
  o["id"] = r.id;
  o["seq"] = r.seq;
  o["source_hash"] = r.source_hash;
  o["created_at"] = r.created == Time{} ? std::string(kZeroTime) : base::FormatRFC3339(r.created);
  o["kind"] = r.kind;
  SetArray(o, "key_names", r.key_names);
  SetIf(o, "required_keys", r.required_keys);
  setList(o, "jobs", r.jobs);
  setList(o, "headers", r.headers);
  setList(o, "rewrites", r.rewrites);
  o["result"] = r.result;
  SetIf(o, "published_by", r.published_by);
  SetIf(o, "commit", r.commit);
  SetIf(o, "message", r.message);
  if (r.safety) o["safety"] = ToJSON(*r.safety);
  SetIf(o, "preview_only", r.preview_only);
  if (r.image) o["image"] = encode(*r.image);
  SetIf(o, "revalidate_s", r.revalidate_s);
  setList(o, "workers", r.workers);
  SetIf(o, "release_command", r.release_command);
  SetIf(o, "format", r.format);
  return base::json::MarshalIndent(o, "  ");
}

base::Status DecodeRelease(std::string_view text, Release* out) {
  QV_ASSIGN(Value v, base::json::ParseStrict(text));
  return Decoder::Decode(v, *out, base::json::Mode::kLenient);
}

}  // namespace qv::releases
