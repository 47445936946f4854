/*
 * Takes an image reference apart from its ends: the digest after "@", then the tag, then the
 * registry domain, and what is left is the path. Each piece is checked once it is cut off, while
 * the path is checked last, after the default domain and "library/" have been filled in. The
 * Reference methods only join these fields again and check nothing themselves.
 */
#include "qvd/registry/reference.h"

#include <cctype>

namespace qv::registry {

namespace {

bool PathComponentOK(std::string_view c) {
  // [a-z0-9]+ with single separators (".", "_", "__", "-"s) between runs.
  if (c.empty() || c.size() > 255) return false;
  // Upper case gets past this test, but the loop below takes only lower case and digits, so "Node"
  // is still refused.
  if (!std::isalnum(static_cast<unsigned char>(c.front())) || !std::isalnum(static_cast<unsigned char>(c.back()))) {
    return false;
  }
  for (size_t i = 0; i < c.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(c[i]);
    if (std::islower(ch) || std::isdigit(ch)) continue;
    if (ch == '.' || ch == '_' || ch == '-') {
      // Looking at c[i + 1] stays inside the view: the last character is alphanumeric, so a
      // separator always has a character after it.
      if (ch == '.' && (c[i + 1] == '.' || c[i + 1] == '_' || c[i + 1] == '-')) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool DomainOK(std::string_view d) {
  if (d.empty()) return false;
  if (d.front() == '[') {  // an IPv6 address with a port
    size_t close = d.find(']');
    // With "[" at 0, close > 1 demands something between the brackets, so "[]" is refused.
    return close != std::string_view::npos && close > 1;
  }
  for (unsigned char ch : d) {
    if (!(std::isalnum(ch) || ch == '.' || ch == '-' || ch == ':')) return false;
  }
  return true;
}

bool TagOK(std::string_view t) {
  if (t.empty() || t.size() > 128) return false;
  if (!(std::isalnum(static_cast<unsigned char>(t[0])) || t[0] == '_')) return false;
  for (unsigned char ch : t) {
    if (!(std::isalnum(ch) || ch == '_' || ch == '.' || ch == '-')) return false;
  }
  return true;
}

}  // namespace

bool DigestOK(std::string_view text) {
  // 71 is the 7 characters of "sha256:" plus 64 hex digits. The store turns those digits into a
  // file name, so nothing but hex may pass here.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (unsigned char ch : text.substr(7)) {
    if (!(std::isdigit(ch) || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::string Reference::Name() const { return domain + "/" + path; }

std::string Reference::String() const {
  if (!digest.empty()) return Name() + "@" + digest;
  return Name() + ":" + (tag.empty() ? std::string("latest") : tag);
}

std::string Reference::ApiHost() const { return domain == kDefaultDomain ? std::string(kDefaultApiHost) : domain; }

std::string Reference::Pinned() const { return digest.empty() ? std::string() : Name() + "@" + digest; }

base::Result<Reference> ParseReference(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::New("registry: " + std::string(why) + " in image reference \"" + std::string(text) + "\"");
  };
  if (text.empty() || text.size() > 4096) return bad("bad length");
  Reference r;
  std::string_view rest = text;
  // The digest goes first because it holds a ":" of its own, which the search for the tag would
  // otherwise find.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    r.digest = std::string(rest.substr(at + 1));
    rest = rest.substr(0, at);
    if (!DigestOK(r.digest)) return bad("a digest that is not sha256");
  }
  // A tag is after the last ":" that comes after the last "/".
  size_t slash = rest.rfind('/');
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    r.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    if (!TagOK(r.tag)) return bad("a bad tag");
  }
  size_t first = rest.find('/');
  std::string_view head = rest.substr(0, first);
  if (first != std::string_view::npos &&
      (head.find('.') != std::string_view::npos || head.find(':') != std::string_view::npos || head == "localhost" ||
       head.starts_with('['))) {
    r.domain = std::string(head);
    rest = rest.substr(first + 1);
    if (!DomainOK(r.domain)) return bad("a bad registry domain");
  } else {
    r.domain = std::string(kDefaultDomain);
  }
  // This comes before the "library/" rule, so that "index.docker.io/node" also becomes
  // docker.io/library/node.
  if (r.domain == "index.docker.io") r.domain = std::string(kDefaultDomain);
  r.path = std::string(rest);
  if (r.domain == kDefaultDomain && r.path.find('/') == std::string::npos) r.path = "library/" + r.path;
  size_t pos = 0;
  for (;;) {
    size_t end = r.path.find('/', pos);
    // An empty component fails here too, so "a//b" and a trailing "/" are refused.
    if (!PathComponentOK(std::string_view(r.path).substr(pos, end == std::string::npos ? std::string::npos : end - pos))) {
      return bad("a bad name");
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return r;
}

}  // namespace qv::registry
