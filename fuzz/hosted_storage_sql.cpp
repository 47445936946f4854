// What the hosted Backend reads of a caller's file storage call, and of
// the read-only SQL look: the query's pairs, the size an upload declares,
// whether a call makes a file or is an untyped S3 delete; the CSV that
// Postgres writes of a query's rows, and the DO block a statement is
// quoted into.
//
// Input: a selector byte, then
//   0: method, NUL, path, NUL, query, NUL, Content-Length (decimal or
//      nothing), NUL, header lines "Name: value" one a line;
//   1: CSV text, NUL, a statement.
//
// What must hold: a query read, written out and read again is the same
// pairs; a declared size is taken as it is, an undeclared one is -1; only
// a PUT or POST makes a file; CSV written as Postgres writes it (every
// value quoted, NULL as nothing) reads back as the same records, and a cut
// text reads as a prefix of the whole one's records; a statement's DO
// block unquotes to the statement and ends its dollar quote only at its end.
#include <algorithm>
#include <limits>

#include "fuzz/fuzz.h"
#include "base/text.h"
#include "cmd/qvd/daemon/hosted/gateway/gateway_storage.h"
#include "cmd/qvd/daemon/hosted/services/sql.h"

namespace {

void Storage(qv::fuzz::Fields& f) {
  qv::http::Request r;
  r.method = f.Next();
  r.path = f.Next();
  r.query = f.Next();
  const std::string_view cl = f.Next();
  if (!cl.empty()) {
    uint64_t n = 0;
    for (char c : cl) n = n * 10 + static_cast<uint64_t>(static_cast<unsigned char>(c) % 10);
    r.content_length = n;
  }
  std::string_view rest = f.Rest();
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers.Add(std::string(line.substr(0, colon)), std::string(qv::base::TrimSpace(line.substr(colon + 1))));
  }

  const auto pairs = qv::daemon::ParseQuery(r.query);
  auto sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (qv::daemon::ParseQuery(qv::daemon::EncodeQuery(pairs)) != sorted) std::abort();

  const int64_t wire = qv::daemon::StorageWireSize(r);
  if (r.content_length) {
    const uint64_t n = *r.content_length;
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (wire != static_cast<int64_t>(std::min(n, max))) std::abort();
  } else if (wire < -1) {
    std::abort();
  }
  if (qv::daemon::StorageCreates(r) && r.method != "PUT" && r.method != "POST") std::abort();
  if (qv::daemon::S3DeleteUntyped(r) && (r.method != "POST" || r.headers.Has("Content-Type"))) std::abort();
}

// Writes records as COPY ... WITH (FORMAT csv, FORCE_QUOTE *) does.
std::string WriteCSV(const std::vector<std::vector<std::optional<std::string>>>& records) {
  std::string out;
  for (const auto& rec : records) {
    for (size_t i = 0; i < rec.size(); ++i) {
      if (i) out += ',';
      if (!rec[i]) continue;
      out += '"';
      for (char c : *rec[i]) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += '\n';
  }
  return out;
}

// The statement a DO block runs, read back as Postgres reads it; nothing
// when the block is not of the one shape RunOnce writes.
std::optional<std::string> Unquote(std::string_view block) {
  if (!block.starts_with("DO $")) return std::nullopt;
  const size_t tag_end = block.find('$', 4);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = block.substr(3, tag_end - 2);
  std::string_view body = block.substr(3 + tag.size());
  // The dollar quote ends at the first tag after its start.
  const size_t close = body.find(tag);
  if (close == std::string_view::npos || close + tag.size() != body.size()) return std::nullopt;
  body = body.substr(0, close);
  constexpr std::string_view kHead = "BEGIN EXECUTE E'", kTail = "'; END";
  if (!body.starts_with(kHead) || !body.ends_with(kTail)) return std::nullopt;
  std::string_view lit = body.substr(kHead.size(), body.size() - kHead.size() - kTail.size());
  std::string out;
  for (size_t i = 0; i < lit.size(); ++i) {
    const char c = lit[i];
    if (c == '\\' || c == '\'') {
      // Inside an escape string literal either one alone would end or
      // change it.
      if (i + 1 >= lit.size() || lit[i + 1] != c) return std::nullopt;
      ++i;
    }
    out += c;
  }
  return out;
}

void SQL(qv::fuzz::Fields& f) {
  const std::string_view csv = f.Next();
  const std::string statement(f.Rest());

  const auto whole = qv::daemon::CSVRecords(csv, false);
  const auto cut = qv::daemon::CSVRecords(csv, true);
  if (cut.size() > whole.size() || !std::equal(cut.begin(), cut.end(), whole.begin())) std::abort();
  for (const auto& rec : whole)
    if (rec.empty()) std::abort();
  if (qv::daemon::CSVRecords(WriteCSV(whole), false) != whole) std::abort();

  // Records of the input's own bytes: fields split at 0x01, records at 0x02;
  // a 0x03 makes a field still empty NULL.
  using Record = std::vector<std::optional<std::string>>;
  std::vector<Record> made(1, Record(1, std::string()));
  for (char c : csv) {
    if (c == '\x02') {
      made.emplace_back(1, std::string());
    } else if (c == '\x01') {
      made.back().emplace_back(std::string());
    } else if (c == '\x03' && made.back().back() && made.back().back()->empty()) {
      made.back().back().reset();
    } else {
      if (!made.back().back()) made.back().back().emplace();
      made.back().back()->push_back(c);
    }
  }
  if (qv::daemon::CSVRecords(WriteCSV(made), false) != made) std::abort();

  const std::string block = qv::daemon::RunOnce(statement);
  if (Unquote(block) != statement) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  qv::fuzz::Fields f(data + 1, size - 1);
  if (data[0] % 2 == 0) Storage(f);
  else SQL(f);
  return 0;
}
