// Who is calling: the identity a request carries in its context. A caller on
// the API socket is named by the kernel (peer credentials and the start time
// of its process); in-process callers (dashboard, token front end, paired
// machines) put an identity of their own making into the context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "core/api/grants.h"

namespace qv::http {
struct Peer;
}

namespace qv::api {

struct Cred {
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t pid = 0;
  uint64_t start_time = 0;  // clock ticks after boot: with pid, one process
  bool operator==(const Cred&) const = default;
};

// The session prefixes; an empty session is a caller on the socket itself.
inline constexpr std::string_view kSessionUI = "ui:";
inline constexpr std::string_view kSessionRemote = "remote:";
inline constexpr std::string_view kSessionToken = "token:";
inline constexpr std::string_view kSessionMachine = "machine:";
inline constexpr std::string_view kSessionUpdateOnPush = "update-on-push";

base::Context WithPeer(const base::Context& ctx, Cred cred, std::string session);
struct PeerInfo {
  Cred cred;
  std::string session;
  bool present = false;
};
PeerInfo PeerFrom(const base::Context& ctx);

base::Context WithGrant(const base::Context& ctx, Grant grant);
// The grant and whether there is one (zero Grant when none).
std::pair<Grant, bool> GrantFrom(const base::Context& ctx);

// The mark of an agent's ask-first call, with the agent's cleaned name.
base::Context WithAskFirst(const base::Context& ctx, std::string agent);
// The agent's name when the call is marked.
const std::string* AskFirstFrom(const base::Context& ctx);

// The kinds of caller, told by the session of their identity. Every check
// of who is calling asks this, and decides by the kinds it lists.
enum class CallerKind {
  kNone,     // no identity at all
  kSocket,   // on the API socket itself: an empty session
  kUI,       // the local dashboard ("ui:")
  kRemote,   // the owner at the online address ("remote:")
  kToken,    // a token caller ("token:")
  kMachine,  // a paired machine ("machine:")
  kOther,    // any other session the daemon makes ("update-on-push")
};
// The kind a session names, whether or not an identity carries it (a
// missing identity's session is empty).
CallerKind Classify(std::string_view session);
// The kind of a caller: kNone without an identity, else its session's.
CallerKind Classify(const PeerInfo& p);

// A caller at this computer: the socket or the local dashboard.
inline bool AtComputer(CallerKind k) { return k == CallerKind::kSocket || k == CallerKind::kUI; }
// The computer's own people: a caller at this computer or the owner online.
inline bool OwnPeople(CallerKind k) { return AtComputer(k) || k == CallerKind::kRemote; }
// The channel an audit line names: a token, the socket, else the dashboard.
inline const char* ViaWord(CallerKind k) {
  return k == CallerKind::kToken ? "token" : k == CallerKind::kSocket || k == CallerKind::kNone ? "socket" : "dashboard";
}

// A caller on the API socket itself: an identity with an empty session.
bool SocketPeer(const base::Context& ctx, Cred* out = nullptr);

// Reads a socket caller's credentials from its connection.
using PeerFunc = std::function<base::Result<Cred>(const http::Peer&)>;
// The kernel's credentials that the connection's accept read (SO_PEERCRED
// and the start time from /proc/<pid>/stat); fails when they could not be
// read, which leaves the connection's requests without identity.
base::Result<Cred> DefaultPeer(const http::Peer& peer);

// The process an authorization is asked about.
struct Subject {
  int64_t pid = 0;
  uint64_t start_time = 0;
};

class Authority {
 public:
  virtual ~Authority() = default;
  virtual base::Result<bool> CheckAuthorization(const base::Context& ctx, const Subject& subject,
                                                const std::string& action, bool interactive) = 0;
};

// The desktop's authorization service on the system bus.
class Polkit final : public Authority {
 public:
  static base::Result<std::unique_ptr<Polkit>> New();
  ~Polkit() override;
  base::Result<bool> CheckAuthorization(const base::Context& ctx, const Subject& subject,
                                        const std::string& action, bool interactive) override;
  void Close();

  struct Impl;

 private:
  explicit Polkit(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The answer of POST /v1/ui/ticket.
struct UITicket {
  std::string url;
  std::string ticket;
};

}  // namespace qv::api
