// Dumps of an app's services into a backup's services folder, and the
// check that a backed-up database dump really loads. Redis is reached by
// address and credentials. Postgres's tools run where the caller says
// (PgTools): the daemon runs those of the server's own image, inside its
// sandbox, since a pg_dump refuses a server of a later major version than
// its own and a pg_restore a dump of a later one.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace qv::backup {

struct PgTarget {
  std::string host;  // a host name, or a socket folder (an absolute path)
  int port = 5432;
  std::string user = "app", password, db = "app";
};

// One run of a Postgres tool: its arguments (the first is the tool's
// name) and environment (a password goes there, never among the
// arguments); in feeds its standard input (none: no input), out takes its
// standard output (none: dropped).
struct PgCall {
  std::vector<std::string> args, env;
  base::Reader* in = nullptr;
  std::function<base::Status(std::string_view)> out;
};
// Runs a call to its end. A tool that ends with a code other than 0 fails
// with ToolFailure; an out that fails ends the run with out's failure.
using PgTools = std::function<base::Status(const base::Context& ctx, const PgCall& call)>;

struct RedisTarget {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;
};

// What may still be written on this computer's disk: free space less a
// tenth of the disk, as measured once for one dump.
struct Room {
  int64_t room = 0, free = 0;
};
Room ComputerRoom(const std::string& backups_dir);

// The failure of a tool that ended with code: its name and the last line
// it wrote on standard error (or its exit code when it wrote none), cut to
// 500 code points.
base::Err ToolFailure(const std::string& prog, std::string_view err_text, int code);

// pg_dump in its custom format into path (a new file, 0600), the target
// as the tools see it. A dump that would pass the room fails with
// NoSpaceError and leaves no file.
base::Status DumpPostgres(const base::Context& ctx, const PgTools& tools, const PgTarget& t, const std::string& path,
                          Room room);
// SAVE, which must answer "OK", then the saved file into path.
base::Status DumpRedis(const base::Context& ctx, const RedisTarget& t, const std::string& path, Room room);

// pg_restore of a dump made by DumpPostgres into the target's database,
// in one transaction that stops at its first error, the dump's owners left
// out unless keep_owners; the file is streamed into the tool.
base::Status LoadPostgres(const base::Context& ctx, const PgTools& tools, const PgTarget& t, const std::string& dump,
                          bool keep_owners);
// Switches a Redis that was started on a placed snapshot with its
// append-only file off over to that file, and waits (at most wait) until
// the file is written, so that its later starts read the same data.
base::Status RedisAOFOn(const base::Context& ctx, const RedisTarget& t, std::chrono::nanoseconds wait);

// Tables that a pg_restore table of contents lists ("TABLE" entries, not
// "TABLE DATA" or "TABLE ATTACH").
int DumpTables(const std::string& toc);

// A throwaway Postgres for one check, fresh and empty and answering no
// one but its tools: its superuser as the tools reach it, the tools, and
// how it goes away (its data too).
struct CheckServer {
  PgTarget admin;
  PgTools tools;
  std::function<void()> stop;
  // The login the loaded data is reached under, as the app reaches its
  // own: its role and database are made, the password set. A user left
  // empty is "app" with a password of the check's own.
  PgTarget app;
  // A Backend's database: its role and database are there already, as
  // its setup made them, and the dump goes in with its owners kept, as
  // a restore loads it.
  bool backend = false;
  // Extensions the app's database has from its first start (PostGIS's),
  // made there before the load by the server's own superuser; the dump's
  // comments are then left out, as only an extension's owner may make
  // its comment.
  std::vector<std::string> extensions;
};
// A check's server once the dump is in: its tables, and the server's stop.
struct DumpCheck {
  int tables = 0;
  std::function<void()> stop;
};
// Makes what a dump needs in a server before it is loaded there: given
// the server (as a role that may make roles), its tools and the dump's
// table of contents.
using BeforeLoad = std::function<base::Status(const base::Context& ctx, const PgTools& tools, const PgTarget& admin,
                                              const std::string& toc)>;
// Loads the dump into a database of the throwaway server and proves that
// every table of its table of contents is there; the dump is streamed into
// the tools. before_load, when given, runs on the empty database first.
// The server is stopped when the check fails; else the caller stops it.
base::Result<DumpCheck> CheckDump(const base::Context& ctx, const CheckServer& server, const std::string& dump,
                                  const BeforeLoad& before_load = nullptr);

// Starts a throwaway Redis on a copy of the backed-up snapshot, as run_as,
// answering on a socket in the check's folder only, and waits (at most
// wait; zero or less: 120 s) until it has loaded the copy and answers. The
// function stops it and removes its folder.
base::Result<std::function<void()>> CheckRedis(const base::Context& ctx, const std::string& scratch,
                                               const std::string& rdb, const std::string& run_as,
                                               std::chrono::nanoseconds wait);
// Waits (at most wait; zero or less: 120 s) until the Redis at t has
// loaded what it started on and answers PING; ended, when given, tells
// why the server is gone once it is.
base::Status WaitRedisLoaded(const base::Context& ctx, const RedisTarget& t, std::chrono::nanoseconds wait,
                             const std::function<base::Err()>& ended = nullptr);
// "<name> didn't start from its backup: its <label> copy didn't start:
// <error>."
base::Err ServiceCheckError(const std::string& app_name, const std::string& label, const base::Err& e);

// "<name> didn't start from its backup: its database copy (postgres.dump)
// didn't load: <error>." as the catalogue has it.
base::Err DumpCheckError(const std::string& app_name, const base::Err& e);
// The same for a file storage copy that didn't open.
base::Err StorageCheckError(const std::string& app_name, const base::Err& e);
// The same for the backup's release, detail as it is.
base::Err ReleaseCheckError(const std::string& app_name, const std::string& detail);

// Writes what produce hands its writer into path (a new file, 0600)
// through the room check: a write that would pass the room fails with
// NoSpaceError and writes nothing. Any failure removes the file.
base::Status DumpInto(const std::string& path, Room room,
                      const std::function<base::Status(const std::function<base::Status(std::string_view)>&)>& produce);

}  // namespace qv::backup
