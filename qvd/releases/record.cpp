#include "qvd/releases/record.h"

#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_value.h"
#include "base/text.h"

namespace qv::releases {

namespace json = base::json;
using json::Decoder;
using Value = json::Value;

namespace {

// The text a time that was never set is stored as, so that such a record
// reads back as unset.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// "created_at": the zero time as kZeroTime, which reads back as unset; a
// text that is not a time fails the record.
struct CreatedAt {
  std::optional<Value> Write(const Time& t) const {
    return Value(t == Time{} ? std::string(kZeroTime) : base::FormatRFC3339(t));
  }
  void Read(Decoder& d, const Value& v, Time& out) const {
    if (v.is_null()) return;
    if (!v.is_string()) {
      d.Fail(base::New("json: created_at: not a time"));
      return;
    }
    const std::string& text = v.get_ref<const std::string&>();
    if (text == kZeroTime) return;
    auto t = base::ParseRFC3339(text);
    if (!t) {
      d.Fail(base::Wrap(t.error(), "json: created_at"));
      return;
    }
    out = *t;
  }
};

constexpr json::Opt kOmit = json::kOmitEmpty;

}  // namespace

// Each record's fields, once, in release.json's key order: its writer and
// its reader both go by these. Path rules (headers, rewrites) are the
// proxy's records and keep the proxy's form.
template <class V>
void Fields(V& v, Job& j) {
  v.Field("name", j.name).Field("schedule", j.schedule).Field("command", j.command);
}

template <class V>
void Fields(V& v, Image& im) {
  v.Field("ref", im.ref)
      .Field("bases", im.bases)  // null when unset
      .Field("exposed", im.exposed, kOmit)
      .Field("port", im.port, kOmit)
      .Field("compose_port", im.compose_port, kOmit)
      .Field("size", im.size)
      .Field("stack", im.stack, kOmit);
}

template <class V>
void Fields(V& v, Worker& w) {
  v.Field("name", w.name)
      .Field("command", w.command)  // null when unset
      .Field("keep_entrypoint", w.keep_entrypoint, kOmit);
}

template <class V>
void Fields(V& v, Safety& s) {
  v.Field("public_count", s.public_count)
      .Field("examples", s.examples)
      .Field("skipped_count", s.skipped_count)
      .Field("skipped", s.skipped, kOmit)
      .Field("public_files", s.public_files)
      .Field("skipped_files", s.skipped_files)
      .Field("truncated", s.truncated, kOmit)
      .Field("archive_count", s.archive_count, kOmit)
      .Field("archives", s.archives, kOmit);
}

template <class V>
void Fields(V& v, Release& r) {
  v.Field("id", r.id)
      .Field("seq", r.seq)
      .Field("source_hash", r.source_hash)
      .Field("created_at", r.created, CreatedAt{})
      .Field("kind", r.kind)
      .Field("key_names", r.key_names)
      .Field("required_keys", r.required_keys, kOmit)
      .Field("jobs", r.jobs, kOmit)
      .Field("headers", r.headers, kOmit)
      .Field("rewrites", r.rewrites, kOmit)
      .Field("result", r.result)
      .Field("published_by", r.published_by, kOmit)
      .Field("commit", r.commit, kOmit)
      .Field("message", r.message, kOmit)
      .Field("safety", r.safety, kOmit)
      .Field("preview_only", r.preview_only, kOmit)
      .Field("image", r.image, kOmit)
      .Field("revalidate_s", r.revalidate_s, kOmit)
      .Field("workers", r.workers, kOmit)
      .Field("release_command", r.release_command, kOmit)
      .Field("format", r.format, kOmit);
}

Value ToJSON(const Safety& s) { return json::Encode(s); }

void DecodeFields(Decoder& d, Job& j) { json::ReadFields(d, j); }
void DecodeFields(Decoder& d, Image& im) { json::ReadFields(d, im); }
void DecodeFields(Decoder& d, Worker& w) { json::ReadFields(d, w); }
void DecodeFields(Decoder& d, Safety& s) { json::ReadFields(d, s); }
void DecodeFields(Decoder& d, Release& r) { json::ReadFields(d, r); }

std::string EncodeRelease(const Release& r) { return json::MarshalIndent(json::Encode(r), "  "); }

base::Status DecodeRelease(std::string_view text, Release* out) {
  QV_ASSIGN(Value v, json::ParseStrict(text));
  return Decoder::Decode(v, *out, json::Mode::kLenient);
}

}  // namespace qv::releases
