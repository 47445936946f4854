/*
 * Finds the database roles that a Postgres dump's grants, policies and default privileges name,
 * and creates the missing ones before a restore needs them. MakeDumpRoles drives it: it reads the
 * dump's table of contents, has pg_restore print just the entries that can name roles, splits that
 * SQL into tokens, collects the names and runs one DO block through psql. DumpRoles supplies the
 * commands and the dump file for a given target. The SQL reader knows only enough syntax to find
 * role names; it doesn't check the statements.
 */
#include "cmd/qvd/daemon/hosted/roles/service_roles.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/text.h"
#include "cmd/qvd/daemon/model/record.h"
#include "qvd/backend/secrets.h"
#include "qvd/backup/dump.h"

namespace qv::daemon {

// Reads one line of pg_restore's listing. From "215; 1259 16385 TABLE public notes app" it takes
// the id "215", drops the two numbers and keeps "TABLE public notes app". Header lines start with
// the semicolon, so cut is 0 and they give nothing.
std::optional<TocEntry> TocEntryOf(std::string_view line) {
  const size_t cut = line.find("; ");
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const std::string_view id = line.substr(0, cut);
  if (id.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(cut + 2);
  const size_t a = rest.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = rest.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return TocEntry{std::string(id), std::string(rest.substr(b + 1))};
}

namespace {

template <class F>
void EachEntry(std::string_view toc, F f) {
  size_t from = 0;
  // A last line without a line break is still read, and the empty one after a final break is
  // turned down by TocEntryOf.
  while (from <= toc.size()) {
    const size_t nl = toc.find('\n', from);
    std::string_view line = toc.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (auto e = TocEntryOf(line)) f(*e);
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
}

}  // namespace

int DumpTables(std::string_view toc) {
  int n = 0;
  EachEntry(toc, [&](const TocEntry& e) {
    // "TABLE DATA" and "TABLE ATTACH" entries belong to tables that have a TABLE entry of their
    // own, so counting them would count a table twice.
    if (e.desc.starts_with("TABLE ") && !e.desc.starts_with("TABLE DATA ") && !e.desc.starts_with("TABLE ATTACH ")) n++;
  });
  return n;
}

std::vector<std::string> RoleEntries(std::string_view toc) {
  std::vector<std::string> out;
  EachEntry(toc, [&](const TocEntry& e) {
    if (e.desc.starts_with("ACL ") || e.desc.starts_with("POLICY ") || e.desc.starts_with("DEFAULT ACL ")) {
      out.push_back(e.id);
    }
  });
  return out;
}

namespace {

bool High(unsigned char c) { return c >= 0x80; }
bool Letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool WordByte(unsigned char c) { return Letter(c) || Digit(c) || c == '_' || c == '$' || High(c); }

// The length of a dollar quote's opening text at i ("$$", "$tag$"), 0 when
// none opens there.
size_t DollarOpen(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '$') return 0;
  for (size_t j = i + 1; j < s.size(); j++) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c == '$') return j - i + 1;
    if (Letter(c) || c == '_' || High(c) || (Digit(c) && j > i + 1)) continue;
    return 0;
  }
  return 0;
}

std::string UnicodeLower(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::DecodeRune(s.substr(i));
    if (r.r == base::kRuneError && r.size == 1) {
      out += s[i];  // a stray byte stays as it is
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.r))));
    }
    // At least one byte is always passed, so the loop ends even if a decoded size is 0.
    i += size_t(std::max(1, r.size));
  }
  return out;
}

// Changes ASCII letters only, which is enough for keywords and leaves the bytes of longer
// characters whole.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

// Only a bare token can be a keyword or a comma; a role written as "to" in double quotes stays a
// name.
bool Bare(const SqlTok& t) { return !t.quoted && !t.str; }
// An index past the end is simply no match, so callers may look ahead without checking the length
// first.
bool BareIs(const SqlStatement& st, size_t i, std::string_view kw) {
  return i < st.size() && Bare(st[i]) && Upper(st[i].s) == kw;
}

}  // namespace

