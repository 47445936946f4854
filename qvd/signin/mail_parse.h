// Reading what an app's sign-in service hands the mail relay: the one
// recipient of a RCPT line, and of a whole Internet message only its
// subject and its plain-text and HTML bodies. Everything else a message
// carries (its From, To, Cc, Reply-To, attachments) is dropped: the relay
// sends as the app, to the one recipient it was given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::signin {

// The address of a RCPT argument ("TO:<a@b.example> NOTIFY=NEVER"): the
// text in angle brackets, or up to the first blank; it must be one plain
// address (a dot-atom, "@", a dot-atom) spelled exactly as given.
std::optional<std::string> RelayRcpt(std::string_view arg);
// Whether text is one address in the plain form RelayRcpt takes.
bool PlainAddress(std::string_view text);

struct ParsedMail {
  std::string subject;  // encoded words decoded
  std::string text;
  std::string html;
};

// Multiparts nest at most this deep below the top level.
inline constexpr int kMailMaxDepth = 3;
// At most this many decoded bytes of one part are kept.
inline constexpr size_t kMailPartBytes = 262144;

// The message (lines ended by LF or CR LF): a header block, a blank line,
// the body. Base64 and quoted-printable parts are decoded, character sets
// are left as they are; a message with neither a text nor an HTML body is
// an error.
base::Result<ParsedMail> ParseMail(std::string_view message);

// A header value with its RFC 2047 encoded words (UTF-8, US-ASCII,
// ISO-8859-1; B and Q) decoded; the value as it is when one can't be.
std::string DecodeWords(std::string_view value);

}  // namespace qv::signin
