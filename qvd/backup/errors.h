// The backup component's failures, and their catalogued form for users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/err.h"
#include "core/errors/errors.h"

namespace qv::backup {

const base::Err& ErrNoBackup();    // "data: no backup yet"
const base::Err& ErrNoKeyOpens();  // "data: no key here opens this backup"
const base::Err& ErrSameDisk();    // "data: that folder is on the same disk as the apps"
const base::Err& ErrSignIn();      // "data: the storage bucket refused the sign-in"
const base::Err& ErrPlaceStopped();  // "data: the place stopped reading"

struct OpenError : base::ErrorBase {
  explicit OpenError(base::Err e) : err(std::move(e)) {}
  base::Err err;
  std::string Message() const override { return "backup can't be opened: " + err.Message(); }
  std::vector<base::Err> Unwrap() const override { return {err}; }
};
struct MismatchError : base::ErrorBase {
  MismatchError(std::string f, std::string w) : file(std::move(f)), why(std::move(w)) {}
  std::string file, why;
  std::string Message() const override { return "backup file " + file + " doesn't match its list: " + why; }
};
struct UnsafeError : base::ErrorBase {
  UnsafeError(std::string n, std::string r) : name(std::move(n)), reason(std::move(r)) {}
  std::string name, reason;
  std::string Message() const override { return "backup entry " + name + " refused: " + reason; }
};
struct TooLargeError : base::ErrorBase {
  TooLargeError(std::string f, int64_t m) : file(std::move(f)), max(m) {}
  std::string file;
  int64_t max;
  std::string Message() const override {
    return "backup entry " + file + " goes over " + std::to_string(max) + " bytes";
  }
};
struct PlaceError : base::ErrorBase {
  PlaceError(std::string p, std::string r, base::Err e = {}, std::string f = "")
      : place(std::move(p)), reason(std::move(r)), err(std::move(e)), folders(std::move(f)) {}
  std::string place, reason;
  base::Err err;
  // What the reason goes on to say that names folders of this computer,
  // which only a caller at the computer is shown.
  std::string folders;
  std::string Message() const override { return "backup place " + place + ": " + reason + folders; }
  std::vector<base::Err> Unwrap() const override { return err ? std::vector<base::Err>{err} : std::vector<base::Err>{}; }
};
struct NoSpaceError : base::ErrorBase {
  NoSpaceError(int64_t f, int64_t n) : free(f), need(n) {}
  int64_t free, need;
  std::string Message() const override {
    return "not enough free space: " + std::to_string(free) + " free, " + std::to_string(need) + " needed";
  }
};

inline base::Err Open(base::Err e) { return base::Err::Make<OpenError>(std::move(e)); }
inline base::Err Mismatch(std::string f, std::string w) { return base::Err::Make<MismatchError>(std::move(f), std::move(w)); }
inline base::Err Unsafe(std::string n, std::string r) { return base::Err::Make<UnsafeError>(std::move(n), std::move(r)); }
inline base::Err TooLarge(std::string f, int64_t m) { return base::Err::Make<TooLargeError>(std::move(f), m); }
inline base::Err PlaceErr(std::string p, std::string r, base::Err e = {}) {
  return base::Err::Make<PlaceError>(std::move(p), std::move(r), std::move(e));
}
inline base::Err NoSpace(int64_t f, int64_t n) { return base::Err::Make<NoSpaceError>(f, n); }

// Sizes in units of 1000: "999 bytes", "1.0 kB", "123.5 MB", ... "1000.0 PB".
std::string Bytes(int64_t n);
// The text with its first code point in upper case.
std::string UpperFirst(const std::string& s);

// The catalogued form of err, or nothing when it is none of the above.
// place is the place as the user knows it ("your USB drive"); folders:
// whether the sentence may name folders of this computer.
std::optional<errors::Error> CatalogError(const base::Err& err, const std::string& place, const std::string& app_name,
                                          bool folders = true);

}  // namespace qv::backup
