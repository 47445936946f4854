/*
 * Runs a small SMTP server that passes an app's messages on to the send function in its
 * dependencies. The ConnServer hands each connection to State::Conn, which loops over commands: a
 * login first, then MAIL, RCPT and DATA. Data collects the message, has ParseMail reduce it, and
 * sends it under a context that the relay's destructor cancels. SmtpConn does the reading and
 * writing for a connection and holds it to one deadline and one input budget.
 */
#include "qvd/signin/mail_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/sockaddr.h"
#include "base/text.h"
#include "core/errors/errors.h"
#include "qvd/signin/conn_server.h"
#include "qvd/signin/mail_parse.h"

namespace qv::signin {

using base::Clock;

// Turns the outcome of a send into one reply: 250 when it went out, a permanent 554 with the
// error's own sentence for an errors::Error, and a temporary 451 that gives no detail for other
// errors.
std::string SendReply(const base::Status& sent) {
  if (sent) return "250 2.0.0 Sent";
  if (const errors::Error* e = base::As<errors::Error>(sent.error())) {
    // One line: every run of white space in the sentence becomes a blank.
    std::string line;
    bool blank = false;
    for (char c : e->sentence) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
        blank = true;
        continue;
      }
      // The blank is written only when another character follows, so none is left at either end: "
      // Quota  used\nup " becomes "Quota used up". A line end left in the sentence would break the
      // reply in two.
      if (blank && !line.empty()) line += ' ';
      blank = false;
      line += c;
    }
    return "554 5.7.1 " + line;
  }
  return "451 4.3.0 The mail wasn't sent; try again later";
}

namespace {

// One connection's reading and writing: lines through a 4096-byte buffer
// under the connection's deadline and its total byte budget, replies
// written at once.
class SmtpConn {
 public:
  SmtpConn(int fd, Clock::time_point deadline, size_t budget) : fd_(fd), deadline_(deadline), budget_(budget) {}

  // The next line without its LF (and a CR before it); nothing at the end
  // of input, a read error, the deadline or the budget.
  std::optional<std::string> Line() {
    for (;;) {
      // Looks in what is already buffered before reading more, since one read may bring several
      // lines. Text without an LF at the end of input is never returned.
      if (const size_t nl = buf_.find('\n', pos_); nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        // Consumed text is dropped only once more than 4096 bytes of it have piled up, which
        // spares moving the rest of the buffer after each short line.
        if (pos_ > 4096) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Adds the line end itself, so the text passed in must not carry one.
  bool Reply(std::string_view line) { return SendAll(fd_, std::string(line) + "\r\n", deadline_); }

 private:
  // Waits for input and appends one chunk to buf_. True means try again, not that data came: an
  // interrupted call returns true too, and Line then comes back with a freshly computed wait.
  bool Fill() {
    if (budget_ == 0) return false;
    const int wait = MillisLeft(deadline_);
    if (wait == 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    char chunk[4096];
    // Reading no more than the budget allows keeps the subtraction below from wrapping around.
    const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, budget_));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    budget_ -= size_t(n);
    buf_.append(chunk, size_t(n));
    return true;
  }

  int fd_;
  Clock::time_point deadline_;
  // Bytes that may still be read. It covers the whole connection, logins and messages alike, and
  // is never refilled.
  size_t budget_;
  std::string buf_;
  size_t pos_ = 0;
};

struct Login {
  std::string user, password;
};

std::string B64(std::string_view s) { return base::Base64(s, false, true); }

// A prompt and its answer: nothing when the read fails, the client gives
// up ("*") or the answer isn't base64.
std::optional<std::string> Prompt(SmtpConn& c, std::string_view text) {
  if (!c.Reply("334 " + B64(text))) return std::nullopt;
  auto line = c.Line();
  if (!line || *line == "*") return std::nullopt;
  return base::FromBase64Std(base::Trim(*line, " \t"));
}

// The AUTH exchange; nothing when it failed (its reply, if any, written).
std::optional<Login> Auth(SmtpConn& c, std::string_view arg) {
  arg = base::Trim(arg, " \t");
  const size_t sp = arg.find_first_of(" \t");
  const std::string mech = base::Lower(arg.substr(0, sp));
  const std::string_view initial = sp == std::string_view::npos ? "" : base::Trim(arg.substr(sp + 1), " \t");
  Login l;
  if (mech == "login") {
    // The client may send the user name along with the command, which saves the first prompt.
    if (!initial.empty()) {
      auto u = base::FromBase64Std(initial);
      if (!u) return std::nullopt;
      l.user = std::move(*u);
    } else {
      auto u = Prompt(c, "Username:");
      if (!u) return std::nullopt;
      l.user = std::move(*u);
    }
    auto p = Prompt(c, "Password:");
    if (!p) return std::nullopt;
    l.password = std::move(*p);
    return l;
  }
  if (mech == "plain") {
    std::string resp(initial);
    if (resp.empty()) {
      if (!c.Reply("334 ")) return std::nullopt;
      auto line = c.Line();
      if (!line) return std::nullopt;
      resp = base::Trim(*line, " \t");
    }
    auto raw = base::FromBase64Std(resp);
    if (!raw) return std::nullopt;
    // The decoded text is split at its two NUL bytes. For "\0ann\0pw" a is 0 and b is 4, which
    // gives the user "ann" and the password "pw". Fewer or more NULs are refused, and text before
    // the first one is not used.
    const size_t a = raw->find('\0');
    const size_t b = a == std::string::npos ? a : raw->find('\0', a + 1);
    if (a == std::string::npos || b == std::string::npos || raw->find('\0', b + 1) != std::string::npos) {
      return std::nullopt;
    }
    l.user = raw->substr(a + 1, b - a - 1);
    l.password = raw->substr(b + 1);
    return l;
  }
  (void)c.Reply("504 5.5.4 Use AUTH LOGIN");
  // Conn ends the connection when it gets nothing, so an unknown mechanism can't be followed by a
  // second AUTH.
  return std::nullopt;
}

}  // namespace

// What the connections of one relay share; the server's handler works on it through a plain
// pointer.
struct MailRelay::State {
  std::string app;
  RelayDeps deps;
  // Holds the relay's own child of the context passed in, which cancel ends.
  base::Context daemon_ctx;
  base::CancelFunc cancel;
  RelayLimits limits;
  std::unique_ptr<ConnServer> server;

