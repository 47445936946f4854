// The database roles a dump's access rules name (its grants, revocations,
// row-level policies and default privileges), made before the dump is
// loaded into another server so that pg_restore finds every role those
// rules name. The dump's table of contents picks the entries that carry
// rules, pg_restore prints their SQL, a small SQL scanner finds the role
// names in it, and the missing ones are made without login. A name reaches
// the server only as hexadecimal text it decodes, and a role is made
// through the server's own identifier quoting, so a hostile name in a dump
// can't change the SQL that makes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "qvd/backup/dump.h"

namespace qv::daemon {

struct DatabaseConf;

// At most this many roles are made for one dump.
inline constexpr size_t kMaxDumpRoles = 64;

// One line of "pg_restore -l": its dump id and description, when the line
// is an entry.
struct TocEntry {
  std::string id;
  std::string desc;
};
std::optional<TocEntry> TocEntryOf(std::string_view line);
// The entries that define tables (not their data nor their attachments).
int DumpTables(std::string_view toc);
// The dump ids of the entries with access rules, in line order.
std::vector<std::string> RoleEntries(std::string_view toc);

// One token of scanned SQL.
struct SqlTok {
  std::string s;        // a word in lower case, a quoted name, a constant's content, or one character
  bool quoted = false;  // a double-quoted identifier
  bool str = false;     // a string constant, escape string or dollar-quoted body
  int depth = 0;        // the parenthesis depth at the token
};
using SqlStatement = std::vector<SqlTok>;

std::vector<SqlStatement> SqlStatements(std::string_view sql);
// The role names the SQL's access statements name, each once, in order of
// first appearance.
std::vector<std::string> DumpRoleNames(std::string_view sql);
std::vector<std::string> GrantRoles(const SqlStatement& st);
// The role names from index i on, and the index after the list.
std::pair<std::vector<std::string>, size_t> RoleList(const SqlStatement& st, size_t i);
// The first bare word at depth 0 from index i on that is kw (upper case);
// -1 for none.
long FindBare(const SqlStatement& st, size_t i, std::string_view kw);
bool IsBareName(std::string_view word);

// The one statement that makes the roles that don't exist yet.
std::string CreateRolesSQL(const std::vector<std::string>& names);
// psql over the container's socket as the app database's owner.
std::vector<std::string> PgRolesArgs(const DatabaseConf* db);

// Runs a command in the app's database container with in on its standard
// input (null: none) and its standard output into out (null: dropped).
using DumpCmd = std::function<base::Status(const base::Context& ctx, const std::vector<std::string>& args,
                                           base::Reader* in, std::string* out)>;
// Opens the dump for one command's standard input.
using DumpOpener = std::function<base::Result<std::unique_ptr<base::Reader>>()>;
// Random bytes for the list file's name.
using RandomHexFunc = std::function<base::Result<std::string>()>;

// Makes every role the dump's access entries name, but the owner, "public"
// and the "pg_" roles, in the server of the container that run reaches;
// toc is the dump's table of contents when the caller has it.
base::Status MakeDumpRoles(const base::Context& ctx, const DumpCmd& run, const DumpOpener& open_dump,
                           const std::optional<std::string>& toc, const DatabaseConf* db,
                           const RandomHexFunc& random_hex = nullptr);

// MakeDumpRoles for the dump file at dump, before it is loaded into the
// server at t. The commands run where tools runs them, as the loads do:
// the dump is streamed into the tools that read it, and psql reaches the
// server at t as t's role, which must be one that may make roles.
base::Status DumpRoles(const base::Context& ctx, const backup::PgTools& tools, const backup::PgTarget& t,
                       const DatabaseConf* db, const std::string& dump,
                       const std::optional<std::string>& toc = std::nullopt);

}  // namespace qv::daemon