// Splits SQL into statements of tokens, each with its bracket depth, dropping comments, client
// commands and the semicolons. The order of the checks matters: quotes, E'' strings and dollar
// quotes come before words, since E and $ are also word characters and would otherwise be read as
// the start of a word.
std::vector<SqlStatement> SqlStatements(std::string_view s) {
  std::vector<SqlStatement> out;
  SqlStatement cur;
  int depth = 0;
  bool line_start = true;
  size_t i = 0;
  auto push = [&](SqlTok t) {
    t.depth = depth;
    cur.push_back(std::move(t));
  };
  // Reads a quoted name or string from just past its opening quote: a
  // doubled quote is one, and in an E'' string a backslash takes the next
  // character as it is.
  auto read_quoted = [&](char q, bool backslash) {
    std::string text;
    while (i < s.size()) {
      if (backslash && s[i] == '\\' && i + 1 < s.size()) {
        text += s[i + 1];
        i += 2;
        continue;
      }
      if (s[i] == q) {
        if (i + 1 < s.size() && s[i + 1] == q) {
          text += q;
          i += 2;
          continue;
        }
        i++;
        break;
      }
      text += s[i++];
    }
    return text;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
      i++;
      continue;
    }
    if (c == '\n') {
      i++;
      line_start = true;
      continue;
    }
    if (c == '\\' && line_start) {
      // A client meta-command line, such as pg_restore's "\connect".
      const size_t nl = s.find('\n', i);
      // Stops on the line break and not after it, so the next round sees it and sets line_start
      // again.
      i = nl == std::string_view::npos ? s.size() : nl;
      continue;
    }
    line_start = false;
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      continue;
    }
    if (c == '"') {
      SqlTok t;
      t.quoted = true;
      i++;
      t.s = read_quoted('"', false);
      push(std::move(t));
      continue;
    }
    const bool escape = (c == 'E' || c == 'e') && i + 1 < s.size() && s[i + 1] == '\'';
    if (c == '\'' || escape) {
      SqlTok t;
      t.str = true;
      i += escape ? 2 : 1;
      t.s = read_quoted('\'', escape);
      push(std::move(t));
      continue;
    }
    if (const size_t open = DollarOpen(s, i); open > 0) {
      const std::string_view tag = s.substr(i, open);
      const size_t body = i + open;
      // The body runs to the same tag, so a semicolon or a quote inside a function's text neither
      // ends the statement nor opens a string.
      const size_t end = s.find(tag, body);
      SqlTok t;
      t.str = true;
      t.s = s.substr(body, end == std::string_view::npos ? std::string_view::npos : end - body);
      i = end == std::string_view::npos ? s.size() : end + open;
      push(std::move(t));
      continue;
    }
    if (WordByte(c)) {
      const size_t from = i;
      while (i < s.size() && WordByte(static_cast<unsigned char>(s[i]))) i++;
      SqlTok t;
      // Postgres folds unquoted names to lower case, so Bob and bob must come out as one role,
      // while a quoted "Bob" keeps its capital.
      t.s = UnicodeLower(s.substr(from, i - from));
      push(std::move(t));
      continue;
    }
    if (c == ';') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      // Reset with each statement, so an unclosed bracket can't hide the keywords of the
      // statements after it.
      depth = 0;
      i++;
      continue;
    }
    // Both brackets get the depth outside them: in "a(b)c" only b has depth 1. The depth falls
    // before the closing bracket is pushed and rises after the opening one.
    if (c == ')' && depth > 0) depth--;
    push(SqlTok{std::string(1, char(c)), false, false, 0});
    if (c == '(') depth++;
    i++;
  }
  // Text that ends without a semicolon still gives its last statement.
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Tells an unquoted role name from a keyword that can stand near a role list, so a clause such as
// WITH or GRANTED isn't taken for a role. A bracket or a number fails on its first byte.
bool IsBareName(std::string_view w) {
  if (w.empty()) return false;
  const auto c = static_cast<unsigned char>(w[0]);
  if (!Letter(c) && c != '_' && !High(c)) return false;
  static const char* const kKeywords[] = {"AS",   "IN",    "ON",     "TO",      "FOR",     "FROM",    "WITH",
                                          "GRANT", "USING", "REVOKE", "CASCADE", "GRANTED", "RESTRICT"};
  const std::string up = Upper(w);
  return std::none_of(std::begin(kKeywords), std::end(kKeywords), [&](const char* k) { return up == k; });
}

