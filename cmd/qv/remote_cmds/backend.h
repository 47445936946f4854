// The `backend` command family: an app's Backend (Supabase-compatible
// Postgres, sign-in, Data API, file storage, live updates, functions and
// Studio), run the same way against this computer's daemon and against a
// server named with --to. Parsing is apart from running so that both
// callers refuse the same words the same way before anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cmd/qv/remote_cmds/cli.h"
#include "core/remotes/remotes.h"

namespace qv::remotes {

struct BackendAuthRequest {
  std::optional<bool> confirm_email;
  std::string add_redirect, remove_redirect;  // sent only when not empty
};

// One parsed `backend` command line.
struct BackendCall {
  std::string ref;    // the app; "" is the caller's default app
  std::string what;   // "" (the plain form), "keys", "auth", "storage", "import", "studio", "realtime", "functions"
  std::string state;  // "on", "off" or ""
  bool show_secret = false;
  std::string rotate;  // "publishable", "secret" or "s3"
  // auth confirm-email, redirect add, redirect remove: the sign-in change
  // with its one field set.
  std::optional<BackendAuthRequest> auth;
  std::string provider;  // "google" or "github" with on/off
  bool on = false;
  bool list = false;  // auth redirect list
  int port = 0;       // studio --port; 0 when not given
};

// The words after `backend` (without --json and --to <name>). The refusal
// is "" when they fit; otherwise call is filled as far as parsing got.
std::string ParseBackend(const std::vector<std::string>& words, BackendCall* call);

// The app a reference names, as a Project record.
using BackendFinder = std::function<base::Result<base::json::Value>(const std::string&)>;
// Opens the app's Studio on a local port until the user stops it; the exit
// status. Given by the callers that can carry the Studio tunnel.
using StudioRunner = std::function<int(CLI& cli, API& api, int port, const base::json::Value& project)>;
// Makes a call that starts services, whose first run fetches their images:
// what it turns on as the user reads it ("the Backend", "live updates"),
// the app's name, whether it starts several services, and the call. Given
// by the callers that can wait that long; without one such a call is made
// as any other.
using ServiceStart = std::function<base::Status(const std::string& what, const std::string& app, bool several,
                                                const std::function<base::Status()>& call)>;

// Runs a parsed call against api; to is the server's name, "" for this
// computer. 0 or 1.
int Backend(CLI& cli, API& api, const std::string& to, const BackendFinder& find, bool json_mode,
            const BackendCall& call, const StudioRunner& studio = nullptr, const ServiceStart& start = nullptr);
// `backend ... --to <server>`: parse (usage on stderr, 2), reach the
// server, run. 0, 1 or 2.
int BackendTo(CLI& cli, const std::string& to, const std::vector<std::string>& words);

// Two values from the user: each prompt on stderr with a hidden answer at
// a terminal, else two lines of stdin read through a limit of max bytes
// (a missing second line is ""); both trimmed. ErrNoInput when stdin ends
// before its first byte.
base::Result<std::pair<std::string, std::string>> ReadTwo(CLI& cli, const std::string& first, const std::string& second,
                                                          size_t max);

// ---- importing a hosted project ----

struct ImportValues {
  std::string database_url;
  std::string service_key;
};
// The connection string and the secret key: hidden prompts at a terminal,
// else two lines of stdin (8192 bytes at most). ErrNoInput when stdin ends
// at once.
base::Result<ImportValues> ReadImport(CLI& cli);
// Reads the values and says why when the command can't go on: 0 to go on,
// 1 when it ends (its line already printed on stderr).
int ImportAsk(CLI& cli, const std::string& to, const BackendCall& call, ImportValues* values);
// Starts the import and follows it to its end. now is the clock of the wait
// limit (steady_clock when null).
int ImportRun(CLI& cli, API& api, const ImportValues& values, const std::string& to, const base::json::Value& project,
              const std::function<std::chrono::steady_clock::time_point()>& now = nullptr);
// The summary of a finished import.
std::vector<std::string> ImportLines(const std::string& name, bool key_given, const std::string& to,
                                     const base::json::Value& result);
// "1 <one>", else "<n> <many>".
std::string Plural(int64_t n, std::string_view one, std::string_view many);

// ---- sign-in ----

// The providers the auth form takes, with their labels; "" for none.
std::string ProviderLabel(std::string_view word);
// A provider's client ID and secret: hidden prompts at a terminal, else two
// lines of stdin (4096 bytes at most). ErrNoInput when stdin ends at once.
base::Result<std::pair<std::string, std::string>> ReadProvider(CLI& cli, const std::string& label);
std::vector<std::string> AuthCallLines(const std::string& name, const std::string& to, bool website,
                                       const BackendCall& call, const base::json::Value& auth);
std::vector<std::string> AuthLines(const std::string& name, const std::string& to, bool website,
                                   const base::json::Value& auth);
std::string MailLine(const std::string& to, const base::json::Value& auth);
std::string RedirectLine(const std::string& name, const std::string& to, const base::json::Value& auth);
std::string ConfirmLine(const std::string& name, bool on);

// ---- the other answers ----

// The Backend line and its follow-ups; state is what was asked ("" for a
// plain look), before and after the records around the switch.
std::vector<std::string> BackendLines(const std::string& name, const std::string& to, bool website,
                                      const std::string& state, const base::json::Value& before,
                                      const base::json::Value& after);
std::vector<std::string> KeysLines(const std::string& name, const std::string& to, const base::json::Value& keys);
std::string RotateLine(const std::string& name, const std::string& to, bool website, const std::string& kind,
                       const base::json::Value& keys);
// Bytes as "12 KB", "1.5 MB" or "2.0 GB" (binary units).
std::string FilesWords(int64_t n);
std::string StorageLine(const std::string& name, const std::string& to, bool website, const std::string& state,
                        const base::json::Value& storage);
std::string RealtimeLine(const std::string& name, const std::string& to, bool website, const std::string& state,
                         const base::json::Value& realtime);
std::string FunctionsLine(const std::string& name, const std::string& to, bool website, const std::string& state,
                          const base::json::Value& functions);

}  // namespace qv::remotes
