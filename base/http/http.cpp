/*
 * Holds the parts of HTTP that need no connection: a header list searched without regard to case,
 * date writing and reading, entity tag matching, reason phrases and the small parsers declared in
 * wire.h. The functions keep nothing between calls; results depend on the arguments and, for
 * headers, on the one ordered list inside the object. Input that can't be parsed comes back as an
 * empty optional or as no match rather than as an error value, so callers must test for it.
 */
#include "base/http/http.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/http/wire.h"
#include "base/text.h"

namespace qv::http {

const base::Err ErrBodyTooLarge = base::New("http: body too large");
const base::Err ErrTimeout = base::New("http: no answer in time");

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// The new field goes to the end of the list, not to the place of the old one. Del must run first:
// it still needs name, which Add takes away, and it would erase the new field too.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

// The view must not point into this list's own fields, because erasing shifts later fields over
// removed ones while names are still being compared.
void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFold(f.name, name); });
}

// A field present with an empty value also gives ""; Has tells the two cases apart.
std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_)
    if (base::EqualFold(f.name, name)) return f.value;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_)
    if (base::EqualFold(f.name, name)) out.push_back(f.value);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFold(f.name, name); });
}

// Worked out by hand rather than through gmtime_r and strftime, which take
// the time zone's lock and read the locale on every answer.
std::string HTTPDate(time_t t) {
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int64_t secs = int64_t(t);
  // Rounds down, not toward zero, so that rem stays within 0 to 86399 before 1970 too: secs = -1
  // gives day -1 and rem 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // The civil date of a day count (proleptic Gregorian, eras of 400 years).
  int64_t z = days + 719468;
  // z counts from 0000-03-01. Starting years in March puts the leap day last, so it shifts no
  // other month. Day 0 gives z = 719468, era 4 and doe 135080, then yoe 369, doy 306 and mp 10,
  // which is 1 January 1970.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing, to get a year of 0 to 399. The last term matters only
  // on the era's final day: 146096 - 100 + 4 - 1 = 145999 gives 399, where 146000 would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 153 days, which this formula and the next use to find month and
  // day without a table.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The remainder is negative before 1970: day -1 gives 6, which is "Wed" in kDays.
  int64_t wday = ((days % 7) + 7) % 7;
  if (year < 0 || year > 9999) {
    // No such date in the form; the same text strftime gives.
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }
  // Exactly the 29 bytes of the form with no terminating zero, hence the explicit length at the
  // return.
  char out[29];
  // Holds only for 0 to 99; the year check above keeps year / 100 within that.
  auto two = [](char* at, int64_t v) {
    at[0] = char('0' + v / 10);
    at[1] = char('0' + v % 10);
  };
  std::memcpy(out, kDays + 3 * wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, day);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths + 3 * (month - 1), 3);
  out[11] = ' ';
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, rem / 3600);
  out[19] = ':';
  two(out + 20, rem / 60 % 60);
  out[22] = ':';
  two(out + 23, rem % 60);
  std::memcpy(out + 25, " GMT", 4);
  return std::string(out, sizeof out);
}

std::optional<time_t> ParseHTTPDate(std::string_view s) {
  if (s.empty()) return std::nullopt;  // the usual case: no such header
  const std::string text(s);
  static constexpr const char* forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                          "%a %b %e %H:%M:%S %Y"};
  for (const char* f : forms) {
    // A fresh tm for each form, as a failed strptime may leave fields set.
    struct tm tm {};
    const char* end = strptime(text.c_str(), f, &tm);
    // The form must use up the text, so trailing characters reject it. timegm reads the fields as
    // UTC whatever the local time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

namespace {

// The opaque tags of a list ("*" stands for any), with whether each is weak.
struct Tag {
  std::string_view text;  // with its quotes
  bool weak = false;
};

// The tags are views into s and must not outlive it. Tags read before a malformed part are kept:
// "a", b, "c" gives only "a".
std::vector<Tag> ParseTags(std::string_view s, bool* any) {
  std::vector<Tag> out;
  *any = false;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) i++;
    if (i >= s.size()) break;
    if (s[i] == '*') {
      *any = true;
      i++;
      continue;
    }
    Tag t;
    if (s.substr(i, 2) == "W/") {
      t.weak = true;
      i += 2;
    }
    // The W/ may have been the end of the list, so the bound is checked again.
    if (i >= s.size() || s[i] != '"') break;  // malformed: stop reading
    size_t end = s.find('"', i + 1);
    if (end == std::string_view::npos) break;
    t.text = s.substr(i, end - i + 1);
    out.push_back(t);
    i = end + 1;
  }
  return out;
}

}  // namespace

// The W/ prefix is set aside on both sides and only the quoted texts are compared. List W/"a"
// holds "a" with weak_ok but not without it, where both must be strong. A "*" matches before the
// tag is looked at, even a weak one.
bool ETagListHas(std::string_view list, std::string_view etag, bool weak_ok) {
  const bool etag_weak = etag.substr(0, 2) == "W/";
  if (etag_weak) etag.remove_prefix(2);
  bool any = false;
  auto tags = ParseTags(list, &any);
  if (any) return true;
  for (const auto& t : tags)
    if (t.text == etag && (weak_ok || (!t.weak && !etag_weak))) return true;
  return false;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace qv::http

// Helpers of wire.h.
namespace qv::http {

// Never empty: a status without a phrase, such as 299, gives "status code 299".
std::string ReasonFor(int status) {
  std::string_view t = StatusText(status);
  return t.empty() ? "status code " + std::to_string(status) : std::string(t);
}

// Looks at whole comma-separated tokens in every Connection field: "keep-alive, Close" counts,
// "closed" doesn't.
bool ConnectionClose(const Headers& h) {
  for (const std::string& v : h.Values("Connection")) {
    size_t i = 0;
    // An empty value goes round once with an empty token, which matches nothing; after the last
    // token i is size() + 1 and the loop ends.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view tok(v.data() + i, j - i);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (base::EqualFold(tok, "close")) return true;
      i = j + 1;
    }
  }
  return false;
}

// Nineteen digits can't overflow: 9999999999999999999 is below 2^64, though above the int64_t
// maximum. Signs, spaces and longer values are refused, even when the extra digits are leading
// zeros.
std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The brackets keep the port apart from an IPv6 address's own colons: "::1" and 80 give
// "[::1]:80". The caller sets v6 and passes host without brackets.
std::string HostPort(const std::string& host, bool v6, int port) {
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace qv::http
