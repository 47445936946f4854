// The daemon's one client of the outside e-mail service: one mail sent, the
// four calls of its domains API, and every word taken from its answers
// cleaned before it is kept, logged or shown. The client keeps no state;
// callers hold the e-mail lock around their calls, so the daemon never has
// two requests to the service in flight.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "core/errors/errors.h"

namespace qv::daemon {

// The service's public API base, used when no other is set.
inline constexpr const char* kResendBase = "https://api.resend.com";

// One outgoing mail. From is in display-name form ("Name <a@b.c>"); HTML
// and Key (the idempotency key) may be empty.
struct Mail {
  std::string from, to, subject, text, html, key;
};

// The service's description of one sending domain.
struct ResendRecord {
  std::string type, name, value, status;
  int64_t priority = 0;
};
struct ResendDomain {
  std::string id, status;
  std::vector<ResendRecord> records;
};

// What a domain call gave: the status code (0 when no answer came), the
// service's cleaned error name, and an error only when no answer came.
struct DomainAnswer {
  int status = 0;
  std::string name;
  base::Err err;
};

class Resend {
 public:
  // base: the API base (empty: the public one), trailing "/" dropped;
  // ca_file: the roots its certificate must chain to (empty: the system's).
  Resend(std::string base, std::string ca_file);

  // A short detail for the log (given on success and failure alike) and a
  // catalogued error (QV-EMAIL-001 to 004) or none.
  std::pair<std::string, base::Err> Send(const base::Context& ctx, const std::string& key, const Mail& m) const;

  // One call of the domains API. With a request value, it goes as the JSON
  // body; with an answer, a 2xx body is decoded into it.
  DomainAnswer DomainCall(const base::Context& ctx, const std::string& key, const std::string& method,
                          const std::string& path, const base::json::Value* request, ResendDomain* answer) const;

  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  std::string ca_;
};

// What the service's answers say, read apart from the calls; key is the
// owner's API key, which no word taken from them may carry.
//
// The answer to one mail sent, as Send gives it; keyed: the mail went with
// an idempotency key.
std::pair<std::string, base::Err> ReadSendAnswer(long status, std::string_view body, const std::string& key,
                                                 bool keyed);
// The answer to a domain call, as DomainCall gives it; a 2xx body decoded
// into answer when given.
DomainAnswer ReadDomainAnswer(long status, std::string_view body, const std::string& key, ResendDomain* answer);

// The word with every occurrence of key removed, only ASCII letters, digits,
// "-" and "_" kept, cut to 64 characters.
std::string CleanWord(std::string_view word, std::string_view key);

// The catalogued error of a failed domain call; adding is true for the add.
errors::Error DomainErr(int status, const std::string& name, const std::string& domain, bool adding);

}  // namespace qv::daemon
