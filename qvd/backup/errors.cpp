/*
 * Supplies the shared fixed errors of the backup code and turns a failure into the catalogued form
 * shown to users. CatalogError picks an id by the kind of error, gathers the values for its text,
 * and fills the entry with them, using Bytes for sizes and UpperFirst for the place.
 */
#include "qvd/backup/errors.h"

#include <cstdio>
#include <map>

#include "base/text.h"

namespace qv::backup {

// The function-local static is built on the first call, even with several threads, so code running
// during static initialization can use these errors too.
#define QV_FIXED(fn, text)                 \
  const base::Err& fn() {                  \
    static const base::Err e = base::New(text); \
    return e;                              \
  }
QV_FIXED(ErrNoBackup, "data: no backup yet")
QV_FIXED(ErrNoKeyOpens, "data: no key here opens this backup")
QV_FIXED(ErrSameDisk, "data: that folder is on the same disk as the apps")
QV_FIXED(ErrSignIn, "data: the storage bucket refused the sign-in")
QV_FIXED(ErrPlaceStopped, "data: the place stopped reading")
#undef QV_FIXED

std::string Bytes(int64_t n) {
  if (n < 1000) return std::to_string(n) + " bytes";
  const char units[] = "kMGTP";
  double v = double(n) / 1000;
  int u = 0;
  // 123456789 enters as 123456.789 and leaves as 123.456789 with u at 1, giving "123.5 MB". The
  // bound on u keeps the index inside units, so the largest int64_t prints as "9223.4 PB".
  while (v >= 1000 && u < 4) {
    v /= 1000;
    u++;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %cB", v, units[u]);
  return buf;
}

std::string UpperFirst(const std::string& s) {
  if (s.empty()) return s;
  auto r = base::DecodeRune(s);
  std::string out;
  char32_t c = r.r;
  if (c < 128 && c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  else if (c >= 0xe0 && c <= 0xfe && c != 0xf7) c -= 0x20;  // Latin-1 letters
  base::AppendRune(out, c);
  return out + s.substr(r.size);
}

std::optional<errors::Error> CatalogError(const base::Err& err, const std::string& place, const std::string& app_name,
                                          bool folders) {
  if (!err) return std::nullopt;
  std::map<std::string, std::string> v{{"place", place}, {"name", app_name}};
  std::string id;
  if (base::Is(err, ErrSignIn())) id = "QV-BACKUP-008";
  else if (base::Is(err, ErrSameDisk())) id = "QV-BACKUP-007";
  else if (base::Is(err, ErrNoBackup())) id = "QV-BACKUP-006";
  else if (base::As<OpenError>(err)) id = "QV-BACKUP-002";
  else if (auto* m = base::As<MismatchError>(err)) id = "QV-BACKUP-003", v["file"] = m->file;
  else if (auto* u = base::As<UnsafeError>(err)) id = "QV-BACKUP-003", v["file"] = u->name;
  else if (auto* t = base::As<TooLargeError>(err)) id = "QV-BACKUP-003", v["file"] = t->file;
  else if (auto* s = base::As<NoSpaceError>(err)) {
    id = "QV-BACKUP-005";
    v["free"] = Bytes(s->free);
    v["size"] = Bytes(s->need);
  } else if (auto* p = base::As<PlaceError>(err)) {
    id = "QV-BACKUP-001";
    v["place"] = UpperFirst(place);
    // The folder paths are added only when the caller allows them.
    v["reason"] = p->reason + (folders ? p->folders : "");
  } else {
    return std::nullopt;
  }
  auto e = errors::New(id);
  if (!e) return std::nullopt;
  e->Fill(v);
  return *e;
}

}  // namespace qv::backup
