/*
 * Checks git links, hosts, refs and tokens by their text alone, with no network lookup, and brings
 * links and hosts to one normal form. ParseGitURL refuses forbidden characters first, splits the
 * rest at the first slash, passes the front to NormalizeGitHost and the back to EscapedPath, then
 * joins the results into the link that is kept. NormalizeGitHost relies on GitHostnameOK for the
 * name and handles the port itself. The patterns are function-local statics, compiled on first use
 * and shared by later calls.
 */
#include "core/api/git.h"

#include <arpa/inet.h>

#include <re2/re2.h>

#include "base/hex.h"
#include "base/text.h"

namespace qv::api {

const base::Err ErrGitURL = base::New("not an https link to a git repository on a public host name");

namespace {

// One DNS label: 1 to 63 characters, with no hyphen at either end. The optional group lets a
// single character such as "a" pass.
const re2::RE2& LabelRE() {
  static const re2::RE2 re(R"(^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$)");
  return re;
}
// The last label must start with a letter, which refuses "example.123" and dotted numbers that
// inet_pton does not read as an address.
const re2::RE2& TLDRE() {
  static const re2::RE2 re(R"(^[a-z][a-z0-9-]*$)");
  return re;
}
// At most five digits, so the std::stoi that follows can neither throw nor overflow.
const re2::RE2& PortRE() {
  static const re2::RE2 re(R"(^[0-9]{1,5}$)");
  return re;
}
const re2::RE2& HostRE() {
  static const re2::RE2 re(R"(^[a-z0-9.-]{1,253}(:[0-9]{1,5})?$)");
  return re;
}
const re2::RE2& RefRE() {
  static const re2::RE2 re(R"(^[A-Za-z0-9._/-]{1,200}$)");
  return re;
}
const re2::RE2& TokenRE() {
  static const re2::RE2 re(R"(^[\x21-\x7e]{1,512}$)");
  return re;
}
// A percent-escaped control character anywhere in a link.
const re2::RE2& CtlEscRE() {
  static const re2::RE2 re(R"(%(?i:[01][0-9a-f]|7f))");
  return re;
}

// True for space and everything below it, the backslash, DEL and every byte above "~", so a link
// that passes is plain ASCII.
bool Controlish(unsigned char c) { return c <= ' ' || c == 127 || c == '\\' || c > 126; }

bool Match(std::string_view s, const re2::RE2& re) { return re2::RE2::FullMatch(s, re); }

// What may stand unescaped in a URL path.
bool PathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path in its escaped form: escapes that are there are kept as written,
// other characters a path may not hold are escaped. A broken escape fails.
std::optional<std::string> EscapedPath(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "a%4" fails here before raw[i + 2] is read.
      if (i + 2 >= raw.size() || base::HexDigit(raw[i + 1]) < 0 || base::HexDigit(raw[i + 2]) < 0) return std::nullopt;
      // The escape is copied whole, so "%2f" keeps its lower-case digits and its "%" is not
      // escaped again.
      out.append(raw.substr(i, 3));
      i += 2;
    } else if (PathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits, then low four: "|" is 0x7C and becomes "%7C".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IPAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise, so the host is copied.
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

// Expects lower case, since the label pattern has no capitals; NormalizeGitHost lowers the host
// before it calls this.
bool GitHostnameOK(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h == "localhost" || h.ends_with(".localhost")) return false;
  if (IPAddress(h)) return false;
  size_t labels = 0;
  std::string_view last;
  std::string_view rest = h;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    // An empty label fails too, so "a..com" and a name with a trailing dot are refused.
    if (!Match(label, LabelRE())) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2 && Match(last, TLDRE());
}

std::optional<std::string> NormalizeGitHost(std::string_view host) {
  std::string h = base::Lower(host);
  size_t colon = h.find(':');
  std::string name = h.substr(0, colon);
  if (!GitHostnameOK(name)) return std::nullopt;
  if (colon == std::string::npos) return name;
  std::string port = h.substr(colon + 1);
  if (!Match(port, PortRE())) return std::nullopt;
  // Read as decimal, so "08443" gives 8443 and to_string below writes it without the zero.
  int n = std::stoi(port);
  if (n < 1 || n > 65535) return std::nullopt;
  if (n == 443) return name;
  return name + ":" + std::to_string(n);
}

bool GitHostOK(std::string_view host) {
  return NormalizeGitHost(host).has_value() && Match(base::Lower(host), HostRE());
}

bool GitRefOK(std::string_view ref) {
  if (!Match(ref, RefRE())) return false;
  // The pattern needs at least one character, so front() has one to read. A leading "-" could pass
  // for an option on a git command line.
  if (ref.front() == '-' || ref.front() == '/') return false;
  return ref.find("..") == std::string_view::npos && ref.find("@{") == std::string_view::npos;
}

bool GitTokenOK(std::string_view token) { return Match(token, TokenRE()); }

base::Result<GitLink> ParseGitURL(std::string_view raw) {
  if (raw.size() > 2048) return ErrGitURL;
  for (char c : raw)
    if (Controlish(static_cast<unsigned char>(c))) return ErrGitURL;
  constexpr std::string_view kScheme = "https://";
  if (!base::Lower(raw.substr(0, kScheme.size())).starts_with(kScheme)) return ErrGitURL;
  // Refused anywhere in the link, path included, so no user name, query or fragment gets through.
  if (raw.find_first_of("#?@") != std::string_view::npos) return ErrGitURL;
  if (re2::RE2::PartialMatch(raw, CtlEscRE())) return ErrGitURL;

  std::string_view rest = raw.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('%') != std::string_view::npos) return ErrGitURL;

  auto host = NormalizeGitHost(authority);
  if (!host) return ErrGitURL;
  auto escaped = EscapedPath(path);
  if (!escaped) return ErrGitURL;

  std::string p = *escaped;
  auto trim_slashes = [&p] {
    while (!p.empty() && p.back() == '/') p.pop_back();
  };
  // Every final ".git" goes, so that the link kept reads back as itself
  // when a fetch reads it again.
  trim_slashes();
  while (p.ends_with(".git")) {
    p.resize(p.size() - 4);
    trim_slashes();
  }
  // Empty when there was no path or nothing but slashes and ".git": "/.git/.git" shrinks to
  // "/.git", then to nothing.
  if (p.empty() || p.front() != '/') return ErrGitURL;

  GitLink link;
  link.host = *host;
  size_t colon = host->find(':');
  link.hostname = host->substr(0, colon);
  link.port = colon == std::string::npos ? 443 : std::stoi(host->substr(colon + 1));
  link.url = std::string(kScheme) + *host + p;
  // The link kept is the escaped one, read again at every fetch: it must be
  // a link this reads too, not one the escapes made too long.
  if (link.url.size() > 2048) return ErrGitURL;
  // p starts with "/", so rfind finds one. The cut comes before decoding, so an escaped slash does
  // not split the name.
  std::string last = p.substr(p.rfind('/') + 1);
  link.name = base::PercentUnescape(last).value_or(last);
  return link;
}

}  // namespace qv::api