// Finds a keyword outside brackets only, so a TO or FROM inside a column list or an expression
// isn't mistaken for the clause; -1 when there is none.
long FindBare(const SqlStatement& st, size_t i, std::string_view kw) {
  for (; i < st.size(); i++) {
    if (Bare(st[i]) && st[i].depth == 0 && Upper(st[i].s) == kw) return long(i);
  }
  return -1;
}

// Reads a comma-separated role list from i and also returns where it stopped, so the caller can go
// on from there. For "bob, PUBLIC, alice WITH" it gives bob and alice and the index of WITH.
// PUBLIC and the CURRENT_USER kind are passed over, as they aren't roles to create.
std::pair<std::vector<std::string>, size_t> RoleList(const SqlStatement& st, size_t i) {
  std::vector<std::string> names;
  while (i < st.size()) {
    // An old-style GROUP before a name is skipped; just before a comma, or as the last token, it
    // is read as the name itself.
    if (BareIs(st, i, "GROUP") && i + 1 < st.size() && !(Bare(st[i + 1]) && st[i + 1].s == ",")) i++;
    const SqlTok& t = st[i];
    if (t.str) return {names, i};
    if (t.quoted) {
      names.push_back(t.s);
    } else {
      const std::string up = Upper(t.s);
      const bool special = up == "PUBLIC" || up == "CURRENT_USER" || up == "SESSION_USER" || up == "CURRENT_ROLE";
      if (!special) {
        if (t.depth != 0 || !IsBareName(t.s)) return {names, i};
        names.push_back(t.s);
      }
    }
    if (i + 1 < st.size() && Bare(st[i + 1]) && st[i + 1].s == ",") {
      i += 2;
      continue;
    }
    return {names, i + 1};
  }
  return {names, st.size()};
}

std::vector<std::string> GrantRoles(const SqlStatement& st) {
  // REVOKE names its roles after FROM and GRANT after TO. "REVOKE ALL ON t FROM bob GRANTED BY
  // alice" gives bob from this list and alice from the one after GRANTED BY.
  const long at = BareIs(st, 0, "REVOKE") ? FindBare(st, 1, "FROM") : FindBare(st, 0, "TO");
  if (at < 0) return {};
  auto [names, end] = RoleList(st, size_t(at) + 1);
  const long by = FindBare(st, end, "GRANTED");
  if (by >= 0 && BareIs(st, size_t(by) + 1, "BY")) {
    auto more = RoleList(st, size_t(by) + 2).first;
    names.insert(names.end(), more.begin(), more.end());
  }
  return names;
}

namespace {

// The role a SET ROLE or SET SESSION AUTHORIZATION statement names, when
// it names one as its last token.
std::optional<std::string> SetRole(const SqlStatement& st) {
  // The keyword sits one place later in SET LOCAL ROLE and SET SESSION ROLE. SET SESSION
  // AUTHORIZATION keeps k at 1, because SESSION is part of its own keyword there.
  const size_t k = (BareIs(st, 1, "SESSION") || BareIs(st, 1, "LOCAL")) && BareIs(st, 2, "ROLE") ? 2 : 1;
  size_t name = 0;
  if (BareIs(st, k, "SESSION") && BareIs(st, k + 1, "AUTHORIZATION") && st.size() > k + 2) {
    name = k + 2;
  } else if (BareIs(st, k, "ROLE") && st.size() > k + 1) {
    name = k + 1;
  } else {
    return std::nullopt;
  }
  if (name != st.size() - 1) return std::nullopt;
  const SqlTok& t = st[name];
  // In quotes even "none" or "default" is a role's name, so the check for those words is for bare
  // ones only.
  if (t.quoted || t.str) return t.s;
  const std::string up = Upper(t.s);
  if (up == "DEFAULT" || up == "NONE" || !IsBareName(t.s)) return std::nullopt;
  return t.s;
}

}  // namespace

