// Where backups go, and the key that opens them.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cmd/qv/commands.h"
#include "cmd/qv/daemon_client.h"
#include "cmd/qv/fields.h"
#include "cmd/qv/output.h"

namespace qv::client {

namespace json = base::json;

int RecoveryKeyCmd(Cmd& c) {
  json::Value got;
  if (auto st = c.c.Do("GET", "recovery-key", nullptr, &got); !st) return c.Fail(st.error());
  const std::string key = Str(got, "key");
  if (c.json) return c.Done(json::Value{{"key", key}}, nullptr);
  c.out << "Your recovery key:\n\n  " << key
        << "\n\nWithout this key nobody, not even you, can open your backups. Keep it somewhere other than this "
           "computer.\n";
  if (!c.Terminal()) {
    c.out << "Run `quorvane recovery-key` at a terminal to mark it as saved.\n";
    return 0;
  }
  c.out << "Have you saved it somewhere safe? [y/N] " << std::flush;
  std::string answer = base::TrimSpace(ReadLine(c.in).value_or(""));
  for (char& ch : answer)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (answer != "y" && answer != "yes") {
    c.out << "Save it, then run `quorvane recovery-key` again.\n";
    return 0;
  }
  if (auto st = c.c.Do("POST", "recovery-key/saved", nullptr, nullptr); !st) return c.Fail(st.error());
  c.out << "Thanks. Keep it safe: you need it to open your backups on another computer.\n";
  return 0;
}

}  // namespace qv::client
