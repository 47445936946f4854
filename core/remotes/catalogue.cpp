/*
 * Keeps the user's servers and their tokens in one private JSON file, checks the names and
 * addresses meant for it, and gives this machine a lasting random id stored beside it. Path
 * decides the location for all of them and nothing is cached, so each call reads the environment
 * and the disk afresh. Save replaces the whole list, so changing one entry means loading all,
 * editing and saving all.
 */
#include "core/remotes/catalogue.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/files.h"
#include "base/hex.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "core/remotes/remotes.h"

namespace qv::remotes {

using base::Err;
using base::Result;
using base::Status;
namespace json = base::json;

// These keys must stay the same as those Save writes, or saved servers won't load again.
void DecodeFields(json::Decoder& d, Remote& r) {
  d.Field("name", r.name).Field("address", r.address).Field("token", r.token);
}

namespace {

struct File {
  std::vector<Remote> remotes;
};
void DecodeFields(json::Decoder& d, File& f) { d.Field("remotes", f.remotes); }

// 4 MiB, or 4194304 bytes. Load checks it after each chunk, so reading stops soon after the limit
// is passed.
constexpr size_t kMaxCatalogue = 4 << 20;

// Needs a path with a slash, which Path guarantees by what it appends.
std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Accepts 32 lowercase hex digits, the form of 16 bytes, with white space around them, such as the
// newline MachineID writes.
bool ValidID(std::string_view s) {
  const std::string id = base::TrimSpace(s);
  if (id.size() != 32) return false;
  for (char c : id)
    if (base::LowerHexDigit(c) < 0) return false;
  return true;
}

// The id in the file, "" when there is none or it is not a valid one.
std::string ReadID(const std::string& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "";
  char buf[128];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  if (n <= 0) return "";
  std::string_view s(buf, static_cast<size_t>(n));
  return ValidID(s) ? base::TrimSpace(s) : "";
}

// The catalogue holds tokens in the clear: it is read only from a folder
// and a file of this user's own, and never while anyone else can read it.
Status CheckOwned(const std::string& what, const struct stat& st) {
  if (st.st_uid != ::geteuid()) {
    return base::New(fmt::format(
        "{} belongs to another user, so its tokens can't be trusted; remove it and add your servers again", what));
  }
  return base::Ok();
}

}  // namespace

// An empty variable counts as unset. With XDG_CONFIG_HOME=/cfg the result is
// /cfg/quorvane/remotes.json; without it, HOME=/home/u gives
// /home/u/.config/quorvane/remotes.json. Nothing is created here.
Result<std::string> Path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string dir;
  if (xdg && *xdg) {
    if (xdg[0] != '/') return base::New("remotes: $XDG_CONFIG_HOME must be an absolute path");
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return base::New("remotes: neither $XDG_CONFIG_HOME nor $HOME is defined");
    dir = std::string(home) + "/.config";
  }
  return dir + "/quorvane/remotes.json";
}

// A missing file is an empty list, the normal state before the first server is added; other
// failures are errors.
Result<std::vector<Remote>> Load() {
  QV_ASSIGN(std::string path, Path());
  const std::string dir = Dir(path);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT) return std::vector<Remote>{};
    if (e == ELOOP) return base::New(fmt::format("{} is a link; remove it and add your servers again", path));
    return base::SysErr("remotes: open " + path, e);
  }
  struct stat fst, dst;
  // Asks the open descriptor rather than the path, so the file checked is the very one read below.
  if (::fstat(fd.Get(), &fst) != 0) return base::SysErr("remotes: stat " + path, errno);
  if (!S_ISREG(fst.st_mode)) return base::New(fmt::format("{} is not a file", path));
  if (::stat(dir.c_str(), &dst) != 0) return base::SysErr("remotes: stat " + dir, errno);
  // Ownership is checked before any mode is changed, so only the user's own file and folder are
  // tightened.
  QV_TRY(CheckOwned(path, fst));
  QV_TRY(CheckOwned(dir, dst));
  // 077 covers the group and other bits: mode 0644 leaves 044 and is tightened, 0600 leaves 0 and
  // passes.
  if ((fst.st_mode & 077) != 0) {
    if (::fchmod(fd.Get(), base::kPrivateFileMode) != 0) return base::SysErr("remotes: chmod " + path, errno);
    if (::chmod(dir.c_str(), base::kPrivateDirMode) != 0) return base::SysErr("remotes: chmod " + dir, errno);
  } else if ((dst.st_mode & 077) != 0) {
    // Others may still list the folder and swap the file; close it too.
    if (::chmod(dir.c_str(), base::kPrivateDirMode) != 0) return base::SysErr("remotes: chmod " + dir, errno);
  }

  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysErr("remotes: read " + path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxCatalogue) return base::New(fmt::format("{} is too large", path));
  }
  File f;
  // Text that doesn't parse is an error, not an empty list, which a later Save would write over
  // it.
  if (Status st = json::Unmarshal(data, f, json::Mode::kLenient); !st) {
    return base::New(fmt::format("{} is damaged ({}); remove it and add your servers again", path,
                                 st.error().Message()));
  }
  return f.remotes;
}