  void Conn(int fd);
  // The message after the 354 reply; false when the connection must end.
  bool Data(SmtpConn& c, const std::string& rcpt);
};

bool MailRelay::State::Data(SmtpConn& c, const std::string& rcpt) {
  std::string msg;
  bool big = false;
  for (;;) {
    auto line = c.Line();
    if (!line) return false;
    // Tested before the leading dot is removed: a text line of one dot arrives as ".." and must
    // not end the message.
    if (*line == ".") break;
    if (big) continue;  // the rest of a message too large is read and dropped
    std::string_view l = *line;
    if (l.starts_with('.')) l.remove_prefix(1);
    msg.append(l);
    msg += '\n';
    if (msg.size() > limits.message_bytes) {
      // The loop goes on to the final "." so that the rest of the message isn't taken for
      // commands. The input budget still counts those bytes and may end the connection first.
      big = true;
      msg.clear();
    }
  }
  if (big) return c.Reply("552 5.3.4 The message is larger than 256 KB");
  auto parsed = ParseMail(msg);
  // A message that can't be parsed costs only that message: the result is that of the reply, and
  // the connection goes on.
  if (!parsed) return c.Reply("554 5.6.0 The message couldn't be read");
  // Under the daemon's context, so its shut-down ends a send in flight.
  auto ctx = base::Context::WithTimeout(daemon_ctx, limits.send_time);
  const base::Status sent =
      deps.send ? deps.send(ctx.ctx, app, rcpt, parsed->subject, parsed->text, parsed->html)
                : base::Status(base::New("relay: no e-mail service"));
  ctx.cancel();
  return c.Reply(SendReply(sent));
}

void MailRelay::State::Conn(int fd) {
  // A connection that FromSignIn turns down gets no greeting from here.
  if (!FromSignIn(fd, "sign-in mail relay", app, deps.signin_ip ? deps.signin_ip(app) : "")) return;
  SmtpConn c(fd, Clock::now() + limits.conn_time, limits.input_bytes);
  if (!c.Reply("220 quorvane ESMTP")) return;
  // The three depend on each other: open is set only after a login, and rcpt only while open. DATA
  // can therefore test rcpt alone.
  bool signed_in = false, open = false;
  std::optional<std::string> rcpt;
  for (int n = 1;; n++) {
    auto line = c.Line();
    if (!line) return;
    // Counts command lines, unknown ones and NOOP included; the lines that Auth and Data read
    // don't count. With a limit of 3 the fourth command gets the 421.
    if (n > limits.commands) {
      (void)c.Reply("421 4.7.0 Too many commands");
      return;
    }
    const size_t sp = line->find(' ');
    const std::string verb = base::Lower(std::string_view(*line).substr(0, sp));
    const std::string_view arg = sp == std::string::npos ? "" : std::string_view(*line).substr(sp + 1);
    bool ok = true;
    if (verb == "ehlo") {
      // A "-" after the code announces another line, and the last one has a blank instead. The
      // chain stops at the first write that fails.
      ok = c.Reply("250-quorvane") && c.Reply(fmt::format("250-SIZE {}", limits.message_bytes)) &&
           c.Reply("250-8BITMIME") && c.Reply("250 AUTH LOGIN");
    } else if (verb == "helo") {
      ok = c.Reply("250 quorvane");
    } else if (verb == "auth") {
      if (signed_in) {
        ok = c.Reply("503 5.5.1 Already signed in");
      } else {
        auto login = Auth(c, arg);
        if (!login) return;
        // Without a login_ok function every login is refused.
        if (!deps.login_ok || !deps.login_ok(app, login->user, login->password)) {
          base::Logf("qvd: sign-in mail relay of {}: a wrong login refused", app);
          (void)c.Reply("535 5.7.8 Authentication failed");
          // One wrong login ends the connection, so another try needs a new one.
          return;
        }
        signed_in = true;
        ok = c.Reply("235 2.7.0 Authentication successful");
      }
    } else if (verb == "mail") {
      if (!signed_in) {
        ok = c.Reply("530 5.7.0 Authentication required");
      } else if (arg.size() < 5 || base::Lower(arg.substr(0, 5)) != "from:") {
        ok = c.Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
      } else {
        // The sender's address isn't kept. A second MAIL starts over and forgets the recipient of
        // the first.
        open = true;
        rcpt.reset();
        ok = c.Reply("250 2.1.0 OK");
      }
    } else if (verb == "rcpt") {
      if (!open) {
        ok = c.Reply("503 5.5.1 MAIL first");
      } else if (rcpt) {
        // The first recipient stays in place, and DATA can still follow.
        ok = c.Reply("452 4.5.3 One recipient per message");
      } else if (auto to = RelayRcpt(arg)) {
        rcpt = std::move(*to);
        ok = c.Reply("250 2.1.5 OK");
      } else {
        ok = c.Reply("553 5.1.3 That isn't one email address");
      }
    } else if (verb == "data") {
      if (!rcpt) {
        ok = c.Reply("503 5.5.1 RCPT first");
      } else {
        // Moving the string out leaves the optional set, so it has to be reset as well. Clearing
        // the state before Data means that the next message needs its own MAIL and RCPT, however
        // this one ends.
        const std::string to = std::move(*rcpt);
        rcpt.reset();
        open = false;
        ok = c.Reply("354 End data with <CR><LF>.<CR><LF>") && Data(c, to);
      }
    } else if (verb == "rset") {
      open = false;
      rcpt.reset();
      ok = c.Reply("250 2.0.0 OK");
    } else if (verb == "noop") {
      ok = c.Reply("250 2.0.0 OK");
    } else if (verb == "quit") {
      (void)c.Reply("221 2.0.0 Bye");
      return;
    } else {
      ok = c.Reply("502 5.5.2 Not implemented");
    }
    // ok is false when a reply couldn't be written or the input ended inside a message; a refused
    // command leaves it true.
    if (!ok) return;
  }
}

MailRelay::MailRelay(std::string app, RelayDeps deps, base::Context daemon_ctx, RelayLimits limits)
    : s_(std::make_shared<State>()) {
  s_->app = std::move(app);
  s_->deps = std::move(deps);
  // Its own child of the daemon's context, ended when it goes, so a send
  // or dial in flight doesn't hold its end up.
  auto [ctx, cancel] = base::Context::WithCancel(daemon_ctx);
  s_->daemon_ctx = std::move(ctx);
  s_->cancel = std::move(cancel);
  s_->limits = limits;
  // The handler takes a plain pointer because the state owns the server: a shared one would make
  // the state keep itself alive.
  s_->server = std::make_unique<ConnServer>([s = s_.get()](int fd) { s->Conn(fd); });
}

MailRelay::~MailRelay() {
  // The cancel comes first so that a send in flight is told to stop before the server is
  // destroyed. The server goes while the rest of the state, which its handler uses, still exists.
  s_->cancel();
  s_->server.reset();
}

void MailRelay::Serve(base::Fd listener) { s_->server->Serve(std::move(listener)); }

void MailRelay::Close() { s_->server->Close(); }

}  // namespace qv::signin
