// The sign-in mail relay: a minimal SMTP server per app on the host's own
// address of the app's network, through which the app's sign-in service
// sends its mail (address confirmations, sign-in links, password resets).
// It answers only the app's running sign-in container, takes only the app's
// login, one recipient and a message of at most 256 KB, keeps of the
// message only its subject and its text and HTML bodies, and hands those to
// the daemon's e-mail service, which sends them as the app. Every
// connection is bounded in commands, bytes and time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace qv::signin {

// What one app's relay asks of the rest of the daemon.
struct RelayDeps {
  // The IP of the app's running sign-in container, "" when there is none.
  std::function<std::string(const std::string& app)> signin_ip;
  // Whether user and password are the app's sign-in login.
  std::function<bool(const std::string& app, std::string_view user, std::string_view password)> login_ok;
  // Sends one mail as the app. A catalogued error's sentence reaches the
  // sign-in service in the SMTP refusal.
  std::function<base::Status(const base::Context& ctx, const std::string& app, const std::string& to,
                             const std::string& subject, const std::string& text, const std::string& html)>
      send;
};

struct RelayLimits {
  std::chrono::milliseconds conn_time{120000};  // the whole connection, reads and writes
  size_t input_bytes = 524288;                  // everything one connection may send
  size_t message_bytes = 262144;                // one message after dot decoding
  int commands = 64;                            // command lines served
  std::chrono::milliseconds send_time{60000};   // one hand-over to the e-mail service
};

// One SMTP reply to a mail the relay took: "250 2.0.0 Sent", a catalogued
// refusal as "554 5.7.1 <its sentence on one line>", any other failure as
// "451 4.3.0 ...".
std::string SendReply(const base::Status& sent);

// One app's relay. Serve accepts on a listener until Close; each
// connection runs on a thread of its own. Destroying it closes the
// listener, cuts every connection still open and waits for their threads.
class MailRelay {
 public:
  MailRelay(std::string app, RelayDeps deps, base::Context daemon_ctx, RelayLimits limits = {});
  ~MailRelay();
  MailRelay(const MailRelay&) = delete;
  MailRelay& operator=(const MailRelay&) = delete;

  void Serve(base::Fd listener);
  void Close();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::signin
