#include "core/pagetext/pagetext.h"

#include <fcntl.h>
#include <gumbo.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/text.h"

namespace qv::pagetext {

namespace {

constexpr size_t kCleanMax = 80;
constexpr size_t kPhraseMax = 600;
constexpr size_t kFileTitleRead = 64 * 1024;

bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }


// Whether a code point is dropped outright: what cannot be valid UTF-8
// (invalid bytes decode as U+FFFD, which goes too), controls that are not
// white space, and the invisible format characters that can hide or
// reorder text (category Cf).
bool Dropped(char32_t r) {
  if (r == base::kRuneError) return true;
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) return true;
  auto type = u_charType(static_cast<UChar32>(r));
  if (type == U_FORMAT_CHAR) return true;
  if (type == U_CONTROL_CHAR && !IsSpace(r)) return true;
  return false;
}

// Folds white space to single spaces between words, after drop (when
// given) has taken out what must not survive. Returns code points, so
// callers can cut by character count.
std::u32string Fold(std::string_view s, bool (*drop)(char32_t)) {
  std::u32string out;
  bool pending_space = false;
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(r.size > 0 ? r.size : 1));
    if (drop && drop(r.r)) continue;
    if (IsSpace(r.r)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += U' ';
    pending_space = false;
    out += r.r;
  }
  return out;
}

std::string Encode(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) base::AppendRune(out, r);
  return out;
}

std::u32string CutTrimmed(std::u32string s, size_t max) {
  if (s.size() <= max) return s;
  s.resize(max);
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

// Whether a start tag as written ("<title/>", "<title a=b/>") ends in the
// self-closing state of an HTML tokenizer: a "/" just before ">" counts
// unless it belongs to an unquoted attribute value.
bool SelfClosing(std::string_view tag) {
  if (tag.size() < 2 || tag.back() != '>') return false;
  enum { kName, kBeforeAttr, kAttrName, kAfterAttrName, kBeforeValue, kDq, kSq, kUnquoted, kAfterValue } st = kName;
  bool slash = false;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  for (size_t i = 1; i + 1 < tag.size(); ++i) {
    char c = tag[i];
    slash = false;
    switch (st) {
      case kName:
      case kAttrName:
      case kAfterAttrName:
      case kBeforeAttr:
      case kAfterValue:
        if (c == '/') {
          slash = true;
          st = kBeforeAttr;
        } else if (ws(c)) {
          st = st == kAttrName ? kAfterAttrName : (st == kName || st == kAfterValue) ? kBeforeAttr : st;
        } else if (c == '=' && (st == kAttrName || st == kAfterAttrName)) {
          st = kBeforeValue;
        } else if (st != kName) {
          st = kAttrName;
        }
        break;
      case kBeforeValue:
        if (c == '"') st = kDq;
        else if (c == '\'') st = kSq;
        else if (!ws(c)) st = kUnquoted;
        break;
      case kDq:
        if (c == '"') st = kAfterValue;
        break;
      case kSq:
        if (c == '\'') st = kAfterValue;
        break;
      case kUnquoted:
        if (ws(c)) st = kBeforeAttr;
        break;
    }
  }
  return slash;
}

struct Found {
  const GumboNode* node = nullptr;
  size_t offset = 0;
};

// The title element that starts first in the source. Tree order is not
// source order once the parser moves nodes about (foster parenting), so
// offsets decide.
void FindTitle(const GumboNode* n, Found& best) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector* kids = nullptr;
  if (n->type == GUMBO_NODE_DOCUMENT) {
    kids = &n->v.document.children;
  } else {
    const GumboElement& e = n->v.element;
    if (e.tag == GUMBO_TAG_TITLE && e.original_tag.length > 0) {
      size_t off = e.start_pos.offset;
      if (!best.node || off < best.offset) best = {n, off};
    }
    kids = &e.children;
  }
  for (unsigned i = 0; i < kids->length; ++i) FindTitle(static_cast<const GumboNode*>(kids->data[i]), best);
}

struct Parsed {
  GumboOutput* out;
  explicit Parsed(std::string_view html)
      : out(gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size())) {}
  ~Parsed() {
    if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

}  // namespace

std::string Clean(std::string_view s) { return Encode(CutTrimmed(Fold(s, Dropped), kCleanMax)); }

std::string Phrase(std::string_view s) {
  std::u32string r = Fold(s, Dropped);
  if (r.size() <= kPhraseMax) return Encode(r);
  r = CutTrimmed(std::move(r), kPhraseMax);
  return Encode(r) + "\xe2\x80\xa6";
}

std::string Title(std::string_view html) {
  // A self-closing <title/> names no title, yet a tree parser opens a title
  // element at it and reads on as its text. Look again in what follows it,
  // as a tokenizer would.
  while (!html.empty()) {
    Parsed p(html);
    if (!p.out) return "";
    Found f;
    FindTitle(p.out->document, f);
    if (!f.node) return "";
    const GumboElement& e = f.node->v.element;
    std::string_view tag(e.original_tag.data, e.original_tag.length);
    if (SelfClosing(tag)) {
      size_t next = f.offset + tag.size();
      if (next <= f.offset || next > html.size()) return "";
      html.remove_prefix(next);
      continue;
    }
    // The text that follows the start tag, up to the first thing that is
    // not text (the end tag, normally).
    std::string text;
    for (unsigned i = 0; i < e.children.length; ++i) {
      const GumboNode* c = static_cast<const GumboNode*>(e.children.data[i]);
      if (c->type != GUMBO_NODE_TEXT && c->type != GUMBO_NODE_WHITESPACE && c->type != GUMBO_NODE_CDATA) break;
      text += c->v.text.text;
    }
    return Encode(Fold(text, nullptr));
  }
  return "";
}

std::string FileTitle(const std::string& path) {
  std::string_view last(path);
  if (auto slash = last.find_last_of('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  auto dot = last.find_last_of('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(last.substr(dot));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext != ".html" && ext != ".htm") return "";

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Non-blocking so a pipe swapped in after the lstat cannot stall us; the
  // check on the open file settles what it really is.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string buf;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    buf.resize(kFileTitleRead);
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got = 0;
        buf.clear();
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
  }
  ::close(fd);
  if (buf.empty()) return "";
  return Clean(Title(buf));
}

}  // namespace qv::pagetext
