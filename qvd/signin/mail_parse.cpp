/*
 * Checks recipient addresses and reduces a mail message to its subject and its text and HTML
 * bodies. ParseMail splits off the header block with ReadHeaders, decodes the subject with
 * DecodeWords and hands the rest to Body, which calls itself for the parts of a multipart. Bodies
 * and parts travel as views into the message and are copied when a leaf is decoded. An error in a
 * header block or a part fails the whole message. RelayRcpt and PlainAddress stand apart from this
 * path and share the dot-atom check.
 */
#include "qvd/signin/mail_parse.h"

#include <map>
#include <vector>

#include "base/base64.h"
#include "base/text.h"

namespace qv::signin {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) { return base::Trim(s, " \t"); }

// The characters of an atom (RFC 5322 atext); bytes of UTF-8 text count as
// atext too, as mail software writes them.
bool AText(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(char(c)) != std::string_view::npos;
}

// Takes runs of atext with single dots between them: "ann.b+tag" passes, while ".ann", "ann." and
// "ann..b" don't. Blanks, quotes, angle brackets and control characters aren't atext and are
// refused.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!AText(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  // Non-ASCII bytes must at least be well-formed UTF-8.
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s.substr(i));
    if (r.r == base::kRuneError && r.size == 1) return false;
    i += size_t(r.size);
  }
  return true;
}

}  // namespace

bool PlainAddress(std::string_view text) {
  // The last "@" splits the address. An earlier one lands in the first half, where DotAtom refuses
  // it: "ann@@example.com" fails on "ann@".
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  return DotAtom(text.substr(0, at)) && DotAtom(text.substr(at + 1));
}

std::optional<std::string> RelayRcpt(std::string_view arg) {
  if (arg.size() < 3 || base::Lower(arg.substr(0, 3)) != "to:") return std::nullopt;
  std::string_view rest = TrimBlanks(arg.substr(3));
  std::string_view addr;
  if (rest.starts_with('<')) {
    const size_t end = rest.find('>');
    if (end == std::string_view::npos) return std::nullopt;
    // Text after the ">" is ignored, be it parameters or further addresses. For "<>" end is 1, so
    // addr is empty and PlainAddress refuses it.
    addr = rest.substr(1, end - 1);
  } else {
    addr = rest.substr(0, rest.find_first_of(" \t"));
  }
  if (!PlainAddress(addr)) return std::nullopt;
  return std::string(addr);
}

namespace {

// Gives -1 for anything but a hex digit; callers must test for that before they join two digits
// into a byte.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An ISO-8859-1 byte equals its code point, so 0xE9 becomes U+00E9, written as C3 A9. The loop
// variable has to be unsigned, as a negative char would turn into a huge char32_t.
std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) base::AppendRune(out, char32_t(c));
  return out;
}

// One encoded word "=?charset?enc?text?=", or nothing when it isn't one
// this reader decodes.
std::optional<std::string> DecodeWord(std::string_view w) {
  if (!w.starts_with("=?") || !w.ends_with("?=") || w.size() < 8) return std::nullopt;
  std::string_view in = w.substr(2, w.size() - 4);
  const size_t q1 = in.find('?');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = in.find('?', q1 + 1);
  // The encoding must be exactly one character. A missing second "?" is caught here too, since
  // npos can't equal q1 + 2.
  if (q2 != q1 + 2) return std::nullopt;
  std::string charset = base::Lower(in.substr(0, q1));
  // A language suffix ("utf-8*en") names the same character set.
  if (size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  // Setting bit 0x20 lower-cases a letter: "B" (0x42) becomes "b" (0x62).
  const char enc = char(in[q1 + 1] | 0x20);
  std::string_view text = in.substr(q2 + 1);
  std::string raw;
  if (enc == 'b') {
    auto d = base::FromBase64Std(text);
    if (!d) return std::nullopt;
    raw = std::move(*d);
  } else if (enc == 'q') {
    for (size_t i = 0; i < text.size(); i++) {
      const char c = text[i];
      if (c == '_') {
        raw += ' ';
      } else if (c == '=') {
        // Two characters must follow the "=". In "bad=Z" it stands at index 3 of 5, so 3 + 2 >= 5
        // holds and the word is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int h = HexVal(text[i + 1]), l = HexVal(text[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        raw += char(h << 4 | l);
        i += 2;
      } else {
        raw += c;
      }
    }
  } else {
    return std::nullopt;
  }
  if (charset == "utf-8" || charset == "us-ascii") return raw;
  if (charset == "iso-8859-1") return Latin1ToUTF8(raw);
  return std::nullopt;
}

}  // namespace

