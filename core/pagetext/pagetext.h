// Untrusted text made safe to show on one line: names of apps and pages,
// titles read from HTML, and reasons and messages that come from apps,
// builds, outside services and other computers. Stateless; every function
// is safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace qv::pagetext {

// The cleaned text cut to at most 80 code points (trailing white space
// trimmed after the cut, no ellipsis). Cleaning drops invalid UTF-8 bytes,
// U+FFFD, control characters other than white space and every format
// character (zero-width spaces and joiners, direction marks, embeddings,
// overrides, isolates, the byte order mark, soft hyphens), then folds every
// run of Unicode white space to one space and trims both ends.
std::string Clean(std::string_view s);

// The cleaned text; when longer than 600 code points, its first 600 with
// trailing white space trimmed and "…" added.
std::string Phrase(std::string_view s);

// The text of the first title element of an HTML document, character
// references decoded, white-space runs folded to one space and trimmed;
// "" when there is none. Not cleaned or cut further.
std::string Title(std::string_view html);

// Clean of the title of the HTML page at path: the name must end in .html
// or .htm (any case), the path itself (not through a link) must be a
// regular file, and only its first 64 KiB are read. "" on any failure.
std::string FileTitle(const std::string& path);

}  // namespace qv::pagetext