std::vector<std::string> DumpRoleNames(std::string_view sql) {
  std::vector<std::string> all;
  auto add = [&](const std::vector<std::string>& names) { all.insert(all.end(), names.begin(), names.end()); };
  for (const SqlStatement& st : SqlStatements(sql)) {
    if (BareIs(st, 0, "GRANT") || BareIs(st, 0, "REVOKE")) {
      add(GrantRoles(st));
    } else if (BareIs(st, 0, "CREATE") && BareIs(st, 1, "POLICY")) {
      const long on = FindBare(st, 2, "ON");
      // TO is looked for only after ON, and a policy without it names no role. In "CREATE POLICY p
      // ON t TO bob USING (x)" the list ends at USING.
      const long to = on < 0 ? -1 : FindBare(st, size_t(on) + 1, "TO");
      if (to >= 0) add(RoleList(st, size_t(to) + 1).first);
    } else if (BareIs(st, 0, "ALTER") && BareIs(st, 1, "DEFAULT") && BareIs(st, 2, "PRIVILEGES")) {
      size_t from = 3;
      if (st.size() >= 5 && BareIs(st, 3, "FOR") && (BareIs(st, 4, "ROLE") || BareIs(st, 4, "USER"))) {
        auto [owners, end] = RoleList(st, 5);
        add(owners);
        from = end;
      }
      for (size_t i = from; i < st.size(); i++) {
        if (st[i].depth == 0 && (BareIs(st, i, "GRANT") || BareIs(st, i, "REVOKE"))) {
          // The rest is cut out as a statement of its own because GrantRoles expects GRANT or
          // REVOKE at index 0.
          add(GrantRoles(SqlStatement(st.begin() + long(i), st.end())));
          break;
        }
      }
    } else if (BareIs(st, 0, "SET")) {
      if (auto r = SetRole(st)) all.push_back(*r);
    }
  }
  // Keeps the first of each name in the order of the dump, so the same dump gives the same SQL
  // each time.
  std::vector<std::string> out;
  for (auto& n : all)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
  return out;
}

std::string CreateRolesSQL(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) {
    std::string hex;
    for (unsigned char c : n) hex += fmt::format("{:02x}", c);
    list += (list.empty() ? "" : ", ") + fmt::format("pg_catalog.convert_from(pg_catalog.decode('{}', 'hex'), 'UTF8')", hex);
  }
  return "DO $roles$\n"
         "DECLARE n text;\n"
         "BEGIN\n"
         "  FOREACH n IN ARRAY ARRAY[" +
         list +
         "]::text[] LOOP\n"
         "    IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = n) THEN\n"
         "      EXECUTE pg_catalog.format('CREATE ROLE %I NOLOGIN', n);\n"
         "    END IF;\n"
         "  END LOOP;\n"
         "END\n"
         "$roles$;\n";
}

namespace {

std::string Owner(const DatabaseConf* db) { return db == nullptr || db->user.empty() ? "app" : db->user; }
std::string DBName(const DatabaseConf* db) { return db == nullptr || db->db.empty() ? "app" : db->db; }

}  // namespace

// -X skips any psqlrc, ON_ERROR_STOP makes a failed statement fail the command, and "-f -" reads
// the SQL from standard input. DumpRoles rewrites the values after -h, -U and -d, so each has to
// stay an argument of its own.
std::vector<std::string> PgRolesArgs(const DatabaseConf* db) {
  return {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "/var/run/postgresql",
          "-U", Owner(db), "-d", DBName(db), "-f", "-"};
}