Status Save(const std::vector<Remote>& remotes) {
  QV_ASSIGN(std::string path, Path());
  // The folder must exist, and be private, before a file with tokens is written into it.
  QV_TRY(base::EnsurePrivateDir(Dir(path)));
  json::Value list = json::Value::array();
  for (const auto& r : remotes) {
    json::Value o = json::Value::object();
    o["name"] = r.name;
    o["address"] = r.address;
    o["token"] = r.token;
    list.push_back(std::move(o));
  }
  json::Value doc = json::Value::object();
  doc["remotes"] = std::move(list);
  return base::WriteFileAtomic(path, json::MarshalIndent(doc) + "\n", base::kPrivateFileMode);
}

// The name must match exactly, case included, and the first match wins. A catalogue that can't be
// loaded gives Load's error, not the one for an unknown name.
Result<Remote> Find(std::string_view name) {
  QV_ASSIGN(auto list, Load());
  for (auto& r : list)
    if (r.name == name) return r;
  return AsErr(CatalogErr("QV-REMOTE-001", {{"name", std::string(name)}}));
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  // The cast matters: isalnum is undefined for negative values, which bytes above 127 have where
  // char is signed.
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

Result<std::string> CheckAddress(std::string_view address) {
  const std::string trimmed = base::TrimSpace(address);
  std::string_view in = trimmed;
  auto bad = [&] { return AsErr(CatalogErr("QV-REMOTE-003", {{"address", std::string(in)}})); };
  size_t sep = in.find("://");
  if (sep == std::string_view::npos) return bad();
  if (!base::EqualFold(in.substr(0, sep), "https")) return bad();
  std::string_view rest = in.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return bad();
  // An @ would mean a user name in front of the host, which isn't accepted.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();

  std::string_view host = authority, port;
  // An IPv6 host has colons of its own, so the port is looked for only after the bracket:
  // [::1]:8443 gives port 8443. A close at 1 means empty brackets.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return bad();
    for (char c : authority.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return bad();
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad();
      port = after.substr(1);
      if (port.empty()) return bad();
    }
  } else {
    // Splits at the last colon; an earlier one stays in the host and fails the character check, as
    // in a:b:80.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return bad();
    }
    if (host.empty()) return bad();
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return bad();
  }
  if (!port.empty()) {
    // With at most five digits stoi can't overflow; 99999 still parses and is then refused as
    // above 65535.
    if (port.size() > 5) return bad();
    for (char c : port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad();
    if (std::stoi(std::string(port)) > 65535) return bad();
  }
  return "https://" + base::Lower(authority);
}

// Returns the stored id, or makes one on first use; "" means none could be read or made.
std::string MachineID() {
  auto path = Path();
  if (!path) return "";
  const std::string dir = Dir(*path);
  const std::string file = dir + "/machine-id";
  if (std::string id = ReadID(file); !id.empty()) return id;

  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return "";
  if (!base::MkdirAll(dir, base::kPrivateDirMode)) return "";
  // O_EXCL lets just one process create the file, so others that start at the same time take over
  // its id.
  base::Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return ReadID(file);  // there already, or another process just made it
  std::string text = base::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  text += '\n';
  // Close can report a late write error, so it counts too. The file is removed on failure, since a
  // broken one would block O_EXCL on later calls.
  if (!base::WriteAll(fd.Get(), text) || ::close(fd.Release()) != 0) {
    ::unlink(file.c_str());
    return "";
  }
  // Reads the id back, so the caller gets exactly what later calls will find.
  return ReadID(file);
}

}  // namespace qv::remotes