// Walks the value as alternating runs of white space and tokens. White space is held back in
// pending_space until the next token shows whether it stays.
std::string DecodeWords(std::string_view value) {
  std::string out;
  bool last_word = false;  // the text so far ends in a decoded word
  std::string pending_space;
  size_t i = 0;
  while (i < value.size()) {
    // White space between two encoded words goes; elsewhere it stays.
    if (IsBlank(value[i]) || value[i] == '\r' || value[i] == '\n') {
      size_t j = i;
      while (j < value.size() && (IsBlank(value[j]) || value[j] == '\r' || value[j] == '\n')) j++;
      pending_space.assign(value.substr(i, j - i));
      i = j;
      continue;
    }
    size_t j = i;
    while (j < value.size() && !(IsBlank(value[j]) || value[j] == '\r' || value[j] == '\n')) j++;
    std::string_view token = value.substr(i, j - i);
    i = j;
    if (token.starts_with("=?") && token.ends_with("?=")) {
      auto word = DecodeWord(token);
      // One word that can't be decoded gives up on the whole value: the input is returned
      // unchanged and what out holds is discarded.
      if (!word) return std::string(value);
      // In "Hello =?us-ascii?q?there?= =?us-ascii?q?you?=" the first blank follows plain text and
      // stays, the second follows a decoded word and goes, which gives "Hello thereyou".
      if (!last_word) out += pending_space;
      out += *word;
      last_word = true;
    } else {
      out += pending_space;
      out += token;
      last_word = false;
    }
    pending_space.clear();
  }
  out += pending_space;
  return out;
}