// Runs up to five commands through the given seams, and ends early when the dump has no entry that
// can name a role or when no name is left to create. A table of contents the caller already has
// saves the first pg_restore.
base::Status MakeDumpRoles(const base::Context& ctx, const DumpCmd& run, const DumpOpener& open_dump,
                           const std::optional<std::string>& toc_given, const DatabaseConf* db,
                           const RandomHexFunc& random_hex) {
  // A command with the dump on its standard input, opened for it alone.
  auto with_dump = [&](const base::Context& c, const std::vector<std::string>& args, std::string* out) -> base::Status {
    // Each command reads its input to the end, so the dump is opened afresh and not shared between
    // the two.
    QV_ASSIGN(auto dump, open_dump());
    return run(c, args, dump.get(), out);
  };
  std::string toc;
  if (toc_given) {
    toc = *toc_given;
  } else {
    QV_TRY(with_dump(ctx, {"pg_restore", "-l"}, &toc));
  }
  const std::vector<std::string> ids = RoleEntries(toc);
  if (ids.empty()) return base::Ok();
  QV_ASSIGN(std::string hex, random_hex ? random_hex() : backend::RandomHex(8));
  // The random part keeps two restores that run at once from writing over each other's list.
  const std::string list = "/tmp/quorvane-roles-" + hex + ".list";
  std::string content;
  // pg_restore's -L file takes an id followed by a semicolon on each line, such as "215;".
  for (const auto& id : ids) content += id + ";\n";
  base::StringReader list_in(content);
  QV_TRY(run(ctx, {"tee", list}, &list_in, nullptr));
  std::string sql;
  // The result is held back and not returned at once, so that the list is removed first.
  const base::Status printed = with_dump(ctx, {"pg_restore", "-L", list, "-f", "-"}, &sql);
  // Removed whether or not the print worked, even when the caller gave up.
  (void)run(base::Context::WithoutCancel(ctx), {"rm", "-f", list}, nullptr, nullptr);
  QV_TRY(printed);
  const std::string owner = Owner(db);
  std::vector<std::string> names;
  for (auto& n : DumpRoleNames(sql)) {
    // The owner is the role the SQL runs as, so it exists already; Postgres keeps names that start
    // with pg_ for itself and would refuse to create them.
    if (n.empty() || n == owner || n == "public" || n.starts_with("pg_")) continue;
    names.push_back(std::move(n));
  }
  if (names.empty()) return base::Ok();
  // Counted after the filter, so the owner and the built-in roles don't use up the limit. Nothing
  // has been created when it is passed.
  if (names.size() > kMaxDumpRoles) {
    return base::New(fmt::format("it names {} database roles; a restore makes at most {}", names.size(), kMaxDumpRoles));
  }
  base::StringReader roles_in(CreateRolesSQL(names));
  return run(ctx, PgRolesArgs(db), &roles_in, nullptr);
}

namespace {

// A dump file read for one command, closed with the reader.
class FileReader final : public base::Reader {
 public:
  explicit FileReader(base::Fd fd) : fd_(std::move(fd)), in_(fd_.Get()) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }

 private:
  // Members are set up in the order they are declared, and in_ takes its number from fd_, so fd_
  // must stay first.
  base::Fd fd_;
  base::FdReader in_;
};

}  // namespace

// Carries out MakeDumpRoles against a target server: each command goes through the tools, and
// psql's connection arguments are replaced by the target's.
base::Status DumpRoles(const base::Context& ctx, const backup::PgTools& tools, const backup::PgTarget& t,
                       const DatabaseConf* db, const std::string& dump, const std::optional<std::string>& toc) {
  DumpCmd run = [&](const base::Context& c, const std::vector<std::string>& args, base::Reader* in,
                    std::string* out) -> base::Status {
    backup::PgCall call;
    call.args = args;
    if (args.front() == "psql") {
      // The server where the tools reach it, as the target's role.
      for (size_t i = 0; i + 1 < call.args.size(); ++i) {
        if (call.args[i] == "-U") {
          call.args[++i] = t.user;
        } else if (call.args[i] == "-d") {
          call.args[++i] = t.db;
        } else if (call.args[i] == "-h") {
          call.args[++i] = t.host;
          // psql's arguments name no port, so one is added after the host. The step of 2 moves
          // past the inserted pair; "-h", "db" becomes "-h", "db", "-p", "5432".
          call.args.insert(call.args.begin() + static_cast<long>(i) + 1, {"-p", std::to_string(t.port)});
          i += 2;
        }
      }
      // Passed in the environment because a command line can be read in the process list.
      call.env = {"PGPASSWORD=" + t.password};
    }
    call.in = in;
    if (out != nullptr)
      call.out = [out, &args](std::string_view b) -> base::Status {
        // Checked before the piece is added, so the collected text never grows past 64 MiB, and
        // the error ends the read.
        if (out->size() + b.size() > (64 << 20)) return base::New(args.front() + ": its output is longer than 64 MiB");
        out->append(b);
        return base::Ok();
      };
    return tools(c, call);
  };
  DumpOpener open = [&]() -> base::Result<std::unique_ptr<base::Reader>> {
    // O_CLOEXEC keeps this file from staying open in programs that the process starts meanwhile.
    int fd = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::SysErr("open " + dump, errno);
    return std::unique_ptr<base::Reader>(std::make_unique<FileReader>(base::Fd(fd)));
  };
  return MakeDumpRoles(ctx, run, open, toc, db);
}

}  // namespace qv::daemon
