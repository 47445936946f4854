/*
 * Reads a mount table in the mountinfo format into pairs of mount point and source, and answers
 * lookups from them. ReadMountinfo does the parsing; the lookups read the table anew on each call,
 * so an answer is a snapshot, and they hand a read error on instead of a partial answer.
 */
#include "qvd/storage/mounts.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fd.h"
#include "base/text.h"

namespace qv::storage {

namespace {

// Lines of the table may be long (a mount with many options); longer ones
// than this are no mount of ours.
constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Decodes backslash and three octal digits into one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space.
// Anything else, such as a cut-off escape or a value above 0377, is kept as it stands.
std::string UnescapeMount(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      auto octal = [](char ch) { return ch >= '0' && ch <= '7'; };
      if (octal(a) && octal(b) && octal(c)) {
        int v = (a - '0') * 64 + (b - '0') * 8 + (c - '0');
        if (v <= 0377) {
          out.push_back(static_cast<char>(v));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

Mountinfo ReadMountinfo(const std::string& path) {
  Mountinfo m;
  std::unique_ptr<FILE, int (*)(FILE*)> f(::fopen(path.c_str(), "re"), ::fclose);
  if (!f) {
    m.err = base::SysErr("open " + path, errno);
    return m;
  }
  std::string line;
  char buf[4096];
  bool too_long = false;
  for (;;) {
    // Cleared first, so a failed read can't report an older call's error.
    errno = 0;
    if (::fgets(buf, sizeof buf, f.get()) == nullptr) {
      if (::ferror(f.get())) m.err = base::SysErr("read " + path, errno ? errno : EIO);
      break;
    }
    std::string_view part(buf);
    const bool ends = !part.empty() && part.back() == '\n';
    if (ends) part.remove_suffix(1);
    if (!too_long) line.append(part);
    // The rest of an overlong line is still read up to its newline, then the line is dropped
    // whole, so its tail isn't parsed as a line of its own.
    if (line.size() > kMaxLine) too_long = true;
    // A line longer than buf arrives in pieces; a last line without a newline is ended by the end
    // of the file.
    if (!ends && !::feof(f.get())) continue;
    if (!too_long) {
      std::string_view l(line);
      // The number of optional fields before the dash varies, so the source is counted from the
      // dash and the mount point from the start.
      const size_t dash = l.find(" - ");
      if (dash != std::string_view::npos) {
        auto before = Fields(l.substr(0, dash));
        auto after = Fields(l.substr(dash + 3));
        if (before.size() >= 5 && after.size() >= 2)
          m.pairs.push_back({UnescapeMount(before[4]), UnescapeMount(after[1])});
      }
    }
    line.clear();
    too_long = false;
  }
  return m;
}

base::Result<std::string> MountSource(const std::string& folder, const std::string& table) {
  Mountinfo m = ReadMountinfo(table);
  if (m.err) return m.err;
  std::string want = base::CleanSlashPath(folder);
  std::string source;
  // No break: with mounts stacked on one folder the last listed wins. No match leaves source
  // empty, which is not an error.
  for (const MountPair& p : m.pairs)
    if (p.point == want) source = p.source;
  return source;
}

base::Result<std::vector<std::string>> MountPoints(const std::string& table) {
  Mountinfo m = ReadMountinfo(table);
  if (m.err) return m.err;
  std::vector<std::string> out;
  out.reserve(m.pairs.size());
  for (MountPair& p : m.pairs) out.push_back(std::move(p.point));
  return out;
}

base::Result<std::vector<std::string>> MountPointsUnder(const std::string& folder, const std::string& table) {
  QV_ASSIGN(std::vector<std::string> all, MountPoints(table));
  // The slash keeps /srv/ab out of the answer for /srv/a, and leaves out the folder itself.
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  std::vector<std::string> out;
  for (std::string& p : all)
    if (p.starts_with(prefix)) out.push_back(std::move(p));
  // Longest path first puts a nested mount ahead of the one it sits in; equal lengths keep the
  // table's order.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace qv::storage