namespace {

// One header block: names in lower case, each with its first value,
// continuation lines joined by one blank.
using Headers = std::map<std::string, std::string>;

// Splits text into lines without their LF or CR LF; the last line may lack
// its end.
struct Lines {
  std::string_view text;
  // Start of the next line. After Next it is just past the line returned, and ReadHeaders and
  // Parts read it to learn where a body or a part begins.
  size_t pos = 0;
  // Returns false once pos is at the end, so "a\n" is one line, with no empty line after it. ended
  // tells whether an LF closed the line.
  bool Next(std::string_view* line, bool* ended) {
    if (pos >= text.size()) return false;
    const size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    *ended = nl != std::string_view::npos;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (l.ends_with('\r')) l.remove_suffix(1);
    *line = l;
    return true;
  }
};

// Reads a header block up to its blank line; what follows is the body. A
// part of a multipart may also end right after its headers (an empty body,
// whose blank line the delimiter took).
base::Result<std::pair<Headers, std::string_view>> ReadHeaders(std::string_view text, bool part = false) {
  Lines lines{text};
  Headers h;
  std::string name, value;
  bool have = false;
  // Stores the header gathered so far. A header is complete only when the next line turns out not
  // to continue it, so this runs at the next header, at the blank line and at the end of a part.
  auto flush = [&] {
    if (have && !h.count(name)) h[name] = std::string(TrimBlanks(value));
    have = false;
  };
  std::string_view line;
  bool ended = false;
  while (lines.Next(&line, &ended)) {
    if (line.empty()) {
      flush();
      return std::make_pair(std::move(h), text.substr(lines.pos));
    }
    // This comes before the search for a colon because a continued line may hold one or lack one.
    // A line of blanks alone counts as continued too and doesn't end the block.
    if (IsBlank(line.front())) {
      if (!have) return base::New("mail: a header block that begins with a continued line");
      value += ' ';
      value += TrimBlanks(line);
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return base::New("mail: a malformed header line");
    std::string_view key = line.substr(0, colon);
    for (char c : key) {
      // The blank counts as well, so "Subject : x" is refused.
      if (c <= ' ' || c == 127) return base::New("mail: a malformed header name");
    }
    name = base::Lower(key);
    value.assign(TrimBlanks(line.substr(colon + 1)));
    have = true;
  }
  if (part) {
    flush();
    return std::make_pair(std::move(h), std::string_view());
  }
  return base::New("mail: the header block has no end");
}

// A parsed content type. The type and the parameter names are in lower case; the values keep their
// case, since a boundary is compared exactly.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

bool TokenChar(char c) {
  return c > ' ' && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// type/subtype with its ";name=value" parameters, values a token or a
// quoted string.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType m;
  size_t i = 0;
  // skip and token both move the shared i and stop at the end of v. token gives an empty view when
  // no token character stands at i, which the code below treats as an error.
  auto skip = [&] {
    while (i < v.size() && IsBlank(v[i])) i++;
  };
  auto token = [&] {
    const size_t from = i;
    while (i < v.size() && TokenChar(v[i])) i++;
    return v.substr(from, i - from);
  };
  skip();
  std::string_view t = token();
  if (t.empty()) return std::nullopt;
  m.type = base::Lower(t);
  if (i < v.size() && v[i] == '/') {
    i++;
    std::string_view sub = token();
    if (sub.empty()) return std::nullopt;
    m.type += "/" + base::Lower(sub);
  }
  for (;;) {
    skip();
    if (i >= v.size()) break;
    if (v[i] != ';') return std::nullopt;
    i++;
    skip();
    if (i >= v.size()) break;  // a trailing ";" is harmless
    std::string_view key = token();
    // No blank may stand before the "=", nor after it, where the value's token would be empty:
    // "charset = utf-8" doesn't parse.
    if (key.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
    i++;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      i++;
      bool closed = false;
      while (i < v.size()) {
        const char c = v[i++];
        // A backslash takes the next character as it is, so an escaped quote doesn't close the
        // string. A backslash at the very end is added itself, and the string then fails as
        // unclosed.
        if (c == '\\' && i < v.size()) {
          value += v[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view tv = token();
      if (tv.empty()) return std::nullopt;
      value.assign(tv);
    }
    const std::string k = base::Lower(key);
    // The first of two parameters with the same name wins, as with headers.
    if (!m.params.count(k)) m.params[k] = std::move(value);
  }
  return m;
}

base::Result<std::string> QuotedPrintable(std::string_view body) {
  std::string out;
  Lines lines{body};
  std::string_view line;
  bool ended = false;
  while (lines.Next(&line, &ended)) {
    line = base::Trim(line, " \t");
    bool soft = false;
    // A final "=" is a soft line break: it is removed and no line end is written. "d=" followed by
    // "=3De" comes out as "d=e".
    if (line.ends_with('=')) {
      soft = true;
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] != '=') {
        out += line[i];
        continue;
      }
      // A digit past the end of the line reads as -1, so a lone "=4" there fails just as "=ZZ"
      // does.
      const int h = i + 1 < line.size() ? HexVal(line[i + 1]) : -1;
      const int l = i + 2 < line.size() ? HexVal(line[i + 2]) : -1;
      if (h < 0 || l < 0) return base::New("mail: a broken quoted-printable escape");
      out += char(h << 4 | l);
      i += 2;
    }
    // Line ends come out as LF even where the message had CR LF, and a last line without one gets
    // none.
    if (!soft && ended) out += '\n';
  }
  return out;
}

base::Result<std::string> Decoded(const Headers& h, std::string_view body) {
  std::string enc;
  if (auto it = h.find("content-transfer-encoding"); it != h.end()) enc = base::Lower(base::TrimSpace(it->second));
  std::string out;
  if (enc == "base64") {
    // Base64 bodies are folded into lines, so the line ends are taken out before decoding.
    std::string flat;
    for (char c : body)
      if (c != '\r' && c != '\n') flat += c;
    auto d = base::FromBase64Std(flat);
    if (!d) return base::New("mail: a part that isn't base64");
    out = std::move(*d);
  } else if (enc == "quoted-printable") {
    QV_ASSIGN(out, QuotedPrintable(body));
  } else {
    // No encoding, or a name other than the two above, leaves the body as it stands.
    out.assign(body);
  }
  // A longer part is shortened, not refused.
  if (out.size() > kMailPartBytes) out.resize(kMailPartBytes);
  return out;
}

// The raw parts of a multipart body between its "--boundary" lines.
base::Result<std::vector<std::string_view>> Parts(std::string_view body, const std::string& boundary) {
  const std::string dash = "--" + boundary;
  std::vector<std::string_view> parts;
  Lines lines{body};
  std::string_view line;
  bool ended = false;
  bool in_part = false;
  // Offsets into body. With boundary "b" and the body "--b\nx\n--b--", both start at 4, the line
  // "x" moves part_to to 5, and the part is "x" without its LF.
  size_t part_from = 0, part_to = 0;
  for (;;) {
    const size_t at = lines.pos;
    if (!lines.Next(&line, &ended)) break;
    const std::string_view bare = base::Trim(line, " \t");
    const bool close = bare == dash + "--";
    // The whole line has to match, so "--b1x" is no delimiter for the boundary "b1" and stays part
    // of the content.
    if (bare == dash || close) {
      // Lines before the first delimiter belong to no part and are skipped. The return at the
      // closing one leaves whatever follows it unread.
      if (in_part) parts.push_back(body.substr(part_from, part_to - part_from));
      if (close) return parts;
      in_part = true;
      part_from = part_to = lines.pos;
      continue;
    }
    // A part's body ends before the line end that comes before the next
    // delimiter: that line end belongs to the delimiter.
    if (in_part) part_to = at + line.size();
  }
  return base::New("mail: a multipart without its closing delimiter");
}

// Handles one header block with its body. A leaf sets text or html by its type, and other types
// set neither; a multipart collects from its parts.
base::Status Body(const Headers& h, std::string_view body, int depth, std::string* text, std::string* html) {
  std::string ct = "text/plain";
  if (auto it = h.find("content-type"); it != h.end() && !TrimBlanks(it->second).empty()) ct = it->second;
  auto mt = ParseMediaType(ct);
  if (!mt) return base::New("mail: a content type that doesn't parse");
  if (mt->type.starts_with("multipart/")) {
    auto b = mt->params.find("boundary");
    // The top level has depth 0, so multiparts at depths 0 to 3 are read and one at depth 4 is
    // refused. A leaf at depth 4 is fine, as this test is for multiparts only.
    if (depth > kMailMaxDepth || b == mt->params.end() || b->second.empty()) {
      return base::New("a multipart without its boundary, or too deep");
    }
    QV_ASSIGN(auto parts, Parts(body, b->second));
    for (std::string_view part : parts) {
      QV_ASSIGN(auto hb, ReadHeaders(part, true));
      // Each part fills strings of its own, so that a later part can't overwrite a body already
      // found. An empty body doesn't take the place, and the next part may still fill it.
      std::string t, x;
      QV_TRY(Body(hb.first, hb.second, depth + 1, &t, &x));
      if (text->empty()) *text = std::move(t);
      if (html->empty()) *html = std::move(x);
    }
    return base::Ok();
  }
  // Decoding comes before the look at the type, so an attachment with broken base64 fails the
  // message even though its content would be dropped.
  QV_ASSIGN(std::string decoded, Decoded(h, body));
  if (mt->type == "text/html") {
    *html = std::move(decoded);
  } else if (mt->type == "text/plain") {
    *text = std::move(decoded);
  }
  return base::Ok();
}

}  // namespace

base::Result<ParsedMail> ParseMail(std::string_view message) {
  QV_ASSIGN(auto hb, ReadHeaders(message));
  ParsedMail m;
  // A message without a subject is accepted and leaves m.subject empty.
  if (auto it = hb.first.find("subject"); it != hb.first.end()) m.subject = DecodeWords(it->second);
  QV_TRY(Body(hb.first, hb.second, 0, &m.text, &m.html));
  if (m.text.empty() && m.html.empty()) return base::New("no text or HTML body");
  return m;
}

}  // namespace qv::signin
