// Text in the exact forms the system's messages, logs and files use: quoted
// strings, durations, RFC 3339 times and bracketed lists. Every function
// here produces the same bytes as the Go formatting these texts were first
// written with (%q, time.Duration, RFC3339Nano, %v of a slice), because
// peers, scripts and tests compare them byte for byte.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::base {

// One decoded UTF-8 code point. An invalid or truncated sequence decodes as
// {U+FFFD, 1}: one byte at a time, the way Go walks strings.
struct Rune {
  char32_t r;
  int size;  // bytes consumed; 0 only for empty input
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune DecodeRune(std::string_view s);

// s without the ASCII white space at both ends.
std::string TrimSpace(std::string_view s);
// s without any of the bytes in cut at both ends, for texts whose blanks
// are a narrower set (" \t" between an HTTP header's words).
std::string_view Trim(std::string_view s, std::string_view cut);

// s with the ASCII letters in lower case; every other byte, UTF-8 included,
// as it is.
std::string Lower(std::string_view s);
// Whether a and b are the same but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// s safe inside HTML element content and quoted attribute values alike;
// a NUL byte, which no page may hold, becomes U+FFFD.
std::string HTMLEscape(std::string_view s);

// At most n code points of s: the first n-1 and "…" when s is longer
// (n >= 1). A byte that is not part of well-formed UTF-8 counts as one.
std::string CutCodePoints(const std::string& s, size_t n);

// Appends r to out as UTF-8.
void AppendRune(std::string& out, char32_t r);

// A "/"-separated path cleaned lexically: repeated "/" collapse, "." parts
// drop, ".." removes the part before it (a leading ".." stays in a relative
// path), a trailing "/" drops; nothing left gives ".".
std::string CleanSlashPath(std::string_view p);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// s in double quotes with Go escapes: \a \b \f \n \r \t \v \\ \", invalid
// UTF-8 bytes as \xNN, other unprintable code points as \u00a0 or
// \U000e0001; printable non-ASCII text is kept as it is.
std::string Quote(std::string_view s);

// The word between single quotes for a POSIX shell, each single quote
// inside written '\''.
std::string ShellQuote(std::string_view word);

// "0s", "150ms", "1.5µs", "2m0s", "1h2m3.5s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// "2026-12-15T12:00:00.5Z": up to nine fraction digits, trailing zeros and a
// bare point dropped. With an offset other than zero the time is shown in
// that zone ("2026-12-15T13:00:00+01:00"); zero writes "Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t,
                          std::chrono::seconds offset = std::chrono::seconds(0));
// The same without any fraction: "2026-12-15T12:00:00Z".
std::string FormatRFC3339Seconds(std::chrono::system_clock::time_point t,
                                 std::chrono::seconds offset = std::chrono::seconds(0));

// Reads "2026-12-15T12:00:00Z", "2026-12-15T12:00:00.123+02:00" and the
// like: a fraction of any length is accepted (digits past nine are dropped),
// the zone is "Z" or ±hh:mm. When offset is given it receives the zone the
// text was written in. Errors start with "text: ".
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s,
                                                          std::chrono::seconds* offset = nullptr);

// "[a b c]"; "[]" for none.
std::string FormatList(const std::vector<std::string>& items);

}  // namespace qv::base
